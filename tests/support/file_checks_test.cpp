// File-size, sparse-file and free-space checks, host name and hardware platform of
// kr_utils_common.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "kr_utils_common.h"

namespace kr = kr_utils_common;
using kr_test::TempDir;

namespace {

int open_fd_count() {
  int count = 0;
  // The directory iterator holds a descriptor of its own while counting; it does so on every call,
  // so counts stay comparable.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

void make_sparse(const std::string& path) {
  // Seeking 64 MiB past the start and writing one byte leaves a hole before it. The stream closes
  // when the function returns, so the size is settled before any check.
  std::ofstream file(path, std::ios::binary);
  file.seekp(64 * 1024 * 1024);
  file.put('x');
}

// Captures standard error around `call`.
std::string stderr_of(const std::function<void()>& call) {
  testing::internal::CaptureStderr();
  call();
  return testing::internal::GetCapturedStderr();
}

TEST(SparseFile, Detection) {
  const TempDir dir;
  make_sparse(dir / "sparse");
  kr_test::write_file(dir / "dense", std::string(256 * 1024, 'd'));
  kr_test::write_file(dir / "empty", "");
  struct Case {
    std::string name;
    bool sparse;
  };
  for (const Case& c : std::vector<Case>{{"sparse", true}, {"dense", false}, {"empty", false}}) {
    // Starting from the opposite answer proves that the call writes the flag; error must stay
    // untouched when the call succeeds.
    bool sparse = !c.sparse;
    std::string error = "untouched";
    EXPECT_TRUE(kr::is_sparse_file(dir / c.name, sparse, error)) << c.name;
    EXPECT_EQ(sparse, c.sparse) << c.name;
    EXPECT_EQ(error, "untouched") << c.name;
  }
}

TEST(SparseFile, MissingFileGivesSystemError) {
  const TempDir dir;
  bool sparse = true;
  std::string error;
  // On failure the flag is left unchanged and error receives the system's message for the failure.
  EXPECT_FALSE(kr::is_sparse_file(dir / "missing", sparse, error));
  EXPECT_TRUE(sparse);
  EXPECT_EQ(error, "No such file or directory");
}

TEST(FileSize, RegularFiles) {
  const TempDir dir;
  kr_test::write_file(dir / "data", std::string(1234, 'x'));
  kr_test::write_file(dir / "empty", "");
  make_sparse(dir / "sparse");
  EXPECT_EQ(kr::get_file_size(dir / "data"), 1234);
  EXPECT_EQ(kr::get_file_size(dir / "empty"), 0);
  // The logical size counts the hole: 67108864 + 1 = 67108865 bytes.
  EXPECT_EQ(kr::get_file_size(dir / "sparse"), 64 * 1024 * 1024 + 1);
}

// An unreadable or unsuitable path is reported and never looks like an empty file.
TEST(FileSize, FailuresAreReportedAsMinusOne) {
  const TempDir dir;
  const std::string missing = dir / "missing";
  int64_t size = 0;
  std::string err = stderr_of([&] { size = kr::get_file_size(missing); });
  EXPECT_EQ(size, -1);
  EXPECT_EQ(err, "get_file_size: open input_file: " + missing + ": : No such file or directory\n");

  err = stderr_of([&] { size = kr::get_file_size(dir.path()); });
  EXPECT_EQ(size, -1);
  // A directory is refused as the wrong file type, with its path appended straight after the text.
  EXPECT_EQ(err, "get_file_size: wrong input file type" + dir.path() + "\n");
}

TEST(FileSize, BlockDevice) {
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/block")) {
    const std::string name = entry.path().filename().string();
    const std::string device = "/dev/" + name;
    struct stat status {};
    // Only entries with a real block-device node that can be opened are used; the first such
    // device ends the test.
    if (::stat(device.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) continue;
    const int fd = ::open(device.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::close(fd);
    // The size file in /sys counts 512-byte sectors, so multiplying by 512 gives the byte size.
    const long long sectors = std::stoll(kr_test::read_file(entry.path().string() + "/size"));
    EXPECT_EQ(kr::get_file_size(device), sectors * 512) << device;
    return;
  }
  GTEST_SKIP() << "no openable block device";
}

TEST(SymlinkSize, LinksAndOtherFiles) {
  const TempDir dir;
  std::filesystem::create_symlink("target-text", dir / "link");
  kr_test::write_file(dir / "file", "content");
  // A link's size is the length of its target text: "target-text" has 11 characters.
  EXPECT_EQ(kr::get_symlink_size(dir / "link"), 11);

  int64_t size = -5;
  const std::string err = stderr_of([&] { size = kr::get_symlink_size(dir / "file"); });
  // A non-link gives 0 and a message, so its size is not confused with a failure code.
  EXPECT_EQ(size, 0);
  EXPECT_EQ(err, "get_symlink_size: wrong input file type" + (dir / "file") + " is not a link!\n");

  EXPECT_EQ(stderr_of([&] { size = kr::get_symlink_size(dir / "missing"); }).empty(), false);
  EXPECT_EQ(size, 0);
}

TEST(FreeSpace, ByBytes) {
  const TempDir dir;
  EXPECT_TRUE(kr::check_free_space(dir.path(), 0ULL));
  EXPECT_TRUE(kr::check_free_space(dir.path(), 4096ULL));
  // No file system has ULLONG_MAX bytes free, while 0 and 4096 bytes fit in the temporary
  // directory.
  EXPECT_FALSE(kr::check_free_space(dir.path(), ULLONG_MAX));

  bool result = true;
  const std::string err = stderr_of([&] { result = kr::check_free_space(dir / "missing", 0ULL); });
  EXPECT_FALSE(result);
  EXPECT_EQ(err, "Can't call statfs for: " + (dir / "missing") + ": No such file or directory\n");
}

TEST(FreeSpace, ByFile) {
  const TempDir dir;
  kr_test::write_file(dir / "small", std::string(100, 's'));
  // This form checks whether there is room for a file of the given file's size.
  EXPECT_TRUE(kr::check_free_space(dir.path(), dir / "small"));

  bool result = true;
  std::string err = stderr_of([&] { result = kr::check_free_space(dir.path(), dir / "missing"); });
  EXPECT_FALSE(result);
  EXPECT_EQ(err, "Can't open: " + (dir / "missing") + ": No such file or directory\n");

  err = stderr_of([&] { result = kr::check_free_space(dir / "missing", dir / "small"); });
  EXPECT_FALSE(result);
  EXPECT_EQ(err, "Can't call statfs for: " + (dir / "missing") + ": No such file or directory\n");
}

// Every path through the file checks closes what it opened.
TEST(FileChecks, NoDescriptorLeaks) {
  const TempDir dir;
  kr_test::write_file(dir / "file", "content");
  make_sparse(dir / "sparse");
  const int before = open_fd_count();
  // Twenty rounds make even one descriptor leaked per call show up as a count difference.
  for (int i = 0; i < 20; ++i) {
    bool sparse = false;
    std::string error;
    // Standard error is captured only to keep the failure messages out of the test output.
    stderr_of([&] {
      kr::get_file_size(dir / "file");
      kr::get_file_size(dir.path());
      kr::get_file_size(dir / "missing");
      kr::is_sparse_file(dir / "sparse", sparse, error);
      kr::check_free_space(dir.path(), dir / "file");
      kr::check_free_space(dir.path(), dir / "missing");
    });
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST(Host, NodenameIsUnameNodename) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  // The host name is expected to be uname's nodename unchanged.
  EXPECT_EQ(kr::get_nodename(), names.nodename);
  EXPECT_FALSE(kr::get_nodename().empty());
}

class HardwarePlatform : public kr_test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // The stub's directory goes first in PATH, so the dmidecode it holds is found before any
    // system copy; TearDown puts PATH back.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  void stub_dmidecode(const std::string& script) {
    kr_test::write_file(dir_ / "dmidecode", "#!/bin/sh\n" + script);
    // owner_all includes the execute bit the shell needs to run the script.
    std::filesystem::permissions(dir_ / "dmidecode", std::filesystem::perms::owner_all);
  }

  TempDir dir_;
  std::string old_path_;
};

TEST_F(HardwarePlatform, FiltersManufacturerAndProduct) {
  // The stub exits with 3 unless it is called with exactly "-t system", so a true result also
  // proves the arguments.
  stub_dmidecode(
      "[ \"$*\" = '-t system' ] || exit 3\n"
      "printf 'System Information\\n\\tManufacturer: QEMU\\n\\tProduct Name: Standard PC\\n\\tVersion: 1\\n'\n");
  std::string output = "kept:";
  EXPECT_TRUE(kr::get_hw_platform(output));
  // Only the Manufacturer and Product Name lines are kept, with their tabs, and they are appended
  // to what output already held.
  EXPECT_EQ(output, "kept:\tManufacturer: QEMU\n\tProduct Name: Standard PC\n");
}

// The filter's status decides: a dmidecode without the wanted lines fails the query.
TEST_F(HardwarePlatform, NoMatchingLinesGivesFalse) {
  stub_dmidecode("echo 'System Information'; echo 'no SMBIOS' >&2; exit 1\n");
  std::string output = "kept:";
  bool result = true;
  stderr_of([&] { result = kr::get_hw_platform(output); });
  EXPECT_FALSE(result);
  // On failure output keeps its earlier content.
  EXPECT_EQ(output, "kept:");
}

}  // namespace
