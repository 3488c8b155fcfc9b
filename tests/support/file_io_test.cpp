// Descriptor ownership and the complete write: who closes what, and every byte or an error number.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "kr_file_io.h"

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

std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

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
  std::thread reader([&] { received = read_to_end(pipe.read_end.get()); });
  EXPECT_EQ(write_all(pipe.write_end.get(), text), 0);
  pipe.write_end.reset();
  reader.join();
  EXPECT_EQ(received, text);
}

extern "C" void ignore_signal(int) {}

TEST(WriteAll, GoesOnAfterAnInterruptingSignal) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: a blocked write returns early
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const std::string text = pattern(1 << 20);
  Pipe pipe;
  const pthread_t writer = ::pthread_self();
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    while (true) {
      ::pthread_kill(writer, SIGUSR1);  // lands while the writer waits on a full pipe
      const ssize_t got = ::read(pipe.read_end.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  const int result = write_all(pipe.write_end.get(), text);
  pipe.write_end.reset();
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(received, text);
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

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ReplacingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(directory_);
    std::ofstream(target_) << "old";
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(directory_), {}));
  }
  const std::filesystem::path directory_ = std::filesystem::temp_directory_path() / ("kr-replacing-" + std::to_string(::getpid()));
  const std::filesystem::path target_ = directory_ / "file";
};

TEST_F(ReplacingFileTest, CommitPutsTheNewContentInPlaceWithItsMode) {
  {
    korvane::ReplacingFile file(target_.string(), 0600);
    ASSERT_TRUE(file.is_open());
    ASSERT_TRUE(file.write("new"));
    ASSERT_TRUE(file.set_mode(0640));
    ASSERT_TRUE(file.commit());
  }
  EXPECT_EQ(file_text(target_), "new");
  EXPECT_EQ(std::filesystem::status(target_).permissions(), std::filesystem::perms(0640));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ReplacingFileTest, WithoutCommitTheOldFileStaysAndNothingIsLeft) {
  {
    korvane::ReplacingFile file(target_.string(), 0600);
    ASSERT_TRUE(file.write("new"));
    EXPECT_EQ(entries(), 2u);
  }
  EXPECT_EQ(file_text(target_), "old");
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
