// Client-defined storages seen from outside: kr_module_test, which supports no storage type, run
// with task files in /opt/korvane/var/tasks (storage files enciphered by an independent
// implementation, see client_defined_storage_files.h).
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_defined_storage_files.h"
#include "harness.h"
#include "module_program.h"

namespace {

using kr_module_program::operation_hooks;
using kr_module_program::Outcome;
using kr_test::contains;

// Record that init writes when the task's storages can't be loaded; the missing-secret and
// unsafe-task-id tests expect it on standard error next to the reason.
constexpr const char* init_load_error = "bool KrModuleUniversal::init(int, char**): Can't load cliend defined storages info";
// Prefix of the record naming a storage type the module refuses; the tests append the type number,
// so ending in 3 means the default storage and ending in 1 a local directory.
constexpr const char* unsupported_info = "Info: The module doesn't support client defined storage type: ";
// Expected on standard error whenever a storage problem refuses the start.
constexpr const char* refused_line = "Wrong combination of options";

// Standard output, standard error and the program's log file (when it wrote one).
std::string everything(const Outcome& outcome) {
  // Stays empty when no log file could be read; only std::runtime_error from read_file is caught,
  // so any other exception still ends the test.
  std::string log;
  try {
    log = kr_test::read_file(kr_module_program::log_file);
  } catch (const std::runtime_error&) {
  }
  // Joined into one text so a single contains() finds a record wherever the program wrote it.
  return outcome.process.out + outcome.process.err + log;
}

// One start of the program: name becomes the test's suffix, arguments are the words after the
// program name.
struct StartCase {
  std::string name;
  std::vector<std::string> arguments;
};

// Makes gtest print only the case name in failure messages, not the argument vector.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

// The operations that load the task's storages: backup, restore and the two storage operations.
const std::vector<StartCase> loading_operations = {
    {"backup", {"-b", "R", "-d", "/tmp", "-n", "N", "-m", "srv", "-T", "55"}},
    {"autonomous_backup", {"-b", "R", "--autonomous", "-n", "N", "-T", "55"}},
    {"restore", {"-r", "rec", "-d", "/tmp", "-m", "srv", "-T", "55"}},
    {"deletion", {"--delete_from_client_defined_storage", "{}", "-T", "55"}},
    {"verification", {"--verify_in_client_defined_storage", "-T", "55"}},
};

// Each case runs in a fresh sandbox with its own command line.
class StorageAtStart : public kr_test::SandboxTest, public ::testing::WithParamInterface<StartCase> {};

// The test module supports no storage type: the first storage stops the start.
TEST_P(StorageAtStart, StorageOfAnUnsupportedTypeRefusesTheStart) {
  // The secret file holds "secret-55" and a line end; the storage file lists a default storage (id
  // 3) before a local directory (id 4), both enciphered under that secret.
  kr_cds_test::write_task_files("55", "secret-55\n", "secret-55",
                                kr_cds_test::default_record(3) + "\n" + kr_cds_test::local_directory_record(4, "/tmp") +
                                    "\n");
  const Outcome outcome = kr_module_program::run(GetParam().arguments, "autonomous=1");
  // Exit code 14 ends every refused start in this file.
  EXPECT_EQ(outcome.process.exit_code, 14) << everything(outcome);
  EXPECT_TRUE(contains(everything(outcome), std::string(unsupported_info) + "3")) << everything(outcome);
  // The walk stops at the first storage it can't use, so the local directory (type 1) is never
  // reported.
  EXPECT_FALSE(contains(everything(outcome), std::string(unsupported_info) + "1"));
  EXPECT_TRUE(contains(outcome.process.err, refused_line)) << outcome.process.err;
  // The start is refused before any operation hook runs, load_module_config included.
  EXPECT_TRUE(operation_hooks(outcome).empty());
  // The secret must appear in none of standard output, standard error or the log.
  EXPECT_FALSE(contains(everything(outcome), "secret-55"));
}

// No task files are written, so task 55 has no secret file in the sandbox.
TEST_P(StorageAtStart, MissingSecretFileRefusesTheStart) {
  const Outcome outcome = kr_module_program::run(GetParam().arguments, "autonomous=1");
  EXPECT_EQ(outcome.process.exit_code, 14) << everything(outcome);
  // The path is matched exactly as the program prints it, double slash included.
  EXPECT_TRUE(contains(outcome.process.err, "task secret file doesn't exist: /opt/korvane/var/tasks//task_secret_55"))
      << outcome.process.err;
  EXPECT_TRUE(contains(outcome.process.err, init_load_error)) << outcome.process.err;
  EXPECT_TRUE(operation_hooks(outcome).empty());
}

INSTANTIATE_TEST_SUITE_P(Operations, StorageAtStart, ::testing::ValuesIn(loading_operations),
                         [](const auto& info) { return info.param.name; });

class StorageProcess : public kr_test::SandboxTest {};

// Without a storage file the task runs as before: the deletion reaches the module's hook, which
// the test module does not override.
TEST_F(StorageProcess, TaskWithoutStorageFileRunsWithoutStorage) {
  // An empty plaintext makes write_task_files write only the secret file.
  kr_cds_test::write_task_files("56", "k\n", "k", "");
  const Outcome outcome = kr_module_program::run(
      {"--delete_from_client_defined_storage", R"({"a":"local-directory@/x/y"})", "-T", "56"});
  // With no storage file the request still reaches the framework's own deletion hook, which fails
  // with 12.
  EXPECT_EQ(outcome.process.exit_code, 12) << everything(outcome);
  EXPECT_EQ(operation_hooks(outcome), (std::vector<std::string>{"load_module_config"}));
  EXPECT_TRUE(contains(everything(outcome), "The module doesn't support deletion from client defined storage"));
  // The framework's record of the one entry: type 1 for the local-directory value, then its path.
  EXPECT_TRUE(contains(everything(outcome), "Type: 1 /x/y"));
  EXPECT_FALSE(contains(everything(outcome), unsupported_info));
}

// The e-signature question is answered without reading the task's storages.
TEST_F(StorageProcess, NeedEsignReadsNoStorage) {
  // The storage file holds a default record that this module would refuse; with --need_esign the
  // run still ends with 0 and no refusal, because no storage is loaded.
  kr_cds_test::write_task_files("57", "k\n", "k", kr_cds_test::default_record(3) + "\n");
  const Outcome outcome =
      kr_module_program::run({"--verify_in_client_defined_storage", "-T", "57", "--need_esign"});
  EXPECT_EQ(outcome.process.exit_code, 0) << everything(outcome);
  EXPECT_FALSE(contains(everything(outcome), unsupported_info));
}

// A storage file whose records all fail to parse leaves the task without storage; the records
// are described without their content.
TEST_F(StorageProcess, UnparsableRecordsAreLeftOutAndNotLogged) {
  const std::string credential = "AKIA-PROCESS-SECRET";
  // The only record has a string id, so the file yields no storage and the deletion falls through
  // to the framework hook (12).
  kr_cds_test::write_task_files("58", "k\n", "k",
                                R"({"id":"x","method":{"s3":{"key":")" + credential + "\"}}}\n");
  const Outcome outcome = kr_module_program::run({"--delete_from_client_defined_storage", "{}", "-T", "58"});
  EXPECT_EQ(outcome.process.exit_code, 12) << everything(outcome);
  // The reason names the member and the line number, never the record's text.
  EXPECT_TRUE(contains(everything(outcome), "id is not a number: member \"id\" of line 1")) << everything(outcome);
  EXPECT_FALSE(contains(everything(outcome), credential)) << everything(outcome);
}

// The deletion loads the module configuration first; without it nothing else happens.
TEST_F(StorageProcess, DeletionWithoutConfigurationEndsWith2) {
  // The second argument makes load_module_config fail, as the expected configuration record shows.
  const Outcome outcome =
      kr_module_program::run({"--delete_from_client_defined_storage", "{}"}, "load_module_config=false");
  // Exit 2 is the configuration failure; the deletion never starts, so its own record is absent.
  EXPECT_EQ(outcome.process.exit_code, 2) << everything(outcome);
  EXPECT_EQ(operation_hooks(outcome), (std::vector<std::string>{"load_module_config"}));
  EXPECT_TRUE(contains(outcome.process.err, "Unable to load configuration from config file."));
  EXPECT_FALSE(contains(everything(outcome), "The module doesn't support deletion"));
}

struct TaskIdCase {
  std::string name;
  std::string task_id;
};

class UnsafeTaskId : public kr_test::SandboxTest, public ::testing::WithParamInterface<TaskIdCase> {};

// A task id that would lead out of the tasks directory is refused before any file is read.
TEST_P(UnsafeTaskId, RefusesTheStart) {
  // A secret file exists just outside the tasks directory; each id below must still be refused by
  // its form alone.
  kr_test::write_file("/opt/korvane/var/task_secret_x", "k\n");
  const Outcome outcome =
      kr_module_program::run({"--delete_from_client_defined_storage", "{}", "-T", GetParam().task_id});
  EXPECT_EQ(outcome.process.exit_code, 14) << everything(outcome);
  // Refused with the file-name reason, the init load record, exit 14 and no hook.
  EXPECT_TRUE(contains(outcome.process.err, "can't be part of a file name")) << outcome.process.err;
  EXPECT_TRUE(contains(outcome.process.err, init_load_error)) << outcome.process.err;
  EXPECT_TRUE(operation_hooks(outcome).empty());
}

// Ids with a parent step, a slash, a bare "..", and a line break.
INSTANTIATE_TEST_SUITE_P(Cases, UnsafeTaskId,
                         ::testing::Values(TaskIdCase{"parent", "../x"}, TaskIdCase{"slash", "a/b"},
                                           TaskIdCase{"dot_dot", ".."}, TaskIdCase{"newline", "5\n6"}),
                         [](const auto& info) { return info.param.name; });

// json follows --delete_from_client_defined_storage with no task id; record is a piece expected
// somewhere in the outputs.
struct DeletionCase {
  std::string name;
  std::string json;
  int exit_code;
  std::string record;
};

void PrintTo(const DeletionCase& c, std::ostream* os) { *os << c.name; }

class DeletionRequestProcess : public kr_test::SandboxTest, public ::testing::WithParamInterface<DeletionCase> {};

TEST_P(DeletionRequestProcess, EndsWithAClearRecord) {
  const auto& c = GetParam();
  const Outcome outcome = kr_module_program::run({"--delete_from_client_defined_storage", c.json});
  EXPECT_EQ(outcome.process.exit_code, c.exit_code) << everything(outcome);
  // Every request ends by an exit, never by a signal.
  EXPECT_EQ(outcome.process.term_signal, 0);
  EXPECT_TRUE(contains(everything(outcome), c.record)) << everything(outcome);
  // None of these requests may produce a database error record.
  EXPECT_FALSE(contains(everything(outcome), "Database error"));
}

// Malformed, non-object and plain-text requests end with 12; an empty request ends with 14; "{}"
// parses to the default storage, but the test module deletes nothing, which counts as a failure
// (12).
INSTANTIATE_TEST_SUITE_P(
    Cases, DeletionRequestProcess,
    ::testing::Values(
        DeletionCase{"malformed", R"({"a":"local-directory@/x")", 12,
                     "unsigned int KrModuleUniversal::run(): can't parse json"},
        DeletionCase{"array", "[]", 12, ": json value is not an object"},
        DeletionCase{"plain_text", "local-directory@/x", 12, "unsigned int KrModuleUniversal::run(): can't parse json"},
        DeletionCase{"empty", "", 14, "Empty json content"},
        DeletionCase{"nothing_deleted_is_a_failure", "{}", 12,
                     "unsigned int KrModuleUniversal::run(): deletion from client defined storage failed"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
