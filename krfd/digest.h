// Streaming SHA-256 over OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <openssl/evp.h>

namespace krfd {

using Sha256Value = std::array<unsigned char, 32>;

class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  // The content of a hole in a sparse file, in pieces of 1 MiB; `between` runs after each piece
  // (a hole of terabytes must still hear a termination).
  void update_zeros(std::uint64_t count, const std::function<void()>& between = {});
  Sha256Value finish();  // the object starts over afterwards

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

std::string to_hex(const unsigned char* data, std::size_t size);
template <std::size_t N>
std::string to_hex(const std::array<unsigned char, N>& value) {
  return to_hex(value.data(), value.size());
}

// `bytes` random bytes in hex, for names no other run can guess or take.
std::string random_hex_token(std::size_t bytes);

// The digest of a whole file, read in fixed-size pieces.
Sha256Value sha256_of_file(const std::string& path);

// The digest of everything a descriptor gives up to its end; what names it in errors.
Sha256Value sha256_of_descriptor(int fd, const std::string& what);

}  // namespace krfd
