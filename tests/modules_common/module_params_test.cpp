// Module parameters (-e key:value,...): what the framework keeps for itself, what it hands to the
// module, and the records a malformed value leaves.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_probe.h"
#include "harness.h"

namespace {

using kr_cmdline_test::any_contains;
using kr_cmdline_test::contains;
using kr_cmdline_test::parse;
using kr_cmdline_test::ParseOutcome;
using kr_cmdline_test::ProbeModule;
using Params = std::map<std::string, std::string>;

// Parses a backup command line carrying the given module parameters.
ParseOutcome parse_params(ProbeModule& module, const std::string& params) {
  // The command line is a backup (-b) of resource R with the given text as the single -e argument,
  // so each case exercises only the module-parameter parsing; parse reports whether the line was
  // accepted and which Warning and Error records it left.
  return parse(module, {"-b", "R", "-e", params});
}

// One row of the parameter table: the -e text, a check run against the module after parsing, and
// at most one expected Warning and one expected Error record. An empty expected text means no
// record of that kind may appear at all.
struct ParamCase {
  std::string params;
  std::function<void(const ProbeModule&)> check;
  std::string warning = {};  // text of the one Warning record expected, if any
  std::string error = {};    // text of the one Error record expected, if any
};

// Makes gtest name each instance by its -e text.
void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.params; }

class ModuleParameters : public ::testing::TestWithParam<ParamCase> {};

// The check runs after parsing has finished, so it sees the final state of every field after all
// pieces were applied in order.
TEST_P(ModuleParameters, AreApplied) {
  ProbeModule module;
  const ParseOutcome outcome = parse_params(module, GetParam().params);
  ASSERT_TRUE(outcome.accepted);
  // The custom-parameter hook must run exactly once for every accepted line, even when some pieces
  // were malformed and only logged.
  EXPECT_EQ(module.custom_parameter_calls, 1);
  GetParam().check(module);

  if (GetParam().warning.empty()) {
    // The streamed front() is evaluated only when the expectation fails, which happens only when
    // the vector is non-empty, so it never reads an empty vector.
    EXPECT_TRUE(outcome.warnings.empty()) << outcome.warnings.front();
  } else {
    // ASSERT stops the test before front() if the count is wrong; an extra record fails here
    // rather than being ignored.
    ASSERT_EQ(outcome.warnings.size(), 1u);
    EXPECT_TRUE(contains(outcome.warnings.front(), GetParam().warning)) << outcome.warnings.front();
  }
  // Errors are checked the same way: a case that names none requires the Error list to be empty.
  if (GetParam().error.empty()) {
    EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
  } else {
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_TRUE(contains(outcome.errors.front(), GetParam().error)) << outcome.errors.front();
  }
}

// Every separator warning carries the parser's signature; cases append the offending piece. A key
// with an empty value counts as having no separator, so "a:" gives "...string: a:" and is dropped.
const std::string separator_warning =
    std::string(kr_cmdline_test::param_signature) + ": Separator ':' is not found in string: ";

// Empty pieces between, before or after commas are skipped without a record ("a:1,,b:2" gives two
// pairs and no warning), while a bad piece is warned about and the pieces around it still apply.
INSTANTIATE_TEST_SUITE_P(
    Splitting, ModuleParameters,
    ::testing::Values(
        ParamCase{"a:1,,b:2", [](const ProbeModule& m) { EXPECT_EQ(m.special_params_, (Params{{"a", "1"}, {"b", "2"}})); }},
        ParamCase{",a:1,", [](const ProbeModule& m) { EXPECT_EQ(m.special_params_, (Params{{"a", "1"}})); }},
        // Only the first colon separates; nothing is trimmed.
        ParamCase{"a:1:2", [](const ProbeModule& m) { EXPECT_EQ(m.special_params_, (Params{{"a", "1:2"}})); }},
        ParamCase{" a: 1 ", [](const ProbeModule& m) { EXPECT_EQ(m.special_params_, (Params{{" a", " 1 "}})); }},
        // For the module's own parameters the first value stays.
        ParamCase{"a:1,a:2", [](const ProbeModule& m) { EXPECT_EQ(m.special_params_, (Params{{"a", "1"}})); }},
        ParamCase{"a", [](const ProbeModule& m) { EXPECT_TRUE(m.special_params_.empty()); }, separator_warning + "a"},
        ParamCase{"a:", [](const ProbeModule& m) { EXPECT_TRUE(m.special_params_.empty()); }, separator_warning + "a:"},
        ParamCase{"x:1,bad,y:2",
                  [](const ProbeModule& m) { EXPECT_EQ(m.special_params_, (Params{{"x", "1"}, {"y", "2"}})); },
                  separator_warning + "bad"}));

// Keys the framework consumes go to their own fields and never into special_params_. Rules differ
// per key: file_list and numeric_owner take "t" or "true"; last takes only "true"; and for these
// three any other value switches the flag off. without_deployment_restore takes "yes",
// use_snapshot takes "t", and for these any other value changes nothing. ignore_errors_snapshot
// turns off on "f" or "false" and on with "no"; "true" after "false" leaves it off.
INSTANTIATE_TEST_SUITE_P(
    FrameworkKeys, ModuleParameters,
    ::testing::Values(
        ParamCase{"krd_hash_algorithm:md5,krd_hash_length:128,krd_block_size:4096",
                  [](const ProbeModule& m) {
                    // The hash algorithm is kept as text, the hash length as a signed number and
                    // the block size as an unsigned one.
                    EXPECT_EQ(m.hash_algorithm_, "md5");
                    EXPECT_EQ(m.hash_length_, 128);
                    EXPECT_EQ(m.block_size_, 4096u);
                    EXPECT_TRUE(m.special_params_.empty());
                  }},
        // A decimal integer is the leading number of the value.
        ParamCase{"krd_hash_length: 64bits", [](const ProbeModule& m) { EXPECT_EQ(m.hash_length_, 64); }},
        // krfd flags: the last value wins.
        ParamCase{"worker_parallelism:2,network_parallelism:3,worker_parallelism:5,enable_multithreading:yes,"
                  "enable_flexible_dedup:1",
                  [](const ProbeModule& m) {
                    // Trace: worker_parallelism is given 2 and then 5 and ends as 5, whereas for
                    // the module's own keys "a:1,a:2" keeps 1. All four flags are kept as their
                    // raw text.
                    EXPECT_EQ(m.krfd_flags_, (Params{{"worker_parallelism", "5"},
                                                     {"network_parallelism", "3"},
                                                     {"enable_multithreading", "yes"},
                                                     {"enable_flexible_dedup", "1"}}));
                    EXPECT_TRUE(m.special_params_.empty());
                  }},
        ParamCase{"file_list:t,numeric_owner:true",
                  [](const ProbeModule& m) {
                    // file_list accepts the short form "t" and numeric_owner the long form "true";
                    // both switch on.
                    EXPECT_TRUE(m.file_list_);
                    EXPECT_TRUE(m.numeric_owner_);
                  }},
        // Any other value switches them off again, compared case-sensitively.
        ParamCase{"file_list:true,file_list:yes,numeric_owner:t,numeric_owner:TRUE",
                  [](const ProbeModule& m) {
                    // Trace: file_list becomes true from "true", then "yes" switches it off;
                    // numeric_owner becomes true from "t", then "TRUE" (wrong case) switches it
                    // off.
                    EXPECT_FALSE(m.file_list_);
                    EXPECT_FALSE(m.numeric_owner_);
                  }},
        ParamCase{"last:true", [](const ProbeModule& m) { EXPECT_TRUE(m.last_file_); }},
        ParamCase{"last:yes", [](const ProbeModule& m) { EXPECT_FALSE(m.last_file_); }},
        ParamCase{"last:true,last:t", [](const ProbeModule& m) { EXPECT_FALSE(m.last_file_); }},
        ParamCase{"tmp_catalog:/var/tmp/x", [](const ProbeModule& m) { EXPECT_EQ(m.tmp_catalog_, "/var/tmp/x"); }},
        ParamCase{"without_deployment_restore:yes", [](const ProbeModule& m) { EXPECT_TRUE(m.without_deployment_restore_); }},
        ParamCase{"without_deployment_restore:true",
                  [](const ProbeModule& m) { EXPECT_FALSE(m.without_deployment_restore_); }},
        // Values other than the accepted ones leave these flags as they were.
        ParamCase{"without_deployment_restore:yes,without_deployment_restore:no",
                  [](const ProbeModule& m) { EXPECT_TRUE(m.without_deployment_restore_); }},
        ParamCase{"use_snapshot:t,use_snapshot:no", [](const ProbeModule& m) { EXPECT_TRUE(m.use_snapshot_); }},
        ParamCase{"use_snapshot:TRUE", [](const ProbeModule& m) { EXPECT_FALSE(m.use_snapshot_); }},
        ParamCase{"ignore_errors_snapshot:f", [](const ProbeModule& m) { EXPECT_FALSE(m.ignore_errors_snapshot_); }},
        ParamCase{"ignore_errors_snapshot:false,ignore_errors_snapshot:true",
                  [](const ProbeModule& m) { EXPECT_FALSE(m.ignore_errors_snapshot_); }},
        ParamCase{"ignore_errors_snapshot:no", [](const ProbeModule& m) { EXPECT_TRUE(m.ignore_errors_snapshot_); }}));

// snapshot_type accepts only "lvm" or "dattobd" in that case; any other value logs a Warning and
// keeps the earlier type. A snapshot_size of zero or below falls back to 10 with a Warning, while
// a value that cannot be converted logs an Error and leaves the size untouched.
INSTANTIATE_TEST_SUITE_P(
    Snapshots, ModuleParameters,
    ::testing::Values(
        ParamCase{"snapshot_type:lvm", [](const ProbeModule& m) { EXPECT_EQ(m.snapshot_type_, "lvm"); }},
        ParamCase{"snapshot_type:dattobd", [](const ProbeModule& m) { EXPECT_EQ(m.snapshot_type_, "dattobd"); }},
        ParamCase{"snapshot_type:dattobd,snapshot_type:LVM",
                  [](const ProbeModule& m) { EXPECT_EQ(m.snapshot_type_, "dattobd"); },
                  "Wrong value of snapshot_type, ignore..."},
        ParamCase{"snapshot_size:25",
                  [](const ProbeModule& m) {
                    // A size on its own does not switch snapshots on.
                    EXPECT_EQ(m.snapshot_size_, 25);
                    EXPECT_FALSE(m.use_snapshot_);
                  }},
        ParamCase{"snapshot_size:30,snapshot_size:0", [](const ProbeModule& m) { EXPECT_EQ(m.snapshot_size_, 10); },
                  "Wrong OS snaphot size: 0, set to default value: 10%"},
        ParamCase{"snapshot_size:-3", [](const ProbeModule& m) { EXPECT_EQ(m.snapshot_size_, 10); },
                  "Wrong OS snaphot size: -3, set to default value: 10%"},
        // An unconvertible size is logged; the rest of the parameters still apply.
        ParamCase{"snapshot_size:30,snapshot_size:x,a:1",
                  [](const ProbeModule& m) {
                    // Trace: "snapshot_size:30" sets 30, "x" fails to convert and leaves 30 in
                    // place with one Error record, and "a:1" after it still reaches the module.
                    EXPECT_EQ(m.snapshot_size_, 30);
                    EXPECT_EQ(m.special_params_, (Params{{"a", "1"}}));
                  },
                  "", std::string(kr_cmdline_test::param_signature) + ": can't convert x to int"},
        ParamCase{"snapshot_size:99999999999", [](const ProbeModule& m) { EXPECT_EQ(m.snapshot_size_, 10); }, "",
                  std::string(kr_cmdline_test::param_signature) + ": can't convert 99999999999 to int"},
        ParamCase{"lvm_snapshot_size:20",
                  [](const ProbeModule& m) {
                    // lvm_snapshot_size sets the size, switches snapshots on and forces the type
                    // to lvm in one step.
                    EXPECT_EQ(m.snapshot_size_, 20);
                    EXPECT_TRUE(m.use_snapshot_);
                    EXPECT_EQ(m.snapshot_type_, "lvm");
                  }},
        ParamCase{"snapshot_type:dattobd,lvm_snapshot_size:0",
                  [](const ProbeModule& m) {
                    // Trace: the type was dattobd; "lvm_snapshot_size:0" still switches snapshots
                    // on and forces lvm, but the out-of-range size falls back to 10 with a
                    // Warning.
                    EXPECT_EQ(m.snapshot_size_, 10);
                    EXPECT_TRUE(m.use_snapshot_);
                    EXPECT_EQ(m.snapshot_type_, "lvm");
                  },
                  "Wrong OS snaphot size: 0, set to default value: 10%"},
        ParamCase{"snapshot_type:dattobd,lvm_snapshot_size:big",
                  [](const ProbeModule& m) {
                    // An unconvertible lvm size changes none of the three fields: the type stays
                    // dattobd, snapshots stay off and the size keeps its default of 10.
                    EXPECT_EQ(m.snapshot_size_, 10);
                    EXPECT_FALSE(m.use_snapshot_);
                    EXPECT_EQ(m.snapshot_type_, "dattobd");
                  },
                  "", std::string(kr_cmdline_test::param_signature) + ": can't convert big to int"}));

// The full record holds the severity, the signature of the parsing function and the message, in
// that order.
TEST(ModuleParameterRecords, SeparatorWarningHasItsExactText) {
  ProbeModule module;
  const ParseOutcome outcome = parse_params(module, "oops");
  ASSERT_TRUE(outcome.accepted);
  ASSERT_EQ(outcome.warnings.size(), 1u);
  EXPECT_TRUE(contains(outcome.warnings.front(),
                       "Warning: void KrModuleUniversal::parce_param_string(): Separator ':' is not found in "
                       "string: oops"));
}

// The module's hooks read these through find_special_param.
TEST(ModuleParameterRecords, UnknownKeysReachTheModule) {
  // find_special_param writes into its output only on a hit; on a miss it returns false and leaves
  // the caller's string as it was.
  ProbeModule module;
  ASSERT_TRUE(parse_params(module, "new_image_name:img,tag:v1,empty:").accepted);
  std::string value = "unchanged";
  EXPECT_TRUE(module.find_special_param("new_image_name", value));
  EXPECT_EQ(value, "img");
  EXPECT_TRUE(module.find_special_param("tag", value));
  EXPECT_EQ(value, "v1");
  value = "unchanged";
  EXPECT_FALSE(module.find_special_param("missing", value));
  EXPECT_EQ(value, "unchanged");
  // "empty:" has no value, so the pair is skipped and the module never learns of the key.
  EXPECT_FALSE(module.has_special_param_passed_from_client("empty"));  // "empty:" was skipped
}

// Each parameter is one krd_ piece whose number cannot be converted, or is out of the int range.
class UnconvertibleDedupNumber : public ::testing::TestWithParam<std::string> {};

// A deduplication number that is not one refuses the whole command line.
TEST_P(UnconvertibleDedupNumber, RefusesTheCommandLine) {
  ProbeModule module;
  const ParseOutcome outcome = parse_params(module, "a:1," + GetParam());
  // Unlike a bad snapshot_size, a bad dedup number refuses the whole line, even though the earlier
  // "a:1" piece was well formed.
  EXPECT_FALSE(outcome.accepted);
  ASSERT_EQ(outcome.errors.size(), 1u);
  const std::string& record = outcome.errors.front();
  EXPECT_TRUE(contains(record, std::string(kr_cmdline_test::parse_signature) + ": stoi")) << record;
  // Refusal happens before the hook, so a refused line never reaches the module's custom-parameter
  // hook.
  EXPECT_EQ(module.custom_parameter_calls, 0);
}

// A negative block size would wrap to 4294967295 on the krfd command line: refused as well.
TEST(ModuleParameterDedup, NegativeBlockSizeRefusesTheCommandLine) {
  ProbeModule module;
  const ParseOutcome outcome = parse_params(module, "krd_block_size:-1");
  EXPECT_FALSE(outcome.accepted);
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_TRUE(contains(outcome.errors.front(), "krd_block_size must not be negative")) << outcome.errors.front();
  // The refused value is not stored; the block size keeps its default of 16384.
  EXPECT_EQ(module.block_size_, 16384u);
}

INSTANTIATE_TEST_SUITE_P(Values, UnconvertibleDedupNumber,
                         ::testing::Values("krd_block_size:x", "krd_hash_length:abc", "krd_hash_length:99999999999",
                                           "krd_block_size:-"));

// Script keys are stored only when the path names a regular file; a directory or a missing path
// leaves the field empty without any Error record.
TEST(ModuleParameterScripts, StoredOnlyWhenTheyNameARegularFile) {
  const kr_test::TempDir dir;
  const std::string script = dir / "before.sh";
  kr_test::write_file(script, "#!/bin/sh\n");
  const std::string missing = dir / "missing.sh";

  ProbeModule module;
  const ParseOutcome outcome = parse_params(
      module, "script_before_snapshot:" + script + ",script_after_snapshot:" + dir.path() +
                  ",script_error_snapshot:" + missing);
  ASSERT_TRUE(outcome.accepted);
  EXPECT_TRUE(outcome.errors.empty());
  EXPECT_EQ(module.script_before_snapshot_, script);
  EXPECT_TRUE(module.script_after_snapshot_.empty());  // a directory
  EXPECT_TRUE(module.script_error_snapshot_.empty());  // nothing there
  // Every script pair is also handed to the module.
  EXPECT_EQ(module.special_params_, (Params{{"script_before_snapshot", script},
                                            {"script_after_snapshot", dir.path()},
                                            {"script_error_snapshot", missing}}));
}

// The hook runs after all pairs were split: special_params_seen records the two pairs present when
// it ran. It also runs for a command line with no -e at all.
TEST(ModuleParameterHook, RunsAfterTheParametersEvenWithoutThem) {
  ProbeModule with_params;
  ASSERT_TRUE(parse_params(with_params, "a:1,b:2").accepted);
  EXPECT_EQ(with_params.custom_parameter_calls, 1);
  EXPECT_EQ(with_params.special_params_seen, 2u);

  ProbeModule without_params;
  ASSERT_TRUE(parse(without_params, {"-t"}).accepted);
  EXPECT_EQ(without_params.custom_parameter_calls, 1);
}

// parce_param_string can be called directly on options_.module_params, outside command-line
// parsing, and runs the hook itself.
TEST(ModuleParameterHook, ParsingTheStoredFieldDirectly) {
  ProbeModule module;
  module.options_.module_params = "k:v,last:true";
  // The sink gathers the records logged while it exists; both pieces here are well formed, so it
  // must stay empty.
  const kr_cmdline_test::RecordSink sink;
  module.parce_param_string();
  // last:true is taken by the framework, so only "k" is left for the module.
  EXPECT_EQ(module.special_params_, (Params{{"k", "v"}}));
  EXPECT_TRUE(module.last_file_);
  EXPECT_EQ(module.custom_parameter_calls, 1);
  EXPECT_TRUE(sink.records().empty());
}

}  // namespace
