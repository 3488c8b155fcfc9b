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

std::atomic<int> interruptions{0};

extern "C" void count_interruption(int) { ++interruptions; }

// SIGUSR1 counted, without SA_RESTART: a blocked write it interrupts returns early, short when it
// had moved some bytes, with EINTR when it had moved none. The previous handling comes back at the end.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    EXPECT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
    interruptions = 0;
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction previous_ {};
};

// The test program is linked with --wrap=write, so write_all's calls come here on their way to the
// kernel: the writes to the watched descriptor that moved fewer bytes than asked are counted.
std::atomic<int> watched_fd{-1};
std::atomic<int> short_writes{0};

extern "C" ssize_t __real_write(int fd, const void* data, std::size_t size);

extern "C" ssize_t __wrap_write(int fd, const void* data, std::size_t size) {
  const ssize_t done = __real_write(fd, data, size);
  if (fd == watched_fd && done >= 0 && static_cast<std::size_t>(done) < size) ++short_writes;
  return done;
}

// write_all of a text into the pipe on a thread of its own, which closes the write end when done.
class BackgroundWrite {
 public:
  BackgroundWrite(Pipe& pipe, const std::string& text)
      : thread_([this, &pipe, &text] {
          id_ = ::gettid();
          result_ = write_all(pipe.write_end.get(), text);
          pipe.write_end.reset();
        }) {}
  ~BackgroundWrite() {
    if (thread_.joinable()) thread_.join();
  }
  BackgroundWrite(const BackgroundWrite&) = delete;
  BackgroundWrite& operator=(const BackgroundWrite&) = delete;

  // Sends SIGUSR1 to the writer once it sleeps in a write, and waits until the handler ran; false
  // when the writer never slept.
  bool interrupt_when_waiting() {
    while (id_ == 0) std::this_thread::yield();
    const bool slept = sleeps_within(id_, std::chrono::seconds(10));
    ::pthread_kill(thread_.native_handle(), SIGUSR1);
    for (int i = 0; i < 10000 && interruptions == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return slept;
  }
  // What write_all returned, once it has.
  int result() {
    thread_.join();
    return result_;
  }

 private:
  // True when the thread sleeps within the time: here, in a write on a full pipe.
  static bool sleeps_within(pid_t thread, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto stat = kr_test::process_stat(thread);  // /proc/TID/stat serves a thread as well
      if (stat && stat->state == 'S') return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::atomic<pid_t> id_{0};
  int result_ = -1;
  std::thread thread_;  // last: it starts with the members above in place
};

TEST(WriteAll, DeliversEveryByteThroughShortWrites) {
  const InterruptingSignal interrupting;
  const std::string text = pattern(1 << 20);
  Pipe pipe;
  // One page: with no reader yet the first write moves that page and sleeps; the signal then ends
  // it short, and the loop must go on with the rest.
  ASSERT_GT(::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096), 0);
  watched_fd = pipe.write_end.get();
  short_writes = 0;
  BackgroundWrite writer(pipe, text);
  const bool slept = writer.interrupt_when_waiting();
  const std::string received = kr_test::read_all(pipe.read_end.get());
  const int result = writer.result();
  watched_fd = -1;
  EXPECT_TRUE(slept) << "the writer never waited on the full pipe";
  EXPECT_GE(short_writes, 1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(received.size(), text.size());
  EXPECT_TRUE(received == text) << "the bytes arrived changed or out of order";
}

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

TEST(WriteAll, GoesOnAfterAnInterruptingSignal) {
  const InterruptingSignal interrupting;
  const std::string text = pattern(1 << 20);
  Pipe pipe;
  const std::string filler = fill(pipe);
  BackgroundWrite writer(pipe, text);
  // The signal comes while the writer waits in a write that moved nothing yet: that write fails
  // with EINTR (a signal after some bytes moved would only make it short).
  const bool slept = writer.interrupt_when_waiting();
  const std::string received = kr_test::read_all(pipe.read_end.get());
  EXPECT_TRUE(slept) << "the writer never waited on the full pipe";
  EXPECT_GT(interruptions, 0);
  EXPECT_EQ(writer.result(), 0);
  EXPECT_EQ(received.size(), filler.size() + text.size());
  EXPECT_TRUE(received == filler + text) << "the bytes arrived changed or out of order";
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

// The file a link names is replaced beside that file, so the rename stays within one directory
// and the link keeps naming it.
TEST_F(ReplacingFileTest, ALinkAtTheTargetStaysAndTheFileItNamesIsReplaced) {
  const kr_test::TempDir links;
  const std::string link = links / "link";
  std::filesystem::create_symlink("../" + std::filesystem::path(directory_.path()).filename().string() + "/file",
                                  link);
  {
    korvane::ReplacingFile file(link, 0600);
    ASSERT_TRUE(file.write("new"));
    EXPECT_EQ(entries(), 2u);  // the temporary file lies beside the file the link names
    ASSERT_TRUE(file.commit()) << file.failure();
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(kr_test::read_file(target_), "new");
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(links.path()), {}), 1);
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
