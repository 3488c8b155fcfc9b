// The operation's clean-up when a shutdown signal ends the process (handle_shutdown_signal), and
// the backup's release step that both the shutdown and the backup sequence use.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "command_line_probe.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;

class CleanupProbe : public kr_cmdline_test::ProbeModule {
 public:
  // Counts each call and hands back release_result, so a test can see how often the shutdown or
  // release_resource_once reached the hook and what they were given.
  bool release_resource_after_backup() override {
    ++release_calls;
    return release_result;
  }

  int release_calls = 0;
  // Defaults to a successful release; ReleaseResourceOnce sets it to false to check that a failing
  // hook's result is passed through on the first call.
  bool release_result = true;

  using KrModuleUniversal::make_snapshot_directories;
  using KrModuleUniversal::module_work_directory_claimed_;
  using KrModuleUniversal::options_;
  using KrModuleUniversal::remove_tmp_directory_;
  using KrModuleUniversal::restore_directory_owned_;
  using KrModuleUniversal::shutdown_requested_;
};

// --- Restore --------------------------------------------------------------------------------------

struct RestoreCase {
  std::string name;
  bool restore_directory_defined;  // the work directory has become the task's restore directory
  bool owned;                      // ... and the task made it
  bool remove_tmp_directory;
  // The expected outcome: whether record.rest is gone once the shutdown has run.
  bool restore_directory_removed;
};

// Lets gtest print the case by its name rather than its bytes in failure messages and test
// listings.
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class RestoreShutdown : public ::testing::TestWithParam<RestoreCase> {};

// The client's directory holds a foreign file next to record.rest; only the nested restore
// directory may ever go, and a restore must never reach the backup release hook.
TEST_P(RestoreShutdown, RemovesOnlyARestoreDirectoryTheTaskMade) {
  const auto& c = GetParam();
  const kr_test::TempDir client_directory;  // what the client gave with -d
  kr_test::write_file(client_directory / "other_task_file", "keep me");
  const std::string restore_directory = client_directory / "record.rest";
  fs::create_directories(restore_directory + "/data");
  kr_test::write_file(restore_directory + "/data/file", "restored");

  CleanupProbe module;
  module.options_.operation = KrModuleOperations::restore;
  // Until the restore directory is defined, the work directory is still the client's -d directory,
  // which must survive the shutdown even with removal switched on.
  module.options_.tmp_operation_directory = c.restore_directory_defined ? restore_directory : client_directory.path();
  module.restore_directory_owned_ = c.owned;
  module.remove_tmp_directory_ = c.remove_tmp_directory;

  module.handle_shutdown_signal();

  EXPECT_TRUE(module.shutdown_requested_);
  EXPECT_TRUE(fs::exists(client_directory / "other_task_file")) << "the client's directory lost a file";
  // Compares absence with the expectation; for restore_directory_made_by_the_task (defined, owned,
  // removal on) record.rest must be gone, and any one of those three being false keeps it.
  EXPECT_EQ(!fs::exists(restore_directory), c.restore_directory_removed);
  EXPECT_EQ(module.release_calls, 0);
}

// The name generator turns each case name into the test's suffix, so names must stay letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreShutdown,
    ::testing::Values(RestoreCase{"before_the_restore_directory_is_defined", false, false, true, false},
                      RestoreCase{"restore_directory_made_by_the_task", true, true, true, true},
                      RestoreCase{"restore_directory_given_by_the_client", true, false, true, false},
                      RestoreCase{"removal_switched_off", true, true, false, false}),
    [](const auto& info) { return info.param.name; });

// --- Backup release -------------------------------------------------------------------------------

struct ReleaseCase {
  std::string name;
  KrModuleOperations operation;
  bool prepared;          // the preparation ran
  bool released_before;   // the backup sequence already released the resource
  // Hook calls expected once handle_shutdown_signal has returned, counting any call made earlier
  // in the test.
  int release_calls;      // after the shutdown
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class BackupShutdown : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(BackupShutdown, ReleasesAPreparedResourceOnce) {
  const auto& c = GetParam();
  CleanupProbe module;
  module.options_.operation = c.operation;
  // Without this mark no release is due, so the shutdown leaves the hook alone.
  if (c.prepared) module.mark_backup_prepared();
  if (c.released_before) {
    // This first release calls the hook once and passes on its true; the shutdown that follows
    // must not call it again, which is why that case still expects one call.
    EXPECT_TRUE(module.release_resource_once());
  }
  module.handle_shutdown_signal();
  EXPECT_EQ(module.release_calls, c.release_calls);
  EXPECT_TRUE(module.shutdown_requested_);
}

// backup, backup_list and create_replica each release once after preparation, while
// list_all_resources calls nothing even when marked prepared.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackupShutdown,
    ::testing::Values(ReleaseCase{"backup_prepared", KrModuleOperations::backup, true, false, 1},
                      ReleaseCase{"backup_list_prepared", KrModuleOperations::backup_list, true, false, 1},
                      ReleaseCase{"replica_prepared", KrModuleOperations::create_replica, true, false, 1},
                      ReleaseCase{"backup_before_the_preparation", KrModuleOperations::backup, false, false, 0},
                      ReleaseCase{"backup_already_released", KrModuleOperations::backup, true, true, 1},
                      ReleaseCase{"listing_has_nothing_to_release", KrModuleOperations::list_all_resources,
                                  true, false, 0}),
    [](const auto& info) { return info.param.name; });

// A backup stopped after it made its snapshot directory takes that directory along; one stopped
// before leaves a same-named directory of an earlier run alone, and -d keeps its other files.
TEST(BackupShutdownSnapshotDirectory, GoesOnlyWhenThisRunMadeIt) {
  // Each pass gets a fresh directory and module, so the two runs share no state.
  for (const bool made_by_the_run : {true, false}) {
    const kr_test::TempDir client_directory;
    kr_test::write_file(client_directory / "other_file", "keep me");
    const fs::path snapshot_directory = client_directory / "N.snap_dir";
    CleanupProbe module;
    module.options_.operation = KrModuleOperations::backup;
    module.options_.tmp_operation_directory = client_directory.path();
    module.options_.archive_name = "N";
    if (made_by_the_run) {
      // The module makes N.snap_dir itself here, which is what lets the shutdown remove it; the
      // other branch makes the same path by hand, and that one must stay.
      ASSERT_TRUE(module.make_snapshot_directories());
    } else {
      fs::create_directories(snapshot_directory / "leveldb");
    }
    module.handle_shutdown_signal();
    EXPECT_EQ(fs::exists(snapshot_directory), !made_by_the_run) << "made by the run: " << made_by_the_run;
    EXPECT_TRUE(fs::exists(client_directory / "other_file"));
  }
}

// A backup stopped while its export -d/N is being written takes the export along, whatever the
// module; one stopped before the export was claimed leaves a same-named directory alone.
TEST(BackupShutdownExport, GoesOnlyOnceTheRunClaimedIt) {
  for (const bool claimed : {true, false}) {
    const kr_test::TempDir client_directory;
    kr_test::write_file(client_directory / "other_file", "keep me");
    const fs::path export_directory = client_directory / "N";
    fs::create_directories(export_directory);
    kr_test::write_file(export_directory / "N.tar", "part of an export");
    CleanupProbe module;
    module.options_.operation = KrModuleOperations::backup;
    module.options_.tmp_operation_directory = client_directory.path();
    module.options_.archive_name = "N";
    // Only this flag differs between the passes; the directory N and its N.tar exist in both, and
    // the export goes only when claimed.
    module.module_work_directory_claimed_ = claimed;
    module.handle_shutdown_signal();
    EXPECT_EQ(fs::exists(export_directory), !claimed) << "claimed: " << claimed;
    EXPECT_TRUE(fs::exists(client_directory / "other_file"));
  }
}

// Traced: before the preparation the call returns true and reaches no hook; after it the first
// call returns the hook's false, the second returns true without calling it, leaving one call.
TEST(ReleaseResourceOnce, ReportsTheHooksResultTheFirstTimeAndNothingDueAfterwards) {
  CleanupProbe module;
  module.release_result = false;
  EXPECT_TRUE(module.release_resource_once()) << "nothing is due before the preparation";
  EXPECT_EQ(module.release_calls, 0);
  module.mark_backup_prepared();
  EXPECT_FALSE(module.release_resource_once());
  EXPECT_TRUE(module.release_resource_once());
  EXPECT_EQ(module.release_calls, 1);
}

}  // namespace
