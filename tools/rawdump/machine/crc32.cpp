#include "tools/rawdump/machine/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

uint32_t ZlibCrc32(uint32_t Crc, std::span<const uint8_t> Bytes) {
  return static_cast<uint32_t>(crc32_z(Crc, Bytes.data(), Bytes.size()));
}

#if defined(__x86_64__)

// What carries a 16-byte lane 64 bytes (or 16 bytes) forward: powers of x
// modulo the polynomial, bit-reflected, a pair per lane half (the tests hold
// the result to zlib's).
constexpr int64_t Fold512Low = 0x154442bd4, Fold512High = 0x1c6e41596;
constexpr int64_t Fold128Low = 0x1751997d0, Fold128High = 0x0ccaa009e;

__attribute__((target("pclmul"))) __m128i Fold(__m128i Value, __m128i Constants, __m128i Next) {
  const __m128i Low = _mm_clmulepi64_si128(Value, Constants, 0x00);
  const __m128i High = _mm_clmulepi64_si128(Value, Constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(Low, High), Next);
}

__m128i Load(const uint8_t *At) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(At)); }

// The message is folded into its last 16 bytes, which have the same
// remainder; zlib's crc32 of those, from a zero register, is the answer.
__attribute__((target("pclmul"))) uint32_t FoldedCrc32(uint32_t Crc,
                                                       std::span<const uint8_t> Bytes) {
  const uint8_t *At = Bytes.data();
  size_t Left = Bytes.size();
  __m128i X0 = _mm_xor_si128(Load(At), _mm_cvtsi32_si128(static_cast<int>(~Crc)));
  __m128i X1 = Load(At + 16), X2 = Load(At + 32), X3 = Load(At + 48);
  At += 64;
  Left -= 64;
  const __m128i By512 = _mm_set_epi64x(Fold512High, Fold512Low);
  for (; Left >= 64; At += 64, Left -= 64) {
    X0 = Fold(X0, By512, Load(At));
    X1 = Fold(X1, By512, Load(At + 16));
    X2 = Fold(X2, By512, Load(At + 32));
    X3 = Fold(X3, By512, Load(At + 48));
  }
  const __m128i By128 = _mm_set_epi64x(Fold128High, Fold128Low);
  __m128i X = Fold(Fold(Fold(X0, By128, X1), By128, X2), By128, X3);
  for (; Left >= 16; At += 16, Left -= 16) {
    X = Fold(X, By128, Load(At));
  }
  alignas(16) uint8_t Last[16];
  _mm_store_si128(reinterpret_cast<__m128i *>(Last), X);
  const uint32_t Folded = ZlibCrc32(0xffffffff, Last);
  return ZlibCrc32(Folded, {At, Left});
}

bool CanFold() {
  static const bool Can = __builtin_cpu_supports("pclmul");
  return Can;
}

#endif

}  // namespace

uint32_t Crc32(uint32_t Crc, std::span<const uint8_t> Bytes) {
#if defined(__x86_64__)
  if (Bytes.size() >= 64 && CanFold()) {
    return FoldedCrc32(Crc, Bytes);
  }
#endif
  return ZlibCrc32(Crc, Bytes);
}
