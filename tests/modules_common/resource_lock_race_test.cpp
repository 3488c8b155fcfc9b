// Many processes contending for one resource with full create / lock / hold / destroy cycles:
// never two holders at once, nobody stuck, no lock file left behind.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "harness.h"
#include "kr_logger.h"
#include "lock_process.h"
#include "module_resource_lock.h"

namespace {

namespace fs = boost::filesystem;
using korvane::module::resource_file_lock;
using kr_lock_test::Channel;
using kr_lock_test::ForkedProcess;
using namespace std::chrono_literals;

const fs::path lock_dir("/opt/korvane/var/korvane-modules");

constexpr int processes = 8;
constexpr int holds_per_process = 12;          // exit code of a child that got all its turns
constexpr int two_holders = 250;               // a child found the marker of another holder
constexpr int setup_failed = 251;              // creating or opening the lock failed
constexpr auto contention_time_limit = 40s;    // a child gives up trying after this

void pause_up_to(std::minstd_rand& random, int microseconds) {
  ::usleep(static_cast<useconds_t>(random() % static_cast<unsigned>(microseconds + 1)));
}

// One child: binds a fresh lock object per round, tries it after a random pause and, while it
// holds the resource, owns an exclusively created marker file. Destroying the object lets go
// (and usually deletes the lock file), which is the window the stale-lock check must close.
int contend(const std::string& marker) {
  std::minstd_rand random(static_cast<unsigned>(::getpid()));
  const auto give_up = std::chrono::steady_clock::now() + contention_time_limit;
  int holds = 0;
  while (holds < holds_per_process && std::chrono::steady_clock::now() < give_up) {
    try {
      resource_file_lock lock("kr_docker_volume", "shared-volume");
      pause_up_to(random, 300);
      if (lock.try_lock()) {
        const int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) return two_holders;
        ::close(fd);
        pause_up_to(random, 300);
        ::unlink(marker.c_str());
        ++holds;
      }
    } catch (const std::exception&) {
      return setup_failed;
    }
    pause_up_to(random, 100);
  }
  return holds;
}

TEST(ResourceLockRace, ManyProcessesNeverHoldOneResourceTogether) {
  if (!kr_test::in_sandbox()) GTEST_SKIP() << "needs the private /opt/korvane";
  kr_test::reset_korvane_tree();
  fs::remove_all(lock_dir);  // the first rounds also race to create the directory
  KrLogStream::read_config_ = false;
  KrLogStream::global_log_level_ = KrLogLvl::ErrorMask;
  const kr_test::TempDir scratch;
  const std::string marker = scratch / "holder";

  std::vector<std::unique_ptr<ForkedProcess>> children;
  for (int i = 0; i < processes; ++i) {
    children.push_back(std::make_unique<ForkedProcess>([&marker](Channel& channel) {
      if (!channel.expect('g')) return 1;
      return contend(marker);
    }));
  }
  for (auto& child : children) child->channel().send('g');

  int total_holds = 0;
  for (auto& child : children) {
    const int code = child->wait(contention_time_limit + 20s);
    EXPECT_NE(code, two_holders) << "two processes held the resource at once";
    EXPECT_NE(code, setup_failed) << "a lock could not be set up";
    ASSERT_GE(code, 0) << "a child did not end in time or was killed";
    if (code <= holds_per_process) total_holds += code;
  }
  EXPECT_GE(total_holds, 50);
  EXPECT_FALSE(fs::exists(marker));
  std::vector<std::string> left;
  if (fs::is_directory(lock_dir)) {
    for (fs::directory_iterator it(lock_dir), end; it != end; ++it) left.push_back(it->path().string());
  }
  EXPECT_TRUE(left.empty()) << "stale lock files: " << ::testing::PrintToString(left);
}

// A start flag in memory shared with forked children, so that they all leave their spin at the
// same instant (pipes wake them one after another).
class SharedStartFlag {
 public:
  SharedStartFlag()
      : memory_(::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) {
    if (memory_ == MAP_FAILED) throw std::runtime_error("mmap failed");
  }
  ~SharedStartFlag() { ::munmap(memory_, sizeof(int)); }
  SharedStartFlag(const SharedStartFlag&) = delete;
  SharedStartFlag& operator=(const SharedStartFlag&) = delete;

  void set(bool up) { flag().store(up ? 1 : 0); }
  void spin_until_set() {
    while (flag().load() == 0) {
    }
  }

 private:
  std::atomic_ref<int> flag() { return std::atomic_ref<int>(*static_cast<int*>(memory_)); }
  void* memory_;
};

// Processes that find the lock directory missing at the same moment all create it, or find it
// made by another one; none of them may fail for that. The window is short, so this runs many
// rounds of processes released together.
TEST(ResourceLockRace, ProcessesStartingTogetherWhileTheDirectoryIsMissingAllSetUpTheirLocks) {
  if (!kr_test::in_sandbox()) GTEST_SKIP() << "needs the private /opt/korvane";
  kr_test::reset_korvane_tree();
  KrLogStream::read_config_ = false;
  KrLogStream::global_log_level_ = KrLogLvl::ErrorMask;
  SharedStartFlag start;
  int failures = 0;
  for (int round = 0; round < 40; ++round) {
    fs::remove_all(lock_dir);
    start.set(false);
    std::vector<std::unique_ptr<ForkedProcess>> children;
    for (int i = 0; i < processes; ++i) {
      children.push_back(std::make_unique<ForkedProcess>([i, &start](Channel& channel) {
        channel.send('r');
        start.spin_until_set();
        try {
          const resource_file_lock lock("kr_docker_volume", "resource-" + std::to_string(i));
        } catch (const std::exception&) {
          return setup_failed;
        }
        return 0;
      }));
    }
    for (auto& child : children) ASSERT_TRUE(child->channel().expect('r'));
    start.set(true);
    for (auto& child : children) {
      if (child->wait() != 0) ++failures;
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
