#include "archive_source.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "krfd_error.h"
#include "termination.h"

namespace krfd {
namespace {

std::string bytes_text(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

}  // namespace

ArchiveSource::ArchiveSource(FileDescriptor file, bool digest, ReadObserver observer, const CipherRequest* cipher)
    : file_(std::move(file)), observer_(std::move(observer)) {
  if (digest) digest_.emplace();
  read_start(cipher);
  try {
    start_decoding(start_reading());
  } catch (...) {
    pipeline_.abandon();  // no destructor runs: the stages must end before the members they use
    throw;
  }
}

// Reads enough of the file to see whether it is encrypted, and refuses what the cipher request
// does not fit before any stage starts.
void ArchiveSource::read_start(const CipherRequest* cipher) {
  first_block_ = pipeline_.take_block();
  while (first_block_->size() < cipher_magic.size() && read_into(*first_block_) > 0) {
  }
  const bool encrypted = starts_encrypted({first_block_->data(), first_block_->size()});
  if (encrypted && !cipher) throw Error("the archive is encrypted: give -C with its cipher and -k with its key file");
  if (cipher) decryptor_ = std::make_unique<Decryptor>(*cipher);
}

// Starts reading, digesting and decrypting; returns the queue of the plaintext archive.
BlockQueue& ArchiveSource::start_reading() {
  BlockQueue& raw = pipeline_.make_queue<BlockPtr>(3);
  BlockQueue* stored = &raw;
  if (digest_) {
    stored = &pipeline_.make_queue<BlockPtr>(3);
    pipeline_.start_stage([this, &raw, stored] { digest_file(raw, *stored); });
  }
  // The digest is of the bytes as stored; decryption comes after it.
  BlockQueue& plain = decryptor_ ? add_transform(pipeline_, *stored, *decryptor_) : *stored;
  pipeline_.start_stage([this, &raw] { read_file(raw); });
  return plain;
}

// Tells a zstd archive from an uncompressed one by the plaintext's first piece. That piece holds
// at least the magic's length unless the whole archive is shorter: the reading stage starts with
// the bytes read_start() gathered, and decryption passes whole chunks on.
void ArchiveSource::start_decoding(BlockQueue& plain) {
  auto first = plain.pop();
  const bool compressed = first && (*first)->size() >= sizeof zstd_magic &&
                          std::memcmp((*first)->data(), zstd_magic, sizeof zstd_magic) == 0;
  if (!compressed) {
    if (first) first_piece_ = std::move(*first);
    tar_stream_ = &plain;
    return;
  }
  decoder_ = std::make_unique<ZstdDecompressor>();
  tar_stream_ = &add_transform(pipeline_, plain, *decoder_, std::move(*first));
}

void ArchiveSource::digest_file(BlockQueue& raw, BlockQueue& digested) {
  while (auto block = raw.pop()) {
    digest_->update((*block)->data(), (*block)->size());
    digested.push(std::move(*block));
  }
  digested.close();
}

// Appends what the file gives to the block; 0 at the end of the file.
std::size_t ArchiveSource::read_into(Block& block) {
  while (true) {
    wait_ready(file_.get(), POLLIN);  // a download's pipe may hold nothing yet
    const ssize_t got = ::read(file_.get(), block.end(), block.room());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error(std::string("cannot read the archive: ") + std::strerror(errno));
    const auto size = static_cast<std::size_t>(got);
    if (size == 0) file_ended_ = true;
    if (observer_ && size > 0) observer_(size);
    file_bytes_ += size;
    block.grow(size);
    return size;
  }
}

// The reading stage. A short read passes the block on at once: from a pipe, what came so far is
// worth unpacking while the rest is on its way.
void ArchiveSource::read_file(BlockQueue& raw) {
  BlockPtr block = std::move(first_block_);
  while (!file_ended_) {
    const std::size_t room = block->room();
    const std::size_t got = room > 0 ? read_into(*block) : 0;
    if (block->size() > 0 && (block->room() == 0 || got < room)) {
      raw.push(std::move(block));
      block = pipeline_.take_block();
    }
  }
  if (block->size() > 0) raw.push(std::move(block));
  raw.close();
}

la_ssize_t ArchiveSource::next_piece(const void** piece) noexcept {
  try {
    current_.reset();
    auto block = first_piece_ ? std::optional<BlockPtr>(std::move(first_piece_)) : tar_stream_->pop();
    if (!block) return stream_ended();
    current_ = std::move(*block);
    *piece = current_->data();
    delivered_ += current_->size();
    return static_cast<la_ssize_t>(current_->size());
  } catch (const std::exception& error) {
    failure_ = error.what();
    return ARCHIVE_FATAL;
  }
}

// The tar reader wants more than the file held.
la_ssize_t ArchiveSource::stream_ended() {
  if (decoder_ && !decoder_->fault().empty()) throw Error(decoder_->fault());
  ran_out_ = true;
  if (decoder_ && decoder_->cut_inside_frame()) throw Error(truncated_text() + ", inside its compressed data");
  return 0;
}

std::string ArchiveSource::truncated_text() const {
  return "the archive is truncated: it ends after " + bytes_text(file_bytes_);
}

void ArchiveSource::expect_end(std::uint64_t consumed) {
  if (!failure_.empty()) throw Error(failure_);
  if (ran_out_) throw Error(truncated_text());
  current_.reset();
  // What the tar reader was handed after the end of its stream, and what it never asked for.
  std::uint64_t unused = delivered_ - consumed + (first_piece_ ? first_piece_->size() : 0);
  first_piece_.reset();
  while (auto block = tar_stream_->pop()) unused += (*block)->size();
  pipeline_.finish();
  std::uint64_t trailing = unused;  // uncompressed, every byte after the end is file data after it
  if (decoder_) {
    if (decoder_->cut_inside_frame()) throw Error(truncated_text() + ", inside its compressed data");
    if (!decoder_->fault().empty() && !decoder_->fault_between_frames()) throw Error(decoder_->fault());
    // What follows the last whole frame is no frame at all.
    trailing = decoder_->fault().empty() ? 0 : decoder_->input_bytes() - decoder_->end_of_last_frame();
  }
  if (trailing > 0) throw Error("the archive has data after its end: " + bytes_text(trailing) + " follow it");
  if (unused > 0) throw Error("the archive has data after its end: its tar stream goes on for " + bytes_text(unused));
}

Sha256Value ArchiveSource::file_digest() { return digest_ ? digest_->finish() : Sha256Value{}; }

}  // namespace krfd
