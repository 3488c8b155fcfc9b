// The operation driver, seen from outside: exit codes, the hooks each operation calls, the
// marked lines and the records of kr_module_test runs.
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "module_program.h"

namespace {

using kr_module_program::operation_hooks;
using kr_module_program::Outcome;
using kr_test::contains;

// Written to standard error when the load_module_config hook reports failure; the run then ends
// with 2.
constexpr const char* config_error = "Unable to load configuration from config file.";
// The prefix of the driver's own records, used to build the expected refusal and exception text.
constexpr const char* run_signature = "unsigned int KrModuleUniversal::run()";

// One command-line run of the test module: its arguments, hook settings, and what the run must end
// with.
struct OperationCase {
  std::string name;
  std::vector<std::string> arguments;
  std::string settings;  // KR_TEST_MODULE
  int exit_code;
  std::vector<std::string> hooks;            // operation hooks expected, in order
  std::optional<std::string> out;            // exact standard output without hook lines
  std::string err_piece;                     // must be on standard error (and not on stdout)
};

void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

class DriverOperation : public kr_test::SandboxTest, public ::testing::WithParamInterface<OperationCase> {};

// A timed-out run gives no meaningful exit code, hence the ASSERT first. An out of std::nullopt
// skips the output check, as for the help text. err_piece must appear on standard error and must
// not appear on standard output.
TEST_P(DriverOperation, EndsWithItsExitCodeAfterItsHooks) {
  const auto& c = GetParam();
  const Outcome outcome = kr_module_program::run(c.arguments, c.settings);
  ASSERT_FALSE(outcome.process.timed_out);
  EXPECT_EQ(outcome.process.exit_code, c.exit_code) << outcome.process.out << outcome.process.err;
  EXPECT_EQ(operation_hooks(outcome), c.hooks);
  if (c.out) {
    EXPECT_EQ(outcome.out, *c.out);
  }
  if (!c.err_piece.empty()) {
    EXPECT_TRUE(contains(outcome.process.err, c.err_piece)) << outcome.process.err;
    EXPECT_FALSE(contains(outcome.process.out, c.err_piece)) << outcome.process.out;
  }
  // Only the operations on a resource or record announce their process id.
  EXPECT_FALSE(contains(outcome.process.out, "MODULE PID:"));
}

// The records for undeclared incremental and differential backup end with the program's name.
const std::string incremental_refused =
    std::string(run_signature) + ": incremental backup is not supported by module " + kr_module_program::program;
const std::string differential_refused =
    std::string(run_signature) + ": differential backup is not supported by module " + kr_module_program::program;

// Settings such as "incremental=1" switch the module's declarations. Refusal codes as expected
// here: 3 for an undeclared backup level, 14 for autonomous mode, 15 for dedup and 16 for
// archiving. Full backup needs no declaration.
INSTANTIATE_TEST_SUITE_P(
    CapabilitiesAndQueries, DriverOperation,
    ::testing::Values(
        OperationCase{"version", {"-V"}, "", 0, {}, "2.1.0\n", ""},
        OperationCase{"help_selects_no_operation", {"--help"}, "", 1, {"usage_custom"}, std::nullopt, ""},
        OperationCase{"full_backup_always_supported", {"-1"}, "", 0, {}, "", ""},
        OperationCase{"incremental_not_declared", {"-2"}, "", 3, {}, "", incremental_refused},
        OperationCase{"incremental_declared", {"-2"}, "incremental=1", 0, {}, "", ""},
        OperationCase{"differential_not_declared", {"-3"}, "incremental=1", 3, {}, "", differential_refused},
        OperationCase{"differential_declared", {"-3"}, "differential=1", 0, {}, "", ""},
        OperationCase{"dedup_declared", {"-D"}, "", 0, {}, "", ""},
        OperationCase{"dedup_not_declared", {"-D"}, "dedup=0", 15, {}, "", ""},
        OperationCase{"archiving_declared", {"-a"}, "", 0, {}, "", ""},
        OperationCase{"archiving_not_declared", {"-a"}, "archiving=0", 16, {}, "", ""},
        OperationCase{"autonomous_not_declared", {"--autonomous"}, "", 14, {}, "", ""},
        OperationCase{"autonomous_declared", {"--autonomous"}, "autonomous=1", 0, {}, "", ""},
        OperationCase{"show_backup_options", {"--show-backup-options"}, "", 0, {"autonomous_options"}, "", ""},
        OperationCase{"restore_parameters_base_prints_nothing", {"-o"}, "", 0, {}, "", ""}),
    [](const auto& info) { return info.param.name; });

// load_module_config always runs first. If it fails, the operation hook is never called and the
// run ends with 2, even when check_client=5 is set. Otherwise the hook's result becomes the exit
// code, so check_client=5 ends with 5. "0" and "false" both make the load fail.
INSTANTIATE_TEST_SUITE_P(
    CheckAndListThroughHooks, DriverOperation,
    ::testing::Values(
        OperationCase{"check_ok", {"-t"}, "", 0, {"load_module_config", "check_client"}, "", ""},
        OperationCase{"check_result_passed_through", {"-t"}, "check_client=2", 2,
                      {"load_module_config", "check_client"}, "", ""},
        OperationCase{"check_other_result", {"-t"}, "check_client=5", 5, {"load_module_config", "check_client"}, "", ""},
        OperationCase{"check_without_config", {"-t"}, "load_module_config=false,check_client=5", 2,
                      {"load_module_config"}, "", config_error},
        OperationCase{"list", {"-l"}, "list_all_resources=3", 3, {"load_module_config", "list_all_resources"},
                      "TEST LISTING: resource_one|test\nTEST LISTING: resource_two|test\n", ""},
        OperationCase{"list_without_config", {"-l"}, "load_module_config=false", 2, {"load_module_config"}, "",
                      config_error},
        OperationCase{"list_with_headers", {"-L"}, "", 0,
                      {"load_module_config", "list_all_resources_with_header_labels"},
                      "TEST LISTING: Name|Kind\nTEST LISTING: resource_one|test\nTEST LISTING: resource_two|test\n", ""},
        OperationCase{"list_with_headers_result", {"-L"}, "list_all_resources_with_header_labels=4", 4,
                      {"load_module_config", "list_all_resources_with_header_labels"}, std::nullopt, ""},
        OperationCase{"list_with_headers_without_config", {"-L"}, "load_module_config=0", 2, {"load_module_config"},
                      "", config_error},
        OperationCase{"headers", {"-c"}, "list_header_labels=2", 2, {"load_module_config", "list_header_labels"},
                      "TEST LISTING: Name|Kind\n", ""},
        OperationCase{"headers_without_config", {"-c"}, "load_module_config=false", 2, {"load_module_config"}, "",
                      config_error}),
    [](const auto& info) { return info.param.name; });

// Every exception a hook throws ends the run with 13 and one record; none leaves the process.
INSTANTIATE_TEST_SUITE_P(
    ExceptionGuard, DriverOperation,
    ::testing::Values(
        OperationCase{"filesystem_error", {"-t"}, "check_client=throw_filesystem", 13,
                      {"load_module_config", "check_client"}, "",
                      std::string(run_signature) + ": filesystem error: test hook check_client"},
        OperationCase{"standard_exception", {"-l"}, "list_all_resources=throw_std", 13,
                      {"load_module_config", "list_all_resources"}, "",
                      std::string(run_signature) + ": Database error: test hook list_all_resources"},
        OperationCase{"non_standard_exception", {"-c"}, "load_module_config=throw_other", 13,
                      {"load_module_config"}, "", std::string(run_signature) + ": Database error: "}),
    [](const auto& info) { return info.param.name; });

// The e-signature question is answered before anything else: no hook, no process id.
INSTANTIATE_TEST_SUITE_P(
    NeedEsign, DriverOperation,
    ::testing::Values(
        OperationCase{"verification_needs_it", {"--verify_in_client_defined_storage", "--need_esign"}, "", 0, {}, "", ""},
        OperationCase{"backup_does_not", {"-b", "res", "--need_esign"}, "", 14, {}, "", ""},
        OperationCase{"restore_does_not", {"-r", "17", "--need_esign"}, "", 14, {}, "", ""},
        OperationCase{"apply_replica_does_not", {"-R", "17", "--need_esign"}, "", 14, {}, "", ""},
        OperationCase{"deletion_does_not", {"--delete_from_client_defined_storage", "[]", "--need_esign"}, "", 14, {},
                      "", ""},
        OperationCase{"check_does_not", {"-t", "--need_esign"}, "", 14, {}, "", ""}),
    [](const auto& info) { return info.param.name; });

// A configuration upgrade that cannot merge ends with 1.
INSTANTIATE_TEST_SUITE_P(
    UpdateConfig, DriverOperation,
    ::testing::Values(
        OperationCase{"update_config_without_new_file", {"-u", "a:b:c"}, "", 1, {}, std::nullopt,
                      "New configuration file b doesn't exists. Merge configuration files impossible."}),
    [](const auto& info) { return info.param.name; });

// The verification loads the configuration first; without signature information it fails.
INSTANTIATE_TEST_SUITE_P(
    Verification, DriverOperation,
    ::testing::Values(
        OperationCase{"verification_without_esign", {"--verify_in_client_defined_storage"}, "", 12,
                      {"load_module_config"}, "",
                      "virtual bool KrModuleUniversal::verify_in_client_defined_storage(): can't parse json: "},
        OperationCase{"verification_without_config", {"--verify_in_client_defined_storage"},
                      "load_module_config=false", 2, {"load_module_config"}, "", config_error}),
    [](const auto& info) { return info.param.name; });

// The operations on a resource or record write "MODULE PID:" and the process id, once, before
// anything else of the operation. Without a work directory (or, for a replica, a meta file)
// they end early with their own codes.
struct ResourceOperationCase {
  std::string name;
  std::vector<std::string> arguments;  // "{list}" stands for a JSON resource list file
  int exit_code;
  std::string error;  // piece of the Error record that ends the run
};

void PrintTo(const ResourceOperationCase& c, std::ostream* os) { *os << c.name; }

class DriverResourceOperation : public kr_test::SandboxTest,
                                public ::testing::WithParamInterface<ResourceOperationCase> {};

// Replaces "{list}" with the JSON list written in the temporary directory. Standard output must be
// exactly one line, "MODULE PID:" followed by a positive number without a leading zero.
// regex_match requires the whole line to match.
TEST_P(DriverResourceOperation, AnnouncesProcessIdFirst) {
  const auto& c = GetParam();
  const kr_test::TempDir work;
  const std::string list_file = work / "list.json";
  kr_test::write_file(list_file, R"([{"path":"res"}])");
  std::vector<std::string> arguments;
  for (const auto& word : c.arguments) arguments.push_back(word == "{list}" ? list_file : word);

  const Outcome outcome = kr_module_program::run(arguments);
  ASSERT_FALSE(outcome.process.timed_out);
  EXPECT_EQ(outcome.process.exit_code, c.exit_code) << outcome.process.err;
  const auto lines = kr_test::split_lines(outcome.out);
  ASSERT_EQ(lines.size(), 1u) << outcome.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("MODULE PID:[1-9][0-9]*"))) << lines[0];
  EXPECT_TRUE(contains(outcome.process.err, c.error)) << outcome.process.err;
}

// The Error record that ends these operations when no work directory is set. Backup-side
// operations end with 4 and restore-side ones with 7.
const char* const no_work_directory = "you must define tmp_operation_directory directory.";

INSTANTIATE_TEST_SUITE_P(
    ResourceOperations, DriverResourceOperation,
    ::testing::Values(ResourceOperationCase{"backup", {"-b", "res"}, 4, no_work_directory},
                      ResourceOperationCase{"backup_list", {"-B", "{list}"}, 4, no_work_directory},
                      ResourceOperationCase{"restore", {"-r", "17"}, 7, no_work_directory},
                      ResourceOperationCase{"create_replica", {"-A", "res"}, 4, no_work_directory},
                      ResourceOperationCase{"apply_replica", {"-R", "17"}, 7, no_work_directory}),
    [](const auto& info) { return info.param.name; });

// The property query prints the declarations exactly, the last line without a line end.
struct PropertiesCase {
  std::string name;
  std::string settings;
  // The flags follow the order of the printed lines below: flags[0] is the first declaration,
  // flags[5] the last.
  std::vector<bool> flags;  // single source, autonomous, incremental, differential, dedup, archiving
};

void PrintTo(const PropertiesCase& c, std::ostream* os) { *os << c.name; }

class ModuleProperties : public kr_test::SandboxTest, public ::testing::WithParamInterface<PropertiesCase> {};

TEST_P(ModuleProperties, PrintsDeclarationsExactly) {
  const auto& c = GetParam();
  const auto yes_no = [](bool flag) { return std::string(flag ? "true" : "false"); };
  // Exact equality also checks the blank line after the heading and that the restriction-list line
  // has no final line end.
  const std::string expected =
      "Module properties:\n\n"
      "Only one data source backup operation is allowed at one time       : " + yes_no(c.flags[0]) + "\n" +
      "Does the module support working in the client's autonomous mode    : " + yes_no(c.flags[1]) + "\n" +
      "Does the module support incremental backup                         : " + yes_no(c.flags[2]) + "\n" +
      "Does the module support differential backup                        : " + yes_no(c.flags[3]) + "\n" +
      "Does this module support deduplication                             : " + yes_no(c.flags[4]) + "\n" +
      "Does this module support archiving                                 : " + yes_no(c.flags[5]) + "\n" +
      "Location of the restriction list                                   : "
      "/opt/korvane/etc/korvane_restriction.list.test";

  const Outcome outcome = kr_module_program::run({"--show-module-properties"}, c.settings);
  EXPECT_EQ(outcome.process.exit_code, 0);
  EXPECT_EQ(outcome.out, expected);
  // Printing the properties must call no operation hook, not even load_module_config.
  EXPECT_TRUE(operation_hooks(outcome).empty());
}

// "typical" uses the defaults. "inverted" flips all six declarations, so each printed value is
// shown to follow its own setting.
INSTANTIATE_TEST_SUITE_P(
    Declarations, ModuleProperties,
    ::testing::Values(PropertiesCase{"typical", "", {true, false, false, false, true, true}},
                      PropertiesCase{"inverted",
                                     "single_data_source=0,autonomous=1,incremental=1,differential=1,dedup=0,"
                                     "archiving=0",
                                     {false, true, true, true, false, false}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
