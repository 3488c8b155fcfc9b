// The SHA-256 of each file's content, computed on a stage of its own: the thread that reads a
// file (pack) or writes it (restore) hands its bytes over and moves on. Small files share a
// block: the stage is handed a full block with the pieces of every file in it, so that a tree of
// many small files costs no hand-over, and no wake-up of the stage, per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pipeline.h"

namespace krfd {

class ContentDigests {
 public:
  explicit ContentDigests(Pipeline& pipeline);
  ~ContentDigests() { pipeline_.abandon(); }  // its stage uses this object
  ContentDigests(const ContentDigests&) = delete;
  ContentDigests& operator=(const ContentDigests&) = delete;

  // Files come one after the other, each ended by end(); `file` is the file's number.
  // The block the next bytes go into, with room for at least one byte: the caller writes them at
  // space().end() and says how many with grow(), which may hand the block over.
  Block& space();
  void grow(std::size_t file, std::size_t count);
  void add(std::size_t file, const void* data, std::size_t size);  // copied: the caller keeps its buffer
  void add_zeros(std::size_t file, std::uint64_t count);           // a hole
  void end(std::size_t file);

  // Waits for the last digest: the number and hex digest of every ended file, in the order they
  // ended. Once only.
  using Results = std::vector<std::pair<std::size_t, std::string>>;
  Results results();

 private:
  // What a job holds for one file, in the order it came: its next bytes of the block, a hole,
  // its end.
  struct Piece {
    enum class Kind { bytes, zeros, end } kind;
    std::size_t file;
    std::uint64_t count;
  };
  struct Job {
    BlockPtr block;
    std::vector<Piece> pieces;
  };

  void hand_over();
  void run();

  Pipeline& pipeline_;
  Queue<Job>& jobs_;
  Job job_;  // being filled
  Results results_;  // written by the stage, read once it ended
  std::size_t stage_;
};

}  // namespace krfd
