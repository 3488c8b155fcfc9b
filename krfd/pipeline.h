// The stages of a pack or a restore, each on a thread of its own, passing large blocks of bytes
// through bounded queues. Blocks come from one pool with a fixed limit, so a slow stage holds the
// others back instead of letting memory grow. The first failure of any stage stops every stage,
// and every thread that waits on the pipeline (the caller's too) gets that failure rethrown as it
// was; a termination signal stops the pipeline the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "file_util.h"

namespace krfd {

class Pipeline;

// A piece of a byte stream: the first size() bytes of a fixed capacity are in use. Its memory is
// left as it comes: a page is touched first when bytes are written to it, so a block that a small
// pack hardly fills costs hardly more than what it holds.
class Block {
 public:
  explicit Block(std::size_t capacity)
      : owned_(std::make_unique_for_overwrite<char[]>(capacity)), bytes_(owned_.get()), capacity_(capacity) {}
  // A block in memory that its owner keeps for as long as the block lives.
  Block(char* memory, std::size_t capacity) : bytes_(memory), capacity_(capacity) {}
  char* data() { return bytes_; }
  const char* data() const { return bytes_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t room() const { return capacity() - size_; }
  char* end() { return data() + size_; }
  void grow(std::size_t count) { size_ += count; }
  void clear() { size_ = 0; }

 private:
  std::unique_ptr<char[]> owned_;  // empty for a block in memory of another owner
  char* bytes_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// Gives a block back to its pool when its owner lets go of it.
struct BlockReturn {
  Pipeline* pipeline = nullptr;
  void operator()(Block* block) const noexcept;
};
using BlockPtr = std::unique_ptr<Block, BlockReturn>;

// A mutex and its condition: what one wait of the pipeline sleeps on. Each queue, the pool and
// the stages' ends have one of their own, so that a change wakes only those who wait for it.
struct Waitable {
  std::mutex mutex;
  std::condition_variable changed;
};

// A bounded queue from one stage to the next. Every wait ends with the pipeline's failure once
// the pipeline stopped.
template <typename Item>
class Queue {
 public:
  Queue(Pipeline& pipeline, std::size_t capacity) : pipeline_(pipeline), capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits while the queue is full.
  void push(Item item);
  // The next item, waiting for one; nothing once the queue is closed and empty.
  std::optional<Item> pop();
  // Nothing more comes; pop() hands out what is left, then nothing.
  void close();

 private:
  friend class Pipeline;
  Pipeline& pipeline_;
  std::size_t capacity_;
  Waitable waitable_;
  std::deque<Item> items_;
  bool closed_ = false;
};

using BlockQueue = Queue<BlockPtr>;

class Pipeline {
 public:
  // Blocks of block_size bytes; the pool never holds more than the queues and stages can use.
  explicit Pipeline(std::size_t block_size = std::size_t{1} << 20);
  // Abandons what still runs.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // A queue of `capacity` items, each of which may hold a block; it lives as long as the pipeline.
  template <typename Item>
  Queue<Item>& make_queue(std::size_t capacity) {
    auto queue = std::make_shared<Queue<Item>>(*this, capacity);
    std::scoped_lock lock(pool_.mutex, waitables_mutex_);
    block_limit_ += capacity;
    queues_.push_back(queue);
    waitables_.push_back(&queue->waitable_);
    return *queue;
  }

  // Runs body on a thread of its own; returns the stage's number for wait_for_stage().
  std::size_t start_stage(std::function<void()> body);

  // An empty block from the pool, waiting until one is free.
  BlockPtr take_block();

  // Waits until the stage has returned; rethrows the pipeline's failure.
  void wait_for_stage(std::size_t stage);
  // Waits until every stage has returned; rethrows the pipeline's failure.
  void finish();

  // Records the failure (unless an earlier one was) and stops every stage.
  void stop(std::exception_ptr failure) noexcept;

  // For a stage's long work between two waits (a long run of zeros): throws the pipeline's
  // failure once it stopped; a recorded termination signal stops it first.
  void check();

  // Stops the stages that still run, with a failure of its own when none was recorded, and
  // waits for every thread to end; never throws. An object that a stage uses and that dies
  // before the pipeline calls it first.
  void abandon() noexcept;

  std::size_t blocks_made() const;  // how many blocks the pool ever allocated
  std::size_t block_limit() const;

 private:
  template <typename Item>
  friend class Queue;
  friend struct BlockReturn;

  // Waits on the waitable (whose lock is held) until ready() holds; throws the failure once the
  // pipeline stopped.
  template <typename Ready>
  void wait_until(Waitable& waitable, std::unique_lock<std::mutex>& lock, Ready ready) {
    while (true) {
      if (termination_pending()) {
        lock.unlock();  // stopping wakes every waitable, this one too
        stop_on_termination();
        lock.lock();
      }
      if (stopped_.load(std::memory_order_acquire)) std::rethrow_exception(failure_);
      if (ready()) return;
      // A signal handler cannot notify; the timeout lets every waiter see a recorded signal.
      waitable.changed.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  bool termination_pending() const;
  void stop_on_termination();
  void give_back(Block* block) noexcept;
  bool all_stages_done();

  const std::size_t block_size_;
  std::atomic<bool> stopped_{false};
  std::mutex failure_mutex_;
  std::exception_ptr failure_;  // set once, before stopped_
  FileDescriptor stopped_fd_;   // readable once stopped: ends the descriptor waits of the stages

  // Memory for blocks in whole huge pages, each holding as many blocks as fit; unmapped with the
  // pipeline, after every block.
  class Slab {
   public:
    explicit Slab(std::size_t size);
    ~Slab();
    Slab(Slab&& other) noexcept;
    Slab& operator=(Slab&&) = delete;
    char* data() const { return data_; }
    std::size_t size() const { return size_; }

   private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
  };
  std::unique_ptr<Block> make_block();

  Waitable pool_;  // guards the blocks
  std::vector<Slab> slabs_;
  std::size_t slab_used_ = 0;  // bytes of the last slab given to blocks
  std::vector<std::unique_ptr<Block>> blocks_;  // every block made
  std::vector<Block*> free_blocks_;
  std::size_t block_limit_ = 0;

  Waitable stages_;  // guards stage_done_
  std::vector<bool> stage_done_;
  std::vector<std::thread> threads_;  // only the owner's thread adds and joins

  std::mutex waitables_mutex_;
  std::vector<Waitable*> waitables_;  // woken when the pipeline stops
  std::vector<std::shared_ptr<void>> queues_;
};

// The output side of a stage: fills blocks from the pool and passes each full one on.
class BlockOutput {
 public:
  BlockOutput(Pipeline& pipeline, BlockQueue& next) : pipeline_(pipeline), next_(next) {}
  // The block being filled, with room for at least one byte.
  Block& space();
  // count bytes were written at space().end().
  void grow(std::size_t count);
  void write(const void* data, std::size_t size);
  // Passes on the block being filled, full or not (nothing when it is empty).
  void flush();
  // Flushes and closes the queue.
  void close();

 private:
  Pipeline& pipeline_;
  BlockQueue& next_;
  BlockPtr current_;
};

// A stage that turns one stream of bytes into another: compression, decompression, and where
// archives are encrypted, encryption right after compression and decryption right after reading.
class BlockTransform {
 public:
  virtual ~BlockTransform() = default;
  // The next piece of the input; writes whatever output is ready.
  virtual void take(const Block& input, BlockOutput& output) = 0;
  // The input ended: writes the rest.
  virtual void end(BlockOutput& output) = 0;
};

// Runs the transform as a stage from `input` to a new queue, which it returns. `first`, when
// given, is the input's first block, which the caller took from `input` to look at it.
BlockQueue& add_transform(Pipeline& pipeline, BlockQueue& input, BlockTransform& transform, BlockPtr first = {});

// ---- template definitions ----

template <typename Item>
void Queue<Item>::push(Item item) {
  std::unique_lock lock(waitable_.mutex);
  pipeline_.wait_until(waitable_, lock, [&] { return items_.size() < capacity_; });
  items_.push_back(std::move(item));
  waitable_.changed.notify_all();
}

template <typename Item>
std::optional<Item> Queue<Item>::pop() {
  std::unique_lock lock(waitable_.mutex);
  pipeline_.wait_until(waitable_, lock, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  std::optional<Item> item(std::move(items_.front()));
  items_.pop_front();
  waitable_.changed.notify_all();
  return item;
}

template <typename Item>
void Queue<Item>::close() {
  std::lock_guard lock(waitable_.mutex);
  closed_ = true;
  waitable_.changed.notify_all();
}

}  // namespace krfd
