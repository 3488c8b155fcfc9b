// Descriptor ownership and the complete write: who closes what, and every byte or an error number.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "harness.h"
#include "kr_file_io.h"
#include "proc_stat.h"

namespace {

using korvane::UniqueFd;
using korvane::write_all;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  Pipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST(UniqueFd, DefaultHoldsNothing) {
  UniqueFd fd;
  EXPECT_FALSE(fd);
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(fd.get(), -1);
  EXPECT_EQ(fd.close(), 0);
}

TEST(UniqueFd, ClosesWhenItGoes) {
  Pipe pipe;
  const int number = pipe.read_end.get();
  { const UniqueFd owner(pipe.read_end.release()); EXPECT_TRUE(is_open(number)); }
  EXPECT_FALSE(is_open(number));
}

TEST(UniqueFd, MovesOwnership) {
  Pipe pipe;
  const int reader = pipe.read_end.get();
  const int writer = pipe.write_end.get();
  UniqueFd moved(std::move(pipe.read_end));
  EXPECT_EQ(moved.get(), reader);
  EXPECT_FALSE(pipe.read_end);

  // Assignment closes what the target held and takes the other's descriptor.
  moved = std::move(pipe.write_end);
  EXPECT_FALSE(is_open(reader));
  EXPECT_EQ(moved.get(), writer);
  EXPECT_TRUE(is_open(writer));

  auto& same = moved;
  moved = std::move(same);
  EXPECT_EQ(moved.get(), writer);
  EXPECT_TRUE(is_open(writer));
}

TEST(UniqueFd, ReleaseKeepsTheDescriptorOpen) {
  Pipe pipe;
  const int number = pipe.read_end.release();
  EXPECT_FALSE(pipe.read_end);
  EXPECT_TRUE(is_open(number));
  ::close(number);
}

TEST(UniqueFd, ResetClosesTheOldAndTakesTheNew) {
  Pipe pipe;
  const int reader = pipe.read_end.get();
  const int writer = pipe.write_end.release();
  pipe.read_end.reset(writer);
  EXPECT_FALSE(is_open(reader));
  EXPECT_EQ(pipe.read_end.get(), writer);
  pipe.read_end.reset();
  EXPECT_FALSE(is_open(writer));
  EXPECT_FALSE(pipe.read_end);
}

TEST(UniqueFd, CloseReportsTheStatusAndLetsGo) {
  Pipe pipe;
  const int number = pipe.read_end.get();
  EXPECT_EQ(pipe.read_end.close(), 0);
  EXPECT_FALSE(pipe.read_end);
  EXPECT_FALSE(is_open(number));

  // A number that is no longer open: close fails with EBADF and the object still lets it go.
  UniqueFd stale(number);
  errno = 0;
  EXPECT_EQ(stale.close(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(stale);
}

TEST(WriteAll, DeliversEveryByteThroughShortWrites) {
  // More than a pipe holds, so the writes are short and the loop must go on.
  const std::string text = pattern(1 << 20);
  Pipe pipe;
  std::string received;
  std::thread reader([&] { received = kr_test::read_all(pipe.read_end.get()); });
  EXPECT_EQ(write_all(pipe.write_end.get(), text), 0);
  pipe.write_end.reset();
  reader.join();
  EXPECT_EQ(received, text);
}

std::atomic<int> interruptions{0};

extern "C" void count_interruption(int) { ++interruptions; }

// Fills the pipe to the brim, so that the next blocking write waits before it moves a byte;
// returns what it wrote.
std::string fill(const Pipe& pipe) {
  const int fd = pipe.write_end.get();
  const int flags = ::fcntl(fd, F_GETFL);
  EXPECT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
  std::string written;
  const std::string piece(4096, '-');
  for (ssize_t n; (n = ::write(fd, piece.data(), piece.size())) > 0;) written.append(piece, 0, static_cast<std::size_t>(n));
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(::fcntl(fd, F_SETFL, flags), 0);
  return written;
}

// True when the thread sleeps within the time: here, in a write on a full pipe.
bool sleeps_within(pid_t thread, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto stat = kr_test::process_stat(thread);  // /proc/TID/stat serves a thread as well
    if (stat && stat->state == 'S') return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(WriteAll, GoesOnAfterAnInterruptingSignal) {
  struct sigaction action {};
  action.sa_handler = count_interruption;  // no SA_RESTART: a blocked write returns early
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  interruptions = 0;

  const std::string text = pattern(1 << 20);
  Pipe pipe;
  const std::string filler = fill(pipe);
  std::atomic<pid_t> writer_id{0};
  int result = -1;
  std::thread writer([&] {
    writer_id = ::gettid();
    result = write_all(pipe.write_end.get(), text);
    pipe.write_end.reset();
  });
  // The signal comes while the writer waits in a write that moved nothing yet: that write fails
  // with EINTR (a signal after some bytes moved would only make it short).
  while (writer_id == 0) std::this_thread::yield();
  const bool blocked = sleeps_within(writer_id, std::chrono::seconds(10));
  ::pthread_kill(writer.native_handle(), SIGUSR1);
  for (int i = 0; i < 10000 && interruptions == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string received = kr_test::read_all(pipe.read_end.get());
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(blocked) << "the writer never waited on the full pipe";
  EXPECT_GT(interruptions, 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(received, filler + text);
}

struct FailureCase {
  const char* name;
  int (*make_target)(Pipe&);
  int error;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WriteAllFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WriteAllFailures, ReturnsTheErrorNumber) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  Pipe pipe;
  const int fd = GetParam().make_target(pipe);
  EXPECT_EQ(write_all(fd, std::string_view("some bytes")), GetParam().error);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, WriteAllFailures,
    ::testing::Values(
        FailureCase{"ReaderGone", [](Pipe& p) { p.read_end.reset(); return p.write_end.get(); }, EPIPE},
        FailureCase{"ClosedDescriptor", [](Pipe& p) { const int fd = p.write_end.get(); p.write_end.reset(); return fd; }, EBADF},
        FailureCase{"ReadOnlyEnd", [](Pipe& p) { return p.read_end.get(); }, EBADF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteAll, NothingToWriteIsDone) {
  EXPECT_EQ(write_all(-1, nullptr, 0), 0);
}

class ReplacingFileTest : public ::testing::Test {
 protected:
  void SetUp() override { kr_test::write_file(target_, "old"); }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(directory_.path()), {}));
  }
  const kr_test::TempDir directory_;
  const std::string target_ = directory_ / "file";
};

TEST_F(ReplacingFileTest, CommitPutsTheNewContentInPlaceWithItsMode) {
  {
    korvane::ReplacingFile file(target_, 0600);
    ASSERT_TRUE(file.is_open());
    ASSERT_TRUE(file.write("new"));
    ASSERT_TRUE(file.set_mode(0640));
    ASSERT_TRUE(file.commit());
  }
  EXPECT_EQ(kr_test::read_file(target_), "new");
  EXPECT_EQ(std::filesystem::status(target_).permissions(), std::filesystem::perms(0640));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ReplacingFileTest, WithoutCommitTheOldFileStaysAndNothingIsLeft) {
  {
    korvane::ReplacingFile file(target_, 0600);
    ASSERT_TRUE(file.write("new"));
    EXPECT_EQ(entries(), 2u);
  }
  EXPECT_EQ(kr_test::read_file(target_), "old");
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
