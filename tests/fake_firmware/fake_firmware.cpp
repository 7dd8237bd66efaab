#include "tests/fake_firmware/fake_firmware.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/fake_firmware/thunk.h"
#include "uefi/device_path.h"

namespace {

FakeFirmware *ActiveFirmware = nullptr;

// Pool contents are undefined in real firmware: make reliance on zeroes show.
constexpr uint8_t PoolFill = 0xA5;
constexpr uint8_t DescriptorPadFill = 0xEE;

template <auto Method>
auto Slot() {
  return &Thunk<FakeFirmware, Method>::Call;
}

std::string Utf8(std::u16string_view Text) {
  std::string Out;
  for (char16_t C : Text) {
    Out += C < 0x80 ? static_cast<char>(C) : '?';
  }
  return Out;
}

std::u16string_view NameOf(const CHAR16 *Name) { return Name; }

}  // namespace

bool GuidLess::operator()(const EFI_GUID &A, const EFI_GUID &B) const {
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) < 0;
}

bool operator==(const EFI_GUID &A, const EFI_GUID &B) {
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0;
}

std::string ToString(const EFI_GUID &G) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     G.Data1, G.Data2, G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3],
                     G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
}

FakeFirmware::FakeFirmware() {
  if (ActiveFirmware != nullptr) {
    std::fprintf(stderr, "FakeFirmware: a second instance while one is active\n");
    std::abort();
  }
  ActiveFirmware = this;
  InstallTables();
}

FakeFirmware::~FakeFirmware() {
  for (auto &[Buffer, Record] : LivePool_) {
    std::free(const_cast<void *>(Buffer));
  }
  for (auto &Page : Pages_) {
    if (!Page.Freed) {
      std::free(reinterpret_cast<void *>(Page.Address));
    }
  }
  ActiveFirmware = nullptr;
}

FakeFirmware &FakeFirmware::Active() {
  if (ActiveFirmware == nullptr) {
    std::fprintf(stderr, "FakeFirmware: a firmware call with no fake active\n");
    std::abort();
  }
  return *ActiveFirmware;
}

void FakeFirmware::InstallTables() {
  auto Unsupported = reinterpret_cast<VOID *>(&UnsupportedService);

  VOID **BootSlots = reinterpret_cast<VOID **>(&BootServices_.RaiseTPL);
  VOID **BootEnd = reinterpret_cast<VOID **>(&BootServices_ + 1);
  std::fill(BootSlots, BootEnd, Unsupported);
  BootServices_.Hdr = {0x56524553544f4f42ULL, 0x20046, sizeof(EFI_BOOT_SERVICES), 0, 0};
  BootServices_.AllocatePages = Slot<&FakeFirmware::AllocatePages>();
  BootServices_.FreePages = Slot<&FakeFirmware::FreePages>();
  BootServices_.GetMemoryMap = Slot<&FakeFirmware::GetMemoryMap>();
  BootServices_.AllocatePool = Slot<&FakeFirmware::AllocatePool>();
  BootServices_.FreePool = Slot<&FakeFirmware::FreePool>();
  BootServices_.CloseEvent = Slot<&FakeFirmware::CloseEvent>();
  BootServices_.HandleProtocol = Slot<&FakeFirmware::HandleProtocol>();
  BootServices_.InstallConfigurationTable = Slot<&FakeFirmware::InstallConfigurationTable>();
  BootServices_.LocateHandleBuffer = Slot<&FakeFirmware::LocateHandleBuffer>();
  BootServices_.CreateEventEx = Slot<&FakeFirmware::CreateEventEx>();

  VOID **RuntimeSlots = reinterpret_cast<VOID **>(&RuntimeServices_.GetTime);
  VOID **RuntimeEnd = reinterpret_cast<VOID **>(&RuntimeServices_ + 1);
  std::fill(RuntimeSlots, RuntimeEnd, Unsupported);
  RuntimeServices_.Hdr = {0x56524553544e5552ULL, 0x20046, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  RuntimeServices_.GetVariable = Slot<&FakeFirmware::GetVariable>();
  RuntimeServices_.SetVariable = Slot<&FakeFirmware::SetVariable>();

  VOID **ConOutSlots = reinterpret_cast<VOID **>(&ConOut_);
  std::fill(ConOutSlots, ConOutSlots + sizeof(ConOut_) / sizeof(VOID *), Unsupported);
  ConOut_.Mode = nullptr;
  ConOut_.OutputString = Slot<&FakeFirmware::OutputString>();

  SystemTable_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x20046, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  SystemTable_.ConOut = &ConOut_;
  SystemTable_.StdErr = &ConOut_;
  SystemTable_.BootServices = &BootServices_;
  SystemTable_.RuntimeServices = &RuntimeServices_;
}

// --- Call log and fault injection ------------------------------------------

size_t FakeFirmware::CountCalls(std::string_view Service) const {
  return std::count_if(Calls_.begin(), Calls_.end(),
                       [&](const Call &C) { return C.Service == Service; });
}

size_t FakeFirmware::FindCall(std::string_view Service, std::string_view Detail,
                              size_t From) const {
  for (size_t Index = From; Index < Calls_.size(); ++Index) {
    if (Calls_[Index].Service == Service && (Detail.empty() || Calls_[Index].Detail == Detail)) {
      return Index;
    }
  }
  return npos;
}

void FakeFirmware::FailCall(std::string_view Service, unsigned Nth, EFI_STATUS Status) {
  Faults_.emplace(std::string(Service), Fault{Nth - 1, false, Status});
}

void FakeFirmware::FailEveryCall(std::string_view Service, EFI_STATUS Status) {
  Faults_.emplace(std::string(Service), Fault{0, true, Status});
}

EFI_STATUS FakeFirmware::Enter(std::string_view Service, std::string Detail) {
  Calls_.push_back({std::string(Service), std::move(Detail)});
  EFI_STATUS Result = EFI_SUCCESS;
  auto [First, Last] = Faults_.equal_range(Service);
  for (auto It = First; It != Last;) {
    Fault &F = It->second;
    if (F.Every) {
      Result = F.Status;
      ++It;
    } else if (F.Remaining == 0) {
      Result = F.Status;
      It = Faults_.erase(It);
    } else {
      --F.Remaining;
      ++It;
    }
  }
  return Result;
}

void FakeFirmware::Log(std::string_view What, std::string Detail) {
  Calls_.push_back({std::string(What), std::move(Detail)});
}

// --- Variables --------------------------------------------------------------

void FakeFirmware::PutVariable(std::u16string_view Name, const EFI_GUID &Guid,
                               std::vector<uint8_t> Data, UINT32 Attributes) {
  Variables_[{std::u16string(Name), ToString(Guid)}] = {Attributes, std::move(Data)};
}

std::optional<FakeFirmware::Variable> FakeFirmware::FindVariable(std::u16string_view Name,
                                                                 const EFI_GUID &Guid) const {
  auto It = Variables_.find({std::u16string(Name), ToString(Guid)});
  if (It == Variables_.end()) {
    return std::nullopt;
  }
  return It->second;
}

FakeFirmware::VariableStore FakeFirmware::NonVolatileVariables() const {
  VariableStore Kept;
  for (const auto &[Key, Value] : Variables_) {
    if ((Value.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
      Kept.emplace(Key, Value);
    }
  }
  return Kept;
}

EFI_STATUS FakeFirmware::GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                     UINTN *DataSize, VOID *Data) {
  if (EFI_STATUS S = Enter("GetVariable", Name ? Utf8(Name) : ""); EFI_ERROR(S)) {
    return S;
  }
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = Variables_.find({std::u16string(NameOf(Name)), ToString(*Guid)});
  if (It == Variables_.end()) {
    return EFI_NOT_FOUND;
  }
  const Variable &V = It->second;
  if (*DataSize < V.Data.size()) {
    *DataSize = V.Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(Data, V.Data.data(), V.Data.size());
  *DataSize = V.Data.size();
  if (Attributes != nullptr) {
    *Attributes = V.Attributes;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                     UINTN DataSize, const VOID *Data) {
  EFI_STATUS Status = StoreVariable(Name, Guid, Attributes, DataSize, Data);
  VariableWrites_.push_back(
      {Name ? Name : u"", Guid ? *Guid : EFI_GUID{}, Attributes, DataSize, Status});
  return Status;
}

EFI_STATUS FakeFirmware::StoreVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                       UINTN DataSize, const VOID *Data) {
  if (EFI_STATUS S = Enter("SetVariable", Name ? Utf8(Name) : ""); EFI_ERROR(S)) {
    return S;
  }
  if (Name == nullptr || Name[0] == 0 || Guid == nullptr || (DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  VariableKey Key{std::u16string(NameOf(Name)), ToString(*Guid)};
  if (DataSize == 0 ||
      (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    return Variables_.erase(Key) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  auto Bytes = static_cast<const uint8_t *>(Data);
  Variables_[Key] = {Attributes, std::vector<uint8_t>(Bytes, Bytes + DataSize)};
  return EFI_SUCCESS;
}

// --- Pool and pages ----------------------------------------------------------

EFI_STATUS FakeFirmware::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (EFI_STATUS S = Enter("AllocatePool", std::to_string(Size)); EFI_ERROR(S)) {
    return S;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Size > PoolLimit_) {
    return EFI_OUT_OF_RESOURCES;
  }
  void *Memory = std::malloc(Size == 0 ? 1 : Size);
  if (Memory == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(Memory, PoolFill, Size);
  LivePool_[Memory] = {Type, Size};
  PoolSizes_.push_back(Size);
  ++PoolAllocations_;
  if (MapGrows_) {
    Map_.push_back({EfiBootServicesData, reinterpret_cast<UINT64>(Memory), 0});
  }
  *Buffer = Memory;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::FreePool(VOID *Buffer) {
  if (EFI_STATUS S = Enter("FreePool"); EFI_ERROR(S)) {
    return S;
  }
  auto It = LivePool_.find(Buffer);
  if (It == LivePool_.end()) {
    ++BadFrees_;
    return EFI_INVALID_PARAMETER;
  }
  std::free(Buffer);
  LivePool_.erase(It);
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                       UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  if (EFI_STATUS S = Enter("AllocatePages"); EFI_ERROR(S)) {
    return S;
  }
  if (Memory == nullptr || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  void *Host = std::aligned_alloc(EFI_PAGE_SIZE, Pages * EFI_PAGE_SIZE);
  if (Host == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(Host, PageFill_, Pages * EFI_PAGE_SIZE);
  Pages_.push_back({Type, MemoryType, Pages, *Memory, reinterpret_cast<UINT64>(Host)});
  *Memory = reinterpret_cast<UINT64>(Host);
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if (EFI_STATUS S = Enter("FreePages"); EFI_ERROR(S)) {
    return S;
  }
  for (auto &Page : Pages_) {
    if (Page.Address == Memory && !Page.Freed && Page.Pages == Pages) {
      Page.Freed = true;
      std::free(reinterpret_cast<void *>(Memory));
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// --- Handle database -----------------------------------------------------------

EFI_HANDLE FakeFirmware::CreateHandle() {
  HandleStorage_.push_back(std::make_unique<uint8_t>(0));
  EFI_HANDLE Handle = HandleStorage_.back().get();
  HandleOrder_.push_back(Handle);
  Protocols_[Handle];
  return Handle;
}

void FakeFirmware::InstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol, void *Interface) {
  auto &List = Protocols_.at(Handle);
  for (auto &[Guid, Existing] : List) {
    if (Guid == Protocol) {
      Existing = Interface;
      return;
    }
  }
  List.emplace_back(Protocol, Interface);
}

void FakeFirmware::InstallDevicePath(EFI_HANDLE Handle, std::vector<uint8_t> Bytes) {
  // Exactly sized, so that a walk past the path's last byte shows under ASan.
  DevicePaths_.push_back(std::make_unique<std::vector<uint8_t>>(Bytes.begin(), Bytes.end()));
  InstallProtocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, DevicePaths_.back()->data());
}

void FakeFirmware::RemoveProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol) {
  auto &List = Protocols_.at(Handle);
  std::erase_if(List, [&](const auto &Entry) { return Entry.first == Protocol; });
}

EFI_STATUS FakeFirmware::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                        VOID **Interface) {
  if (EFI_STATUS S = Enter("HandleProtocol", Protocol ? ToString(*Protocol) : ""); EFI_ERROR(S)) {
    return S;
  }
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = Protocols_.find(Handle);
  if (It == Protocols_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto &[Guid, Found] : It->second) {
    if (Guid == *Protocol) {
      *Interface = Found;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS FakeFirmware::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType,
                                            const EFI_GUID *Protocol, VOID *SearchKey,
                                            UINTN *NoHandles, EFI_HANDLE **Buffer) {
  (void)SearchKey;
  if (EFI_STATUS S = Enter("LocateHandleBuffer"); EFI_ERROR(S)) {
    return S;
  }
  if (SearchType != ByProtocol || Protocol == nullptr || NoHandles == nullptr ||
      Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> Found;
  for (EFI_HANDLE Handle : HandleOrder_) {
    for (auto &[Guid, Interface] : Protocols_.at(Handle)) {
      if (Guid == *Protocol) {
        Found.push_back(Handle);
      }
    }
  }
  if (Found.empty()) {
    return EFI_NOT_FOUND;
  }
  // The caller frees the array with FreePool, so it comes from the ledger.
  VOID *Array = nullptr;
  if (EFI_STATUS S = AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Array);
      EFI_ERROR(S)) {
    return S;
  }
  std::memcpy(Array, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *NoHandles = Found.size();
  *Buffer = static_cast<EFI_HANDLE *>(Array);
  return EFI_SUCCESS;
}

// --- Events --------------------------------------------------------------------

EFI_STATUS FakeFirmware::CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, const VOID *NotifyContext,
                                       const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  if (EFI_STATUS S = Enter("CreateEventEx"); EFI_ERROR(S)) {
    return S;
  }
  if (Event == nullptr || ((Type & EVT_NOTIFY_SIGNAL) != 0 && NotifyFunction == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (NotifyTpl != TPL_APPLICATION && NotifyTpl != TPL_CALLBACK && NotifyTpl != TPL_NOTIFY) {
    return EFI_INVALID_PARAMETER;
  }
  auto Record = std::make_unique<EventRecord>();
  Record->Type = Type;
  Record->NotifyTpl = NotifyTpl;
  Record->Notify = NotifyFunction;
  Record->Context = NotifyContext;
  if (EventGroup != nullptr) {
    Record->Group = *EventGroup;
  }
  *Event = Record.get();
  Events_.push_back(std::move(Record));
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::CloseEvent(EFI_EVENT Event) {
  if (EFI_STATUS S = Enter("CloseEvent"); EFI_ERROR(S)) {
    return S;
  }
  for (auto &Record : Events_) {
    if (Record.get() == Event && !Record->Closed) {
      Record->Closed = true;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

const FakeFirmware::EventRecord *FakeFirmware::FindEvent(EFI_EVENT Event) const {
  for (auto &Record : Events_) {
    if (Record.get() == Event) {
      return Record.get();
    }
  }
  return nullptr;
}

std::vector<EFI_EVENT> FakeFirmware::LiveEvents() const {
  std::vector<EFI_EVENT> Live;
  for (auto &Record : Events_) {
    if (!Record->Closed) {
      Live.push_back(Record.get());
    }
  }
  return Live;
}

void FakeFirmware::SignalEventGroup(const EFI_GUID &Group) {
  Log("SignalEventGroup", ToString(Group));
  // Notifications may create or close events: walk a snapshot, recheck each.
  std::vector<EventRecord *> Members;
  for (auto &Record : Events_) {
    if (Record->Group && *Record->Group == Group) {
      Members.push_back(Record.get());
    }
  }
  for (EventRecord *Record : Members) {
    if (!Record->Closed && (Record->Type & EVT_NOTIFY_SIGNAL) != 0) {
      ++Record->Notified;
      Record->Notify(Record, const_cast<VOID *>(Record->Context));
    }
  }
}

// --- Configuration table, console, ports ---------------------------------------

EFI_STATUS FakeFirmware::InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  if (EFI_STATUS S = Enter("InstallConfigurationTable", Guid ? ToString(*Guid) : "");
      EFI_ERROR(S)) {
    return S;
  }
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = std::find_if(ConfigTable_.begin(), ConfigTable_.end(),
                         [&](const EFI_CONFIGURATION_TABLE &E) { return E.VendorGuid == *Guid; });
  if (Table == nullptr) {
    if (It == ConfigTable_.end()) {
      return EFI_NOT_FOUND;
    }
    ConfigTable_.erase(It);
  } else if (It != ConfigTable_.end()) {
    It->VendorTable = Table;
  } else {
    ConfigTable_.push_back({*Guid, Table});
  }
  SystemTable_.NumberOfTableEntries = ConfigTable_.size();
  SystemTable_.ConfigurationTable = ConfigTable_.empty() ? nullptr : ConfigTable_.data();
  return EFI_SUCCESS;
}

void *FakeFirmware::FindConfigurationTable(const EFI_GUID &Guid) const {
  for (UINTN Index = 0; Index < SystemTable_.NumberOfTableEntries; ++Index) {
    if (SystemTable_.ConfigurationTable[Index].VendorGuid == Guid) {
      return SystemTable_.ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

EFI_STATUS FakeFirmware::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  if (EFI_STATUS S = Enter("OutputString", String ? Utf8(String) : ""); EFI_ERROR(S)) {
    return S;
  }
  if (This != &ConOut_ || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Console_ += String;
  return EFI_SUCCESS;
}

std::string FakeFirmware::ConsoleTextUtf8() const { return Utf8(Console_); }

void FakeFirmware::RecordPortWrite(UINT16 Port, UINT8 Value) {
  Log("PortWrite", fmt::format("{:#x}={:#04x}", Port, Value));
  PortWrites_.push_back({Port, Value});
}

// --- Memory map ------------------------------------------------------------------

EFI_PHYSICAL_ADDRESS FakeFirmware::AddHostRange(
    UINT32 Type, UINT64 Pages, const std::function<void(UINT64, uint8_t *)> &Fill) {
  HostRange Range;
  // One spare page keeps a zero-page range at a unique, real address.
  auto *Memory =
      static_cast<uint8_t *>(std::aligned_alloc(EFI_PAGE_SIZE, (Pages + 1) * EFI_PAGE_SIZE));
  Range.Memory = {Memory, std::free};
  for (UINT64 Page = 0; Page < Pages; ++Page) {
    uint8_t *Bytes = Memory + Page * EFI_PAGE_SIZE;
    if (Fill) {
      Fill(Page, Bytes);
    } else {
      std::memset(Bytes, static_cast<int>(Page * 31 + 7), EFI_PAGE_SIZE);
    }
  }
  HostRanges_.push_back(std::move(Range));
  auto Start = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Memory);
  Map_.push_back({Type, Start, Pages});
  return Start;
}

void FakeFirmware::AddVirtualRange(UINT32 Type, EFI_PHYSICAL_ADDRESS Start, UINT64 Pages) {
  Map_.push_back({Type, Start, Pages});
  VirtualRanges_.emplace_back(Start, Pages * EFI_PAGE_SIZE);
}

bool FakeFirmware::IsVirtualMemory(const void *Buffer, UINT64 Length) const {
  // Adjacent virtual ranges together cover a buffer that spans them.
  auto Address = reinterpret_cast<UINT64>(Buffer);
  for (;;) {
    auto Holder = std::find_if(VirtualRanges_.begin(), VirtualRanges_.end(), [&](auto Range) {
      return Address >= Range.first && Address - Range.first < Range.second;
    });
    if (Holder == VirtualRanges_.end()) {
      return Length == 0 && Address != reinterpret_cast<UINT64>(Buffer);
    }
    const UINT64 Left = Holder->second - (Address - Holder->first);
    if (Length <= Left) {
      return true;
    }
    Address += Left;
    Length -= Left;
  }
}

EFI_STATUS FakeFirmware::GetMemoryMap(UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *MapKey,
                                      UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  if (EFI_STATUS S = Enter("GetMemoryMap"); EFI_ERROR(S)) {
    return S;
  }
  if (MapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Needed = Map_.size() * DescriptorSize_;
  if (DescriptorSize != nullptr) {
    *DescriptorSize = DescriptorSize_;
  }
  if (DescriptorVersion != nullptr) {
    *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  }
  if (*MapSize < Needed) {
    *MapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Map == nullptr || MapKey == nullptr || DescriptorSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Out = reinterpret_cast<uint8_t *>(Map);
  for (const Descriptor &D : Map_) {
    std::memset(Out, DescriptorPadFill, DescriptorSize_);
    EFI_MEMORY_DESCRIPTOR Entry{D.Type, D.Start, 0, D.Pages, 0};
    // A stride shorter than the struct (a broken firmware) must not overrun the map.
    std::memcpy(Out, &Entry, std::min<UINTN>(sizeof(Entry), DescriptorSize_));
    Out += DescriptorSize_;
  }
  *MapSize = Needed;
  *MapKey = MapKey_++;
  return EFI_SUCCESS;
}
