// The restore road end to end: kr_module_test restores archives that our krfd packed, in
// autonomous mode and (through a stand-in media server) in server mode. The tests check the
// restore directory's name, the files krfd put there byte for byte, the order of the module's
// hooks, every exit code of the sequence and what each exit leaves behind: the restore directory
// of the chain (made by this run, or by an earlier one and patched with -i) goes after the last
// or a failed run, the client's work directory (-d) never.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "module_program.h"
#include "restore_road.h"
#include "running_program.h"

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


constexpr const char* archive_name = "vol_full_A1";  // restore name "A1"
constexpr const char* defect_warning =
    "The work of the module is completed without a guarantee of completeness and consistency of the data";

std::string everything(const Outcome& outcome) { return outcome.process.out + outcome.process.err; }

std::vector<std::string> with(std::vector<std::string> names, const std::vector<std::string>& more) {
  names.insert(names.end(), more.begin(), more.end());
  std::sort(names.begin(), names.end());
  return names;
}

// Paths below a directory that belong to an unpacked reference snapshot.
std::vector<std::string> snapshot_leftovers(const std::string& directory) {
  std::vector<std::string> left;
  for (const auto& file : files_below(directory)) {
    if (contains(file, ".snap_dir")) left.push_back(file);
  }
  return left;
}

// A scratch tree: the client's backup directory (the T of the backups) and the
// client's restore work directory (the D given with -d).
class RestoreRoad : public kr_test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    for (const auto& dir : {backups, client}) fs::create_directories(dir);
  }

  // An autonomous restore of one archive into the client's work directory.
  std::vector<std::string> autonomous(const std::string& record, const Backup& backup,
                                      const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> arguments{"-r", record, "--client-archive", backup.archive, "--autonomous",
                                       "-d", client, "-M", backup.snapshot};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  // The directory -i names: a restore directory the client already has, with a file of its own.
  void make_patch_directory() const {
    fs::create_directories(client + "/base.rest");
    kr_test::write_file(client + "/base.rest/earlier.txt", "from an earlier restore\n");
  }

  const kr_test::TempDir scratch;
  const std::string backups = scratch / "backups";
  const std::string client = scratch / "client";
  const std::string copy = scratch / "deployed";  // where the deployment copies what it found

  const std::string deployment_copy_setting = "deployment_copy=" + copy;

};

// ------------------------------------------------------------------------------------------
// The last run of a task: the deployment sees the packed files under their list-file names in
// the restore directory, which is gone afterwards, also when an earlier run of the chain made it
// (-i).

enum class Mode { autonomous, server, patch };

struct NamingCase {
  std::string name;
  std::string archive;       // archive name N of the backup
  Mode mode;
  std::string restore_name;  // the restore directory inside -d, without ".rest"
};

void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }

class RestoreNaming : public RestoreRoad, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(RestoreNaming, LastRunDeploysThePackedFilesAndRemovesTheChainsDirectory) {
  const auto& c = GetParam();
  const Backup backup = kr_restore_road::back_up(backups, c.archive, standard_files);
  std::optional<MediaServerStandIn> media_server;
  std::vector<std::string> arguments;
  const std::string record = "rec-77";
  switch (c.mode) {
    case Mode::autonomous:
      arguments = autonomous(record, backup, {"-e", "last:true"});
      break;
    case Mode::patch:
      make_patch_directory();
      arguments = autonomous(record, backup, {"-i", "base", "-e", "last:true"});
      break;
    case Mode::server:
      media_server.emplace();
      MediaServerStandIn::publish(backup.archive, record);
      kr_test::write_file("/opt/korvane/var/tasks/task_secret_55", "secret-55\n");
      arguments = {"-r", record, "-d", client, "-M", backup.snapshot, "-m", "media", "-T", "55", "-e", "last:true"};
      break;
  }
  const std::string restore_dir = client + "/" + c.restore_name + ".rest";
  const std::string reference_meta = c.archive + ".snap_dir/" + c.archive + ".meta";

  const Outcome outcome = kr_module_program::run(arguments, deployment_copy_setting);

  ASSERT_EQ(outcome.process.exit_code, 0) << describe(outcome);
  EXPECT_EQ(operation_hooks(outcome), through_deployment);
  const auto deployment = deployment_of(outcome);
  EXPECT_EQ(deployment.runs, 1);
  EXPECT_EQ(deployment.header, "is_replica=0 T=" + restore_dir);
  const std::vector<std::string> own = c.mode == Mode::patch ? std::vector<std::string>{"earlier.txt"}
                                                             : std::vector<std::string>{};
  EXPECT_EQ(deployment.files, with(backup.names, with(own, {reference_meta})));
  kr_restore_road::expect_same_files(copy, backup.expected());
  EXPECT_TRUE(contains(outcome.process.out, "The archive '" + record + "' has been unpacked successfully"));

  // The directory to patch is the restore directory of the chain's earlier runs: it goes too.
  EXPECT_TRUE(entries_of(client).empty()) << "the restore directory outlived the last run";
  if (c.mode == Mode::server) {
    const auto argv = MediaServerStandIn::recorded_argv();
    const auto after = [&](const std::string& option) {
      const auto found = std::find(argv.begin(), argv.end(), option);
      return found == argv.end() || found + 1 == argv.end() ? std::string() : *(found + 1);
    };
    EXPECT_EQ(after("-R"), record);
    EXPECT_EQ(after("-d"), restore_dir);
    EXPECT_EQ(after("-m"), restore_dir + "/" + reference_meta);
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "-E"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, RestoreNaming,
    ::testing::Values(NamingCase{"text_after_full", "vol_full_A1B2", Mode::autonomous, "A1B2"},
                      NamingCase{"full_in_capitals", "vol_FULL_A1B2", Mode::autonomous, "A1B2"},
                      NamingCase{"stem_without_full", "vol", Mode::autonomous, "vol"},
                      NamingCase{"record_id_in_server_mode", "vol_full_A1B2", Mode::server, "rec-77"},
                      NamingCase{"archive_to_patch", "vol_full_A1B2", Mode::patch, "base"}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------------------------------------
// Runs that leave the restore directory to the client: an earlier run of the task (no "last"),
// and a last run whose deployment is switched off. Either way only the reference snapshot goes.

struct KeptCase {
  std::string name;
  std::string params;
  Hooks hooks;
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class RestoreKeepsDirectory : public RestoreRoad, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(RestoreKeepsDirectory, LeavesTheRestoredFilesWithoutTheReferenceSnapshot) {
  const auto& c = GetParam();
  const Backup backup = kr_restore_road::back_up(backups, archive_name, standard_files);
  std::vector<std::string> extra;
  if (!c.params.empty()) extra = {"-e", c.params};

  const Outcome outcome = kr_module_program::run(autonomous("rec", backup, extra));

  ASSERT_EQ(outcome.process.exit_code, 0) << describe(outcome);
  EXPECT_EQ(operation_hooks(outcome), c.hooks);
  EXPECT_EQ(deployment_of(outcome).runs, 0);
  EXPECT_EQ(entries_of(client), std::vector<std::string>{"A1.rest"});
  EXPECT_EQ(files_below(client + "/A1.rest"), backup.names);
  kr_restore_road::expect_same_files(client + "/A1.rest", backup.expected());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RestoreKeepsDirectory,
    ::testing::Values(KeptCase{"earlier_run_of_the_task", "", through_after},
                      KeptCase{"last_is_not_exactly_true", "last:True", through_after},
                      KeptCase{"deployment_switched_off", "last:true,without_deployment_restore:yes", through_last_file}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------------------------------------
// A task of several runs: each archive unpacks into the same restore directory, later files
// replace earlier ones, and only the last run deploys and removes the directory.

class RestoreTask : public RestoreRoad {
 protected:
  // Three backups of one resource: the full one, then a changed file and a new one, then one more
  // new file. Their names share the restore name "T9".
  void back_up_task() {
    backups_of_task = {kr_restore_road::back_up(backups, "vol_full_T9", standard_files),
                       kr_restore_road::back_up(backups, "vol_full_T9_full_2", "notes.txt:2K;added.txt:50"),
                       kr_restore_road::back_up(backups, "vol_full_T9_full_3", "last.txt:10")};
  }

  std::vector<Backup> backups_of_task;
  const std::string restore_dir = client + "/T9.rest";
};

TEST_F(RestoreTask, EveryRunAddsToOneDirectoryAndTheLastDeploysAndRemovesIt) {
  back_up_task();
  const std::vector<std::string> after_first = backups_of_task[0].names;
  const std::vector<std::string> after_second = with(after_first, {"added.txt"});

  const Outcome run1 = kr_module_program::run(autonomous("rec-1", backups_of_task[0]));
  ASSERT_EQ(run1.process.exit_code, 0) << describe(run1);
  EXPECT_EQ(files_below(restore_dir), after_first);

  const Outcome run2 = kr_module_program::run(autonomous("rec-2", backups_of_task[1]));
  ASSERT_EQ(run2.process.exit_code, 0) << describe(run2);
  EXPECT_EQ(operation_hooks(run2), through_after);
  EXPECT_EQ(files_below(restore_dir), after_second);

  const Outcome run3 =
      kr_module_program::run(autonomous("rec-3", backups_of_task[2], {"-e", "last:true"}), deployment_copy_setting);
  ASSERT_EQ(run3.process.exit_code, 0) << describe(run3);
  EXPECT_EQ(operation_hooks(run3), through_deployment);
  const auto deployment = deployment_of(run3);
  EXPECT_EQ(deployment.header, "is_replica=0 T=" + restore_dir);
  EXPECT_EQ(deployment.files, with(after_second, {"last.txt", "vol_full_T9_full_3.snap_dir/vol_full_T9_full_3.meta"}));
  const std::string first = backups_of_task[0].exported;
  const std::string second = backups_of_task[1].exported;
  kr_restore_road::expect_same_files(copy, {{"payload.bin", first + "/payload.bin"},
                                            {"empty.dat", first + "/empty.dat"},
                                            {"notes.txt", second + "/notes.txt"},
                                            {"added.txt", second + "/added.txt"},
                                            {"last.txt", backups_of_task[2].exported + "/last.txt"}});
  EXPECT_TRUE(entries_of(client).empty());
}

// A failed run ends the task: its clean-up removes what the earlier runs unpacked as well.
TEST_F(RestoreTask, FailedRunRemovesTheTasksRestoreDirectory) {
  back_up_task();
  ASSERT_EQ(kr_module_program::run(autonomous("rec-1", backups_of_task[0])).process.exit_code, 0);
  ASSERT_TRUE(fs::is_directory(restore_dir));
  kr_test::write_file(backups_of_task[1].archive, "not an archive");

  const Outcome outcome = kr_module_program::run(autonomous("rec-2", backups_of_task[1]));

  EXPECT_EQ(outcome.process.exit_code, 7) << describe(outcome);
  EXPECT_EQ(operation_hooks(outcome), through_after);
  EXPECT_TRUE(entries_of(client).empty());
}

// ------------------------------------------------------------------------------------------
// Every way a restore run ends, and what it leaves in the client's work directory.

enum class Archive { good, broken, defective };

struct EndCase {
  std::string name;
  std::vector<std::string> extra;  // options after the usual ones; "{backups}" is the backup directory
  std::string settings;            // KR_TEST_MODULE
  Archive archive;
  bool patch;                      // the client has D/base.rest (for -i base)
  int exit_code;
  Hooks hooks;
  std::string record;              // piece of standard output or error that names the cause
  std::optional<std::vector<std::string>> left;  // entries of D afterwards; not checked when empty
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class RestoreEnd : public RestoreRoad, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RestoreEnd, EndsWithItsCodeAndRemovesOnlyWhatTheTaskMade) {
  const auto& c = GetParam();
  const bool defective = c.archive == Archive::defective;
  const Backup backup = kr_restore_road::back_up(
      backups, archive_name, std::string(standard_files) + (defective ? ";vanished:missing" : ""), defective ? 100 : 0);
  if (c.archive == Archive::broken) kr_test::write_file(backup.archive, "not an archive");
  kr_test::write_file(backups + "/garbage.snap", "not a tar file");
  fs::copy_file(backup.snapshot, backups + "/vol_full_A1.SNAP");
  if (c.patch) make_patch_directory();
  std::vector<std::string> extra;
  for (const auto& word : c.extra) extra.push_back(word == "{backups}" ? backups : word);
  std::vector<std::string> arguments = autonomous("rec", backup, {});
  // A later -M replaces the usual one.
  if (std::find(extra.begin(), extra.end(), "-M") != extra.end()) arguments.resize(arguments.size() - 2);
  arguments.insert(arguments.end(), extra.begin(), extra.end());

  const Outcome outcome = kr_module_program::run(arguments, c.settings);

  EXPECT_EQ(outcome.process.exit_code, c.exit_code) << describe(outcome);
  EXPECT_EQ(operation_hooks(outcome), c.hooks) << describe(outcome);
  EXPECT_TRUE(contains(everything(outcome), c.record)) << describe(outcome);
  ASSERT_TRUE(fs::is_directory(client)) << "the client's work directory was removed";
  if (c.left) {
    EXPECT_EQ(entries_of(client), *c.left);
  }
  if (c.patch) {
    EXPECT_TRUE(snapshot_leftovers(client).empty());
  }
  if (c.exit_code == 7) {
    EXPECT_TRUE(snapshot_leftovers(client).empty());
  }
}

const std::vector<std::string> nothing_left;
const std::vector<std::string> restore_dir_left{"A1.rest"};
const std::string hook_exception = "Database error: test hook ";

INSTANTIATE_TEST_SUITE_P(
    Ends, RestoreEnd,
    ::testing::Values(
        EndCase{"configuration_not_loaded", {}, "load_module_config=false", Archive::good, false, 2,
                {"load_module_config"}, "Unable to load configuration from config file.", nothing_left},
        // The restore directory is already made when the snapshot fails; nothing removes it.
        EndCase{"snapshot_extension_in_capitals", {"-M", "{backups}/vol_full_A1.SNAP"}, "", Archive::good, false, 2,
                {"load_module_config"}, "Unable to unpack snapshot file: \"", restore_dir_left},
        EndCase{"snapshot_not_a_tar_file", {"-M", "{backups}/garbage.snap"}, "", Archive::good, false, 2,
                {"load_module_config"}, "Unable to unpack snapshot file: \"", restore_dir_left},
        EndCase{"directory_to_patch_missing", {"-i", "missing"}, "", Archive::good, false, 7, {"load_module_config"},
                "catalog 'archive to patch' doesn't exist: ", nothing_left},
        EndCase{"before_restore_fails", {}, "before_restore=false", Archive::good, false, 7, through_before,
                "Remove temporary operation directory: ", nothing_left},
        EndCase{"krfd_fails", {}, "", Archive::broken, false, 7, through_after, "krfd out: ", nothing_left},
        EndCase{"after_restore_fails", {}, "after_restore=false", Archive::good, false, 7, through_after,
                "Remove temporary operation directory: ", nothing_left},
        EndCase{"after_restore_last_file_fails", {"-e", "last:true"}, "after_restore_last_file=false", Archive::good,
                false, 7, through_last_file, "Remove temporary operation directory: ", nothing_left},
        EndCase{"deployment_fails", {"-e", "last:true"}, "deployment=false", Archive::good, false, 7,
                through_deployment, "Remove temporary operation directory: ", nothing_left},
        // A failed run is the last of its chain: the chain's restore directory goes with it.
        EndCase{"patch_before_restore_fails", {"-i", "base"}, "before_restore=false", Archive::good, true, 7,
                through_before, "Remove temporary operation directory: ", nothing_left},
        EndCase{"patch_krfd_fails", {"-i", "base"}, "", Archive::broken, true, 7, through_after, "krfd out: ",
                nothing_left},
        EndCase{"patch_deployment_fails", {"-i", "base", "-e", "last:true"}, "deployment=false", Archive::good, true,
                7, through_deployment, "Remove temporary operation directory: ",
                nothing_left},
        EndCase{"hook_throws", {"-e", "last:true"}, "after_restore=throw_std", Archive::good, false, 13, through_after,
                hook_exception + "after_restore", std::nullopt},
        EndCase{"deployment_throws", {"-e", "last:true"}, "deployment=throw_filesystem", Archive::good, false, 13,
                through_deployment, "filesystem error: test hook deployment", std::nullopt},
        EndCase{"backup_with_defect", {"-e", "last:true"}, "", Archive::defective, false, 100, through_deployment,
                defect_warning, nothing_left}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------------------------------------
// Names that would put the restore directory outside the work directory are refused before
// anything is made, there or next to it.

struct RefusedCase {
  std::string name;
  std::vector<std::string> arguments;  // "{client}" is -d, "{archive}" stands for a real archive's path
  std::string record;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RestoreRefusesName : public RestoreRoad, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RestoreRefusesName, BeforeAnythingIsCreated) {
  const auto& c = GetParam();
  const Backup backup = kr_restore_road::back_up(backups, archive_name, standard_files);
  std::vector<std::string> arguments;
  for (const auto& word : c.arguments) {
    if (word == "{client}") {
      arguments.push_back(client);
    } else if (word == "{snapshot}") {
      arguments.push_back(backup.snapshot);
    } else {
      arguments.push_back(word);
    }
  }
  const auto scratch_before = entries_of(scratch.path());

  const Outcome outcome = kr_module_program::run(arguments, "before_restore=false");

  EXPECT_EQ(outcome.process.exit_code, 7) << describe(outcome);
  EXPECT_EQ(operation_hooks(outcome), Hooks{"load_module_config"});
  EXPECT_TRUE(contains(outcome.process.err, c.record)) << describe(outcome);
  EXPECT_TRUE(entries_of(client).empty());
  EXPECT_EQ(entries_of(scratch.path()), scratch_before);
  EXPECT_FALSE(fs::exists("/.rest")) << "a restore directory was made at the root";
}

const std::string refused_record = "refused record id as a restore name: ";
const std::string refused_archive = "refused restore name taken from the archive name: \"..\"";

INSTANTIATE_TEST_SUITE_P(
    Names, RestoreRefusesName,
    ::testing::Values(
        RefusedCase{"record_id_parent", {"-r", "..", "-d", "{client}", "-M", "{snapshot}", "-m", "media"},
                    refused_record + "\"..\""},
        RefusedCase{"record_id_climbing", {"-r", "../escape", "-d", "{client}", "-M", "{snapshot}", "-m", "media"},
                    refused_record + "\"../escape\""},
        RefusedCase{"record_id_with_empty_component", {"-r", "a//b", "-d", "{client}", "-m", "media"},
                    refused_record + "\"a//b\""},
        RefusedCase{"record_id_absolute", {"-r", "/a/b", "-d", "{client}", "-m", "media"},
                    refused_record + "\"/a/b\""},
        RefusedCase{"record_id_climbing_inside", {"-r", "a/../../b", "-d", "{client}", "-m", "media"},
                    refused_record + "\"a/../../b\""},
        RefusedCase{"record_id_with_newline", {"-r", "a\nb", "-d", "{client}", "-m", "media"}, refused_record},
        RefusedCase{"archive_name_after_full",
                    {"-r", "rec", "--client-archive", "/tmp/vol_full_...krfd", "--autonomous", "-d", "{client}"},
                    refused_archive},
        RefusedCase{"archive_name_is_parent", {"-r", "rec", "--client-archive", "..", "--autonomous", "-d", "{client}"},
                    refused_archive},
        RefusedCase{"archive_to_patch_climbing",
                    {"-r", "rec", "--client-archive", "/tmp/vol.krfd", "--autonomous", "-d", "{client}", "-i",
                     "../escape"},
                    "refused name of the archive to patch: \"../escape\""},
        RefusedCase{"archive_to_patch_climbing_inside",
                    {"-r", "rec", "-d", "{client}", "-m", "media", "-i", "T1/../../escape"},
                    "refused name of the archive to patch: \"T1/../../escape\""},
        RefusedCase{"archive_to_patch_absolute", {"-r", "rec", "-d", "{client}", "-m", "media", "-i", "/T1/5.krfd"},
                    "refused name of the archive to patch: \"/T1/5.krfd\""},
        RefusedCase{"archive_to_patch_with_empty_component",
                    {"-r", "rec", "-d", "{client}", "-m", "media", "-i", "T1//5.krfd"},
                    "refused name of the archive to patch: \"T1//5.krfd\""}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------------------------------------
// The record id is the lock key of both restore and applied replica: while a restore of a record
// runs, a second run on the same record ends with 2 before loading anything.

struct LockCase {
  std::string name;
  std::vector<std::string> arguments;  // of the second run; "{client}" is -d
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class RestoreLock : public RestoreRoad, public ::testing::WithParamInterface<LockCase> {};

TEST_P(RestoreLock, SecondRunOnTheRecordEndsWithTwo) {
  using namespace std::chrono_literals;
  const Backup backup = kr_restore_road::back_up(backups, archive_name, standard_files);
  auto holder_argv = autonomous("rec-busy", backup);
  holder_argv.insert(holder_argv.begin(), kr_module_program::program);
  kr_signal_test::RunningProgram holder(
      holder_argv, {{"KR_TEST_MODULE", "before_restore=sleep:60;true"},
                    {"PATH", "/opt/korvane/bin:/usr/sbin:/usr/bin:/sbin:/bin"}});
  ASSERT_TRUE(holder.wait_for_output("TEST HOOK: before_restore", 20s)) << holder.out() << holder.err();

  std::vector<std::string> arguments;
  for (const auto& word : GetParam().arguments) arguments.push_back(word == "{client}" ? client : word);
  const Outcome second = kr_module_program::run(arguments);

  EXPECT_EQ(second.process.exit_code, 2) << describe(second);
  EXPECT_TRUE(operation_hooks(second).empty());
  EXPECT_TRUE(contains(second.process.err, "resource \"rec-busy\" is busy by another process!")) << describe(second);
  EXPECT_TRUE(holder.running());
}

INSTANTIATE_TEST_SUITE_P(
    SecondRun, RestoreLock,
    ::testing::Values(LockCase{"restore", {"-r", "rec-busy", "-d", "{client}", "-m", "media"}},
                      LockCase{"apply_replica", {"-R", "rec-busy", "-d", "{client}", "-m", "media", "-T", "55"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
