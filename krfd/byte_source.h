// Where archive bytes come from on the way back: the stored file, or a stage (decryption) that
// takes them from another source and hands them on.
#pragma once

#include <cstddef>

namespace krfd {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to `size` bytes and returns how many; 0 only at the end of the stream. Throws
  // krfd::Error on a failure.
  virtual std::size_t read(void* data, std::size_t size) = 0;
};

}  // namespace krfd
