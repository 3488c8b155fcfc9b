/*
 * Implements the three sinks. FdSink writes every byte to its descriptor. The passing sinks
 * forward each piece first and only then report or digest it, so a throwing write is never
 * counted.
 */
#include "byte_sink.h"

#include "file_util.h"

namespace krfd {

void FdSink::write(const void* data, std::size_t size) { write_all(fd_, data, size, what_); }

void TransferSink::write(const void* data, std::size_t size) {
  next_.write(data, size);
  progress_.advance(name_, size);
}

void DigestingSink::write(const void* data, std::size_t size) {
  next_.write(data, size);
  digest_.update(data, size);
  bytes_ += size;
}

}  // namespace krfd
