// A key file (-k) without a cipher (-C) would give a plain archive that the client takes for an
// encrypted one, or read one as if it were. Every operation that backs up or brings data back
// refuses it (6 for a backup, backup list or replica creation; 7 for a restore or an applied
// replica) right after loading its configuration: before any other hook of the module runs,
// before anything is made in the work directory and before the client's snapshot or meta file
// is unpacked or, in server mode, consumed; also when the key file does not exist, and whether
// -d is missing, empty or holds what earlier runs left there. "-C nocrypt" with the key file asks
// for a plain archive on purpose and passes that check.
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "../krfd/krfd_test_util.h"  // set_times, snapshot
#include "backup_road.h"
#include "harness.h"
#include "kr_paths.h"
#include "module_program.h"

namespace {

namespace fs = std::filesystem;
using kr_module_program::operation_hooks;
using kr_module_program::Outcome;
using kr_test::contains;
using Hooks = std::vector<std::string>;

constexpr const char* task_id = "9";
constexpr const char* refusal = " (-k) was given without a cipher (-C)";
// Well before the runs: a file written again by a run shows another time.
constexpr time_t client_file_time = 1'600'000'000;

struct KeyCase {
  std::string name;
  // "{T}" the work directory, "{S}" the snapshot file, "{M}" the meta file, "{L}" a JSON
  // resource list; the key file (-k) is added by each test.
  std::vector<std::string> arguments;
  int exit_code;
  std::string prefix;        // what the refusal record begins with
  std::string passed_check;  // the hook that follows loading the configuration once the check passed
};

// What the client's side looks like before the run.
enum class Before {
  empty_work_directory,
  no_work_directory,      // -d names a directory that does not exist yet
  earlier_runs_leftovers, // -d holds the snapshot directories and restore directory of earlier runs
  no_key_file,            // -k names a file that does not exist
};

std::string name_of(Before before) {
  switch (before) {
    case Before::empty_work_directory:
      return "empty_work_directory";
    case Before::no_work_directory:
      return "no_work_directory";
    case Before::earlier_runs_leftovers:
      return "earlier_runs_leftovers";
    case Before::no_key_file:
      return "no_key_file";
  }
  return "";
}

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Before before, std::ostream* os) { *os << name_of(before); }

using KeyRun = std::tuple<KeyCase, Before>;

class KeyWithoutCipher : public kr_test::SandboxTest, public ::testing::WithParamInterface<KeyRun> {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    kr_test::write_file(std::string(korvane::paths::tasks_dir) + "/task_secret_" + task_id, "secret of task 9\n");
    fs::create_directories(client);
    ASSERT_NO_FATAL_FAILURE(make_client_files());
    if (before() != Before::no_work_directory) fs::create_directories(work);
    if (before() == Before::earlier_runs_leftovers) ASSERT_NO_FATAL_FAILURE(leave_earlier_runs_files());
    if (before() == Before::no_key_file) fs::remove(key_file);
  }

  const KeyCase& operation() const { return std::get<0>(GetParam()); }
  Before before() const { return std::get<1>(GetParam()); }

  // What earlier runs leave in -d: the snapshot directory of an unfinished backup of this name,
  // the reference that a failed server-mode backup unpacked (then the only copy of it) and the
  // restore directory of an unfinished restore chain, each with a meta file of its own.
  void leave_earlier_runs_files() const {
    for (const std::string directory : {"/arch.snap_dir/leveldb", "/ref.snap_dir", "/rec.rest/ref.snap_dir"}) {
      fs::create_directories(work + directory);
    }
    for (const std::string file : {"/arch.snap_dir/arch.meta", "/arch.snap_dir/leveldb/CURRENT", "/ref.snap_dir/ref.meta",
                                   "/rec.rest/ref.snap_dir/ref.meta"}) {
      kr_test::write_file(work + file, "left by an earlier run: " + file + "\n");
      ASSERT_NO_FATAL_FAILURE(krfd_test::set_times(work + file, client_file_time));
    }
  }

  // The client's files: a snapshot file holding its meta file, the meta file alone, a private
  // key file and a resource list, all with a time long past.
  void make_client_files() const {
    const std::string packed = scratch / "packed";
    fs::create_directories(packed);
    kr_test::write_file(packed + "/ref.meta", "meta of the reference backup\n");
    const auto tarred = kr_test::run_process({"tar", "czf", snapshot_file, "-C", packed, "."});
    ASSERT_EQ(tarred.exit_code, 0) << tarred.err;
    kr_test::write_file(meta_file, "meta of the reference backup\n");
    kr_test::write_file(key_file, "0123456789abcdef0123456789abcdef");
    fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
    kr_test::write_file(list_file, R"([{"path":"first"},{"path":"second"}])");
    for (const auto& file : {snapshot_file, meta_file, key_file, list_file}) {
      ASSERT_NO_FATAL_FAILURE(krfd_test::set_times(file, client_file_time));
    }
  }

  std::vector<std::string> arguments(const std::vector<std::string>& extra) const {
    std::vector<std::string> words;
    for (const auto& word : operation().arguments) {
      if (word == "{T}") words.push_back(work);
      else if (word == "{S}") words.push_back(snapshot_file);
      else if (word == "{M}") words.push_back(meta_file);
      else if (word == "{L}") words.push_back(list_file);
      else words.push_back(word);
    }
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }

  // Incremental backups take the reference snapshot (-s) a refused run must leave alone.
  static Outcome run(const std::vector<std::string>& words) {
    return kr_module_program::run(words, "autonomous=1,incremental=1");
  }

  std::string refusal_record() const { return operation().prefix + "the key file " + key_file + refusal; }

  const kr_test::TempDir scratch;
  const std::string work = scratch / "work";
  const std::string client = scratch / "client";
  const std::string snapshot_file = client + "/ref.snap";
  const std::string meta_file = client + "/ref.meta";
  const std::string key_file = client + "/key";
  const std::string list_file = client + "/resources.json";
};

TEST_P(KeyWithoutCipher, IsRefusedBeforeAnyHookOrFileOfTheRun) {
  const auto& c = operation();
  // The client's files and -d, with what it holds or its absence.
  const std::string client_before = krfd_test::snapshot(scratch.path());

  const Outcome outcome = run(arguments({"-k", key_file}));

  ASSERT_FALSE(outcome.process.timed_out);
  EXPECT_EQ(outcome.process.exit_code, c.exit_code) << kr_backup_road::describe(outcome);
  EXPECT_EQ(operation_hooks(outcome), Hooks{"load_module_config"}) << kr_backup_road::describe(outcome);
  const std::string records = kr_backup_road::records_of(outcome);
  EXPECT_TRUE(contains(records, refusal_record())) << records;
  EXPECT_TRUE(contains(outcome.out, "MODULE PID:")) << outcome.out;
  EXPECT_FALSE(contains(outcome.out, "MAIN ")) << outcome.out;
  // The snapshot and meta files, the key and the list, -d and what it holds: same names,
  // content, modes and times; a -d that was not there is not made.
  EXPECT_EQ(krfd_test::snapshot(scratch.path()), client_before);
  EXPECT_TRUE(kr_backup_road::lock_files().empty()) << "stale lock file";
}

// The control: with "-C nocrypt" the same command line gets past the check to the operation's
// first step (how it ends after that is not this test's matter).
TEST_P(KeyWithoutCipher, WithNocryptTheKeyFileIsNotRefused) {
  const auto& c = operation();

  const Outcome outcome = run(arguments({"-C", "nocrypt", "-k", key_file}));

  ASSERT_FALSE(outcome.process.timed_out);
  const Hooks hooks = operation_hooks(outcome);
  ASSERT_GE(hooks.size(), 2u) << kr_backup_road::describe(outcome);
  EXPECT_EQ(hooks[1], c.passed_check) << kr_backup_road::describe(outcome);
  EXPECT_FALSE(contains(kr_backup_road::records_of(outcome), refusal)) << kr_backup_road::describe(outcome);
}

const std::string backup_refusal = "Backup module: ";
const std::string restore_refusal = "Restore module: ";

INSTANTIATE_TEST_SUITE_P(
    Operations, KeyWithoutCipher,
    ::testing::Combine(::testing::Values(
        KeyCase{"backup_autonomous",
                {"-2", "-b", "res", "-d", "{T}", "-n", "arch", "--autonomous", "-s", "{S}"},
                6, backup_refusal, "resource_exists"},
        // In server mode a reference snapshot file is deleted once it is unpacked.
        KeyCase{"backup_server_mode",
                {"-2", "-b", "res", "-d", "{T}", "-n", "arch", "-m", "/store", "-T", task_id, "-s", "{S}"},
                6, backup_refusal, "resource_exists"},
        KeyCase{"backup_list",
                {"-2", "-B", "{L}", "-d", "{T}", "-n", "arch", "--autonomous", "-s", "{M}"},
                6, backup_refusal, "resource_exists"},
        KeyCase{"create_replica",
                {"-A", "res", "-d", "{T}", "-n", "arch", "-m", "/store", "-T", task_id},
                6, backup_refusal, "resource_exists"},
        KeyCase{"restore",
                {"-r", "rec", "-d", "{T}", "-m", "/store", "-T", task_id, "-M", "{S}"},
                7, restore_refusal, "before_restore"},
        KeyCase{"apply_replica",
                {"-R", "rec", "-d", "{T}", "-m", "/store", "-T", task_id, "-M", "{S}"},
                7, restore_refusal, "before_restore"}),
        ::testing::Values(Before::empty_work_directory, Before::no_work_directory, Before::earlier_runs_leftovers,
                          Before::no_key_file)),
    [](const auto& info) { return std::get<0>(info.param).name + "_" + name_of(std::get<1>(info.param)); });

}  // namespace
