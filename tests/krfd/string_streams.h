// A byte sink and a byte source over strings, for the tests that drive krfd's stream stages
// directly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "byte_sink.h"
#include "byte_source.h"

namespace krfd_test {

class StringSink : public krfd::ByteSink {
 public:
  void write(const void* data, std::size_t size) override { bytes.append(static_cast<const char*>(data), size); }
  std::string bytes;
};

// Gives its bytes in pieces of a fixed, odd size, as a pipe might.
class StringSource : public krfd::ByteSource {
 public:
  explicit StringSource(std::string bytes, std::size_t piece = 1000) : bytes_(std::move(bytes)), piece_(piece) {}
  std::size_t read(void* data, std::size_t size) override {
    const std::size_t n = std::min({size, piece_, bytes_.size() - at_});
    // Never a null pointer to memcpy, even for nothing: the sanitized build stops at that.
    if (n > 0) std::memcpy(data, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

}  // namespace krfd_test
