// What kr_module_test makes inside the client's work directory, driven as the client drives it
// (autonomous and server mode, our real krfd): symbolic links planted at the names a run creates
// are replaced or refused but never followed, a backup that does not finish leaves nothing of its
// own behind, and work directories or names that cannot hold a run's files are refused up front.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backup_road.h"
#include "harness.h"
#include "module_program.h"
#include "restore_road.h"

namespace {

namespace fs = std::filesystem;
using kr_module_program::operation_hooks;
using kr_module_program::Outcome;
using kr_restore_road::describe;
using kr_restore_road::entries_of;
using kr_restore_road::MediaServerStandIn;
using kr_test::contains;
using Hooks = std::vector<std::string>;

constexpr const char* precious = "not to be touched by a backup or a restore\n";
constexpr const char* task_id = "55";

std::string records_of(const Outcome& outcome) { return kr_backup_road::records_of(outcome); }

void write_task_secret() { kr_test::write_file(std::string("/opt/korvane/var/tasks/task_secret_") + task_id, "secret\n"); }

// The members of a gzip'd tar file, as tar lists them.
std::vector<std::string> members_of(const std::string& snapshot) {
  const auto listed = kr_test::run_process({"tar", "tzf", snapshot});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  auto members = kr_test::split_lines(listed.out);
  std::sort(members.begin(), members.end());
  return members;
}

// The operations a client runs with a work directory, each as its command line is built below.
enum class Operation { backup, backup_server, incremental_backup, restore, restore_server, restore_patch };

bool is_backup(Operation operation) {
  return operation == Operation::backup || operation == Operation::backup_server ||
         operation == Operation::incremental_backup;
}

// A scratch tree: W, the work directory of backups; B, where a backup for the restores is made;
// C, the client's restore work directory.
class WorkDirectoryRun : public kr_test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    for (const auto& directory : {work, backups, client}) fs::create_directories(directory);
  }

  // Whatever the operation needs before it runs: the archive a restore reads, the reference
  // snapshot of an incremental backup, the stand-in media server of a server-mode run.
  void prepare(Operation operation) {
    switch (operation) {
      case Operation::backup:
        break;
      case Operation::backup_server:
        media_server_.emplace();
        write_task_secret();
        break;
      case Operation::incremental_backup:
        ASSERT_EQ(run_backup({"-b", "res", "-d", work, "-n", "base", "--autonomous"}).process.exit_code, 0);
        break;
      case Operation::restore_server:
      case Operation::restore:
      case Operation::restore_patch:
        backup_ = kr_restore_road::back_up(backups, "vol_full_A1", "notes.txt:100");
        if (operation == Operation::restore_server) {
          media_server_.emplace();
          MediaServerStandIn::publish(backup_->archive, "rec");
          write_task_secret();
        }
        break;
    }
  }

  // The directory the operation's names are made in.
  std::string directory_of(Operation operation) const { return is_backup(operation) ? work : client; }

  Outcome run(Operation operation) const {
    switch (operation) {
      case Operation::backup:
        return run_backup({"-b", "res", "-d", work, "-n", "arch", "--autonomous"});
      case Operation::backup_server:
        return run_backup({"-b", "res", "-d", work, "-n", "arch", "-m", MediaServerStandIn::store, "-T", task_id});
      case Operation::incremental_backup:
        return run_backup({"-2", "-b", "res", "-d", work, "-n", "arch", "-s", work + "/base.snap", "--autonomous"});
      case Operation::restore:
        return kr_module_program::run({"-r", "rec", "--client-archive", backup_->archive, "--autonomous", "-d", client,
                                       "-M", backup_->snapshot, "-e", "last:true"});
      case Operation::restore_server:
        return kr_module_program::run(
            {"-r", "rec", "-d", client, "-M", backup_->snapshot, "-m", "media", "-T", task_id, "-e", "last:true"});
      case Operation::restore_patch:
        return kr_module_program::run({"-r", "rec", "--client-archive", backup_->archive, "--autonomous", "-d", client,
                                       "-M", backup_->snapshot, "-i", "base", "-e", "last:true"});
    }
    return {};
  }

  static Outcome run_backup(const std::vector<std::string>& arguments) {
    return kr_module_program::run(arguments, "autonomous=1,incremental=1,files=one:100");
  }

  const kr_test::TempDir scratch;
  const std::string work = scratch / "work";
  const std::string backups = scratch / "backups";
  const std::string client = scratch / "client";

 private:
  std::optional<MediaServerStandIn> media_server_;
  std::optional<kr_restore_road::Backup> backup_;
};

// ------------------------------------------------------------------------------------------------
// A link planted at a name a run creates is replaced itself, or refused and left as it is; what it
// points to stays as it was.

enum class LinkTo { file, directory, nothing };

struct LinkCase {
  std::string name;
  std::string planted;  // the name inside the operation's work directory
  LinkTo link_to;
  Operation operation;
  int exit_code;
  bool replaced;       // else refused: the link is still there
  std::string record;  // a piece of the records of the run
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// A directory outside the work directory holding a file a restore would write ("notes.txt").
class LinkTarget {
 public:
  LinkTarget() { kr_test::write_file(file(), precious); }
  std::string file() const { return directory_ / "notes.txt"; }
  std::string missing() const { return directory_ / "missing"; }
  std::string path_for(LinkTo kind) const {
    switch (kind) {
      case LinkTo::file:
        return file();
      case LinkTo::directory:
        return directory_.path();
      case LinkTo::nothing:
        return missing();
    }
    return {};
  }
  void expect_untouched() const {
    EXPECT_EQ(entries_of(directory_.path()), std::vector<std::string>{"notes.txt"}) << "the link's target was written";
    EXPECT_EQ(kr_test::read_file(file()), precious);
  }

 private:
  const kr_test::TempDir directory_;
};

class PlantedLink : public WorkDirectoryRun, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(PlantedLink, IsReplacedOrRefusedAndItsTargetStaysUntouched) {
  const auto& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(prepare(c.operation));
  const LinkTarget target;
  const std::string planted = directory_of(c.operation) + "/" + c.planted;
  fs::create_symlink(target.path_for(c.link_to), planted);

  const Outcome outcome = run(c.operation);

  EXPECT_EQ(outcome.process.exit_code, c.exit_code) << describe(outcome);
  EXPECT_TRUE(contains(records_of(outcome), c.record)) << records_of(outcome);
  EXPECT_EQ(fs::is_symlink(planted), !c.replaced);
  target.expect_untouched();
  if (is_backup(c.operation) && c.exit_code == 0) {
    // The snapshot file is the run's own, holding its meta file and nothing from elsewhere.
    const std::string snapshot = work + "/arch.snap";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(snapshot)));
    EXPECT_EQ(members_of(snapshot), (std::vector<std::string>{"./", "./arch.meta"}));
    EXPECT_FALSE(fs::exists(work + "/arch.snap_dir"));
    for (const auto& entry : entries_of(work)) EXPECT_FALSE(entry.starts_with(".")) << "left behind: " << entry;
  }
  if (!is_backup(c.operation) && c.exit_code == 7) {
    EXPECT_EQ(operation_hooks(outcome), Hooks{"load_module_config"}) << "a hook ran in a refused directory";
  }
}

const std::string refused_link = "refused restore directory: ";
const std::string refused_patch_link = "refused catalog 'archive to patch': ";

INSTANTIATE_TEST_SUITE_P(
    Names, PlantedLink,
    ::testing::Values(
        LinkCase{"snapshot_file_to_file", "arch.snap", LinkTo::file, Operation::backup, 0, true, "completed successfully"},
        LinkCase{"snapshot_file_to_nothing", "arch.snap", LinkTo::nothing, Operation::backup, 0, true,
                 "completed successfully"},
        LinkCase{"snapshot_directory_to_directory", "arch.snap_dir", LinkTo::directory, Operation::backup, 0, true,
                 "Removing already existing "},
        LinkCase{"snapshot_directory_to_nothing", "arch.snap_dir", LinkTo::nothing, Operation::backup, 0, true,
                 "completed successfully"},
        LinkCase{"archive_file_to_file", "arch.krfd", LinkTo::file, Operation::backup, 0, true, "completed successfully"},
        LinkCase{"server_snapshot_file_to_file", "arch.snap", LinkTo::file, Operation::backup_server, 0, true,
                 "completed successfully"},
        LinkCase{"server_snapshot_directory_to_directory", "arch.snap_dir", LinkTo::directory,
                 Operation::backup_server, 0, true, "completed successfully"},
        LinkCase{"reference_snapshot_directory_to_directory", "base.snap_dir", LinkTo::directory,
                 Operation::incremental_backup, 0, true, "Removing already existing directory "},
        LinkCase{"reference_snapshot_directory_to_nothing", "base.snap_dir", LinkTo::nothing,
                 Operation::incremental_backup, 0, true, "an incremental backup of resource 'res' completed"},
        LinkCase{"restore_directory_to_directory", "A1.rest", LinkTo::directory, Operation::restore, 7, false,
                 refused_link},
        LinkCase{"restore_directory_to_nothing", "A1.rest", LinkTo::nothing, Operation::restore, 7, false,
                 refused_link},
        LinkCase{"server_restore_directory_to_directory", "rec.rest", LinkTo::directory, Operation::restore_server, 7,
                 false, refused_link},
        LinkCase{"directory_to_patch_to_directory", "base.rest", LinkTo::directory, Operation::restore_patch, 7, false,
                 refused_patch_link}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------------------------------------------
// A backup that does not finish removes the snapshot directory it made, and only that: the work
// directory itself (even one the run created) and everything else in it stay.

struct UnfinishedCase {
  std::string name;
  bool server;
  std::string settings;
  int exit_code;
};

void PrintTo(const UnfinishedCase& c, std::ostream* os) { *os << c.name; }

class UnfinishedBackup : public WorkDirectoryRun, public ::testing::WithParamInterface<UnfinishedCase> {};

TEST_P(UnfinishedBackup, LeavesNothingOfItsOwnInTheWorkDirectory) {
  const auto& c = GetParam();
  const std::string created = work + "/made/by/the/run";
  kr_test::write_file(work + "/client.txt", precious);
  fs::create_directories(work + "/other.snap_dir/leveldb");
  std::vector<std::string> arguments{"-b", "res", "-d", created, "-n", "arch"};
  if (c.server) {
    write_task_secret();
    // A store krfd cannot open: the run fails after the export.
    arguments.insert(arguments.end(), {"-m", "/opt/korvane/var/no-media-store", "-T", task_id});
  } else {
    arguments.push_back("--autonomous");
  }

  const Outcome outcome = kr_module_program::run(arguments, "autonomous=1,files=one:100," + c.settings);

  EXPECT_EQ(outcome.process.exit_code, c.exit_code) << describe(outcome);
  EXPECT_TRUE(contains(records_of(outcome), "Remove the snapshot directory of the unfinished backup: " + created +
                                                "/arch.snap_dir"))
      << records_of(outcome);
  ASSERT_TRUE(fs::is_directory(created)) << "the work directory went with the failed backup";
  const auto left = entries_of(created);
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& name) { return contains(name, "snap"); }))
      << "left: " << ::testing::PrintToString(left);
  EXPECT_EQ(kr_test::read_file(work + "/client.txt"), precious);
  EXPECT_TRUE(fs::is_directory(work + "/other.snap_dir/leveldb"));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, UnfinishedBackup,
    ::testing::Values(UnfinishedCase{"resource_missing", false, "resource_exists=false", 2},
                      UnfinishedCase{"module_refuses_the_resource", false, "prepare_resource_before_backup=false", 6},
                      UnfinishedCase{"module_throws", false, "prepare_resource_before_backup=throw_std", 13},
                      UnfinishedCase{"release_fails", false, "release_resource_after_backup=false", 6},
                      UnfinishedCase{"server_resource_missing", true, "resource_exists=false", 2},
                      UnfinishedCase{"server_module_refuses_the_resource", true, "prepare_resource_before_backup=false",
                                     6}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------------------------------------------
// A work directory or a name that cannot hold the files of a run is refused with an Error record
// and the step's exit code, before anything is made.

const std::string long_name(5000, 'n');

// Twenty names of 200 bytes: each fits, the path of a file below them does not.
std::string deep_path_text() {
  std::string path;
  for (int i = 0; i < 20; ++i) path += "/" + std::string(200, 'd');
  return path;
}
const std::string deep_path = deep_path_text();
// Names of this test at the root, should a run make them there.
const std::vector<std::string> root_names{"/kr-root-refusal", "/kr-root-refusal.snap_dir", "/kr-root-refusal.krfd",
                                          "/kr-root-refusal.rest", "/A1.rest"};

struct RefusalCase {
  std::string name;
  std::vector<std::string> arguments;  // "{W}" is the scratch work directory, "{archive}" and "{snapshot}" a backup's
  bool server;
  int exit_code;
  std::string record;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class UnusableWorkDirectory : public WorkDirectoryRun, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  void TearDown() override {
    std::error_code ignored;
    for (const auto& name : root_names) fs::remove_all(name, ignored);
  }
};

TEST_P(UnusableWorkDirectory, IsRefusedBeforeAnythingIsMade) {
  const auto& c = GetParam();
  const auto backup = kr_restore_road::back_up(backups, "vol_full_A1", "notes.txt:100");
  if (c.server) write_task_secret();
  std::vector<std::string> arguments;
  for (std::string word : c.arguments) {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{W}", work}, {"{archive}", backup.archive},
                                      {"{snapshot}", backup.snapshot}}) {
      if (word.starts_with(mark)) word = value + word.substr(mark.size());
    }
    arguments.push_back(word);
  }
  const auto made_before = entries_of(work);

  const Outcome outcome = kr_module_program::run(arguments, "autonomous=1,files=one:100");

  EXPECT_EQ(outcome.process.exit_code, c.exit_code) << describe(outcome);
  EXPECT_EQ(operation_hooks(outcome), Hooks{"load_module_config"});
  EXPECT_TRUE(contains(records_of(outcome), c.record)) << records_of(outcome);
  EXPECT_EQ(entries_of(work), made_before);
  for (const auto& name : root_names) EXPECT_FALSE(fs::exists(name)) << name;
}

const std::string backup_refused = "Backup module: the work directory \"";
const std::string restore_refused = "can't hold a restore directory: ";

INSTANTIATE_TEST_SUITE_P(
    Names, UnusableWorkDirectory,
    ::testing::Values(
        RefusalCase{"backup_into_root", {"-b", "res", "-d", "/", "-n", "kr-root-refusal", "--autonomous"}, false, 4,
                    backup_refused + "/\" can't hold the files of a backup: it is the root directory."},
        RefusalCase{"backup_into_root_by_another_name",
                    {"-b", "res", "-d", "/tmp/..", "-n", "kr-root-refusal", "--autonomous"}, false, 4,
                    "it is the root directory"},
        RefusalCase{"server_backup_into_root", {"-b", "res", "-d", "/", "-n", "kr-root-refusal", "-m", "media", "-T", task_id},
                    true, 4, "it is the root directory"},
        RefusalCase{"backup_archive_name_too_long", {"-b", "res", "-d", "{W}", "-n", long_name, "--autonomous"}, false, 5,
                    "is too long for the file names of a backup."},
        RefusalCase{"backup_work_directory_name_too_long",
                    {"-b", "res", "-d", "{W}/" + long_name, "-n", "arch", "--autonomous"}, false, 4,
                    "a name in it is longer than 255 bytes"},
        RefusalCase{"backup_work_directory_path_too_long",
                    {"-b", "res", "-d", "{W}" + deep_path, "-n", "arch", "--autonomous"}, false, 4,
                    "the paths of the files inside it would be too long"},
        RefusalCase{"restore_into_root",
                    {"-r", "rec", "--client-archive", "{archive}", "--autonomous", "-d", "/", "-M", "{snapshot}"}, false, 7,
                    "the work directory \"/\" " + restore_refused + "it is the root directory"},
        RefusalCase{"server_restore_into_root",
                    {"-r", "kr-root-refusal", "-d", "/", "-M", "{snapshot}", "-m", "media", "-T", task_id}, true, 7,
                    restore_refused + "it is the root directory"},
        RefusalCase{"restore_name_too_long",
                    {"-r", "rec", "--client-archive", "/backups/vol_full_" + long_name + ".krfd", "--autonomous", "-d",
                     "{W}"},
                    false, 7, restore_refused + "the name of the restore directory is too long"},
        RefusalCase{"server_record_id_too_long", {"-r", long_name, "-d", "{W}", "-m", "media", "-T", task_id}, true, 7,
                    restore_refused + "the name of the restore directory is too long"},
        RefusalCase{"restore_work_directory_name_too_long",
                    {"-r", "rec", "--client-archive", "{archive}", "--autonomous", "-d", "{W}/" + long_name}, false, 7,
                    restore_refused + "a name in it is longer than 255 bytes"}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------------------------------------------
// A media store names an archive by its path relative to the store root ("55/arch.krfd"): a
// restore of such a record id unpacks into the directories it names below the client's work
// directory; an id that would leave the work directory or hides odd names is refused before
// anything is made there.

class ServerRecordId : public WorkDirectoryRun {
 protected:
  void SetUp() override {
    WorkDirectoryRun::SetUp();
    write_task_secret();
    fs::create_directories(store);
    const Outcome backed_up = run_backup({"-b", "res", "-d", work, "-n", "arch", "-m", store, "-T", task_id});
    ASSERT_EQ(backed_up.process.exit_code, 0) << describe(backed_up);
    ASSERT_TRUE(contains(backed_up.out, "Transferred: " + record + " ")) << backed_up.out;
  }

  // A restore as the client runs it, with its own copy of the snapshot file, which a server-mode
  // restore deletes once unpacked.
  Outcome restore(const std::string& record_id) const {
    const std::string snapshot = scratch / "copy.snap";
    fs::copy_file(work + "/arch.snap", snapshot, fs::copy_options::overwrite_existing);
    return kr_module_program::run(
        {"-r", record_id, "-d", client, "-M", snapshot, "-m", store, "-T", task_id, "-e", "last:true"},
        "autonomous=1");
  }

  const std::string store = scratch / "store";
  const std::string record = std::string(task_id) + "/arch.krfd";
};

TEST_F(ServerRecordId, WithDirectoriesUnpacksBelowTheWorkDirectory) {
  const Outcome outcome = restore(record);

  ASSERT_EQ(outcome.process.exit_code, 0) << describe(outcome);
  const auto deployment = kr_restore_road::deployment_of(outcome);
  EXPECT_EQ(deployment.header, "is_replica=0 T=" + client + "/" + record + ".rest");
  EXPECT_TRUE(contains(::testing::PrintToString(deployment.files), "one")) << ::testing::PrintToString(deployment.files);
  // The last run takes its restore directory along; the directory of the task stays, empty.
  EXPECT_FALSE(fs::exists(client + "/" + record + ".rest"));
  EXPECT_EQ(entries_of(client + "/" + task_id), std::vector<std::string>{});
}

TEST_F(ServerRecordId, ThatLeavesTheWorkDirectoryOrHidesOddNamesIsRefused) {
  for (const std::string record_id : {"/55/arch.krfd", "55//arch.krfd", "55/../arch.krfd", "55/./arch.krfd",
                                      "55/arch.krfd/", "55/ar\x01" "ch.krfd", "55/..", "../55/arch.krfd"}) {
    SCOPED_TRACE(::testing::PrintToString(record_id));
    const Outcome outcome = restore(record_id);

    EXPECT_EQ(outcome.process.exit_code, 7) << describe(outcome);
    EXPECT_EQ(operation_hooks(outcome), Hooks{"load_module_config"});
    EXPECT_TRUE(contains(records_of(outcome), "refused record id as a restore name")) << records_of(outcome);
    EXPECT_EQ(entries_of(client), std::vector<std::string>{});
    EXPECT_EQ(entries_of(scratch.path()), (std::vector<std::string>{"backups", "client", "copy.snap", "store", "work"}));
  }
}

TEST_F(ServerRecordId, WithALinkPlantedAtItsDirectoryIsRefused) {
  const LinkTarget target;
  fs::create_symlink(target.path_for(LinkTo::directory), client + "/" + task_id);

  const Outcome outcome = restore(record);

  EXPECT_EQ(outcome.process.exit_code, 7) << describe(outcome);
  EXPECT_EQ(operation_hooks(outcome), Hooks{"load_module_config"});
  EXPECT_TRUE(contains(records_of(outcome), refused_link)) << records_of(outcome);
  EXPECT_TRUE(fs::is_symlink(client + "/" + task_id));
  target.expect_untouched();
}

}  // namespace
