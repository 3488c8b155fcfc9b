#include "pipeline.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "krfd_error.h"
#include "termination.h"

namespace krfd {
namespace {

// Every stage may hold a block it takes from a queue and one it fills for the next.
constexpr std::size_t blocks_per_stage = 2;

// Blocks are carved out of huge pages, where the kernel gives them: the first write to a block then
// costs one page fault rather than one for every 4 KiB of it, each of which a virtual machine may
// trap. Two blocks of 1 MiB share one, so that the pool holds no more memory than its blocks.
constexpr std::size_t huge_page = huge_page_size;

}  // namespace

void BlockReturn::operator()(Block* block) const noexcept { pipeline->give_back(block); }

Pipeline::Pipeline(std::size_t block_size)
    : block_size_(block_size), stopped_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), block_limit_(blocks_per_stage) {
  if (!stopped_fd_) throw Error(std::string("cannot make an event descriptor: ") + std::strerror(errno));
  waitables_ = {&pool_, &stages_};
}

Pipeline::~Pipeline() {
  abandon();
  queues_.clear();  // their blocks go back to the pool, which is still there
}

bool Pipeline::all_stages_done() {
  for (const bool done : stage_done_) {
    if (!done) return false;
  }
  return true;
}

void Pipeline::abandon() noexcept {
  bool running = false;
  {
    std::lock_guard lock(stages_.mutex);
    running = !all_stages_done();
  }
  if (running) stop(std::make_exception_ptr(Error("the pipeline was abandoned")));
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

std::size_t Pipeline::start_stage(std::function<void()> body) {
  std::size_t stage = 0;
  {
    std::scoped_lock lock(pool_.mutex, stages_.mutex);
    block_limit_ += blocks_per_stage;
    stage = stage_done_.size();
    stage_done_.push_back(false);
  }
  threads_.emplace_back([this, stage, body = std::move(body)] {
    set_wait_cancel_fd(stopped_fd_.get());
    try {
      body();
    } catch (...) {
      stop(std::current_exception());
    }
    std::lock_guard done(stages_.mutex);
    stage_done_[stage] = true;
    stages_.changed.notify_all();
  });
  return stage;
}

Pipeline::Slab::Slab(std::size_t size) {
  // Mapped with room to spare, then cut down to whole huge pages at a huge page's boundary.
  const std::size_t mapped = size + huge_page;
  void* const memory = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t aligned = (begin + huge_page - 1) & ~std::uintptr_t{huge_page - 1};
  if (aligned > begin) ::munmap(memory, aligned - begin);
  if (const std::size_t tail = begin + mapped - (aligned + size); tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  }
  data_ = reinterpret_cast<char*>(aligned);
  size_ = size;
  prefer_huge_pages(data_, size_);
}

Pipeline::Slab::~Slab() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Pipeline::Slab::Slab(Slab&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// A block that fits a huge page comes out of a slab; a larger one has memory of its own.
std::unique_ptr<Block> Pipeline::make_block() {
  if (block_size_ > huge_page) return std::make_unique<Block>(block_size_);
  if (slabs_.empty() || slab_used_ + block_size_ > slabs_.back().size()) {
    slabs_.emplace_back(huge_page);
    slab_used_ = 0;
  }
  auto block = std::make_unique<Block>(slabs_.back().data() + slab_used_, block_size_);
  slab_used_ += block_size_;
  return block;
}

BlockPtr Pipeline::take_block() {
  std::unique_lock lock(pool_.mutex);
  wait_until(pool_, lock, [&] { return !free_blocks_.empty() || blocks_.size() < block_limit_; });
  if (free_blocks_.empty()) {
    blocks_.push_back(make_block());
    return BlockPtr(blocks_.back().get(), BlockReturn{this});
  }
  Block* block = free_blocks_.back();
  free_blocks_.pop_back();
  block->clear();
  return BlockPtr(block, BlockReturn{this});
}

void Pipeline::give_back(Block* block) noexcept {
  std::lock_guard lock(pool_.mutex);
  free_blocks_.push_back(block);
  pool_.changed.notify_all();
}

void Pipeline::wait_for_stage(std::size_t stage) {
  std::unique_lock lock(stages_.mutex);
  wait_until(stages_, lock, [&] { return stage_done_.at(stage); });
}

void Pipeline::finish() {
  std::unique_lock lock(stages_.mutex);
  wait_until(stages_, lock, [&] { return all_stages_done(); });
}

void Pipeline::stop(std::exception_ptr failure) noexcept {
  {
    std::lock_guard lock(failure_mutex_);
    if (failure_) return;
    failure_ = std::move(failure);
    stopped_.store(true, std::memory_order_release);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto ignored = ::write(stopped_fd_.get(), &one, sizeof one);
  std::lock_guard lock(waitables_mutex_);
  for (Waitable* waitable : waitables_) {
    // Taking the mutex orders the wake-up after the waiter's test: none sleeps through it.
    std::lock_guard waiting(waitable->mutex);
    waitable->changed.notify_all();
  }
}

void Pipeline::check() {
  stop_on_termination();
  if (stopped_.load(std::memory_order_acquire)) std::rethrow_exception(failure_);
}

bool Pipeline::termination_pending() const { return pending_termination() != 0 && !stopped_.load(); }

void Pipeline::stop_on_termination() {
  if (const int signal_number = pending_termination(); signal_number != 0 && !stopped_.load()) {
    stop(std::make_exception_ptr(Terminated(signal_number)));
  }
}

std::size_t Pipeline::blocks_made() const {
  std::lock_guard lock(const_cast<Waitable&>(pool_).mutex);
  return blocks_.size();
}

std::size_t Pipeline::block_limit() const {
  std::lock_guard lock(const_cast<Waitable&>(pool_).mutex);
  return block_limit_;
}

Block& BlockOutput::space() {
  if (current_ && current_->room() == 0) flush();
  if (!current_) current_ = pipeline_.take_block();
  return *current_;
}

void BlockOutput::grow(std::size_t count) {
  current_->grow(count);
  if (current_->room() == 0) flush();
}

void BlockOutput::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    Block& block = space();
    const std::size_t piece = std::min(size, block.room());
    std::memcpy(block.end(), bytes, piece);
    grow(piece);
    bytes += piece;
    size -= piece;
  }
}

void BlockOutput::flush() {
  if (current_ && current_->size() > 0) next_.push(std::move(current_));
  current_.reset();
}

void BlockOutput::close() {
  flush();
  next_.close();
}

BlockQueue& add_transform(Pipeline& pipeline, BlockQueue& input, BlockTransform& transform, BlockPtr first) {
  BlockQueue& output = pipeline.make_queue<BlockPtr>(3);
  // The first block is shared so that the stage's function stays copyable.
  std::shared_ptr<Block> taken;
  if (first) taken = std::shared_ptr<Block>(first.release(), first.get_deleter());
  pipeline.start_stage([&pipeline, &input, &output, &transform, taken]() mutable {
    BlockOutput out(pipeline, output);
    if (taken) transform.take(*taken, out);
    taken.reset();
    while (auto block = input.pop()) transform.take(**block, out);
    transform.end(out);
    out.close();
  });
  return output;
}

}  // namespace krfd
