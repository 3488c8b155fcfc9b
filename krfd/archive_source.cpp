#include "archive_source.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "krfd_error.h"
#include "termination.h"

namespace krfd {
namespace {

constexpr std::size_t piece_size = std::size_t{1} << 20;
constexpr unsigned char zstd_magic[] = {0x28, 0xb5, 0x2f, 0xfd};

std::string bytes_text(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

}  // namespace

ArchiveSource::ArchiveSource(FileDescriptor file, bool digest, ReadObserver observer, const CipherRequest* cipher)
    : file_(std::move(file)), input_(piece_size), observer_(std::move(observer)) {
  if (digest) digest_.emplace();
  start_decrypting(cipher);
  while (input_end_ < sizeof zstd_magic && fill_input() > 0) {
  }
  if (input_end_ >= sizeof zstd_magic && std::memcmp(input_.data(), zstd_magic, sizeof zstd_magic) == 0) {
    zstd_.reset(ZSTD_createDCtx());
    if (!zstd_) throw Error("out of memory");
    output_.resize(piece_size);
  }
}

// Looks at the magic; an encrypted archive's bytes pass the decrypting stage from here on, the
// bytes read to see the magic first.
void ArchiveSource::start_decrypting(const CipherRequest* cipher) {
  while (input_end_ < cipher_magic.size() && fill_input() > 0) {
  }
  const std::string_view start(input_.data(), input_end_);
  if (!cipher) {
    if (starts_encrypted(start)) throw Error("the archive is encrypted: give -C with its cipher and -k with its key file");
    return;
  }
  decrypting_ = std::make_unique<DecryptingSource>(stored_, *cipher, start);
  input_start_ = input_end_ = 0;
  file_ended_ = false;
}

// What the file gives next, counted, digested and observed as stored; 0 at its end.
std::size_t ArchiveSource::read_file(void* data, std::size_t size) {
  while (true) {
    wait_ready(file_.get(), POLLIN);  // a download's pipe may hold nothing yet
    const ssize_t got = ::read(file_.get(), data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error(std::string("cannot read the archive: ") + std::strerror(errno));
    const auto count = static_cast<std::size_t>(got);
    if (digest_) digest_->update(data, count);
    if (observer_ && count > 0) observer_(count);
    file_bytes_ += count;
    return count;
  }
}

// Appends what the file (decrypted, when it is encrypted) gives to the unread input; 0 at its end.
std::size_t ArchiveSource::fill_input() {
  if (input_start_ > 0) {
    std::memmove(input_.data(), input_.data() + input_start_, input_left());
    input_end_ -= input_start_;
    input_start_ = 0;
  }
  char* const free_space = input_.data() + input_end_;
  const std::size_t room = input_.size() - input_end_;
  const std::size_t size = decrypting_ ? decrypting_->read(free_space, room) : read_file(free_space, room);
  if (size == 0) file_ended_ = true;
  input_end_ += size;
  return size;
}

la_ssize_t ArchiveSource::next_piece(const void** piece) noexcept {
  try {
    return zstd_ ? decompressed_piece(piece) : plain_piece(piece);
  } catch (const std::exception& error) {
    failure_ = error.what();
    return ARCHIVE_FATAL;
  }
}

la_ssize_t ArchiveSource::plain_piece(const void** piece) {
  if (input_left() == 0 && fill_input() == 0) {
    ran_out_ = true;
    return 0;
  }
  *piece = input_.data() + input_start_;
  const std::size_t size = input_left();
  input_start_ = input_end_;
  delivered_ += size;
  return static_cast<la_ssize_t>(size);
}

la_ssize_t ArchiveSource::decompressed_piece(const void** piece) {
  ZSTD_outBuffer out{output_.data(), output_.size(), 0};
  while (out.pos < out.size) {
    if (!in_frame_ && out.pos > 0) break;  // a frame ended: hand over what it gave first
    if (input_left() == 0) fill_input();
    if (input_left() == 0 && !in_frame_) break;  // the file ended between frames
    // Without input the decoder may still hold output of the frame's last block.
    if (decompress(out) == 0 && cut_inside_frame()) {
      if (out.pos > 0) break;  // these bytes go out first; the next call reports the cut
      ran_out_ = true;
      throw Error(truncated_text() + ", inside its compressed data");
    }
  }
  if (out.pos == 0) {
    ran_out_ = true;
    return 0;
  }
  *piece = output_.data();
  delivered_ += out.pos;
  return static_cast<la_ssize_t>(out.pos);
}

// The file has ended and the decoder, which gave nothing more, is still inside a frame.
bool ArchiveSource::cut_inside_frame() const { return in_frame_ && input_left() == 0 && file_ended_; }

// One step of the zstd decoder over the unread input; returns the bytes it produced.
std::size_t ArchiveSource::decompress(ZSTD_outBuffer& out) {
  ZSTD_inBuffer in{input_.data(), input_end_, input_start_};
  const std::size_t before = out.pos;
  const std::size_t hint = ZSTD_decompressStream(zstd_.get(), &out, &in);
  input_start_ = in.pos;
  if (ZSTD_isError(hint)) {
    throw Error("the archive is damaged: its compressed data is corrupt near byte " +
                std::to_string(file_bytes_ - input_left()) + " (" + ZSTD_getErrorName(hint) + ")");
  }
  in_frame_ = hint != 0;
  return out.pos - before;
}

std::string ArchiveSource::truncated_text() const {
  return "the archive is truncated: it ends after " + bytes_text(file_bytes_);
}

// Decodes the rest of a frame that the tar stream did not need; returns the bytes it held.
std::uint64_t ArchiveSource::finish_frame() {
  std::uint64_t extra = 0;
  while (in_frame_) {
    if (input_left() == 0) fill_input();
    ZSTD_outBuffer out{output_.data(), output_.size(), 0};
    const std::size_t produced = decompress(out);
    if (produced == 0 && cut_inside_frame()) throw Error(truncated_text() + ", inside its compressed data");
    extra += produced;
  }
  return extra;
}

// Reads the file to its end; returns the bytes that were still unread.
std::uint64_t ArchiveSource::drain_file() {
  std::uint64_t rest = input_left();
  input_start_ = input_end_;
  while (!file_ended_) {
    rest += fill_input();
    input_start_ = input_end_;
  }
  return rest;
}

void ArchiveSource::expect_end(std::uint64_t consumed) {
  if (!failure_.empty()) throw Error(failure_);
  if (ran_out_) throw Error(truncated_text());
  std::uint64_t unused = delivered_ - consumed;  // handed to libarchive after the end of the tar stream
  if (zstd_) unused += finish_frame();
  const std::uint64_t after = drain_file();
  // Uncompressed, what libarchive held past the end is file data after the end as well.
  const std::uint64_t trailing = zstd_ ? after : after + unused;
  if (trailing > 0) throw Error("the archive has data after its end: " + bytes_text(trailing) + " follow it");
  if (unused > 0) throw Error("the archive has data after its end: its tar stream goes on for " + bytes_text(unused));
}

Sha256Value ArchiveSource::file_digest() { return digest_ ? digest_->finish() : Sha256Value{}; }

}  // namespace krfd
