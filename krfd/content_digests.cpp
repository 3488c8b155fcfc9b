#include "content_digests.h"

#include <algorithm>
#include <cstring>

#include "digest.h"

namespace krfd {
ContentDigests::ContentDigests(Pipeline& pipeline)
    : pipeline_(pipeline), jobs_(pipeline.make_queue<Job>(6)), stage_(pipeline.start_stage([this] { run(); })) {}

void ContentDigests::run() {
  Sha256 digest;
  while (auto job = jobs_.pop()) {
    if (job->block) digest.update(job->block->data(), job->block->size());
    // A run that stopped or got a termination signal is heard within a piece of the hole.
    digest.update_zeros(job->zeros, [this] { pipeline_.check(); });
    if (job->last) results_[job->file] = to_hex(digest.finish());
  }
}

void ContentDigests::add(std::size_t file, BlockPtr block) {
  flush_copy();
  jobs_.push({file, std::move(block), 0, false});
}

void ContentDigests::add(std::size_t file, const void* data, std::size_t size) {
  if (copy_ && copy_file_ != file) flush_copy();
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    if (!copy_) {
      copy_ = pipeline_.take_block();
      copy_file_ = file;
    }
    const std::size_t piece = std::min(size, copy_->room());
    std::memcpy(copy_->end(), bytes, piece);
    copy_->grow(piece);
    bytes += piece;
    size -= piece;
    if (copy_->room() == 0) flush_copy();
  }
}

void ContentDigests::add_zeros(std::size_t file, std::uint64_t count) {
  flush_copy();
  if (count > 0) jobs_.push({file, nullptr, count, false});
}

void ContentDigests::end(std::size_t file) {
  flush_copy();
  jobs_.push({file, nullptr, 0, true});
}

void ContentDigests::flush_copy() {
  if (copy_) jobs_.push({copy_file_, std::move(copy_), 0, false});
  copy_.reset();
}

std::map<std::size_t, std::string> ContentDigests::results() {
  flush_copy();
  jobs_.close();
  pipeline_.wait_for_stage(stage_);
  return std::move(results_);
}

}  // namespace krfd
