// A fake UEFI firmware: real EFI_SYSTEM_TABLE, EFI_BOOT_SERVICES and
// EFI_RUNTIME_SERVICES whose slots are ms_abi thunks into this object, so the
// driver sees exactly the pointers that firmware would hand it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/system_table.h"

struct GuidLess {
  bool operator()(const EFI_GUID &A, const EFI_GUID &B) const;
};
bool operator==(const EFI_GUID &A, const EFI_GUID &B);
std::string ToString(const EFI_GUID &Guid);

class FakeFirmware {
 public:
  FakeFirmware();
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware &) = delete;
  FakeFirmware &operator=(const FakeFirmware &) = delete;

  // The one live instance; aborts when there is none.
  static FakeFirmware &Active();

  EFI_SYSTEM_TABLE *SystemTable() { return &SystemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return &BootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &RuntimeServices_; }
  void SetRevision(UINT32 Revision) { SystemTable_.Hdr.Revision = Revision; }

  // --- Call log and fault injection -------------------------------------
  // Every service call, protocol calls included, in one sequence.
  struct Call {
    std::string Service;
    std::string Detail;
    EFI_TPL Tpl;  // the TPL the caller ran at
  };
  const std::vector<Call> &Calls() const { return Calls_; }
  size_t CountCalls(std::string_view Service) const;
  // Index of the first logged call of Service (with Detail, when given) at or
  // after From, or npos.
  size_t FindCall(std::string_view Service, std::string_view Detail = {}, size_t From = 0) const;
  static constexpr size_t npos = static_cast<size_t>(-1);
  void ClearCalls() { Calls_.clear(); }

  // Makes the Nth call of Service from now on (1 = the next one) return Status.
  // A warning does the call's work first; so does an error on a read
  // (GetVariable, ReadDisk), whose bytes may have arrived before it failed.
  void FailCall(std::string_view Service, unsigned Nth, EFI_STATUS Status);
  // Makes every call of Service from now on return Status.
  void FailEveryCall(std::string_view Service, EFI_STATUS Status);
  // Logs a call and returns the injected status for it, or EFI_SUCCESS.
  EFI_STATUS Enter(std::string_view Service, std::string Detail = {});
  // What a call that returned Own hands its caller: Own when it failed,
  // else an injected warning. Every table and protocol slot ends in it.
  EFI_STATUS Conclude(EFI_STATUS Own);
  // Logs an event that is not a service call (the port write, say).
  void Log(std::string_view What, std::string Detail = {});

  // --- Variables ---------------------------------------------------------
  struct Variable {
    UINT32 Attributes = 0;
    std::vector<uint8_t> Data;
  };
  void PutVariable(std::u16string_view Name, const EFI_GUID &Guid, std::vector<uint8_t> Data,
                   UINT32 Attributes = 7);
  std::optional<Variable> FindVariable(std::u16string_view Name, const EFI_GUID &Guid) const;
  // What survives a reset: the non-volatile variables, to hand to the next boot's fake.
  using VariableStore = std::map<std::pair<std::u16string, std::string>, Variable>;
  VariableStore NonVolatileVariables() const;
  void RestoreVariables(VariableStore Store) { Variables_ = std::move(Store); }
  // The power goes as the Nth call of Service from now on begins: the
  // non-volatile variables as they were then are what the next boot finds.
  // The call and everything after it still run, but outlive no reset.
  void CutPowerAt(std::string_view Service, unsigned Nth) {
    AtCall(Service, Nth, [this] { VariablesAtCut_ = NonVolatileVariables(); });
  }
  // Runs What as the Nth call of Service from now on begins.
  void AtCall(std::string_view Service, unsigned Nth, std::function<void()> What) {
    CallHooks_.push_back({std::string(Service), Nth, std::move(What)});
  }
  const std::optional<VariableStore> &VariablesAtPowerCut() const { return VariablesAtCut_; }
  // A successful read reports Bytes more than the variable holds, as faulty
  // firmware may.
  void SetVariableSizeOverstatement(UINTN Bytes) { VariableSizeOverstatement_ = Bytes; }
  // Attributes are returned with EFI_BUFFER_TOO_SMALL too (OVMF's way), not
  // only with the data.
  void SetAttributesReturnedWhenTooSmall(bool Returned) { AttributesWhenTooSmall_ = Returned; }
  // The next Count SetVariable calls on Name fail with Status, doing nothing.
  void FailVariableWrites(std::u16string_view Name, unsigned Count, EFI_STATUS Status) {
    VariableWriteFaults_[std::u16string(Name)] = {Count, Status};
  }
  // The next Count GetVariable calls on Name fail with Status, after the
  // bytes were copied (as FailCall does for reads).
  void FailVariableReads(std::u16string_view Name, unsigned Count, EFI_STATUS Status) {
    VariableReadFaults_[std::u16string(Name)] = {Count, Status};
  }
  // Every GetVariable call: the DataSize the caller passed in.
  struct VariableRead {
    std::u16string Name;
    EFI_GUID Guid;
    UINTN DataSize;
  };
  const std::vector<VariableRead> &VariableReads() const { return VariableReads_; }
  // Every SetVariable call as the caller made it.
  struct VariableWrite {
    std::u16string Name;
    EFI_GUID Guid;
    UINT32 Attributes;
    UINTN DataSize;
    EFI_STATUS Status;
  };
  const std::vector<VariableWrite> &VariableWrites() const { return VariableWrites_; }

  // --- Pool and pages ----------------------------------------------------
  struct PoolRecord {
    EFI_MEMORY_TYPE Type;
    UINTN Size;
    UINTN Class;  // the block's real size
  };
  size_t LivePoolCount() const { return LivePool_.size(); }
  size_t PoolAllocationCount() const { return PoolAllocations_; }
  // Sizes of every pool allocation made, in order.
  const std::vector<UINTN> &PoolSizes() const { return PoolSizes_; }
  // Freeing something that is not a live pool buffer is a driver bug.
  size_t BadFreeCount() const { return BadFrees_; }
  // AllocatePool of more than this fails with EFI_OUT_OF_RESOURCES, as on a
  // machine without that much free memory.
  void SetPoolLimit(UINTN Bytes) { PoolLimit_ = Bytes; }
  // Bytes of pool never handed out before hold this; a freed block is handed
  // out again, most recently freed first, with whatever it held.
  void SetPoolFill(uint8_t Fill) { PoolFill_ = Fill; }

  struct PageRecord {
    EFI_ALLOCATE_TYPE Type;
    EFI_MEMORY_TYPE MemoryType;
    UINTN Pages;
    EFI_PHYSICAL_ADDRESS Limit;  // *Memory on entry
    EFI_PHYSICAL_ADDRESS Address;
    bool Freed = false;
    bool Low = false;  // from the region below 4 GiB
  };
  const std::vector<PageRecord> &PageAllocations() const { return Pages_; }
  // Pages that AllocateMaxAddress below the host's own addresses and
  // AllocateAddress are served from: real memory that the fake maps below
  // 4 GiB.
  static constexpr UINTN LowPageCount = 64;
  EFI_PHYSICAL_ADDRESS LowRegionStart();
  // Fresh pages are filled with this byte, so untouched bytes can be told apart.
  void SetPageFill(uint8_t Fill) { PageFill_ = Fill; }

  // --- Handle database ---------------------------------------------------
  EFI_HANDLE CreateHandle();
  void InstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol, void *Interface);
  void RemoveProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol);
  const std::vector<EFI_HANDLE> &Handles() const { return HandleOrder_; }
  // Installs the Device Path protocol with these bytes, kept alive by the fake.
  void InstallDevicePath(EFI_HANDLE Handle, std::vector<uint8_t> Bytes);

  // --- Events ------------------------------------------------------------
  struct EventRecord {
    UINT32 Type;
    EFI_TPL NotifyTpl;
    EFI_EVENT_NOTIFY Notify;
    const VOID *Context;
    std::optional<EFI_GUID> Group;
    bool Closed = false;
    unsigned Notified = 0;
    // Timer events: the next expiry (0: none), the period (0: one shot), and
    // whether it expired since CheckEvent last looked.
    UINT64 TimerDue = 0;
    UINT64 TimerPeriod = 0;
    bool Signalled = false;
  };
  const EventRecord *FindEvent(EFI_EVENT Event) const;
  std::vector<EFI_EVENT> LiveEvents() const;
  size_t CreatedEventCount() const { return Events_.size(); }
  // Runs, once each, the notification of every event of Group that is live
  // when its turn comes (as firmware does when the boot manager signals), at
  // the event's TPL.
  void SignalEventGroup(const EFI_GUID &Group);
  EFI_TPL CurrentTpl() const { return CurrentTpl_; }

  // --- Time: the watchdog and timer events -----------------------------
  // The fake's clock, in units of 100 ns, moves only when told to: each
  // WriteDisk moves it by the bytes written at the write speed.
  UINT64 Now() const { return Now_; }
  void AdvanceTime(UINT64 Ticks);
  // Bytes a second that WriteDisk takes; 0 (the default) takes no time.
  void SetWriteSpeed(UINT64 BytesPerSecond) { WriteSpeed_ = BytesPerSecond; }
  void AccountWrite(UINT64 Bytes);
  // The watchdog as firmware keeps it: armed for a number of seconds from
  // the call that armed it. Firmware resets the platform when it expires;
  // the fake records that it did.
  bool WatchdogArmed() const { return WatchdogDeadline_.has_value(); }
  bool WatchdogExpired() const { return WatchdogExpired_; }
  static constexpr UINT64 TicksPerSecond = 10000000;

  // --- Controllers --------------------------------------------------------
  // What connecting Controller brings up (the disks behind it, say): run by
  // the first ConnectController of that handle.
  void OnConnect(EFI_HANDLE Controller, std::function<void()> Connect);

  // --- Configuration table, console, ports -------------------------------
  void *FindConfigurationTable(const EFI_GUID &Guid) const;
  // What reached ConOut; StdErr is a console of its own.
  const std::u16string &ConsoleText() const { return Console_; }
  std::string ConsoleTextUtf8() const;
  const std::u16string &StdErrText() const { return StdErrText_; }
  struct PortWrite {
    UINT16 Port;
    UINT8 Value;
  };
  const std::vector<PortWrite> &PortWrites() const { return PortWrites_; }
  void RecordPortWrite(UINT16 Port, UINT8 Value);

  // --- Memory map --------------------------------------------------------
  // A range backed by real host pages (filled by Fill(page index, bytes)),
  // whose PhysicalStart is their host address; the pages live as long as the
  // fake. Returns that address.
  EFI_PHYSICAL_ADDRESS AddHostRange(UINT32 Type, UINT64 Pages,
                                    const std::function<void(UINT64, uint8_t *)> &Fill = {});
  // Ranges of Type that follow each other in one block of host pages, as
  // firmware splits memory into many adjacent descriptors; Fill numbers the
  // block's pages from 0. Returns the first range's address.
  EFI_PHYSICAL_ADDRESS AddAdjacentHostRanges(UINT32 Type, const std::vector<UINT64> &Pages,
                                             const std::function<void(UINT64, uint8_t *)> &Fill);
  // A range that is not host memory (huge ones, MMIO holes): a disk that is
  // handed such a buffer records the write and reads nothing.
  void AddVirtualRange(UINT32 Type, EFI_PHYSICAL_ADDRESS Start, UINT64 Pages);
  // Host pages that fault when touched, as memory a confidential VM has not
  // accepted or read-protected memory does: a dump that reads them crashes.
  EFI_PHYSICAL_ADDRESS AddInaccessibleRange(UINT32 Type, UINT64 Pages, UINT64 Attribute);
  // Host pages of which the runs (first page, pages) are unmapped in the page
  // tables, as guard pages and a NULL-page trap are: touching them faults.
  // Fill numbers the range's pages from 0 and sees only mapped ones.
  EFI_PHYSICAL_ADDRESS AddRangeWithUnmappedPages(
      UINT32 Type, UINT64 Pages, const std::vector<std::pair<UINT64, UINT64>> &Unmapped,
      const std::function<void(UINT64, uint8_t *)> &Fill = {});
  // Pages the page tables leave unmapped, without touching any memory (for
  // virtual ranges). Whole aligned 2 MiB and 1 GiB spans are unmapped at
  // those levels, as firmware does.
  void UnmapPages(EFI_PHYSICAL_ADDRESS Start, UINT64 Pages);
  // The page tables the driver reads: identity-mapped with 1 GiB pages but
  // for the unmapped ones, 4 levels unless set to 5, paging on unless off.
  void SetPagingLevels(UINT32 Levels) { PagingLevels_ = Levels; }
  void SetPagingEnabled(bool Enabled) { PagingEnabled_ = Enabled; }
  struct PagingTables {
    bool Enabled;
    UINT32 Levels;
    UINT64 Root;
  };
  // The live tables, built from the unmapped pages when first asked for.
  PagingTables BuildPagingTables();
  // Descriptors carry OVMF's attributes for RAM (UC | WC | WT | WB) unless set here.
  void SetAttribute(EFI_PHYSICAL_ADDRESS Start, UINT64 Attribute);
  static constexpr UINT64 DefaultAttribute = 0xF;
  bool IsVirtualMemory(const void *Buffer, UINT64 Length) const;
  void SetDescriptorSize(UINTN Size) { DescriptorSize_ = Size; }
  // Bytes the map's reported size has beyond its last whole descriptor.
  void SetMapTailBytes(UINTN Bytes) { MapTail_ = Bytes; }
  // Grows the live map by one descriptor per pool allocation from now on, as
  // firmware's map changes when the caller allocates.
  void SetMapGrowsOnAllocation(bool Grows) { MapGrows_ = Grows; }
  // A successful read reports a map Bytes larger than it wrote, as faulty
  // firmware may; the bytes beyond are the caller's own.
  void SetMapSizeOverstatement(UINTN Bytes) { MapSizeOverstatement_ = Bytes; }
  size_t DescriptorCount() const { return Map_.size(); }

  // Services, public so that thunks can bind to them.
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                           EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS GetMemoryMap(UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *MapKey,
                          UINTN *DescriptorSize, UINT32 *DescriptorVersion);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  EFI_STATUS FreePool(VOID *Buffer);
  EFI_STATUS CloseEvent(EFI_EVENT Event);
  EFI_STATUS CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                         VOID *NotifyContext, EFI_EVENT *Event);
  EFI_STATUS SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  EFI_STATUS CheckEvent(EFI_EVENT Event);
  EFI_STATUS SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                              const CHAR16 *WatchdogData);
  EFI_STATUS ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle,
                               VOID *RemainingDevicePath, BOOLEAN Recursive);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
  EFI_STATUS InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
  EFI_STATUS CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                           const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event);
  EFI_STATUS GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                         UINTN *DataSize, VOID *Data);
  EFI_STATUS SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                         UINTN DataSize, const VOID *Data);
  EFI_STATUS OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);

 private:
  struct Fault {
    unsigned Remaining;  // calls to let through first; 0 with Every = false fires on the next
    bool Every;
    EFI_STATUS Status;
  };
  struct Descriptor {
    UINT32 Type;
    EFI_PHYSICAL_ADDRESS Start;
    UINT64 Pages;
    UINT64 Attribute = DefaultAttribute;
  };
  struct HostRange {
    std::unique_ptr<uint8_t, std::function<void(uint8_t *)>> Memory;
  };
  using VariableKey = VariableStore::key_type;

  void InstallTables();
  // Gives the host back every pool block and page, live or freed.
  void ReleaseMemory();
  uint64_t *NewPageTable();
  void ApplyUnmap(EFI_PHYSICAL_ADDRESS Start, UINT64 Pages);
  // Low-region pages: the first free run whose last byte is at or below Top,
  // or the run at Address; 0 when there is none.
  EFI_PHYSICAL_ADDRESS TakeLowPages(UINTN Pages, EFI_PHYSICAL_ADDRESS Top);
  EFI_PHYSICAL_ADDRESS TakeLowPagesAt(EFI_PHYSICAL_ADDRESS Address, UINTN Pages);
  void ReleaseLowPages(EFI_PHYSICAL_ADDRESS Address, UINTN Pages);
  EFI_STATUS ReadVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                          UINTN *DataSize, VOID *Data);
  EFI_STATUS StoreVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                           UINTN DataSize, const VOID *Data);

  EFI_SYSTEM_TABLE SystemTable_{};
  EFI_BOOT_SERVICES BootServices_{};
  EFI_RUNTIME_SERVICES RuntimeServices_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL StdErr_{};

  std::vector<Call> Calls_;
  std::multimap<std::string, Fault, std::less<>> Faults_;
  EFI_STATUS PendingWarning_ = EFI_SUCCESS;
  struct CallHook {
    std::string Service;
    unsigned Remaining;
    std::function<void()> What;
  };
  std::vector<CallHook> CallHooks_;
  std::optional<VariableStore> VariablesAtCut_;
  EFI_TPL CurrentTpl_ = TPL_APPLICATION;

  VariableStore Variables_;
  std::vector<VariableWrite> VariableWrites_;
  std::vector<VariableRead> VariableReads_;

  std::map<const void *, PoolRecord> LivePool_;
  // Freed blocks by their size class, the most recently freed last.
  std::map<UINTN, std::vector<void *>> FreePool_;
  uint8_t PoolFill_ = 0xA5;
  std::vector<UINTN> PoolSizes_;
  size_t PoolAllocations_ = 0;
  size_t BadFrees_ = 0;
  UINTN PoolLimit_ = UINTN(-1);
  std::vector<PageRecord> Pages_;
  uint8_t PageFill_ = 0xC5;
  uint8_t *LowRegion_ = nullptr;
  std::vector<bool> LowPageUsed_ = std::vector<bool>(LowPageCount);

  std::vector<std::unique_ptr<uint8_t>> HandleStorage_;
  std::vector<EFI_HANDLE> HandleOrder_;
  std::map<EFI_HANDLE, std::vector<std::pair<EFI_GUID, void *>>> Protocols_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> DevicePaths_;

  std::vector<std::unique_ptr<EventRecord>> Events_;
  UINT64 Now_ = 0;
  UINT64 WriteSpeed_ = 0;
  std::optional<UINT64> WatchdogDeadline_;
  bool WatchdogExpired_ = false;
  std::map<EFI_HANDLE, std::function<void()>> OnConnect_;

  std::vector<EFI_CONFIGURATION_TABLE> ConfigTable_;
  std::u16string Console_;
  std::u16string StdErrText_;
  std::vector<PortWrite> PortWrites_;

  std::vector<Descriptor> Map_;
  std::vector<HostRange> HostRanges_;
  std::vector<std::pair<UINT64, UINT64>> VirtualRanges_;
  std::vector<std::pair<UINT64, UINT64>> UnmappedPages_;  // start address, pages
  UINT32 PagingLevels_ = 4;
  bool PagingEnabled_ = true;
  std::vector<std::unique_ptr<uint64_t, void (*)(uint64_t *)>> PageTables_;
  uint64_t *SharedPdpt_ = nullptr;
  uint64_t *Pml4_ = nullptr;
  uint64_t *Pml5_ = nullptr;
  UINTN DescriptorSize_ = 48;  // OVMF's stride for the 40-byte struct
  UINTN MapTail_ = 0;
  UINTN MapKey_ = 1;
  bool MapGrows_ = false;
  UINTN MapSizeOverstatement_ = 0;
  UINTN VariableSizeOverstatement_ = 0;
  bool AttributesWhenTooSmall_ = false;
  std::map<std::u16string, std::pair<unsigned, EFI_STATUS>> VariableWriteFaults_;
  std::map<std::u16string, std::pair<unsigned, EFI_STATUS>> VariableReadFaults_;
};
