// What groups crashes of one cause across a fleet: the top frames of the
// panicking CPU's backtrace, less the frames the kernel's own reporting adds
// (panic, the stack dump, printk, the warn, bug and oops handlers) and less
// what differs between builds of one source (offsets, the compiler's
// ".cold"/".isra.0" suffixes). Without frames, the panic string with its
// numbers taken out stands in.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Frames counted into a signature.
inline constexpr size_t SignatureFrameCount = 5;

struct CrashSignature {
  std::vector<std::string> Frames;  // "sysrq_handle_crash", "foo [module]"
  std::string Id;                   // 16 hex digits; empty when there is nothing to go by
};

CrashSignature SignatureOf(const std::vector<std::string> &Backtrace,
                           const std::optional<std::string> &Panic);
