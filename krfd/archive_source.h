// The bytes of a krfd archive on their way to the tar reader. The file is read here, counted and
// (when asked) digested, and a zstd-compressed archive is decompressed here rather than inside
// libarchive. Owning that layer lets a restore tell a damaged, truncated or over-long archive
// apart and name it as such, instead of blaming whichever member libarchive was reading when its
// read-ahead hit the fault.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <archive.h>
#include <zstd.h>

#include "byte_source.h"
#include "cipher.h"
#include "digest.h"
#include "file_util.h"

namespace krfd {

class ArchiveSource {
 public:
  // Called with the size of every piece read from the file (transfer progress).
  using ReadObserver = std::function<void(std::uint64_t)>;

  // Reads the start of the file to tell an encrypted archive from a plain one and then a zstd
  // archive from an uncompressed one. With a cipher the file must be encrypted with it and is
  // decrypted right after it is read; without one an encrypted file is refused.
  ArchiveSource(FileDescriptor file, bool digest, ReadObserver observer = {},
                const CipherRequest* cipher = nullptr);
  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;

  bool compressed() const { return zstd_ != nullptr; }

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
  struct ZstdFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
  };

  // The stored file as the decrypting stage reads it.
  class StoredFile : public ByteSource {
   public:
    explicit StoredFile(ArchiveSource& owner) : owner_(owner) {}
    std::size_t read(void* data, std::size_t size) override { return owner_.read_file(data, size); }

   private:
    ArchiveSource& owner_;
  };

  void start_decrypting(const CipherRequest* cipher);
  std::size_t read_file(void* data, std::size_t size);
  std::size_t fill_input();
  std::size_t input_left() const { return input_end_ - input_start_; }
  la_ssize_t plain_piece(const void** piece);
  la_ssize_t decompressed_piece(const void** piece);
  std::size_t decompress(ZSTD_outBuffer& out);
  bool cut_inside_frame() const;
  std::uint64_t finish_frame();
  std::uint64_t drain_file();

  FileDescriptor file_;
  std::vector<char> input_;
  std::size_t input_start_ = 0;  // unread part of input_: [input_start_, input_end_)
  std::size_t input_end_ = 0;
  std::vector<char> output_;
  std::unique_ptr<ZSTD_DCtx, ZstdFree> zstd_;  // null for an uncompressed archive
  bool in_frame_ = false;
  bool file_ended_ = false;
  bool ran_out_ = false;
  std::uint64_t file_bytes_ = 0;  // read from the file so far
  std::uint64_t delivered_ = 0;   // tar-stream bytes handed to libarchive
  std::optional<Sha256> digest_;
  ReadObserver observer_;
  std::string failure_;
  StoredFile stored_{*this};
  std::unique_ptr<DecryptingSource> decrypting_;  // null for a plain archive
};

}  // namespace krfd
