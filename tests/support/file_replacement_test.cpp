// Replacing a file's content (korvane::ReplacingFile and the configuration writer on it) as seen
// by the two calls that decide who may read the new content and whether it survives a crash:
// fchmod and fsync. This program defines both functions itself, so the library's calls land in
// the stand-ins below; they record what they find and fail on demand, then hand the call on to
// the C library. (A real file system cannot be made to fail exactly these calls.)
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_file.h"
#include "harness.h"
#include "kr_file_io.h"

namespace {

// What the stand-ins saw, and what they are told to fail.
struct FileCalls {
  struct Chmod {
    mode_t mode_before;  // of the file when fchmod came
    off_t size_before;
  };
  std::vector<Chmod> chmods;
  std::vector<ino_t> synced_directories;
  bool fail_fchmod = false;
  bool fail_directory_fsync = false;
};

FileCalls calls;

template <typename Function>
Function* next_definition(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fchmod(int fd, mode_t mode) {
  struct stat status {};
  if (::fstat(fd, &status) == 0) calls.chmods.push_back({static_cast<mode_t>(status.st_mode & 07777), status.st_size});
  if (calls.fail_fchmod) {
    errno = EPERM;
    return -1;
  }
  static auto* const real = next_definition<int(int, mode_t)>("fchmod");
  return real(fd, mode);
}

extern "C" int fsync(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    calls.synced_directories.push_back(status.st_ino);
    if (calls.fail_directory_fsync) {
      errno = EIO;
      return -1;
    }
  }
  static auto* const real = next_definition<int(int)>("fsync");
  return real(fd);
}

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

ino_t inode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FileReplacement : public ::testing::Test {
 protected:
  void SetUp() override {
    calls = FileCalls{};
    // A mask that lets others read what a plain creation makes.
    previous_mask_ = ::umask(022);
  }
  void TearDown() override {
    calls = FileCalls{};
    ::umask(previous_mask_);
  }

  // The target, with `mode` when it exists before the save.
  std::string target(std::optional<mode_t> mode) const {
    const std::string path = directory_ / "settings.conf";
    if (mode) {
      kr_test::write_file(path, "k old\n");
      EXPECT_EQ(::chmod(path.c_str(), *mode), 0);
    }
    return path;
  }

  const kr_test::TempDir directory_;
  mode_t previous_mask_ = 0;
};

struct ModeCase {
  std::string name;
  std::optional<mode_t> existing;  // none: the save makes the file
  mode_t expected;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ConfigWriterModes : public FileReplacement, public ::testing::WithParamInterface<ModeCase> {};

// Until its mode is set the new file is its owner's alone, and the mode is set while it is still
// empty: nobody else can open it in time to read the new content.
TEST_P(ConfigWriterModes, TheNewFileIsPrivateUntilItHasItsModeAndEmptyWhenItGetsIt) {
  const ModeCase& c = GetParam();
  const std::string path = target(c.existing);

  ASSERT_TRUE(kr_config::replace_file_contents(path, "k new\n"));

  ASSERT_EQ(calls.chmods.size(), 1u);
  EXPECT_EQ(calls.chmods[0].mode_before, 0600u);
  EXPECT_EQ(calls.chmods[0].size_before, 0);
  EXPECT_EQ(kr_test::read_file(path), "k new\n");
  EXPECT_EQ(mode_of(path), c.expected);
  EXPECT_EQ(names_in(directory_.path()), std::vector<std::string>{"settings.conf"});
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigWriterModes,
                         ::testing::Values(ModeCase{"private_file", 0600, 0600}, ModeCase{"group_file", 0640, 0640},
                                           ModeCase{"read_only_file", 0400, 0400},
                                           ModeCase{"new_file", std::nullopt, 0644}),
                         [](const auto& info) { return info.param.name; });

class ConfigWriterModeFailure : public FileReplacement, public ::testing::WithParamInterface<std::optional<mode_t>> {};

// A mode that cannot be given would leave the new content private or open to the wrong users: the
// save fails, the old file (or no file) stays, and nothing else is left.
TEST_P(ConfigWriterModeFailure, FailsTheSaveAndLeavesTheTargetAsItWas) {
  const std::optional<mode_t> existing = GetParam();
  const std::string path = target(existing);
  calls.fail_fchmod = true;

  kr_config::ConfigFile file;
  file.addVariable("k", "new");
  EXPECT_FALSE(file.save(path));

  if (existing) {
    EXPECT_EQ(kr_test::read_file(path), "k old\n");
    EXPECT_EQ(mode_of(path), *existing);
    EXPECT_EQ(names_in(directory_.path()), std::vector<std::string>{"settings.conf"});
  } else {
    EXPECT_EQ(names_in(directory_.path()), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigWriterModeFailure, ::testing::Values(std::optional<mode_t>(0640), std::nullopt),
                         [](const auto& info) { return info.param ? std::string("existing_file") : "new_file"; });

// The rename is on the disk only once the directory is: a commit flushes the target's directory.
TEST_F(FileReplacement, CommitFlushesTheTargetsDirectory) {
  const std::string path = target(0600);
  {
    korvane::ReplacingFile file(path, 0600);
    ASSERT_TRUE(file.write("new"));
    ASSERT_TRUE(file.commit());
  }
  EXPECT_EQ(calls.synced_directories, std::vector<ino_t>{inode_of(directory_.path())});

  calls = FileCalls{};
  ASSERT_TRUE(kr_config::replace_file_contents(path, "k newer\n"));
  EXPECT_EQ(calls.synced_directories, std::vector<ino_t>{inode_of(directory_.path())});
}

// A directory that cannot be flushed may lose the rename in a crash: the commit, and the save
// on it, report a failure, and no temporary file stays.
TEST_F(FileReplacement, AFailedDirectoryFlushFailsTheCommitAndTheSave) {
  const std::string path = target(0600);
  calls.fail_directory_fsync = true;
  {
    korvane::ReplacingFile file(path, 0600);
    ASSERT_TRUE(file.write("new"));
    EXPECT_FALSE(file.commit());
  }
  EXPECT_FALSE(kr_config::replace_file_contents(path, "k newer\n"));
  EXPECT_EQ(names_in(directory_.path()), std::vector<std::string>{"settings.conf"});
}

}  // namespace
