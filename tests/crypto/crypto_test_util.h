// Small helpers shared by the crypto tests: known-answer vectors are written in hexadecimal.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kr_crypto.h"

namespace kr_crypto_test {

// Throwing on bad hex, instead of passing on the empty optional, makes a mistyped vector fail its
// test at once.
inline std::string bytes_of(std::string_view hex) {
  auto bytes = korvane::crypto::from_hex(hex);
  if (!bytes) throw std::invalid_argument("bad hexadecimal text in a test vector");
  return *bytes;
}

// Fills a fixed-size byte array such as Block or Key; the length check turns a vector of 15 bytes
// for a 16-byte Block into an error instead of a trailing zero byte.
template <typename Array>
Array array_of(std::string_view hex) {
  const std::string bytes = bytes_of(hex);
  Array out{};
  if (bytes.size() != out.size()) throw std::invalid_argument("test vector of the wrong length");
  std::transform(bytes.begin(), bytes.end(), out.begin(),
                 [](char c) { return static_cast<std::uint8_t>(c); });
  return out;
}

inline korvane::crypto::Block block_of(std::string_view hex) {
  return array_of<korvane::crypto::Block>(hex);
}

inline korvane::crypto::Key key_of(std::string_view hex) {
  return array_of<korvane::crypto::Key>(hex);
}

}  // namespace kr_crypto_test
