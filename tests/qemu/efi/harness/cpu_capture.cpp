/*
 * Stores the registers of each processor in a context record. The assembly is the routine whose
 * bytes the caller copies to its own pages; the rest finds the firmware's MP Services, counts the
 * processors and runs the copy on them one at a time. The calling processor runs it directly and
 * the others through StartupThisAP. CountProcessors comes first, as its count and Bsp are what
 * CaptureEveryProcessor takes, along with a record and a stack top for each processor.
 */
#include "tests/qemu/efi/harness/cpu_capture.h"

#include "platform/firmware_services.h"
#include "tests/qemu/efi/common/debug_port.h"
#include "tests/qemu/efi/harness/mp_services.h"
#include "uefi/boot_services.h"

// Every register is stored before it is used, RAX and R11 first since they
// carry RFLAGS and the caller's RSP. The offsets are X64ProcessorContext's;
// ContextFlags 0x10001F: control, integer, segments, floating point, debug.
__asm__(R"(
  .text
  .globl CaptureCpuContextStart
  .globl CaptureCpuContextEnd
CaptureCpuContextStart:
  movq %rax, 0x78(%rcx)
  movq %r11, 0xd0(%rcx)
  pushfq
  popq %rax
  movl %eax, 0x44(%rcx)
  movq %rsp, %r11
  movq %rdx, %rsp
  movq %rcx, 0x80(%rcx)
  movq %rdx, 0x88(%rcx)
  movq %rbx, 0x90(%rcx)
  movq %rsp, 0x98(%rcx)
  movq %rbp, 0xa0(%rcx)
  movq %rsi, 0xa8(%rcx)
  movq %rdi, 0xb0(%rcx)
  movq %r8, 0xb8(%rcx)
  movq %r9, 0xc0(%rcx)
  movq %r10, 0xc8(%rcx)
  movq %r12, 0xd8(%rcx)
  movq %r13, 0xe0(%rcx)
  movq %r14, 0xe8(%rcx)
  movq %r15, 0xf0(%rcx)
  leaq 0(%rip), %rax
  movq %rax, 0xf8(%rcx)
  movw %cs, 0x38(%rcx)
  movw %ds, 0x3a(%rcx)
  movw %es, 0x3c(%rcx)
  movw %fs, 0x3e(%rcx)
  movw %gs, 0x40(%rcx)
  movw %ss, 0x42(%rcx)
  stmxcsr 0x34(%rcx)
  fxsave64 0x100(%rcx)
  movq %dr0, %rax
  movq %rax, 0x48(%rcx)
  movq %dr1, %rax
  movq %rax, 0x50(%rcx)
  movq %dr2, %rax
  movq %rax, 0x58(%rcx)
  movq %dr3, %rax
  movq %rax, 0x60(%rcx)
  movq %dr6, %rax
  movq %rax, 0x68(%rcx)
  movq %dr7, %rax
  movq %rax, 0x70(%rcx)
  movl $0x10001f, 0x30(%rcx)
  movq %r11, %rsp
  ret
CaptureCpuContextEnd:
)");
// The assembly uses literal offsets, which nothing else ties to the struct, so a layout change
// that moves one of these fields stops the build here.
static_assert(
    offsetof(X64ProcessorContext, Rcx) == 0x80 && offsetof(X64ProcessorContext, Rdx) == 0x88 &&
    offsetof(X64ProcessorContext, Rbx) == 0x90 && offsetof(X64ProcessorContext, Rbp) == 0xa0 &&
    offsetof(X64ProcessorContext, Rsi) == 0xa8 && offsetof(X64ProcessorContext, Rdi) == 0xb0 &&
    offsetof(X64ProcessorContext, R8) == 0xb8 && offsetof(X64ProcessorContext, R12) == 0xd8 &&
    offsetof(X64ProcessorContext, SegDs) == 0x3a && offsetof(X64ProcessorContext, SegGs) == 0x40 &&
    offsetof(X64ProcessorContext, Dr6) == 0x68);

namespace {

// Returns the protocol from the first handle that carries it, or null when there is none or a call
// fails.
EFI_MP_SERVICES_PROTOCOL *FindMpServices() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &EFI_MP_SERVICES_PROTOCOL_GUID,
                                                 nullptr, &Count, &Handles)) ||
      Count == 0) {
    return nullptr;
  }
  EFI_MP_SERVICES_PROTOCOL *Mp = nullptr;
  if (EFI_ERROR(BootServices->HandleProtocol(Handles[0], &EFI_MP_SERVICES_PROTOCOL_GUID,
                                             reinterpret_cast<VOID **>(&Mp)))) {
    // Drops whatever the failed call may have left in Mp, so the caller sees null.
    Mp = nullptr;
  }
  // LocateHandleBuffer allocated the list and leaves freeing it to its caller, whether or not
  // HandleProtocol succeeded.
  BootServices->FreePool(Handles);
  return Mp;
}

// StartupThisAP hands its procedure a single pointer, so the routine and its two arguments travel
// together.
struct OneCapture {
  CaptureCpuContextRoutine Routine;
  X64ProcessorContext *Record;
  UINT64 StackTop;
};

VOID EFIAPI CaptureHere(VOID *Argument) {
  const auto *Capture = static_cast<const OneCapture *>(Argument);
  Capture->Routine(Capture->Record, Capture->StackTop);
}

}  // namespace

UINTN CountProcessors(UINTN Capacity, UINTN *Bsp) {
  *Bsp = 0;
  EFI_MP_SERVICES_PROTOCOL *Mp = FindMpServices();
  UINTN Processors = 0;
  UINTN Enabled = 0;
  // The tests run left to right, so Mp is not used when null. Any failure falls back to one
  // processor with number 0, which makes the caller capture only itself. Processors counts
  // disabled processors too; Enabled is fetched because the call requires it.
  if (Mp == nullptr || EFI_ERROR(Mp->GetNumberOfProcessors(Mp, &Processors, &Enabled)) ||
      EFI_ERROR(Mp->WhoAmI(Mp, Bsp)) || Processors == 0) {
    *Bsp = 0;
    return 1;
  }
  // With a Capacity of 16, 4 processors give 4 and 20 give 16, so callers can size arrays by
  // Capacity.
  return Processors < Capacity ? Processors : Capacity;
}

bool CaptureEveryProcessor(const CpuCaptureOrder &Order, UINTN Processors, UINTN Bsp) {
  // A single processor is the caller itself, which needs no protocol.
  EFI_MP_SERVICES_PROTOCOL *Mp = Processors > 1 ? FindMpServices() : nullptr;
  for (UINTN Processor = 0; Processor < Processors; ++Processor) {
    OneCapture Capture{Order.Routine, &Order.Records[Processor], Order.StackTops[Processor]};
    // StartupThisAP refuses the boot processor, so that one calls the routine itself.
    if (Processor == Bsp) {
      CaptureHere(&Capture);
      continue;
    }
    // The null event makes the call wait until the other processor has finished, and timeout 0
    // sets no limit. Capture is a local of this pass and stays alive for as long as that processor
    // reads it. A missing protocol becomes EFI_NOT_FOUND so that it is reported like a failed
    // start.
    const EFI_STATUS Status = Mp == nullptr ? EFI_NOT_FOUND
                                            : Mp->StartupThisAP(Mp, CaptureHere, Processor, nullptr,
                                                                0, &Capture, nullptr);
    if (EFI_ERROR(Status)) {
      DebugText("harness: processor ");
      DebugDecimal(Processor);
      DebugText(" could not be captured, status ");
      DebugHex(Status);
      DebugText("\n");
      // Stops at the first failure, leaving the records of higher processor numbers unfilled.
      return false;
    }
  }
  return true;
}
