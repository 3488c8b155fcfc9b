// The memory estimates of a level come from zstd's advanced interface (exported by the shared
// library as well).
#define ZSTD_STATIC_LINKING_ONLY
#include "zstd_stages.h"

#include <algorithm>
#include <cstring>

#include "krfd_error.h"

namespace krfd {
namespace {

// What the workers of a run may use at most, whatever the level (the rest of krfd stays in tens of MiB).
constexpr std::size_t compression_memory_bound = std::size_t{400} << 20;
constexpr int small_job_levels = 9;
constexpr int small_job = 512 << 10;  // zstd's smallest job

void check(std::size_t result, const char* what) {
  if (ZSTD_isError(result)) throw Error(std::string("zstd ") + what + ": " + ZSTD_getErrorName(result));
}

// One worker holds its compression state and, roughly, an input and an output job (each of
// four windows where zstd chooses the job size) beside its share of the window.
std::size_t worker_memory(int level) {
  const ZSTD_compressionParameters parameters = ZSTD_getCParams(level, 0, 0);
  const std::size_t window = std::size_t{1} << parameters.windowLog;
  const std::size_t job = level <= small_job_levels ? static_cast<std::size_t>(small_job) : 4 * window;
  return ZSTD_estimateCCtxSize(level) + 2 * job + window;
}

}  // namespace

int zstd_workers(int level, unsigned asked) {
  if (asked <= 1) return 0;
  const auto affordable = std::max<std::size_t>(1, compression_memory_bound / worker_memory(level));
  return static_cast<int>(std::min<std::size_t>(asked, affordable));
}

ZstdCompressor::ZstdCompressor(int level, unsigned threads) : context_(ZSTD_createCCtx()) {
  if (!context_) throw Error("out of memory");
  check(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, level), "level");
  if (const int workers = zstd_workers(level, threads); workers > 0) {
    check(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_nbWorkers, workers), "workers");
    // Small jobs keep eight workers of the quick levels within a few MiB each; the slow levels
    // keep zstd's larger jobs, which they need for their ratio, and fewer workers.
    if (level <= small_job_levels) check(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_jobSize, small_job), "job size");
  }
}

void ZstdCompressor::take(const Block& input, BlockOutput& output) {
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  while (in.pos < in.size) {
    Block& block = output.space();
    ZSTD_outBuffer out{block.end(), block.room(), 0};
    check(ZSTD_compressStream2(context_.get(), &out, &in, ZSTD_e_continue), "compression");
    output.grow(out.pos);
  }
}

void ZstdCompressor::end(BlockOutput& output) {
  ZSTD_inBuffer in{nullptr, 0, 0};
  std::size_t left = 0;
  do {
    Block& block = output.space();
    ZSTD_outBuffer out{block.end(), block.room(), 0};
    left = ZSTD_compressStream2(context_.get(), &out, &in, ZSTD_e_end);
    check(left, "compression");
    output.grow(out.pos);
  } while (left != 0);
}

ZstdDecompressor::ZstdDecompressor() : context_(ZSTD_createDCtx()) {
  if (!context_) throw Error("out of memory");
}

// One step of the decoder into the output block; returns the bytes it produced. Records a fault
// instead of throwing.
std::size_t ZstdDecompressor::decompress(ZSTD_inBuffer& in, BlockOutput& output) {
  note_frame_start(in);
  Block& block = output.space();
  ZSTD_outBuffer out{block.end(), block.room(), 0};
  const std::size_t hint = ZSTD_decompressStream(context_.get(), &out, &in);
  if (ZSTD_isError(hint)) {
    fault_ = "the archive is damaged: its compressed data is corrupt near byte " +
             std::to_string(input_offset_ + in.pos) + " (" + ZSTD_getErrorName(hint) + ")";
    between_frames_ = !starts_a_frame();
    return 0;
  }
  in_frame_ = hint != 0;
  output.grow(out.pos);
  if (!in_frame_) {
    end_of_last_frame_ = input_offset_ + in.pos;
    frame_start_.clear();
    output.flush();
  }
  return out.pos;
}

// Keeps the first bytes after the end of the last frame: a fault there is a fault of the frame
// when they are a frame's magic number, and data that is no frame at all when they are not.
void ZstdDecompressor::note_frame_start(const ZSTD_inBuffer& in) {
  const std::size_t wanted = sizeof zstd_magic - std::min(frame_start_.size(), sizeof zstd_magic);
  frame_start_.append(static_cast<const char*>(in.src) + in.pos, std::min(wanted, in.size - in.pos));
}

bool ZstdDecompressor::starts_a_frame() const {
  return frame_start_.size() == sizeof zstd_magic && std::memcmp(frame_start_.data(), zstd_magic, sizeof zstd_magic) == 0;
}

void ZstdDecompressor::take(const Block& input, BlockOutput& output) {
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  // After a fault the rest is only counted; the reader still reads (and digests) it to the end.
  while (fault_.empty() && in.pos < in.size) decompress(in, output);
  // Without more input the decoder may still hold output of the block it read last.
  while (fault_.empty() && in_frame_ && decompress(in, output) > 0) {
  }
  input_offset_ += input.size();
}

void ZstdDecompressor::end(BlockOutput& output) {
  ZSTD_inBuffer in{nullptr, 0, 0};
  while (fault_.empty() && in_frame_ && decompress(in, output) > 0) {
  }
  cut_inside_frame_ = fault_.empty() && in_frame_;
}

}  // namespace krfd
