// Where archive bytes go: a file of the work directory, an upload into the media store, or a
// stage that passes them on. The archive writer only ever sees this interface, so that stages
// (counting, compression, encryption) can be put between it and the destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "console.h"

namespace krfd {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes every byte or throws krfd::Error.
  virtual void write(const void* data, std::size_t size) = 0;
};

// An open file descriptor, written to in full. Written ranges of a regular file are sent to the
// disk as they fill (early writeback), so that the one flush at the end finds little left to do
// and dirty pages never pile up.
class FdSink : public ByteSink {
 public:
  FdSink(int fd, std::string what) : fd_(fd), what_(std::move(what)) {}
  void write(const void* data, std::size_t size) override;

 private:
  void write_back();

  int fd_;
  std::string what_;
  std::uint64_t written_ = 0;    // bytes written so far
  std::uint64_t started_ = 0;    // writeback asked for up to here
  std::uint64_t completed_ = 0;  // waited for up to here
};

// Passes bytes on and reports them as "Transferred: <name> ..." progress lines.
class TransferSink : public ByteSink {
 public:
  TransferSink(ByteSink& next, std::string name) : next_(next), name_(std::move(name)), progress_("Transferred: ") {}
  void write(const void* data, std::size_t size) override;
  std::uint64_t bytes() const { return progress_.total_bytes(); }
  // The closing line: "Transferred: <name> <bytes> bytes".
  void done() { progress_.record_done(name_, progress_.total_bytes()); }

 private:
  ByteSink& next_;
  std::string name_;
  Progress progress_;
};

}  // namespace krfd
