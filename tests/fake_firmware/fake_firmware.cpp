#include "tests/fake_firmware/fake_firmware.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tests/fake_firmware/thunk.h"

namespace {

FakeFirmware *ActiveFirmware = nullptr;

template <auto Method>
auto Slot() {
  // A table slot holds a plain function pointer with no room for an object, so each method gets a
  // static function of its own.
  return &Thunk<FakeFirmware, Method>::Call;
}

}  // namespace

bool GuidLess::operator()(const EFI_GUID &A, const EFI_GUID &B) const {
  // Byte order is not the numeric order of the fields on a little-endian host, but it is a
  // consistent order and agrees with operator==.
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
  // The table functions carry no object pointer, so with two instances calls could not be told
  // apart.
  if (ActiveFirmware != nullptr) {
    std::fprintf(stderr, "FakeFirmware: a second instance while one is active\n");
    std::abort();
  }
  ActiveFirmware = this;
  InstallTables();
}

FakeFirmware::~FakeFirmware() {
  ReleaseMemory();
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
  BootServices_.CreateEvent = Slot<&FakeFirmware::CreateEvent>();
  BootServices_.SetTimer = Slot<&FakeFirmware::SetTimer>();
  BootServices_.CheckEvent = Slot<&FakeFirmware::CheckEvent>();
  BootServices_.SetWatchdogTimer = Slot<&FakeFirmware::SetWatchdogTimer>();
  BootServices_.ConnectController = Slot<&FakeFirmware::ConnectController>();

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
  StdErr_ = ConOut_;

  SystemTable_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x20046, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  SystemTable_.ConOut = &ConOut_;
  SystemTable_.StdErr = &StdErr_;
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
    // An empty Detail matches any call. Passing the last result plus one as From steps through
    // repeated calls.
    if (Calls_[Index].Service == Service && (Detail.empty() || Calls_[Index].Detail == Detail)) {
      return Index;
    }
  }
  return npos;
}

void FakeFirmware::FailCall(std::string_view Service, unsigned Nth, EFI_STATUS Status) {
  // FailCall("AllocatePool", 3, ...) stores 2: two calls count it down to 0 and the third fires
  // it.
  Faults_.emplace(std::string(Service), Fault{Nth - 1, false, Status});
}

void FakeFirmware::FailEveryCall(std::string_view Service, EFI_STATUS Status) {
  Faults_.emplace(std::string(Service), Fault{0, true, Status});
}

EFI_STATUS FakeFirmware::Enter(std::string_view Service, std::string Detail) {
  Calls_.push_back({std::string(Service), std::move(Detail), CurrentTpl_});
  // Run after the walk: a hook may add hooks.
  std::vector<std::function<void()>> Due;
  for (auto Hook = CallHooks_.begin(); Hook != CallHooks_.end();) {
    if (Hook->Service == Service && --Hook->Remaining == 0) {
      Due.push_back(std::move(Hook->What));
      Hook = CallHooks_.erase(Hook);
    } else {
      ++Hook;
    }
  }
  for (auto &What : Due) {
    What();
  }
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
  if (Result != EFI_SUCCESS && !EFI_ERROR(Result)) {
    PendingWarning_ = Result;
  }
  return Result;
}

EFI_STATUS FakeFirmware::Conclude(EFI_STATUS Own) {
  // Cleared even when the call failed by itself, so that the warning cannot turn up on a later
  // call.
  const EFI_STATUS Warning = std::exchange(PendingWarning_, EFI_SUCCESS);
  return EFI_ERROR(Own) || Warning == EFI_SUCCESS ? Own : Warning;
}

void FakeFirmware::Log(std::string_view What, std::string Detail) {
  // Shares the sequence with service calls but never consults the faults, so a logged event cannot
  // fail or use up a countdown.
  Calls_.push_back({std::string(What), std::move(Detail), CurrentTpl_});
}
