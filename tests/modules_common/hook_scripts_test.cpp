// Hook scripts: which file runs for a given name, how its result is reported, and that neither a
// link nor shell characters in a name lead to anything but a script of the scripts directory.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_probe.h"
#include "harness.h"

namespace {

using kr_cmdline_test::any_contains;
using kr_cmdline_test::RecordSink;

// The expected messages below spell this path out literally, so a change here means changing those
// strings too.
const std::string scripts_dir = "/opt/korvane/scripts";

// The using-declaration makes the inherited run_script callable from the tests below.
class HookProbe : public kr_cmdline_test::ProbeModule {
 public:
  using KrModuleUniversal::run_script;
};

// Holds the boolean result of one run_script call together with the records captured around it,
// with errors and warnings filtered out by level name.
struct HookOutcome {
  bool ran = false;
  std::vector<std::string> records;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// A fresh module and a fresh sink on each call keep the records of one case out of the next. The
// sink exists before run_script is called and is read right after it.
HookOutcome run_hook(const std::string& script, const std::string& argument) {
  HookProbe module;
  const RecordSink sink;
  HookOutcome outcome;
  outcome.ran = module.run_script(script, argument);
  outcome.records = sink.records();
  outcome.errors = sink.of_level("Error");
  outcome.warnings = sink.of_level("Warning");
  return outcome;
}

// Prepends a shebang and makes the file executable. ASSERT_EQ here returns only from this helper,
// so a caller continues even if chmod failed.
void write_script(const std::string& path, const std::string& body) {
  kr_test::write_file(path, "#!/bin/sh\n" + body + "\n");
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

class HookScriptTest : public kr_test::SandboxTest {
 protected:
  // pre.sh echoes $0 and $1, so its output shows which path was actually executed and with which
  // argument.
  void SetUp() override {
    SandboxTest::SetUp();
    std::filesystem::create_directories(scripts_dir);
    write_script(scripts_dir + "/pre.sh", "echo \"ran $0 $1\"");
  }
};

struct PathCase {
  std::string given;
  bool moved;  // a "Change script path" warning is expected
};

// Each name ends up at scripts_dir plus its last component. For example, "/tmp/pre.sh" runs
// /opt/korvane/scripts/pre.sh with a warning, and only the exact path runs without one.
TEST_F(HookScriptTest, EveryNameRunsTheScriptOfThatNameInTheScriptsDirectory) {
  const std::vector<PathCase> cases = {
      {scripts_dir + "/pre.sh", false},
      {"/tmp/pre.sh", true},
      {"pre.sh", true},
      {scripts_dir + "/sub/pre.sh", true},
      {scripts_dir + "/../scripts/pre.sh", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto outcome = run_hook(c.given, "before");
    EXPECT_TRUE(outcome.ran);
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_EQ(any_contains(outcome.warnings, "Change script path to: /opt/korvane/scripts"), c.moved);
    EXPECT_TRUE(any_contains(outcome.records, "Run script. Script name: /opt/korvane/scripts/pre.sh before"));
    EXPECT_TRUE(any_contains(outcome.records, "ran /opt/korvane/scripts/pre.sh before"));
    EXPECT_TRUE(any_contains(outcome.records, "Script returned code: 0"));
  }
}

// The error names the path inside scripts_dir even for "/tmp/gone.sh", so the name is moved before
// the existence check. A trailing ".." stays as the last component and is rejected as not a
// regular file.
TEST_F(HookScriptTest, MissingOrIrregularScriptIsNotRun) {
  std::filesystem::create_directories(scripts_dir + "/folder");
  struct Case {
    std::string given;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/tmp/gone.sh", "Script doesn't exist: \"/opt/korvane/scripts/gone.sh\""},
      {scripts_dir + "/folder", "\"/opt/korvane/scripts/folder\" is not a regular file"},
      {scripts_dir + "/..", "\"/opt/korvane/scripts/..\" is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto outcome = run_hook(c.given, "after");
    EXPECT_FALSE(outcome.ran);
    EXPECT_TRUE(any_contains(outcome.errors, c.error));
    EXPECT_FALSE(any_contains(outcome.records, "Run script."));
  }
}

// evil.sh would create the marker, so the marker's absence shows that the script was not executed
// at all, not just reported as failed.
TEST_F(HookScriptTest, LinkToAFileOutsideTheScriptsDirectoryIsRefused) {
  const kr_test::TempDir outside;
  const std::string marker = outside / "marker";
  write_script(outside / "evil.sh", "touch '" + marker + "'");
  std::filesystem::create_symlink(outside / "evil.sh", scripts_dir + "/link.sh");

  const auto outcome = run_hook(scripts_dir + "/link.sh", "before");
  EXPECT_FALSE(outcome.ran);
  EXPECT_TRUE(any_contains(outcome.errors, "\"/opt/korvane/scripts/link.sh\" leads outside of \"/opt/korvane/scripts\""));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The relative link target resolves inside scripts_dir. $0 is the link's own path, so the record
// shows alias.sh rather than pre.sh.
TEST_F(HookScriptTest, LinkBetweenScriptsOfTheDirectoryRuns) {
  std::filesystem::create_symlink("pre.sh", scripts_dir + "/alias.sh");
  const auto outcome = run_hook("alias.sh", "error");
  EXPECT_TRUE(outcome.ran);
  EXPECT_TRUE(any_contains(outcome.records, "ran /opt/korvane/scripts/alias.sh error"));
}

// The second case kills its own shell with signal 9, and 137 is 128 + 9. Both cases must report
// their stdout and stderr output, plus a warning.
TEST_F(HookScriptTest, FailedOrKilledScriptIsAFailure) {
  struct Case {
    std::string body;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"echo 'to stdout'; echo 'to stderr' >&2; exit 3", "Script returned code: 3"},
      {"echo 'to stdout'; echo 'to stderr' >&2; kill -9 $$", "Script returned code: 137"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // fail.sh is rewritten for each case, so the second body replaces the first.
    write_script(scripts_dir + "/fail.sh", c.body);
    const auto outcome = run_hook("fail.sh", "after");
    EXPECT_FALSE(outcome.ran);
    EXPECT_TRUE(any_contains(outcome.records, "to stdout"));
    EXPECT_TRUE(any_contains(outcome.records, "to stderr"));
    EXPECT_TRUE(any_contains(outcome.records, c.code));
    EXPECT_TRUE(any_contains(outcome.warnings, "Script returns code is not NULL"));
  }
}

// If the name reached a shell unquoted, the part after ";" would print injected_42 (6*7). Its
// absence, together with "ran before", shows the file ran under its literal name.
TEST_F(HookScriptTest, ShellCharactersInTheNameRunNothingElse) {
  const std::string name = "hook x;echo injected_$((6*7));.sh";
  write_script(scripts_dir + "/" + name, "echo \"ran $1\"");
  const auto outcome = run_hook(name, "before");
  EXPECT_TRUE(outcome.ran);
  EXPECT_TRUE(any_contains(outcome.records, "ran before"));
  EXPECT_FALSE(any_contains(outcome.records, "injected_42"));
}

}  // namespace
