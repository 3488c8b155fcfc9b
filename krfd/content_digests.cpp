#include "content_digests.h"

#include <algorithm>
#include <cstring>

#include "digest.h"

namespace krfd {
namespace {

// A job of many ends (empty files) is handed over before its list grows large.
constexpr std::size_t pieces_per_job = 4096;

}  // namespace

ContentDigests::ContentDigests(Pipeline& pipeline)
    : pipeline_(pipeline), jobs_(pipeline.make_queue<Job>(6)), stage_(pipeline.start_stage([this] { run(); })) {}

void ContentDigests::run() {
  Sha256 digest;
  while (auto job = jobs_.pop()) {
    const char* bytes = job->block ? job->block->data() : nullptr;
    for (const Piece& piece : job->pieces) {
      switch (piece.kind) {
        case Piece::Kind::bytes:
          digest.update(bytes, piece.count);
          bytes += piece.count;
          break;
        case Piece::Kind::zeros:
          // A run that stopped or got a termination signal is heard within a piece of the hole.
          digest.update_zeros(piece.count, [this] { pipeline_.check(); });
          break;
        case Piece::Kind::end:
          results_.emplace_back(piece.file, to_hex(digest.finish()));
          break;
      }
    }
  }
}

Block& ContentDigests::space() {
  if (!job_.block) job_.block = pipeline_.take_block();
  return *job_.block;
}

void ContentDigests::grow(std::size_t file, std::size_t count) {
  job_.block->grow(count);
  if (!job_.pieces.empty() && job_.pieces.back().kind == Piece::Kind::bytes && job_.pieces.back().file == file) {
    job_.pieces.back().count += count;
  } else {
    job_.pieces.push_back({Piece::Kind::bytes, file, count});
  }
  if (job_.block->room() == 0) hand_over();
}

void ContentDigests::add(std::size_t file, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    Block& block = space();
    const std::size_t piece = std::min(size, block.room());
    std::memcpy(block.end(), bytes, piece);
    grow(file, piece);
    bytes += piece;
    size -= piece;
  }
}

// A hole goes over at once: its digest may take long, and runs beside the reading of what follows.
void ContentDigests::add_zeros(std::size_t file, std::uint64_t count) {
  if (count == 0) return;
  job_.pieces.push_back({Piece::Kind::zeros, file, count});
  hand_over();
}

void ContentDigests::end(std::size_t file) {
  job_.pieces.push_back({Piece::Kind::end, file, 0});
  if (job_.pieces.size() >= pieces_per_job) hand_over();
}

void ContentDigests::hand_over() {
  if (!job_.pieces.empty()) jobs_.push(std::move(job_));
  job_ = Job{};
}

ContentDigests::Results ContentDigests::results() {
  hand_over();
  jobs_.close();
  pipeline_.wait_for_stage(stage_);
  return std::move(results_);
}

}  // namespace krfd
