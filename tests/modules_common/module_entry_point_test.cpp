// The entry point every module program shares: where the log records of a run go, and the
// answer to a refused command line.
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "harness.h"
#include "module_program.h"

namespace {

using kr_module_program::Outcome;
using kr_test::contains;

constexpr const char* incremental_record = "incremental backup is not supported by module ";

// However the program is started, it logs into /opt/korvane/log/ under its own file name.
struct InvocationCase {
  std::string name;
  std::string argv0;
  std::string cwd;
};

void PrintTo(const InvocationCase& c, std::ostream* os) { *os << c.name; }

class LogFileOfInvocation : public kr_test::SandboxTest, public ::testing::WithParamInterface<InvocationCase> {};

TEST_P(LogFileOfInvocation, IsNamedAfterTheProgramFile) {
  const auto& c = GetParam();
  kr_test::ProcessOptions options;
  options.env["PATH"] = "/opt/korvane/bin:/usr/bin:/bin";
  options.env["KR_TEST_MODULE"] = "";
  options.cwd = c.cwd;
  // Through a shell, which looks the bare name up in the PATH given here.
  const auto result = kr_test::run_process({"/bin/sh", "-c", "exec " + c.argv0 + " -2"}, options);

  EXPECT_EQ(result.exit_code, 3) << result.err;
  ASSERT_TRUE(boost::filesystem::exists(kr_module_program::log_file));
  const std::string log = kr_test::read_file(kr_module_program::log_file);
  EXPECT_TRUE(contains(log, std::string(incremental_record) + c.argv0)) << log;
  // Nothing else appeared in the log directory (no file under a path built from the whole word).
  std::vector<std::string> entries;
  for (boost::filesystem::directory_iterator it("/opt/korvane/log"), end; it != end; ++it) {
    entries.push_back(it->path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"kr_module_test.log"});
}

INSTANTIATE_TEST_SUITE_P(
    Invocations, LogFileOfInvocation,
    ::testing::Values(InvocationCase{"absolute_path", "/opt/korvane/bin/kr_module_test", "/"},
                      InvocationCase{"relative_path", "./kr_module_test", "/opt/korvane/bin"},
                      InvocationCase{"name_found_in_path", "kr_module_test", "/"}),
    [](const auto& info) { return info.param.name; });

class EntryPoint : public kr_test::SandboxTest {};

TEST_F(EntryPoint, ErrorRecordsGoToStandardErrorAndLogOthersToStandardOutputAndLog) {
  // A module parameter without a separator gives a Warning record; the unsupported backup type
  // question gives an Error record.
  const Outcome warned = kr_module_program::run({"-b", "res", "-e", "no_separator"});
  const std::string warning = "Separator ':' is not found in string: no_separator";
  EXPECT_TRUE(contains(warned.out, warning)) << warned.out;
  EXPECT_FALSE(contains(warned.process.err, warning)) << warned.process.err;

  const Outcome refused = kr_module_program::run({"-2"});
  EXPECT_EQ(refused.process.exit_code, 3);
  EXPECT_TRUE(contains(refused.process.err, incremental_record)) << refused.process.err;
  EXPECT_FALSE(contains(refused.process.out, incremental_record)) << refused.process.out;

  const std::string log = kr_test::read_file(kr_module_program::log_file);
  EXPECT_TRUE(contains(log, warning)) << log;
  EXPECT_TRUE(contains(log, incremental_record)) << log;
}

TEST_F(EntryPoint, RefusedCommandLineEndsWith14WithoutRunningAnOperation) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"-V", "-t"}, {"-t", "-d", "/tmp"}, {"--no-such-option"}}) {
    SCOPED_TRACE(arguments.empty() ? std::string("no arguments") : arguments.front());
    const Outcome outcome = kr_module_program::run(arguments, "load_module_config=throw_std");
    EXPECT_EQ(outcome.process.exit_code, 14);
    EXPECT_TRUE(contains(outcome.process.err, "Wrong combination of options")) << outcome.process.err;
    EXPECT_FALSE(contains(outcome.process.out, "Wrong combination of options"));
    EXPECT_FALSE(contains(outcome.process.err, "Database error"));  // run was not called
    EXPECT_TRUE(contains(kr_test::read_file(kr_module_program::log_file), "Wrong combination of options"));
  }
}

}  // namespace
