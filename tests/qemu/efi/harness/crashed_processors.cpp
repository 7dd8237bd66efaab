/*
 * Leaves memory and a variable as a crashed system would. One block of pages receives the copied
 * capture routine, pages of known words and the context records; every processor is then captured,
 * the result is printed, and the records go into the OfflineCpuContext variable. The order is
 * fixed: the routine and stacks must be in place before the capture, and the capture must succeed
 * before anything is stored. The block is not freed, because the records' RIP and RSP point into
 * it.
 */
#include "tests/qemu/efi/harness/crashed_processors.h"

#include "platform/firmware_services.h"
#include "platform/pool_buffer.h"
#include "tests/qemu/efi/common/debug_port.h"
#include "tests/qemu/efi/common/known_bytes.h"
#include "tests/qemu/efi/common/os_side_interface.h"
#include "tests/qemu/efi/harness/cpu_capture.h"

namespace {

// Sizes the StackTops array, and is passed to CountProcessors so that the count cannot exceed it.
constexpr UINTN MaxProcessors = 16;
// Below this the next boot's firmware, which allocates from the top of
// memory down, leaves the pages as they are.
constexpr EFI_PHYSICAL_ADDRESS CrashedPagesLimit = 0x0FFFFFFF;
// RSP lies mid-page, so the words above it, which a debugger shows, are known.
constexpr UINT64 StackTopOffset = 0x800;
constexpr UINT32 NonVolatileAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Code page, data page, one stack page per processor, then the records.
struct CrashedPages {
  EFI_PHYSICAL_ADDRESS Base;
  UINTN Count;
  EFI_PHYSICAL_ADDRESS Code() const { return Base; }
  EFI_PHYSICAL_ADDRESS Data() const { return Base + EFI_PAGE_SIZE; }
  EFI_PHYSICAL_ADDRESS Stack(UINTN Processor) const {
    return Base + (2 + Processor) * EFI_PAGE_SIZE;
  }
  // The records start one page past the last stack: with 4 processors the stacks are pages 2 to 5
  // and the records begin at page 6.
  X64ProcessorContext *Records(UINTN Processors) const {
    return reinterpret_cast<X64ProcessorContext *>(Stack(Processors));
  }
};

bool AllocateCrashedPages(UINTN Processors, CrashedPages *Pages) {
  const UINTN RecordBytes = Processors * sizeof(X64ProcessorContext);
  // Rounds the records up to whole pages: 5000 bytes would take 2.
  Pages->Count = 2 + Processors + (RecordBytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
  // AllocateMaxAddress reads Base as the highest address allowed and replaces it with the block's
  // start.
  Pages->Base = CrashedPagesLimit;
  if (!EFI_ERROR(BootServices->AllocatePages(AllocateMaxAddress, EfiLoaderCode, Pages->Count,
                                             &Pages->Base))) {
    return true;
  }
  // Used when no block fits below the limit. AllocateAnyPages ignores the incoming Base, so it
  // needs no reset.
  return !EFI_ERROR(
      BootServices->AllocatePages(AllocateAnyPages, EfiLoaderCode, Pages->Count, &Pages->Base));
}

VOID FillKnownPage(EFI_PHYSICAL_ADDRESS Address) {
  // UEFI maps memory one to one during boot services, so a physical address can be used as a
  // pointer.
  auto *Words = reinterpret_cast<UINT64 *>(Address);
  for (UINT64 Index = 0; Index < known_bytes::PageWords; ++Index) {
    Words[Index] = known_bytes::PageWord(Address, Index);
  }
}

VOID Field(const CHAR8 *Name, UINT64 Value) {
  DebugText(" ");
  DebugText(Name);
  DebugText("=");
  DebugHex(Value);
}

// Copied bytewise so that Bytes need not be aligned for a 64-bit read.
UINT64 Read64(const UINT8 *Bytes) {
  UINT64 Value;
  CopyMemory(&Value, Bytes, sizeof(Value));
  return Value;
}

VOID ReportProcessor(UINTN Processor, const X64ProcessorContext &R) {
  DebugText("harness: cpu ");
  DebugDecimal(Processor);
  Field("rax", R.Rax);
  Field("rbx", R.Rbx);
  Field("rcx", R.Rcx);
  Field("rdx", R.Rdx);
  Field("rsi", R.Rsi);
  Field("rdi", R.Rdi);
  Field("rbp", R.Rbp);
  Field("rsp", R.Rsp);
  Field("r8", R.R8);
  Field("r9", R.R9);
  Field("r10", R.R10);
  Field("r11", R.R11);
  Field("r12", R.R12);
  Field("r13", R.R13);
  Field("r14", R.R14);
  Field("r15", R.R15);
  Field("rip", R.Rip);
  Field("eflags", R.EFlags);
  Field("cs", R.SegCs);
  Field("ss", R.SegSs);
  Field("ds", R.SegDs);
  Field("es", R.SegEs);
  Field("fs", R.SegFs);
  Field("gs", R.SegGs);
  // FXSAVE64: MXCSR at byte 24, XMM0 at byte 160.
  Field("mxcsr", Read64(R.FxSaveArea + 24) & 0xFFFFFFFF);
  Field("xmm0.lo", Read64(R.FxSaveArea + 160));
  Field("xmm0.hi", Read64(R.FxSaveArea + 168));
  DebugText("\n");
}

// Reads the first word back from memory, so the line shows what the page holds after the capture.
VOID ReportPage(const CHAR8 *What, EFI_PHYSICAL_ADDRESS Address) {
  DebugText("harness: ");
  DebugText(What);
  DebugText(" ");
  DebugHex(Address);
  DebugText(" first word ");
  DebugHex(*reinterpret_cast<const UINT64 *>(Address));
  DebugText("\n");
}

// Lays the variable out as a 32-bit count, filler up to RawDumpContextRecordsOffset, then the
// records back to back.
EFI_STATUS SetContextVariable(const X64ProcessorContext *Records, UINT32 Count) {
  const UINTN Size = RawDumpContextRecordsOffset + UINTN{Count} * sizeof(X64ProcessorContext);
  PoolBuffer Context(AllocateZeroedBuffer(Size));
  if (Context.IsNull()) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Bytes = Context.As();
  CopyMemory(Bytes, &Count, sizeof(Count));
  // Starts just after the count. The filler is not zero, so these bytes can be told from zeroed
  // ones if they turn up in the image.
  for (UINTN Index = sizeof(Count); Index < RawDumpContextRecordsOffset; ++Index) {
    Bytes[Index] = known_bytes::ContextUnusedByte;
  }
  CopyMemory(Bytes + RawDumpContextRecordsOffset, Records, UINTN{Count} * sizeof(*Records));
  // SetVariable takes its own copy of the data, so the buffer may be released when this function
  // returns.
  return RuntimeServices->SetVariable(OfflineCpuContextName, &OfflineDumpVendorGuid,
                                      NonVolatileAttributes, Size, Bytes);
}

}  // namespace

EFI_STATUS LeaveCrashedProcessors() {
  UINTN Bsp = 0;
  const UINTN Processors = CountProcessors(MaxProcessors, &Bsp);
  CrashedPages Pages{};
  if (!AllocateCrashedPages(Processors, &Pages)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The size is the distance between the routine's two labels, so it follows changes to the
  // assembly.
  CopyMemory(reinterpret_cast<VOID *>(Pages.Code()), CaptureCpuContextStart,
             static_cast<UINTN>(CaptureCpuContextEnd - CaptureCpuContextStart));
  FillKnownPage(Pages.Data());
  UINT64 StackTops[MaxProcessors];
  for (UINTN Processor = 0; Processor < Processors; ++Processor) {
    FillKnownPage(Pages.Stack(Processor));
    // A stack page at 0x8000 gives a top of 0x8800.
    StackTops[Processor] = Pages.Stack(Processor) + StackTopOffset;
  }
  X64ProcessorContext *Records = Pages.Records(Processors);
  // Allocated pages are not cleared, and the routine writes only the fields it captures, so the
  // others would keep old memory contents.
  ZeroMemory(Records, Processors * sizeof(*Records));
  // The routine's address is that of the copy, which puts each record's RIP in the code page.
  const CpuCaptureOrder Order{reinterpret_cast<CaptureCpuContextRoutine>(Pages.Code()), Records,
                              StackTops};
  // Returning here leaves the variable unwritten, so a partial set of records is not stored.
  if (!CaptureEveryProcessor(Order, Processors, Bsp)) {
    return EFI_DEVICE_ERROR;
  }

  ReportPage("crashed code at", Pages.Code());
  ReportPage("crashed page", Pages.Data());
  for (UINTN Processor = 0; Processor < Processors; ++Processor) {
    ReportPage("crashed page", Pages.Stack(Processor));
    ReportProcessor(Processor, Records[Processor]);
  }
  // The count is at most 16, so the narrowing loses nothing. The result of the whole function is
  // that of storing the variable.
  return SetContextVariable(Records, static_cast<UINT32>(Processors));
}
