// The command runner: real commands through /bin/sh, their merged output and exit statuses, and
// the runner that keeps a command's standard output and error output apart.
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kr_utils_common.h"
#include "process_helpers.h"

namespace {

using kr_support_test::run_in_fork;
using kr_utils_common::execute_command;
using kr_utils_common::run_command_separated;

struct CommandCase {
  const char* name;
  std::string command;
  int status;
  std::string output;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name << ": " << c.command; }

std::string repeated(char c, std::size_t count) { return std::string(count, c); }

std::string numbered_lines(int last) {
  std::string text;
  for (int i = 1; i <= last; ++i) text += std::to_string(i) + "\n";
  return text;
}

class CommandRunnerCases : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandRunnerCases, ReturnsStatusAndWholeOutput) {
  const auto& c = GetParam();
  std::string output;
  EXPECT_EQ(execute_command(c.command, output), c.status);
  EXPECT_EQ(output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandRunnerCases,
    ::testing::Values(
        CommandCase{"PlainOutput", "printf abc", 0, "abc"},
        CommandCase{"EmptyOutput", "true", 0, ""},
        CommandCase{"ExitCode", "exit 3", 3, ""},
        CommandCase{"HighestExitCode", "exit 255", 255, ""},
        // " 2>&1" follows the whole command, so a group's error output is merged in order.
        CommandCase{"ErrorOutputMerged", "{ printf out; echo err >&2; exit 4; }", 4, "outerr\n"},
        // A command ended by a signal is a failure, reported as a shell reports it.
        CommandCase{"KilledBySigkill", "printf before; kill -KILL $$", 128 + SIGKILL, "before"},
        CommandCase{"KilledBySigterm", "kill -TERM $$", 128 + SIGTERM, ""},
        CommandCase{"LongLineWithoutLineEnd", "head -c 5000 /dev/zero | tr '\\000' x", 0, repeated('x', 5000)},
        CommandCase{"ManyLines", "seq 1 3000", 0, numbered_lines(3000)},
        // Every byte is kept, NUL bytes included.
        CommandCase{"NulByteKept", "printf 'a\\000b\\n'", 0, std::string("a\0b\n", 4)},
        CommandCase{"NulInsideLongLine", "printf 'x\\000'; head -c 2000 /dev/zero | tr '\\000' y", 0,
                    std::string("x\0", 2) + repeated('y', 2000)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandRunner, AppendsToOutputAndNeverClearsIt) {
  std::string output = "earlier|";
  EXPECT_EQ(execute_command("printf one", output), 0);
  EXPECT_EQ(execute_command("true", output), 0);
  EXPECT_EQ(execute_command("printf two; exit 2", output), 2);
  EXPECT_EQ(output, "earlier|onetwo");
}

TEST(CommandRunner, UnknownCommandIsReportedByTheShell) {
  std::string output;
  EXPECT_EQ(execute_command("kr-no-such-command-here", output), 127);
  EXPECT_NE(output.find("kr-no-such-command-here"), std::string::npos) << output;
  EXPECT_NE(output.find("not found"), std::string::npos) << output;
}

// ---- Standard output and error output apart ------------------------------------------------------

struct SeparatedCase {
  const char* name;
  std::string command;
  int status;
  std::string output;
  std::string errors;
};

void PrintTo(const SeparatedCase& c, std::ostream* os) { *os << c.name << ": " << c.command; }

class SeparatedRunnerCases : public ::testing::TestWithParam<SeparatedCase> {};

TEST_P(SeparatedRunnerCases, ReturnsStatusAndEachStreamWhole) {
  const auto& c = GetParam();
  const auto result = run_command_separated(c.command);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.output, c.output);
  EXPECT_EQ(result.errors, c.errors);
  EXPECT_EQ(result.succeeded(), c.status == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SeparatedRunnerCases,
    ::testing::Values(
        SeparatedCase{"PlainOutput", "printf abc", 0, "abc", ""},
        // A warning on standard error leaves the answer on standard output as it was.
        SeparatedCase{"WarningBesideTheAnswer", "echo 'warning: x' >&2; printf '<A/>'; echo 'warning: y' >&2", 0,
                      "<A/>", "warning: x\nwarning: y\n"},
        SeparatedCase{"ErrorOutputOfAFailure", "{ printf out; echo err >&2; exit 4; }", 4, "out", "err\n"},
        SeparatedCase{"UnknownCommand", "kr-no-such-command-here", 127, "",
                      "sh: 1: kr-no-such-command-here: not found\n"},
        SeparatedCase{"KilledBySigkill", "printf before; kill -KILL $$", 128 + SIGKILL, "before", ""},
        SeparatedCase{"NulBytesKept", "printf 'a\\000b'; printf 'c\\000d' >&2", 0, std::string("a\0b", 3),
                      std::string("c\0d", 3)},
        // Far more than a pipe holds on each stream, the error output first: neither may stall.
        SeparatedCase{"BothStreamsBeyondAPipe", "head -c 300000 /dev/zero | tr '\\000' e >&2; seq 1 30000", 0,
                      numbered_lines(30000), repeated('e', 300000)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- What both runners do when the shell or the system works against them ------------------------

void ignore_alarm(int) {}

// A runner's result as one line: "status|output" for the merging runner, "status|output|errors"
// for the separating one.
struct RunnerCase {
  const char* name;
  std::function<std::string(const std::string& command, std::string output)> run;
  std::string cannot_start_out;   // with the shell unable to start, output "kept" beforehand
  std::string cannot_start_err;
  std::string uncollectable_out;  // of "printf ran" when the status cannot be collected
  std::string uncollectable_err;  // how the message then starts
  std::string interrupted_out;    // of the command below, which writes on both streams
};

void PrintTo(const RunnerCase& c, std::ostream* os) { *os << c.name; }

const std::vector<RunnerCase>& runner_cases() {
  static const std::vector<RunnerCase> cases{
      {"Merged",
       [](const std::string& command, std::string output) {
         const int status = execute_command(command, output);
         return std::to_string(status) + '|' + output;
       },
       "1|kept", "Couldn't start OS command: printf x 2>&1\n", "-1|ran", "kr_utils_common::execute_command: error: ",
       "6|abcdefghi"},
      {"Separated",
       [](const std::string& command, std::string) {
         const auto ran = run_command_separated(command);
         return std::to_string(ran.status) + '|' + ran.output + '|' + ran.errors;
       },
       "1||", "Couldn't start OS command: printf x\n", "-1|ran|", "kr_utils_common::run_command_separated: error: ",
       "6|abcghi|def"},
  };
  return cases;
}

class RunnerFaults : public ::testing::TestWithParam<RunnerCase> {};

TEST_P(RunnerFaults, ShellThatCannotStartGivesOneAndTheCommandLine) {
  const auto& c = GetParam();
  const auto result = run_in_fork([&] {
    // No descriptor is left for the pipe to the shell.
    const rlimit limit{3, 3};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 100;
    std::cout << c.run("printf x", "kept");
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, c.cannot_start_out);
  EXPECT_EQ(result.err, c.cannot_start_err);
}

TEST_P(RunnerFaults, UncollectableStatusIsNotSuccess) {
  const auto& c = GetParam();
  const auto result = run_in_fork([&] {
    // With SIGCHLD ignored the kernel reaps the shell itself, so its status cannot be collected.
    signal(SIGCHLD, SIG_IGN);
    std::cout << c.run("printf ran", "");
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, c.uncollectable_out);
  EXPECT_EQ(result.err.rfind(c.uncollectable_err, 0), 0u) << result.err;
}

TEST_P(RunnerFaults, ReadsOnThroughInterruptingSignals) {
  const auto& c = GetParam();
  const auto result = run_in_fork([&] {
    // A handler without SA_RESTART, firing every 5 ms while the command runs.
    struct sigaction action {};
    action.sa_handler = ignore_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(SIGALRM, &action, nullptr) != 0) return 100;
    const itimerval every_5ms{{0, 5000}, {0, 5000}};
    if (setitimer(ITIMER_REAL, &every_5ms, nullptr) != 0) return 101;
    const std::string line = c.run("{ printf abc; sleep 0.3; printf def >&2; sleep 0.2; printf ghi; exit 6; }", "");
    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    std::cout << line;
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, c.interrupted_out);
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Runners, RunnerFaults, ::testing::ValuesIn(runner_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
