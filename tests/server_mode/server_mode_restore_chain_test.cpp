// Server-mode restores of the three Docker programs as the backup client runs a restore task:
// one run without a snapshot file (-M), which krfd then restores from the store alone, and a
// chain of two runs, where the second patches the restore directory that the first made (-i
// with the first record's id, which names a directory below the restore work directory) and,
// being the last run, deploys and removes that directory.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "server_mode_kit.h"

namespace {

using namespace server_mode_test;
using kr_test::contains;

class ServerModeRestore : public ServerModeTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    ServerModeTest::SetUp();
    subject_ = subject_of(GetParam());
  }

  // A server-mode restore run of `record` into the restore work directory.
  kr_test::ProcessResult restore_run(const std::string& record, const std::vector<std::string>& extra) const {
    std::vector<std::string> arguments{"-r", record, "-m", store, "-T", task_id, "-d", restore_work};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run(*subject_, arguments);
  }

  std::unique_ptr<Subject> subject_;
};

TEST_P(ServerModeRestore, ARestoreWithoutSnapshotFileTakesTheRecordFromTheStore) {
  const std::string resource = subject_->make();
  const auto saved = backup(*subject_, resource, "full_1");
  ASSERT_EQ(saved.exit_code, 0) << described(saved);
  subject_->remove();

  const auto restored = restore_run(record_of("full_1"), {"-e", subject_->restore_parameters(true)});
  ASSERT_EQ(restored.exit_code, 0) << described(restored);
  subject_->expect_restored();
  EXPECT_EQ(files_below(restore_work), std::vector<std::string>{});
}

TEST_P(ServerModeRestore, TheLastRunOfAChainPatchesTheFirstRunsDirectoryDeploysAndRemovesIt) {
  const std::string resource = subject_->make();
  for (const std::string name : {"full_1", "full_2"}) {
    const auto saved = backup(*subject_, resource, name);
    ASSERT_EQ(saved.exit_code, 0) << name << described(saved);
  }
  subject_->remove();

  // The first run unpacks into the directory named after its record, below the work directory.
  const auto first = restore_run(record_of("full_1"), {"-M", snapshot("full_1")});
  ASSERT_EQ(first.exit_code, 0) << described(first);
  const std::string chain_directory = restore_work + "/" + record_of("full_1") + ".rest";
  const std::vector<std::string> unpacked = GetParam() == Kind::volume
                                                ? std::vector<std::string>{"full_1.snap", "full_1.tar"}
                                                : std::vector<std::string>{"full_1.tar"};
  EXPECT_EQ(files_below(chain_directory), unpacked);
  EXPECT_TRUE(subject_->nothing_restored());

  const auto last = restore_run(record_of("full_2"), {"-M", snapshot("full_2"), "-i", record_of("full_1"), "-e",
                                                      subject_->restore_parameters(true)});
  ASSERT_EQ(last.exit_code, 0) << described(last);
  EXPECT_TRUE(contains(last.out, "Remove temporary operation directory: " + chain_directory)) << last.out;
  subject_->expect_restored();
  EXPECT_FALSE(fs::exists(chain_directory));
  EXPECT_EQ(files_below(restore_work), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Programs, ServerModeRestore, ::testing::Values(Kind::image, Kind::container, Kind::volume),
                         [](const auto& info) { return kind_name(info.param); });

}  // namespace
