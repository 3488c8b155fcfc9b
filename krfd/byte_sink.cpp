#include "byte_sink.h"

#include <fcntl.h>

#include <algorithm>

#include "file_util.h"

namespace krfd {
namespace {

constexpr std::size_t write_piece = std::size_t{256} << 10;
constexpr std::uint64_t writeback_step = std::uint64_t{8} << 20;
constexpr std::uint64_t writeback_in_flight = std::uint64_t{256} << 20;

}  // namespace

// Pieces of 256 KiB: measured, the kernel takes them into the page cache at a fraction of the
// system time that 1 MiB writes cost it.
void FdSink::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  for (std::size_t done = 0; done < size; done += write_piece) {
    write_all(fd_, bytes + done, std::min(write_piece, size - done), what_);
  }
  written_ += size;
  if (written_ - started_ >= writeback_step) write_back();
}

// Starts the writeback of what was written since the last call; waits only for ranges far
// behind, so that the disk gets a deep queue of large writes and dirty pages stay bounded. Only
// a hint: a descriptor that is no regular file refuses it, and the flush at the end decides.
void FdSink::write_back() {
  ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
  started_ = written_;
  if (started_ - completed_ > writeback_in_flight) {
    const std::uint64_t until = started_ - writeback_in_flight;
    ::sync_file_range(fd_, static_cast<off_t>(completed_), static_cast<off_t>(until - completed_),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    completed_ = until;
  }
}

void TransferSink::write(const void* data, std::size_t size) {
  next_.write(data, size);
  progress_.advance(name_, size);
}

}  // namespace krfd
