// The bytes of a krfd archive on their way to the tar reader. The file is read here, counted and
// (when asked) digested; an encrypted archive is decrypted and a zstd-compressed one decompressed
// here rather than inside libarchive. Owning that layer lets a restore tell a damaged, truncated
// or over-long archive apart and name it as such, instead of blaming whichever member libarchive
// was reading when its read-ahead hit the fault.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <archive.h>

#include "cipher.h"
#include "cipher_stages.h"
#include "digest.h"
#include "file_util.h"
#include "pipeline.h"
#include "zstd_stages.h"

namespace krfd {

// The file is read on one stage, digested on the next, decrypted (when it is encrypted) and
// decompressed on the stages after, while the caller parses the tar stream.
class ArchiveSource {
 public:
  // Called with the size of every piece read from the file (transfer progress), on the stage
  // that reads the file.
  using ReadObserver = std::function<void(std::uint64_t)>;

  // Reads the start of the file to tell an encrypted archive from a plain one, and the start of
  // the plaintext to tell a zstd archive from an uncompressed one. With a cipher the file must be
  // encrypted with it and is decrypted after its digest; without one an encrypted file is refused.
  // A key that does not fit or a damaged first chunk throws here.
  ArchiveSource(FileDescriptor file, bool digest, ReadObserver observer = {},
                const CipherRequest* cipher = nullptr);
  ~ArchiveSource() { pipeline_.abandon(); }  // the stages use this object
  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;

  bool compressed() const { return decoder_ != nullptr; }

  // The libarchive read callback: the next piece of the tar stream, 0 at its end, -1 on a failure
  // whose description failure() then holds. A decompressed piece never reaches past the end of
  // a zstd frame, so bytes after the last frame are only looked at when the tar stream needs them.
  la_ssize_t next_piece(const void** piece) noexcept;

  // Why the stream failed, or "" when it did not.
  const std::string& failure() const { return failure_; }

  // True when the tar reader asked for data after the end of the file: the archive is cut short.
  bool ran_out() const { return ran_out_; }
  std::string truncated_text() const;

  // Called when the tar stream ended after `consumed` of its bytes. Reads whatever the file still
  // holds and throws when the archive goes on after its end or its last zstd frame is incomplete.
  void expect_end(std::uint64_t consumed);

  std::uint64_t file_bytes() const { return file_bytes_; }
  Sha256Value file_digest();  // only with digest, once the whole file was read

 private:
  std::size_t read_into(Block& block);
  void read_start(const CipherRequest* cipher);
  BlockQueue& start_reading();
  void start_decoding(BlockQueue& plain);
  void read_file(BlockQueue& raw);
  void digest_file(BlockQueue& raw, BlockQueue& digested);
  la_ssize_t stream_ended();

  Pipeline pipeline_;  // first: its blocks outlive everything below
  FileDescriptor file_;
  std::optional<Sha256> digest_;
  ReadObserver observer_;
  BlockPtr first_block_;  // read by the constructor, handed on by the reading stage
  bool file_ended_ = false;
  std::uint64_t file_bytes_ = 0;  // read from the file; final once the tar stream's queue is closed
  std::unique_ptr<Decryptor> decryptor_;       // null for an archive that is not encrypted
  std::unique_ptr<ZstdDecompressor> decoder_;  // null for an uncompressed archive
  BlockPtr first_piece_;  // an uncompressed archive's first piece, taken to look at its start
  BlockQueue* tar_stream_ = nullptr;
  BlockPtr current_;              // the piece libarchive reads now
  std::uint64_t delivered_ = 0;   // tar-stream bytes handed to libarchive
  bool ran_out_ = false;
  std::string failure_;
};

}  // namespace krfd
