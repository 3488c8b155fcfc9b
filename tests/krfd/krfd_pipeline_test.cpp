// The pipeline that krfd's packer and unpacker run on: blocks keep their order through the stages,
// the pool stays bounded whatever the input, the first failure of any stage stops the others and
// reaches the caller as it was, and a termination signal stops a run that waits on a silent pipe.
// The zstd stages run through it here too: what they write is what the zstd tool reads, and the
// faults of a damaged stream are told apart.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "krfd_error.h"
#include "pipeline.h"
#include "termination.h"
#include "zstd_stages.h"

namespace {

using namespace krfd;

constexpr std::size_t small_block = 4096;

// The bytes of block number i: its number, then a pattern that depends on it.
void fill_block(Block& block, std::size_t number, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) block.data()[i] = static_cast<char>((number * 31 + i) & 0xff);
  block.grow(size);
}

std::string drain(BlockQueue& queue) {
  std::string bytes;
  while (auto block = queue.pop()) bytes.append((*block)->data(), (*block)->size());
  return bytes;
}

// Adds one to every byte: a transform whose output shows whether anything was lost or reordered.
class AddOne : public BlockTransform {
 public:
  void take(const Block& input, BlockOutput& output) override {
    for (std::size_t i = 0; i < input.size(); ++i) {
      const char c = static_cast<char>(input.data()[i] + 1);
      output.write(&c, 1);
    }
  }
  void end(BlockOutput&) override {}
};

class Failing : public BlockTransform {
 public:
  explicit Failing(std::size_t after) : left_(after) {}
  void take(const Block& input, BlockOutput& output) override {
    if (left_-- == 0) throw std::range_error("stage three gave up");
    output.write(input.data(), input.size());
  }
  void end(BlockOutput&) override {}

 private:
  std::size_t left_;
};

struct OrderCase {
  std::string label;
  std::size_t blocks;
  std::size_t transforms;
};

class PipelineOrder : public ::testing::TestWithParam<OrderCase> {};

// Blocks of varying size go through a chain of stages and come out whole and in order.
TEST_P(PipelineOrder, KeepsEveryByteInOrder) {
  Pipeline pipeline(small_block);
  BlockQueue& input = pipeline.make_queue<BlockPtr>(3);
  std::vector<std::unique_ptr<AddOne>> stages;
  BlockQueue* last = &input;
  for (std::size_t i = 0; i < GetParam().transforms; ++i) {
    stages.push_back(std::make_unique<AddOne>());
    last = &add_transform(pipeline, *last, *stages.back());
  }
  std::string got;
  std::thread reader([&] { got = drain(*last); });
  std::string expected;
  for (std::size_t n = 0; n < GetParam().blocks; ++n) {
    BlockPtr block = pipeline.take_block();
    fill_block(*block, n, 1 + (n * 977) % small_block);
    for (std::size_t i = 0; i < block->size(); ++i) {
      expected += static_cast<char>(block->data()[i] + static_cast<char>(GetParam().transforms));
    }
    input.push(std::move(block));
  }
  input.close();
  reader.join();
  pipeline.finish();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

INSTANTIATE_TEST_SUITE_P(Chains, PipelineOrder,
                         ::testing::Values(OrderCase{"one_stage_many_blocks", 500, 1},
                                           OrderCase{"three_stages", 200, 3}, OrderCase{"empty_input", 0, 2}),
                         [](const auto& info) { return info.param.label; });

// A writer that is slower than the reader holds the reader back: the pool never makes more
// blocks than its limit, and the limit depends on the stages, not on the input.
TEST(Pipeline, ASlowWriterDoesNotGrowTheMemory) {
  Pipeline pipeline(small_block);
  BlockQueue& input = pipeline.make_queue<BlockPtr>(4);
  AddOne middle;
  BlockQueue& output = add_transform(pipeline, input, middle);
  std::atomic<std::size_t> written{0};
  pipeline.start_stage([&] {
    while (auto block = output.pop()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // slow, not timed: only the count matters
      written += (*block)->size();
    }
  });
  const std::size_t limit = pipeline.block_limit();
  for (std::size_t n = 0; n < 400; ++n) {
    BlockPtr block = pipeline.take_block();
    fill_block(*block, n, small_block);
    input.push(std::move(block));
    ASSERT_LE(pipeline.blocks_made(), limit);
  }
  input.close();
  pipeline.finish();
  EXPECT_EQ(written.load(), 400 * small_block);
  EXPECT_LE(pipeline.blocks_made(), limit);
  EXPECT_LT(limit, 32u);
}

// A block the caller took from the input to look at it goes through the stage first, followed by
// the rest of the input; without one the stage reads the input alone.
TEST(Pipeline, ATransformTakesTheBlockTheCallerLookedAtFirst) {
  for (const bool looked_at : {true, false}) {
    Pipeline pipeline(small_block);
    BlockQueue& input = pipeline.make_queue<BlockPtr>(3);
    std::string expected;
    for (std::size_t n = 0; n < 3; ++n) {
      BlockPtr block = pipeline.take_block();
      fill_block(*block, n, 100 + n);
      for (std::size_t i = 0; i < block->size(); ++i) expected += static_cast<char>(block->data()[i] + 1);
      input.push(std::move(block));
    }
    input.close();
    BlockPtr first = looked_at ? std::move(*input.pop()) : BlockPtr{};
    AddOne one;
    const std::string got = drain(add_transform(pipeline, input, one, std::move(first)));
    pipeline.finish();
    EXPECT_TRUE(got == expected) << "looked at: " << looked_at;
  }
}

// Stage one feeds stage three through two, stage four waits on a pipe that never moves; stage
// three fails. Everyone stops, and the caller gets stage three's own exception.
TEST(Pipeline, TheFirstFailureStopsEveryStageAndReachesTheCaller) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const krfd::FileDescriptor silent_read(pipe_fds[0]), silent_write(pipe_fds[1]);
  Pipeline pipeline(small_block);
  BlockQueue& input = pipeline.make_queue<BlockPtr>(2);
  AddOne two;
  Failing three(5);
  BlockQueue& out = add_transform(pipeline, add_transform(pipeline, input, two), three);
  pipeline.start_stage([&] { wait_ready(silent_read.get(), POLLIN); });
  pipeline.start_stage([&] {
    while (out.pop()) {
    }
  });
  bool caught = false;
  try {
    for (std::size_t n = 0;; ++n) {  // feeds until the failure reaches the caller's thread
      BlockPtr block = pipeline.take_block();
      fill_block(*block, n, 100);
      input.push(std::move(block));
    }
  } catch (const std::range_error& error) {
    caught = true;
    EXPECT_STREQ(error.what(), "stage three gave up");
  }
  EXPECT_TRUE(caught);
  try {
    pipeline.finish();
    ADD_FAILURE() << "finish() after a failure must throw";
  } catch (const std::range_error& error) {
    EXPECT_STREQ(error.what(), "stage three gave up");
  }
}

// A caller that fails on its own abandons the pipeline: stages waiting for input or for a pipe
// end, and nothing hangs.
TEST(Pipeline, ACallerThatGivesUpStopsTheStages) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const krfd::FileDescriptor silent_read(pipe_fds[0]), silent_write(pipe_fds[1]);
  std::atomic<int> ended{0};
  {
    Pipeline pipeline(small_block);
    BlockQueue& input = pipeline.make_queue<BlockPtr>(2);
    pipeline.start_stage([&] {
      try {
        while (input.pop()) {
        }
      } catch (...) {
        ++ended;
        throw;
      }
    });
    pipeline.start_stage([&] {
      try {
        wait_ready(silent_read.get(), POLLIN);
      } catch (const Error&) {
        ++ended;
        throw;
      }
    });
  }
  EXPECT_EQ(ended.load(), 2);
}

// A termination signal stops a run whose stages wait on a pipe and whose caller waits on them;
// the caller gets the signal's own exception.
TEST(PipelineDeathTest, ATerminationSignalStopsTheRun) {
  EXPECT_EXIT(
      {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) ::_exit(2);
        defer_termination_signals();
        Pipeline pipeline(small_block);
        BlockQueue& input = pipeline.make_queue<BlockPtr>(2);
        pipeline.start_stage([&] { wait_ready(pipe_fds[0], POLLIN); });
        pipeline.start_stage([&] {
          while (input.pop()) {
          }
        });
        std::thread signaller([] { ::kill(::getpid(), SIGTERM); });
        signaller.join();
        try {
          pipeline.finish();
        } catch (const Terminated& stopped) {
          ::_exit(stopped.signal_number() == SIGTERM ? 3 : 4);
        }
        ::_exit(5);
      },
      ::testing::ExitedWithCode(3), "");
}

std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string text(size, '\0');
  // Half random, half repeated: compressible, yet with data that zstd cannot shrink.
  for (std::size_t i = 0; i < size; ++i) text[i] = i % 200000 < 100000 ? static_cast<char>(generator()) : 'a' + i % 7;
  return text;
}

// Runs bytes through the transforms on a pipeline of 64 KiB blocks and returns the result.
std::string through(const std::string& bytes, std::vector<BlockTransform*> transforms) {
  Pipeline pipeline(std::size_t{64} << 10);
  BlockQueue& input = pipeline.make_queue<BlockPtr>(4);
  BlockQueue* last = &input;
  for (auto* transform : transforms) last = &add_transform(pipeline, *last, *transform);
  std::string out;
  std::thread reader([&] { out = drain(*last); });
  try {
    BlockOutput writer(pipeline, input);
    writer.write(bytes.data(), bytes.size());
    writer.close();
  } catch (...) {
    reader.join();
    throw;
  }
  reader.join();
  pipeline.finish();
  return out;
}

struct CompressionCase {
  std::string label;
  int level;
  unsigned threads;
};

class ZstdStages : public ::testing::TestWithParam<CompressionCase> {};

// What the compressor writes, the zstd tool and the decompressor give back byte for byte.
TEST_P(ZstdStages, WriteWhatTheZstdToolReads) {
  const std::string original = random_text(std::size_t{5} << 20, 7);
  ZstdCompressor compressor(GetParam().level, GetParam().threads);
  const std::string compressed = through(original, {&compressor});
  EXPECT_LT(compressed.size(), original.size());

  kr_test::TempDir dir;
  kr_test::write_file(dir / "a.zst", compressed);
  const auto decoded = kr_test::run_shell("zstd -q -d -c " + (dir / "a.zst") + " > " + (dir / "a"));
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  EXPECT_TRUE(kr_test::read_file(dir / "a") == original);

  ZstdDecompressor decompressor;
  EXPECT_TRUE(through(compressed, {&decompressor}) == original);
  EXPECT_EQ(decompressor.fault(), "");
  EXPECT_FALSE(decompressor.cut_inside_frame());
}

INSTANTIATE_TEST_SUITE_P(Levels, ZstdStages,
                         ::testing::Values(CompressionCase{"fast_one_thread", 1, 1}, CompressionCase{"fast_8", 1, 8},
                                           CompressionCase{"optimal_one_thread", 3, 1},
                                           CompressionCase{"optimal_8", 3, 8}, CompressionCase{"best_8", 19, 8}),
                         [](const auto& info) { return info.param.label; });

// However many workers -p asks for, the best level gets only as many as its memory bound allows.
TEST(ZstdStages, WorkersFollowTheAskButBestStaysInItsMemory) {
  EXPECT_EQ(zstd_workers(1, 1), 0);
  EXPECT_EQ(zstd_workers(3, 1), 0);
  EXPECT_EQ(zstd_workers(1, 8), 8);
  EXPECT_EQ(zstd_workers(3, 8), 8);
  EXPECT_GE(zstd_workers(19, 8), 1);
  EXPECT_LT(zstd_workers(19, 8), 8);
}

struct StreamFault {
  std::string label;
  std::function<std::string(const std::string&)> damage;
  bool cut_inside_frame;
  bool fault;
  bool between_frames;
};

class ZstdDecompressorFaults : public ::testing::TestWithParam<StreamFault> {};

// A damaged stream does not stop the pipeline: the decoder keeps its fault for the reader, who
// tells a cut, corrupt data and data after the last frame apart.
TEST_P(ZstdDecompressorFaults, AreKeptAndToldApart) {
  const std::string original = random_text(std::size_t{1} << 20, 3);
  ZstdCompressor compressor(1, 1);
  const std::string compressed = through(original, {&compressor});
  ZstdDecompressor decompressor;
  const std::string decoded = through(GetParam().damage(compressed), {&decompressor});
  EXPECT_EQ(decompressor.cut_inside_frame(), GetParam().cut_inside_frame);
  EXPECT_EQ(!decompressor.fault().empty(), GetParam().fault) << decompressor.fault();
  if (GetParam().fault) {
    EXPECT_EQ(decompressor.fault().rfind("the archive is damaged: its compressed data is corrupt near byte ", 0), 0u);
    EXPECT_EQ(decompressor.fault_between_frames(), GetParam().between_frames);
  }
  if (GetParam().between_frames) {
    EXPECT_TRUE(decoded == original);  // all of the frame came out before the fault
    EXPECT_EQ(decompressor.end_of_last_frame(), compressed.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ZstdDecompressorFaults,
    ::testing::Values(
        StreamFault{"cut_short", [](const std::string& s) { return s.substr(0, s.size() / 2); }, true, false, false},
        StreamFault{"cut_by_one_byte", [](const std::string& s) { return s.substr(0, s.size() - 1); }, true, false, false},
        StreamFault{"garbage_after_the_frame", [](const std::string& s) { return s + "garbage\n"; }, false, true, true},
        StreamFault{"zeros_after_the_frame", [](const std::string& s) { return s + std::string(1024, '\0'); }, false, true,
                    true},
        StreamFault{"broken_frame_header", [](const std::string& s) { std::string d = s; d[4] = static_cast<char>(0xff); return d; },
                    false, true, false}),
    [](const auto& info) { return info.param.label; });

}  // namespace
