// The configuration upgrade: the merged content, the three files and their failures, in process
// and through the test module program's "-u old:new:update".
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_probe.h"
#include "config_file.h"
#include "harness.h"
#include "module_program.h"

namespace {

namespace fs = std::filesystem;
using kr_cmdline_test::any_contains;
using kr_cmdline_test::RecordSink;
using kr_config::ConfigFile;

// A module whose presence hook calls some names optional and whose conflict hook may rewrite the
// old values; it remembers the names the presence hook was asked about.
class UpgradeModule : public kr_cmdline_test::ProbeModule {
 public:
  int get_config_option_presence_type(const std::string& name) override {
    asked.push_back(name);
    return optional_names.count(name) != 0 ? 1 : KrModuleUniversal::get_config_option_presence_type(name);
  }
  std::string resolve_config_option_merge_conflict(const std::string& name, const std::string& old_value) override {
    return old_prefix.empty() ? KrModuleUniversal::resolve_config_option_merge_conflict(name, old_value)
                              : old_prefix + old_value;
  }

  std::set<std::string> optional_names;
  std::string old_prefix;
  std::vector<std::string> asked;
};

std::vector<std::string> directory_names(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  return names;
}

const std::string shipped = "# Port of the service\nport 8080\ndebug no\n";
const std::string descriptions =
    "# Description variables\n# Port of the service\n#port 8080\n#debug no\n#\n# Variables value\n";

struct MergeCase {
  std::string name;
  std::optional<std::string> old_text;     // no value: the old file does not exist
  std::string new_text;
  std::optional<std::string> update_text;  // no value: the update file does not exist
  std::set<std::string> optional_names;
  std::string merged;                      // the new file afterwards
  std::vector<std::string> warnings;       // pieces, each in some Warning record
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class ConfigMerge : public ::testing::TestWithParam<MergeCase> {
 protected:
  kr_test::TempDir directory_;
};

TEST_P(ConfigMerge, WritesTheMergedFileOverTheNewFile) {
  const auto& c = GetParam();
  const std::string old_path = directory_ / "old.conf";
  const std::string new_path = directory_ / "new.conf";
  const std::string update_path = directory_ / "update.conf";
  if (c.old_text) kr_test::write_file(old_path, *c.old_text);
  kr_test::write_file(new_path, c.new_text);
  if (c.update_text) kr_test::write_file(update_path, *c.update_text);

  UpgradeModule module;
  module.optional_names = c.optional_names;
  module.options_.update_config = old_path + ":" + new_path + ":" + update_path;
  const RecordSink sink;

  ASSERT_TRUE(module.upgrade_config());

  EXPECT_EQ(kr_test::read_file(new_path), c.merged);
  const auto warnings = sink.of_level("Warning");
  EXPECT_EQ(warnings.size(), c.warnings.size()) << ::testing::PrintToString(warnings);
  for (const auto& piece : c.warnings) EXPECT_TRUE(any_contains(warnings, piece)) << piece;
  EXPECT_TRUE(sink.of_level("Error").empty());
  EXPECT_TRUE(any_contains(sink.records(), "The module is installed"));
  // The old and update files are only read.
  if (c.old_text) {
    EXPECT_EQ(kr_test::read_file(old_path), *c.old_text);
  }
  if (c.update_text) {
    EXPECT_EQ(kr_test::read_file(update_path), *c.update_text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigMerge,
    ::testing::Values(
        MergeCase{"old_and_update_values", "port 9090\n", shipped, "debug yes\n", {},
                  descriptions + "port 9090\ndebug yes\n", {}},
        MergeCase{"update_wins_over_old", "port 9090\ndebug maybe\n", shipped, "port 1\n", {},
                  descriptions + "port 1\ndebug maybe\n", {}},
        MergeCase{"without_old_file_a_mandatory_variable_stays_empty",
                  std::nullopt,
                  shipped,
                  "debug yes\n",
                  {},
                  descriptions + "port \ndebug yes\n",
                  {"Can't open file ", "/old.conf doesn't exists. Will use only new configuration file.",
                   "Variable 'port' is mandatory and has no value. Module cannot be used"}},
        MergeCase{"without_update_file",
                  "port 9090\ndebug yes\n",
                  shipped,
                  std::nullopt,
                  {},
                  descriptions + "port 9090\ndebug yes\n",
                  {"Can't open file ", "/update.conf doesn't exists"}},
        MergeCase{"variables_only_in_old_or_update_are_dropped", "port 9090\nlegacy 1\n", shipped,
                  "debug yes\nextra 2\n", {}, descriptions + "port 9090\ndebug yes\n", {}},
        MergeCase{"optional_variable_without_value_is_left_out", "debug yes\n", shipped, "", {"port"},
                  descriptions + "debug yes\n", {}},
        MergeCase{"comments_keep_their_text_and_values_their_inner_blanks", "",
                  "  #  two blanks\n#tight\nname   a  b\n\nflag\n", "name x   y\nflag on\n", {},
                  "# Description variables\n#  two blanks\n#tight\n#name a  b\n#flag \n#\n# Variables value\n"
                  "name x   y\nflag on\n",
                  {}}),
    [](const auto& info) { return info.param.name; });

// The merge in memory: the presence hook is asked about every variable of the new file, in
// order, whatever the other files hold; old values pass through the conflict hook, update values
// do not; nothing is written.
TEST(ConfigMergeInMemory, AsksThePresenceHookForEveryVariableAndResolvesOnlyOldValues) {
  ConfigFile old_config;
  old_config.addVariable("a", "old-a");
  old_config.addVariable("b", "old-b");
  ConfigFile new_config;
  new_config.addComment(" docs");
  new_config.addVariable("a", "1");
  new_config.addVariable("b", "2");
  new_config.addVariable("c", "3");
  ConfigFile update_config;
  update_config.addVariable("b", "new-b");

  UpgradeModule module;
  module.old_prefix = "resolved-";
  const RecordSink sink;
  const ConfigFile merged = module.get_merged_config(old_config, new_config, update_config);

  EXPECT_EQ(module.asked, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(merged.to_text(),
            "# Description variables\n# docs\n#a 1\n#b 2\n#c 3\n#\n# Variables value\n"
            "a resolved-old-a\nb new-b\nc \n");
  EXPECT_TRUE(any_contains(sink.of_level("Warning"), "Variable 'c' is mandatory"));
}

struct RefusedCase {
  std::string name;
  std::string option;  // "{dir}" stands for the test's directory
  std::vector<std::string> errors;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ConfigUpgradeRefused : public ::testing::TestWithParam<RefusedCase> {
 protected:
  kr_test::TempDir directory_;
};

// A refused upgrade writes nothing: the files in the directory stay as they were.
TEST_P(ConfigUpgradeRefused, ReturnsFalseAndTouchesNoFile) {
  const auto& c = GetParam();
  kr_test::write_file(directory_ / "old.conf", "port 9090\n");
  kr_test::write_file(directory_ / "update.conf", "debug yes\n");
  std::string option = c.option;
  for (auto at = option.find("{dir}"); at != std::string::npos; at = option.find("{dir}")) {
    option.replace(at, 5, directory_.path());
  }
  UpgradeModule module;
  module.options_.update_config = option;
  const RecordSink sink;

  EXPECT_FALSE(module.upgrade_config());

  const auto errors = sink.of_level("Error");
  for (const auto& piece : c.errors) EXPECT_TRUE(any_contains(errors, piece)) << piece;
  EXPECT_FALSE(any_contains(sink.records(), "The module is installed"));
  EXPECT_EQ(kr_test::read_file(directory_ / "old.conf"), "port 9090\n");
  EXPECT_EQ(kr_test::read_file(directory_ / "update.conf"), "debug yes\n");
  auto names = directory_names(directory_.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"old.conf", "update.conf"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigUpgradeRefused,
    ::testing::Values(
        RefusedCase{"empty_value", "", {"Incorrect configuration file format"}},
        RefusedCase{"two_parts", "{dir}/old.conf:{dir}/new.conf", {"Incorrect configuration file format"}},
        RefusedCase{"four_parts", "{dir}/old.conf:{dir}/new.conf:{dir}/update.conf:x",
                    {"Incorrect configuration file format"}},
        // A path holding ':' splits into too many parts: refused, never guessed at.
        RefusedCase{"path_with_a_colon", "{dir}/old.conf:{dir}/ne:w.conf:{dir}/update.conf",
                    {"Incorrect configuration file format"}},
        RefusedCase{"missing_new_file",
                    "{dir}/old.conf:{dir}/new.conf:{dir}/update.conf",
                    {"Can't open file ", "/new.conf doesn't exists. Merge configuration files impossible."}},
        RefusedCase{"empty_parts_count", "::",
                    {"Can't open file ''", "doesn't exists. Merge configuration files impossible."}}),
    [](const auto& info) { return info.param.name; });

// The merged file does not fit on the file system: the upgrade fails, says so, and the shipped
// file stays whole with no temporary file left beside it.
TEST(ConfigUpgradeWrite, AFailedWriteKeepsTheNewFileAndFails) {
  if (!kr_test::in_sandbox()) {
    GTEST_SKIP() << "needs the sandbox's private mount namespace";
  }
  const kr_test::TempDir directory;
  const std::string mount_point = directory / "small";
  fs::create_directory(mount_point);
  ASSERT_EQ(::mount("kr-small", mount_point.c_str(), "tmpfs", 0, "size=8k"), 0);
  const std::string old_path = directory / "old.conf";
  const std::string new_path = mount_point + "/new.conf";
  kr_test::write_file(old_path, "port " + std::string(64 * 1024, 'p') + "\n");
  kr_test::write_file(new_path, shipped);

  UpgradeModule module;
  module.options_.update_config = old_path + ":" + new_path + ":" + (directory / "none.conf");
  const RecordSink sink;
  const bool upgraded = module.upgrade_config();
  const std::string after = kr_test::read_file(new_path);
  const auto names = directory_names(mount_point);
  ::umount(mount_point.c_str());

  EXPECT_FALSE(upgraded);
  // The record says why, here that the temporary file could not be written.
  EXPECT_TRUE(any_contains(sink.of_level("Error"),
                           "Can't save '" + new_path + "': cannot write the temporary file '" + new_path + ".tmp."))
      << ::testing::PrintToString(sink.of_level("Error"));
  EXPECT_TRUE(any_contains(sink.of_level("Error"), "': No space left on device"));
  EXPECT_FALSE(any_contains(sink.records(), "The module is installed"));
  EXPECT_EQ(after, shipped);
  EXPECT_EQ(names, std::vector<std::string>{"new.conf"});
}

// Through the program: operation 2 ends with 0 after a merge and with 1 when it fails, without
// loading the module configuration.
class ConfigUpgradeProgram : public kr_test::SandboxTest {
 protected:
  kr_test::TempDir directory_;
};

TEST_F(ConfigUpgradeProgram, EndsWithZeroAfterTheMergeAndOneOnFailure) {
  const std::string old_path = directory_ / "old.conf";
  const std::string new_path = directory_ / "new.conf";
  const std::string update_path = directory_ / "update.conf";
  kr_test::write_file(old_path, "port 9090\n");
  kr_test::write_file(new_path, shipped);
  kr_test::write_file(update_path, "debug yes\n");

  // A module configuration that would not load does not matter to this operation.
  const auto merged = kr_module_program::run({"-u", old_path + ":" + new_path + ":" + update_path},
                                             "load_module_config=false");
  ASSERT_FALSE(merged.process.timed_out);
  EXPECT_EQ(merged.process.exit_code, 0) << merged.process.err;
  EXPECT_EQ(kr_module_program::operation_hooks(merged), std::vector<std::string>{});
  EXPECT_EQ(kr_test::read_file(new_path), descriptions + "port 9090\ndebug yes\n");

  const auto refused = kr_module_program::run({"-u", old_path + ":" + new_path});
  EXPECT_EQ(refused.process.exit_code, 1);
  EXPECT_TRUE(kr_cmdline_test::contains(refused.process.err, "Incorrect configuration file format"))
      << refused.process.err;

  const auto without_new = kr_module_program::run({"-u", old_path + ":" + (directory_ / "none.conf") + ":"});
  EXPECT_EQ(without_new.process.exit_code, 1);
  EXPECT_TRUE(kr_cmdline_test::contains(without_new.process.err, "Merge configuration files impossible."))
      << without_new.process.err;
}

struct ProgramSaveCase {
  std::string name;
  std::map<std::string, std::string> env;  // of the program
  std::string refusal;                     // why the save is refused, as the Error record says; empty: saved
};

void PrintTo(const ProgramSaveCase& c, std::ostream* os) { *os << c.name; }

class ConfigUpgradeProgramAttributes : public kr_test::SandboxTest,
                                       public ::testing::WithParamInterface<ProgramSaveCase> {
 protected:
  kr_test::TempDir directory_;
};

// "-u :FILE:" over a file with an ACL that names a user and with an attribute of its own: the
// merged file keeps both and the mode, so its group gets no more than the ACL gave it. When the
// new file cannot be given them, the upgrade ends 1 saying why, and the file stays as it was.
TEST_P(ConfigUpgradeProgramAttributes, TheMergedFileKeepsTheAclAndAttributesOrIsRefusedSayingWhy) {
  const ProgramSaveCase& c = GetParam();
  const bool saves = c.refusal.empty();
  const std::string new_path = directory_ / "new.conf";
  kr_test::write_file(new_path, shipped);
  ASSERT_EQ(::chmod(new_path.c_str(), 0640), 0);
  kr_test::add_acl(new_path, "u:1000:rw");
  kr_test::give_attributes(new_path, {{"user.note", "kept"}});
  const kr_test::FileState state = kr_test::state_of(new_path);
  const kr_test::Attributes attributes = kr_test::attributes_of(new_path);

  const auto run = kr_module_program::run({"-u", ":" + new_path + ":"}, "", kr_module_program::program, c.env);

  ASSERT_FALSE(run.process.timed_out);
  EXPECT_EQ(run.process.exit_code, saves ? 0 : 1) << run.process.err;
  EXPECT_EQ(kr_test::read_file(new_path), saves ? descriptions + "port \ndebug \n" : shipped);
  EXPECT_EQ(kr_test::state_of(new_path), state);
  EXPECT_EQ(kr_test::attributes_of(new_path), attributes);
  EXPECT_EQ(kr_test::acl_of(new_path), "user::rw-\nuser:1000:rw-\ngroup::r--\nmask::rw-\nother::---\n\n");
  if (!saves) {
    EXPECT_TRUE(kr_cmdline_test::contains(run.process.err, "Can't save '" + new_path + "': " + c.refusal))
        << run.process.err;
  }
  EXPECT_EQ(directory_names(directory_.path()), std::vector<std::string>{"new.conf"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigUpgradeProgramAttributes,
    ::testing::Values(
        ProgramSaveCase{"kept", {}, ""},
        // A file system that takes no ACL on the new file, through the preloaded fault library.
        ProgramSaveCase{"refused",
                        {{"LD_PRELOAD", KR_IO_FAULT_SHIM},
                         {"KR_IO_FAULT_CALLS", "fsetxattr"},
                         {"KR_IO_FAULT_PATH", "*/new.conf.tmp.*"},
                         {"KR_IO_FAULT_ERRNO", std::to_string(ENOTSUP)},
                         {"KR_IO_FAULT_AT", "1"},
                         {"KR_IO_FAULT_ONWARD", "1"}},
                        "cannot give it the extended attribute 'system.posix_acl_access' of the file it replaces: "
                        "Operation not supported"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
