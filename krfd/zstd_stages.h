// zstd compression and decompression as stages of a pipeline. The archive is a pax tar in zstd
// frames: what `zstd -d | tar -x` reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <zstd.h>

#include "pipeline.h"

namespace krfd {

// How every zstd frame begins.
inline constexpr unsigned char zstd_magic[] = {0x28, 0xb5, 0x2f, 0xfd};

// How many zstd workers a level may have: `asked` (-p), fewer where the memory of a worker would
// take the run past its bound. 0 means compression on the stage's own thread.
int zstd_workers(int level, unsigned asked);

class ZstdCompressor : public BlockTransform {
 public:
  ZstdCompressor(int level, unsigned threads);
  void take(const Block& input, BlockOutput& output) override;
  void end(BlockOutput& output) override;

 private:
  struct Free {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
  };
  std::unique_ptr<ZSTD_CCtx, Free> context_;
};

// Decodes zstd frames. A fault of the archive does not stop the pipeline: the output before it
// still goes out (the tar reader may never need what follows), and the fault is kept for the
// reader to report when it reaches it. Every output block ends where a frame ends, so a frame's
// end is also the end of a piece of the tar stream.
class ZstdDecompressor : public BlockTransform {
 public:
  ZstdDecompressor();
  void take(const Block& input, BlockOutput& output) override;
  void end(BlockOutput& output) override;

  // Read once the stage's output queue is closed.
  const std::string& fault() const { return fault_; }       // corrupt data: the message, or ""
  bool fault_between_frames() const { return between_frames_; }  // the fault is where a frame should start
  bool cut_inside_frame() const { return cut_inside_frame_; }  // the input ended inside a frame
  std::uint64_t end_of_last_frame() const { return end_of_last_frame_; }  // input offset after the last whole frame
  std::uint64_t input_bytes() const { return input_offset_; }  // the whole compressed stream's size

 private:
  struct Free {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
  };
  std::size_t decompress(ZSTD_inBuffer& in, BlockOutput& output);
  void note_frame_start(const ZSTD_inBuffer& in);
  bool starts_a_frame() const;

  std::unique_ptr<ZSTD_DCtx, Free> context_;
  std::uint64_t input_offset_ = 0;  // of the current input block in the compressed stream
  bool in_frame_ = false;
  std::string fault_;
  bool between_frames_ = false;
  bool cut_inside_frame_ = false;
  std::uint64_t end_of_last_frame_ = 0;
  std::string frame_start_;  // the first bytes after the end of the last frame
};

}  // namespace krfd
