// The SHA-256 of each file's content, computed on a stage of its own: the thread that reads a
// file (pack) or writes it (restore) hands its bytes over and moves on to the next block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "pipeline.h"

namespace krfd {

class ContentDigests {
 public:
  explicit ContentDigests(Pipeline& pipeline);
  ~ContentDigests() { pipeline_.abandon(); }  // its stage uses this object
  ContentDigests(const ContentDigests&) = delete;
  ContentDigests& operator=(const ContentDigests&) = delete;

  // The next bytes of file number `file`; files come one after the other, each ended by end().
  void add(std::size_t file, BlockPtr block);
  void add(std::size_t file, const void* data, std::size_t size);  // copied: the caller keeps its buffer
  void add_zeros(std::size_t file, std::uint64_t count);           // a hole
  void end(std::size_t file);

  // Waits for the last digest: the hex digest of every ended file by its number. Once only.
  std::map<std::size_t, std::string> results();

 private:
  struct Job {
    std::size_t file = 0;
    BlockPtr block;
    std::uint64_t zeros = 0;
    bool last = false;
  };

  void flush_copy();
  void run();

  Pipeline& pipeline_;
  Queue<Job>& jobs_;
  BlockPtr copy_;  // bytes copied from the caller, not yet handed over
  std::size_t copy_file_ = 0;
  std::map<std::size_t, std::string> results_;  // written by the stage, read once it ended
  std::size_t stage_;
};

}  // namespace krfd
