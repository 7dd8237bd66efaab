#include "tools/rawdump/remote/stream_digest.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

#include "tools/rawdump/common/rawdump_error.h"

namespace {

// POSIX cksum's CRC: polynomial 0x04C11DB7, most significant bit first, no
// reflection (zlib's crc32 is the reflected one, and gives other values).
constexpr std::array<uint32_t, 256> CksumTable = [] {
  std::array<uint32_t, 256> Table{};
  for (uint32_t Index = 0; Index < 256; ++Index) {
    uint32_t Crc = Index << 24;
    for (int Bit = 0; Bit < 8; ++Bit) {
      Crc = (Crc & 0x80000000U) != 0 ? (Crc << 1) ^ 0x04C11DB7U : Crc << 1;
    }
    Table[Index] = Crc;
  }
  return Table;
}();

uint32_t CksumUpdate(uint32_t Crc, std::span<const uint8_t> Bytes) {
  for (const uint8_t Byte : Bytes) {
    Crc = (Crc << 8) ^ CksumTable[((Crc >> 24) ^ Byte) & 0xFF];
  }
  return Crc;
}

}  // namespace

struct StreamDigest::Context {
  EVP_MD_CTX *Md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(Md); }
};

StreamDigest::StreamDigest(bool WithCksum)
    : Sha_(std::make_unique<Context>()), WithCksum_(WithCksum) {
  if (Sha_->Md == nullptr || EVP_DigestInit_ex(Sha_->Md, EVP_sha256(), nullptr) != 1) {
    throw RawdumpError("cannot start a SHA-256 digest (libcrypto)");
  }
}

StreamDigest::~StreamDigest() = default;

void StreamDigest::Add(std::span<const uint8_t> Bytes) {
  EVP_DigestUpdate(Sha_->Md, Bytes.data(), Bytes.size());
  if (WithCksum_) {
    Crc_ = CksumUpdate(Crc_, Bytes);
  }
  Bytes_ += Bytes.size();
}

std::string StreamDigest::Sha256() const {
  EVP_MD_CTX *Copy = EVP_MD_CTX_new();
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Size = 0;
  const bool Done = Copy != nullptr && EVP_MD_CTX_copy_ex(Copy, Sha_->Md) == 1 &&
                    EVP_DigestFinal_ex(Copy, Digest, &Size) == 1;
  EVP_MD_CTX_free(Copy);
  if (!Done) {
    throw RawdumpError("cannot finish a SHA-256 digest (libcrypto)");
  }
  std::string Text;
  for (unsigned int Index = 0; Index < Size; ++Index) {
    Text += fmt::format("{:02x}", Digest[Index]);
  }
  return Text;
}

std::string StreamDigest::Cksum() const {
  // The length follows the data, least significant byte first, as few bytes as it needs.
  uint32_t Crc = Crc_;
  for (uint64_t Length = Bytes_; Length != 0; Length >>= 8) {
    const uint8_t Byte = static_cast<uint8_t>(Length & 0xFF);
    Crc = CksumUpdate(Crc, {&Byte, 1});
  }
  return fmt::format("{} {}", ~Crc, Bytes_);
}
