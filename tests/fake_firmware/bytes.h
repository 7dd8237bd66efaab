// Small helpers for building and reading little-endian test bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// Grows Bytes when needed, with zeroes in any gap. Host order is used, so the host must be
// little-endian.
template <typename T>
void PutLe(std::vector<uint8_t> &Bytes, size_t Offset, T Value) {
  if (Bytes.size() < Offset + sizeof(T)) {
    Bytes.resize(Offset + sizeof(T));
  }
  std::memcpy(Bytes.data() + Offset, &Value, sizeof(T));
}

// Unlike PutLe, does no range check: the value must lie within Bytes.
template <typename T>
T GetLe(const std::vector<uint8_t> &Bytes, size_t Offset) {
  T Value{};
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
  return Value;
}

// Copies the object representation, padding included.
template <typename T>
std::vector<uint8_t> BytesOf(const T &Value) {
  auto *P = reinterpret_cast<const uint8_t *>(&Value);
  return {P, P + sizeof(T)};
}
