// Where archive bytes go: a file of the work directory, an upload into the media store, or a
// stage that passes them on. The archive writer only ever sees this interface, so that stages
// (counting, compression, encryption) can be put between it and the destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "console.h"
#include "digest.h"

namespace krfd {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes every byte or throws krfd::Error.
  virtual void write(const void* data, std::size_t size) = 0;
};

// An open file descriptor, written to in full.
class FdSink : public ByteSink {
 public:
  FdSink(int fd, std::string what) : fd_(fd), what_(std::move(what)) {}
  void write(const void* data, std::size_t size) override;

 private:
  int fd_;
  std::string what_;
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

// Passes bytes on and counts and digests them: the size and SHA-256 of the archive as stored,
// which the meta file records and a signature signs.
class DigestingSink : public ByteSink {
 public:
  explicit DigestingSink(ByteSink& next) : next_(next) {}
  void write(const void* data, std::size_t size) override;
  std::uint64_t bytes() const { return bytes_; }
  Sha256Value digest() { return digest_.finish(); }

 private:
  ByteSink& next_;
  Sha256 digest_;
  std::uint64_t bytes_ = 0;
};

}  // namespace krfd
