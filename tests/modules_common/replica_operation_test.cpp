// The applied replica end to end. An applied replica runs in server mode only (-R record, with a
// media server -m and a task -T; --autonomous is refused with -R): our krfd refuses media-server
// runs, so a stand-in media server in front of it serves the record from a local store. The
// tests check that the -M snapshot is unpacked into the client's directory -d, that the hooks run
// in order with the replica flag, that no restore directory appears, that every exit removes the
// unpacked reference snapshot and that the client's directory and files always stay.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "module_program.h"
#include "restore_road.h"

namespace {

namespace fs = std::filesystem;
using kr_module_program::operation_hooks;
using kr_module_program::Outcome;
using kr_restore_road::Backup;
using kr_restore_road::deployment_of;
using kr_restore_road::describe;
using kr_restore_road::entries_of;
using kr_restore_road::files_below;
using kr_restore_road::MediaServerStandIn;
using kr_restore_road::standard_files;
using kr_test::contains;
using kr_restore_road::Hooks;
using kr_restore_road::through_after;
using kr_restore_road::through_before;
using kr_restore_road::through_deployment;
using kr_restore_road::through_last_file;


constexpr const char* archive_name = "vol_full_R5";
constexpr const char* record = "rec-replica";
constexpr const char* client_file = "client-file.txt";

std::string everything(const Outcome& outcome) { return outcome.process.out + outcome.process.err; }

// The client's directory must come out of every run as it went in, plus what krfd unpacked:
// no reference snapshot, no restore directory.
void expect_only_client_and_restored_files(const std::string& directory, const std::vector<std::string>& restored) {
  ASSERT_TRUE(fs::is_directory(directory)) << "the client's directory was removed";
  std::vector<std::string> expected = restored;
  expected.push_back(client_file);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files_below(directory), expected);
  for (const auto& entry : entries_of(directory)) {
    EXPECT_FALSE(entry.ends_with(".rest")) << "an applied replica made a restore directory: " << entry;
  }
}

class ReplicaRoad : public kr_test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    fs::create_directories(backups);
    fs::create_directories(client);
    kr_test::write_file(client + "/" + client_file, "the client's own file\n");
  }

  std::vector<std::string> replica_arguments(const std::string& snapshot, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> arguments{"-R", record, "-d", client, "-m", "media", "-T", "55"};
    if (!snapshot.empty()) arguments.insert(arguments.end(), {"-M", snapshot});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  const kr_test::TempDir scratch;
  const std::string backups = scratch / "backups";
  const std::string client = scratch / "replica";
  const std::string copy = scratch / "deployed";
};

TEST_F(ReplicaRoad, MediaServerReplicaIsUnpackedIntoTheClientsDirectoryAndDeployed) {
  const Backup backup = kr_restore_road::back_up(backups, archive_name, standard_files);
  const MediaServerStandIn media_server;
  MediaServerStandIn::publish(backup.archive, record);

  const Outcome outcome = kr_module_program::run(replica_arguments(backup.snapshot), "deployment_copy=" + copy);

  ASSERT_EQ(outcome.process.exit_code, 0) << describe(outcome);
  EXPECT_EQ(operation_hooks(outcome), through_deployment);
  const auto deployment = deployment_of(outcome);
  EXPECT_EQ(deployment.runs, 1);
  EXPECT_EQ(deployment.header, "is_replica=1 T=" + client);
  // The deployment finds the unpacked snapshot next to the files krfd wrote.
  std::vector<std::string> seen = backup.names;
  seen.insert(seen.end(), {client_file, std::string(archive_name) + ".snap_dir/" + archive_name + ".meta"});
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(deployment.files, seen);
  kr_restore_road::expect_same_files(copy, backup.expected());
  kr_restore_road::expect_same_files(client, backup.expected());
  expect_only_client_and_restored_files(client, backup.names);
  EXPECT_FALSE(contains(everything(outcome), "has been unpacked successfully"));

  const auto argv = MediaServerStandIn::recorded_argv();
  const auto after = [&](const std::string& option) {
    const auto found = std::find(argv.begin(), argv.end(), option);
    return found == argv.end() || found + 1 == argv.end() ? std::string() : *(found + 1);
  };
  EXPECT_EQ(after("-R"), record);
  EXPECT_EQ(after("-d"), client);
  EXPECT_EQ(after("-m"), client + "/" + archive_name + ".snap_dir/" + archive_name + ".meta");
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "-E"), 1);
}

// krfd refuses a media store it cannot use ("media" is no absolute directory and no ssh address):
// the run fails like any krfd failure, after after_restore, and still removes the reference
// snapshot.
TEST_F(ReplicaRoad, KrfdRefusingTheMediaStoreFailsTheRunAndCleansUp) {
  const Backup backup = kr_restore_road::back_up(backups, archive_name, standard_files);

  const Outcome outcome = kr_module_program::run(replica_arguments(backup.snapshot));

  EXPECT_EQ(outcome.process.exit_code, 7) << describe(outcome);
  EXPECT_EQ(operation_hooks(outcome), through_after);
  EXPECT_TRUE(contains(outcome.process.err, "krfd out: ")) << describe(outcome);
  EXPECT_TRUE(contains(everything(outcome), "unsupported media store 'media'")) << describe(outcome);
  expect_only_client_and_restored_files(client, {});
}

// ------------------------------------------------------------------------------------------
// Every way an applied replica ends.

enum class Snapshot { usual, none, wrong_extension, not_a_tar };
enum class Served { good, missing, defective };

struct EndCase {
  std::string name;
  Snapshot snapshot;
  Served served;
  std::string settings;  // KR_TEST_MODULE
  int exit_code;
  Hooks hooks;
  std::string record;    // piece of standard output or error that names the cause
  bool unpacked;         // krfd wrote the archive's files into -d
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ReplicaEnd : public ReplicaRoad, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReplicaEnd, EndsWithItsCodeAndRemovesTheReferenceSnapshot) {
  const auto& c = GetParam();
  const bool defective = c.served == Served::defective;
  const Backup backup = kr_restore_road::back_up(
      backups, archive_name, std::string(standard_files) + (defective ? ";vanished:missing" : ""), defective ? 100 : 0);
  const MediaServerStandIn media_server;
  if (c.served != Served::missing) MediaServerStandIn::publish(backup.archive, record);
  std::string snapshot;
  switch (c.snapshot) {
    case Snapshot::usual:
      snapshot = backup.snapshot;
      break;
    case Snapshot::none:
      break;
    case Snapshot::wrong_extension:
      snapshot = backups + "/" + archive_name + ".tgz";
      fs::copy_file(backup.snapshot, snapshot);
      break;
    case Snapshot::not_a_tar:
      snapshot = backups + "/garbage.snap";
      kr_test::write_file(snapshot, "not a tar file");
      break;
  }

  const Outcome outcome = kr_module_program::run(replica_arguments(snapshot), c.settings);

  EXPECT_EQ(outcome.process.exit_code, c.exit_code) << describe(outcome);
  EXPECT_EQ(operation_hooks(outcome), c.hooks) << describe(outcome);
  EXPECT_TRUE(contains(everything(outcome), c.record)) << describe(outcome);
  expect_only_client_and_restored_files(client, c.unpacked ? backup.names : std::vector<std::string>{});
}

const std::string no_snapshot = "Unable to unpack snapshot file: \"";

INSTANTIATE_TEST_SUITE_P(
    Ends, ReplicaEnd,
    ::testing::Values(
        EndCase{"no_snapshot_file", Snapshot::none, Served::good, "", 2, {"load_module_config"},
                "Unable to unpack snapshot file: \"\".", false},
        EndCase{"snapshot_wrong_extension", Snapshot::wrong_extension, Served::good, "", 2, {"load_module_config"},
                "Invalid snapshot file extension: ", false},
        EndCase{"snapshot_not_a_tar_file", Snapshot::not_a_tar, Served::good, "", 2, {"load_module_config"},
                no_snapshot, false},
        EndCase{"configuration_not_loaded", Snapshot::usual, Served::good, "load_module_config=false", 2,
                {"load_module_config"}, "Unable to load configuration from config file.", false},
        EndCase{"before_restore_fails", Snapshot::usual, Served::good, "before_restore=false", 7, through_before,
                "Remove obsolete snapshot directory: ", false},
        EndCase{"krfd_fails", Snapshot::usual, Served::missing, "", 7, through_after, "krfd out: ", false},
        EndCase{"after_restore_fails", Snapshot::usual, Served::good, "after_restore=false", 7, through_after,
                "Remove obsolete snapshot directory: ", true},
        EndCase{"after_restore_last_file_fails", Snapshot::usual, Served::good, "after_restore_last_file=false", 7,
                through_last_file, "Remove obsolete snapshot directory: ", true},
        EndCase{"deployment_fails", Snapshot::usual, Served::good, "deployment=false", 7, through_deployment,
                "Remove obsolete snapshot directory: ", true},
        EndCase{"before_restore_throws", Snapshot::usual, Served::good, "before_restore=throw_std", 13, through_before,
                "Database error: test hook before_restore", false},
        EndCase{"deployment_throws", Snapshot::usual, Served::good, "deployment=throw_filesystem", 13, through_deployment,
                "filesystem error: test hook deployment", true},
        EndCase{"replica_with_defect", Snapshot::usual, Served::defective, "", 100, through_deployment,
                "The work of the module is completed without a guarantee of completeness and consistency of the data",
                true}),
    [](const auto& info) { return info.param.name; });

// -R takes a record id and runs in server mode only.
TEST_F(ReplicaRoad, CommandLineWithoutServerModeIsRefused) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"-R", record, "--autonomous", "-d", client, "-M", "x.snap"}, {"-R", "", "-d", client, "-M", "x.snap"}}) {
    const Outcome outcome = kr_module_program::run(arguments);
    EXPECT_EQ(outcome.process.exit_code, 14) << describe(outcome);
    EXPECT_TRUE(contains(outcome.process.err, "Wrong combination of options")) << describe(outcome);
    EXPECT_TRUE(operation_hooks(outcome).empty()) << describe(outcome);
    EXPECT_FALSE(contains(outcome.process.out, "MODULE PID:")) << describe(outcome);
  }
  expect_only_client_and_restored_files(client, {});
}

}  // namespace
