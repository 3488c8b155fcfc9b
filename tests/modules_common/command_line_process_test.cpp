// The command line as the backup client meets it: a real module program started with refused
// and accepted command lines, judged by its exit code, its standard output and its Error records.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// Path of the module program each test starts as argv[0]; the usage and archiving texts below
// repeat it.
const std::string program = "/opt/korvane/bin/kr_module_test";
// Text that the last Error line of every refused command line carries.
const std::string refusal = "Error: Wrong combination of options";
// Prefix of the records the parser writes when it catches an exception; the exception message
// follows the colon and space.
const std::string parse_error = "bool KrModuleUniversal::parse_module_options(int, char**, KrModuleOptions&): ";

using Args = std::vector<std::string>;

// The 30-second timeout lets a parse that never ends show up as timed_out instead of holding up
// the whole suite.
kr_test::ProcessResult run_module(const Args& args) {
  Args argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  kr_test::ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  return kr_test::run_process(argv, options);
}

struct RefusedLine {
  Args args;
  std::string record;  // the refusal's own Error record before the final one; empty: none
};

// Lets gtest show a failing case by its arguments, each followed by a space.
void PrintTo(const RefusedLine& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << ' ';
}

class RefusedProcess : public kr_test::SandboxTest, public ::testing::WithParamInterface<RefusedLine> {};

// For {"-t", "-T", "7"} the second-to-last Error line must hold "Operation 1 incompatible with
// task ID" and the last one the refusal. When record is empty, only the last line is checked.
TEST_P(RefusedProcess, EndsWithTheRefusalAndExitCode14) {
  const kr_test::ProcessResult result = run_module(GetParam().args);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 14) << result.out << result.err;
  const std::vector<std::string> lines = kr_test::split_lines(result.err);
  ASSERT_FALSE(lines.empty()) << result.out;
  EXPECT_TRUE(kr_test::contains(lines.back(), refusal)) << result.err;
  if (!GetParam().record.empty()) {
    // Guards the index lines.size() - 2, which needs at least two lines.
    ASSERT_GE(lines.size(), 2u) << result.err;
    EXPECT_TRUE(kr_test::contains(lines[lines.size() - 2], GetParam().record)) << result.err;
  }
  // Nothing of a run happened.
  EXPECT_FALSE(kr_test::contains(result.out, "MODULE PID:")) << result.out;
  // The process id line and the configuration hook's marker are both absent only if no run started
  // after the refusal.
  EXPECT_FALSE(kr_test::contains(result.out, "TEST HOOK: load_module_config")) << result.out;
}

// The cases with an empty record are refused with only the final line; {"-r", ""} passes an empty
// restore object as its own word.
INSTANTIATE_TEST_SUITE_P(
    Combinations, RefusedProcess,
    ::testing::Values(
        RefusedLine{{"-V", "-t"}, ""}, RefusedLine{{"-b", "R", "-V"}, ""}, RefusedLine{{"-2", "-b", "R", "-a"}, ""},
        RefusedLine{{"-t", "-d", "/tmp"}, ""}, RefusedLine{{"-t", "-z", "3"}, ""},
        RefusedLine{{"-b", "R", "-z", "2", "-t"}, ""}, RefusedLine{{"-r", "X", "-1"}, ""},
        RefusedLine{{"-b", "R", "-d", "/tmp", "-n", "N", "-T", "7"}, "You must define media-server before task ID"},
        RefusedLine{{"-b", "R", "--autonomous", "-m", "srv"}, "Can't use media server with autonomous mode"},
        RefusedLine{{"-t", "-T", "7"}, "Operation 1 incompatible with task ID"},
        RefusedLine{{"-b", "R", "-s", "snap"}, "Reference snapshot cannot be defined for full backup."},
        RefusedLine{{"-r", ""},
                    "You must define restore object, record ID in server mode or archive file for authonomous mode"},
        RefusedLine{{"-b", "R", "-e", "krd_block_size:x"}, parse_error + "stoi"}));

// Refusals raised by the option library arrive as parse_error followed by the library's message.
INSTANTIATE_TEST_SUITE_P(
    LibraryErrors, RefusedProcess,
    ::testing::Values(
        RefusedLine{{"-t", "stray"}, parse_error + "too many positional options have been specified on the command line"},
        RefusedLine{{"-b", "R", "-d", "/tmp", "extra"}, parse_error + "too many positional options"},
        RefusedLine{{"--no-such-option"}, parse_error + "unrecognised option '--no-such-option'"},
        RefusedLine{{"-t", "-t"}, parse_error + "option '--check-client' cannot be specified more than once"},
        RefusedLine{{"-b"}, parse_error + "the required argument for option '--backup' is missing"}));

// Negative numbers do not wrap round to huge values.
INSTANTIATE_TEST_SUITE_P(
    NegativeNumbers, RefusedProcess,
    ::testing::Values(
        RefusedLine{{"-b", "R", "-p-1"}, parse_error + "the argument ('-1') for option '--parallelism' is invalid"},
        RefusedLine{{"-b", "R", "--parallelism=-2"}, parse_error + "the argument ('-2') for option '--parallelism' is invalid"},
        RefusedLine{{"-b", "R", "-G-5"}, parse_error + "the argument ('-5') for option '--memory-threshold' is invalid"}));

// Refused words that hold the library's own message placeholders are shown as given; filling the
// message in once looped for ever on them.
INSTANTIATE_TEST_SUITE_P(
    PlaceholdersInRefusedWords, RefusedProcess,
    ::testing::Values(
        RefusedLine{{"-p", "%value%"}, parse_error + "the argument ('%value%') for option '--parallelism' is invalid"},
        RefusedLine{{"-z", "x%value%"}, parse_error + "the argument ('x%value%') for option '--compress' is invalid"},
        RefusedLine{{"-b", "r", "--x%canonical_option%"}, parse_error + "unrecognised option '--x%canonical_option%'"},
        RefusedLine{{"-b", "r", "-G", "%value%%value%"},
                    parse_error + "the argument ('%value%%value%') for option '--memory-threshold' is invalid"},
        RefusedLine{{"-b", "r", "--%prefix%"}, parse_error + "unrecognised option '--%prefix%'"},
        RefusedLine{{"-b", "r", "--list-all=%canonical_option%"},
                    parse_error + "option '--list-all=%canonical_option%' is ambiguous and matches "
                                  "'--list-all-resource', and '--list-all-resource--with-headers'"}));

class CommandLineProcess : public kr_test::SandboxTest {};

// The lines as they were found with the image program, whose entry point is the same.
TEST_F(CommandLineProcess, ImageProgramRefusesPlaceholdersInTime) {
  // Each refused word is the last argument, so args.back() both labels a failure and must appear
  // unchanged in standard error.
  const std::string image_program = "/opt/korvane/bin/kr_module_docker_image";
  for (const Args& args : {Args{"-p", "%value%"}, Args{"-z", "x%value%"}, Args{"-b", "r", "--x%canonical_option%"}}) {
    Args argv{image_program};
    argv.insert(argv.end(), args.begin(), args.end());
    kr_test::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    const kr_test::ProcessResult result = kr_test::run_process(argv, options);
    ASSERT_FALSE(result.timed_out) << args.back();
    EXPECT_EQ(result.exit_code, 14) << args.back() << "\n" << result.err;
    EXPECT_TRUE(kr_test::contains(result.err, parse_error)) << result.err;
    EXPECT_TRUE(kr_test::contains(result.err, args.back())) << result.err;
    EXPECT_TRUE(kr_test::contains(result.err, refusal)) << result.err;
  }
}

// Without arguments, the short usage is printed, but not the option descriptions, and the process
// still ends with the refusal code.
TEST_F(CommandLineProcess, WithoutArgumentsPrintsUsageAndIsRefused) {
  const kr_test::ProcessResult result = run_module({});
  EXPECT_EQ(result.exit_code, 14);
  EXPECT_TRUE(kr_test::contains(result.out, "Usage: " + program + "\n")) << result.out;
  EXPECT_TRUE(kr_test::contains(result.out, "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best\n"));
  EXPECT_FALSE(kr_test::contains(result.out, "Options description:"));
  EXPECT_TRUE(kr_test::contains(result.err, refusal)) << result.err;
}

// "-V -t" on its own is refused (see Combinations), yet with "-h" the process ends with code 1 and
// no refusal, so help takes precedence over that check.
TEST_F(CommandLineProcess, HelpEndsWithExitCode1EvenWithOtherOptions) {
  for (const Args& args : {Args{"--help"}, Args{"-h", "-V", "-t"}, Args{"-b", "R", "-d", "/tmp", "--help"}}) {
    const kr_test::ProcessResult result = run_module(args);
    EXPECT_EQ(result.exit_code, 1) << args.front();
    EXPECT_TRUE(kr_test::contains(result.out, "Usage: " + program + "\n")) << result.out;
    EXPECT_TRUE(kr_test::contains(result.out, "Options description:\n  -h [ --help ]")) << result.out;
    EXPECT_FALSE(kr_test::contains(result.out, "MODULE PID:")) << result.out;
    EXPECT_FALSE(kr_test::contains(result.err, refusal)) << result.err;
  }
}

// The notice must be the very first line of standard output, and the command line must not be
// refused.
TEST_F(CommandLineProcess, ArchivingModeAnnouncesItself) {
  const kr_test::ProcessResult result = run_module({"-b", "R", "-a"});
  EXPECT_NE(result.exit_code, 14) << result.err;
  const std::vector<std::string> lines = kr_test::split_lines(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "Archiving mode: the module '" + program + "' will delete the resource after the task is completed");
}

// The notice appears even though "-T" without a media server is refused afterwards, so the notice
// is printed before that check.
TEST_F(CommandLineProcess, ArchivingNoticeIsPrintedBeforeALaterRefusal) {
  const kr_test::ProcessResult result = run_module({"-b", "R", "-a", "-T", "7"});
  EXPECT_EQ(result.exit_code, 14);
  EXPECT_TRUE(kr_test::contains(result.out, "Archiving mode: the module '" + program + "'")) << result.out;
  EXPECT_TRUE(kr_test::contains(result.err, "You must define media-server before task ID")) << result.err;
}

// On its own, "-a" ends with code 0 and prints no notice, unlike "-b R -a" above.
TEST_F(CommandLineProcess, CapabilityQuestionsAreAccepted) {
  const kr_test::ProcessResult version = run_module({"-V"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_TRUE(kr_test::contains(version.out, "2.1.0\n")) << version.out;

  const kr_test::ProcessResult archiving = run_module({"-a"});
  EXPECT_EQ(archiving.exit_code, 0) << archiving.err;
  EXPECT_FALSE(kr_test::contains(archiving.out, "Archiving mode:"));
}

}  // namespace
