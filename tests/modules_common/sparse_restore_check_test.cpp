// Sparse-file check of a restored file: the result code and the records for a full, a missing
// and a sparse file, with the free space of the work directory's file system.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_probe.h"
#include "harness.h"

namespace {

using kr_cmdline_test::any_contains;
using kr_cmdline_test::RecordSink;

// Each test builds a SparseProbe whose options name the work directory, calls the check through
// it, and collects the code and the records a RecordSink saw during the call. The sandbox area
// holds the checked files; only the sparse case mounts a tmpfs as the work directory, so that the
// free space in the message is a known number. Records are matched on the signature prefix and the
// tail of the message.
const std::string signature = "int KrModuleUniversal::check_file_to_restore_for_sparse(const string&) const";

// The using-declaration in the public section lets the tests call the check directly on a probe
// module.
class SparseProbe : public kr_cmdline_test::ProbeModule {
 public:
  using ProbeModule::ProbeModule;
  using KrModuleUniversal::check_file_to_restore_for_sparse;
};

struct CheckOutcome {
  // Stays -1 only if the check's result was never stored.
  int code = -1;
  std::vector<std::string> records;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

CheckOutcome check(const std::string& work_directory, const std::string& file) {
  KrModuleOptions options;
  options.tmp_operation_directory = work_directory;
  const SparseProbe module(options);
  // The sink is made before the call so that it gathers every record the check writes.
  const RecordSink sink;
  CheckOutcome outcome;
  outcome.code = module.check_file_to_restore_for_sparse(file);
  outcome.records = sink.records();
  outcome.errors = sink.of_level("Error");
  outcome.warnings = sink.of_level("Warning");
  return outcome;
}

// True when `tail` ends the record's message: nothing but blanks, line ends and the colour reset
// of the console layout follow it.
bool ends_with(const std::string& record, const std::string& tail) {
  // The last occurrence is taken, so an earlier copy of the tail inside the record does not
  // matter.
  const auto at = record.rfind(tail);
  if (at == std::string::npos) return false;
  const std::string rest = record.substr(at + tail.size());
  // The argument is a set of characters, not a sequence: for "…25.000000%\x1b[0m\n" the rest
  // "\x1b[0m\n" has only characters from the set, so the tail counts as ending the record.
  return rest.find_first_not_of(" \r\n\x1b[0m") == std::string::npos;
}

// A 4 MiB tmpfs with 3 MiB of it used, unmounted by the destructor.
class QuarterFreeFileSystem {
 public:
  explicit QuarterFreeFileSystem(std::string path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    // A failed mount leaves mounted_ false, and the test asserts on it before using the directory.
    mounted_ = kr_test::run_shell("mount -t tmpfs -o size=4m kr-sparse-test " + path_).exit_code == 0;
    if (mounted_) {
      // 3 MiB used of 4 MiB leaves 1 MiB free, which is the 25.000000% the sparse test expects.
      kr_test::run_shell("dd if=/dev/zero of=" + path_ + "/fill bs=1M count=3 status=none");
    }
  }
  ~QuarterFreeFileSystem() {
    // Unmounts only what this object mounted.
    if (mounted_) kr_test::run_shell("umount " + path_);
  }
  QuarterFreeFileSystem(const QuarterFreeFileSystem&) = delete;
  QuarterFreeFileSystem& operator=(const QuarterFreeFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

class SparseRestoreCheckTest : public kr_test::SandboxTest {
 protected:
  const std::string area = "/opt/korvane/var/sparse";
  void SetUp() override {
    SandboxTest::SetUp();
    std::filesystem::create_directories(area);
  }
  std::string make_sparse_file() const {
    const std::string file = area + "/restored.img";
    // A new file extended by truncate holds 1 MiB of size and no written data, so it is sparse.
    EXPECT_EQ(kr_test::run_shell("truncate -s 1M " + file).exit_code, 0);
    return file;
  }
};

TEST_F(SparseRestoreCheckTest, FullyAllocatedFilePassesSilently) {
  const std::string file = area + "/restored.txt";
  kr_test::write_file(file, std::string(100000, 'x'));
  const auto outcome = check(area, file);
  EXPECT_EQ(outcome.code, 0);
  // A file with all its data passes with no record at all.
  EXPECT_TRUE(outcome.records.empty());
}

TEST_F(SparseRestoreCheckTest, UnreadableFilePassesWithAWarning) {
  const std::string file = area + "/missing.img";
  const auto outcome = check(area, file);
  // A file the check cannot examine does not fail the restore; it only warns.
  EXPECT_EQ(outcome.code, 0);
  EXPECT_TRUE(outcome.errors.empty());
  EXPECT_TRUE(any_contains(outcome.warnings,
                           signature + ": unable to check sparse status of \"" + file + "\" file, error: "));
}

TEST_F(SparseRestoreCheckTest, SparseFileFailsTheRestoreWithTheFreeSpaceOfTheWorkDirectory) {
  const QuarterFreeFileSystem work(area + "/work");
  ASSERT_TRUE(work.mounted());
  const std::string file = make_sparse_file();
  const auto outcome = check(work.path(), file);
  // A sparse file fails the restore with code 7 and exactly one Error.
  EXPECT_EQ(outcome.code, 7);
  EXPECT_TRUE(outcome.warnings.empty());
  ASSERT_EQ(outcome.errors.size(), 1u);
  const std::string expected = signature + ": file \"" + file +
                               "\" is a sparse file, i.e. it doesn't contain all the data required for restore."
                               " Probably it is not enough free space in a \"" + work.path() +
                               "\" folder. Free space is: 25.000000%";
  EXPECT_TRUE(ends_with(outcome.errors.front(), expected)) << outcome.errors.front();
}

// The space query fails on a directory that does not exist, yet the sparse file still fails with
// code 7 and the message reports the free space as Unknown.
TEST_F(SparseRestoreCheckTest, FailedSpaceQueryStillFailsTheRestore) {
  const std::string file = make_sparse_file();
  const std::string missing_directory = area + "/no-such-directory";
  const auto outcome = check(missing_directory, file);
  EXPECT_EQ(outcome.code, 7);
  EXPECT_TRUE(any_contains(outcome.warnings, signature + ": unable to get space info of \"" + missing_directory +
                                                 "\", error: generic:2"))
      << (outcome.warnings.empty() ? std::string("no warning") : outcome.warnings.front());
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_TRUE(ends_with(outcome.errors.front(), "Free space is: Unknown")) << outcome.errors.front();
}

}  // namespace
