// The krfd backup command line, checked as the words krfd receives (a stand-in records them),
// and the local backup run around it: refusals before krfd starts, the run's result, the
// file-creation mask.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup_probe.h"
#include "kr_paths.h"

namespace {

using kr_backup_test::BackupProbe;
using kr_backup_test::recorded_argv;
using kr_cmdline_test::any_contains;
using kr_cmdline_test::RecordSink;
using kr_cmdline_test::StdoutCapture;
using Words = std::vector<std::string>;

const std::string master_key{korvane::paths::master_key};
const std::string secret_key{korvane::paths::secret_key};
const std::string keys = master_key + "," + secret_key;
const std::string restriction_list = "/opt/korvane/etc/korvane_restriction.list.probe";

// The work directory of one case with the names the backup command uses.
struct Work {
  std::string dir;       // T
  std::string name;      // N
  std::string list() const { return dir + "/" + name + "/krfd.list"; }
  std::string meta() const { return dir + "/" + name + ".snap_dir/" + name + ".meta"; }
  std::string archive() const { return dir + "/" + name + ".krfd"; }
};

using Configure = std::function<void(KrModuleOptions&, BackupProbe&, const Work&)>;
// Expected words after the program name, or nullopt when krfd must not start.
using Expected = std::function<std::optional<Words>(const Work&)>;

struct CommandCase {
  CommandCase(std::string name, std::string archive_name, Configure configure, Expected expected,
              std::string error_piece = {})
      : name(std::move(name)),
        archive_name(std::move(archive_name)),
        configure(std::move(configure)),
        expected(std::move(expected)),
        error_piece(std::move(error_piece)) {}

  std::string name;
  std::string archive_name;
  Configure configure;
  Expected expected;
  std::string error_piece;  // for a refusal
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// The words of the common part with the defaults and the list file of `work`.
Words common(const Work& work, const Words& after_c = {}, const Words& tail = {"-z", "None"}) {
  Words words{"-a", "sha2", "-2", "-b", "16384", "-c", work.list()};
  words.insert(words.end(), after_c.begin(), after_c.end());
  words.insert(words.end(), tail.begin(), tail.end());
  return words;
}

Words operator+(Words left, const Words& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

Words autonomous_end(const Work& work) { return {"-n", work.archive(), "-m", work.meta()}; }

Words server_end(const Work& work) {
  return {"-M", "media.example", "-N", work.name, "-T", "task-17", "-s", "/opt/korvane/var/tasks//task_secret_task-17",
          "-m", work.meta()};
}

void autonomous(KrModuleOptions& options, BackupProbe&, const Work&) { options.autonomous = true; }

void server(KrModuleOptions& options, BackupProbe&, const Work&) {
  options.autonomous = false;
  options.media_server = "media.example";
  options.task_id = "task-17";
}

// Combines configuration steps.
template <typename... Steps>
Configure with(Steps... steps) {
  return [=](KrModuleOptions& options, BackupProbe& module, const Work& work) { (steps(options, module, work), ...); };
}

class BackupCommand : public kr_backup_test::FakeKrfdTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(BackupCommand, KrfdReceivesExactlyTheseWords) {
  const auto& c = GetParam();
  std::filesystem::remove("/pwned");
  std::filesystem::remove("/tmp/pwned-by-value");
  const kr_test::TempDir temp;
  const Work work{temp.path(), c.archive_name};
  std::filesystem::create_directories(work.dir + "/" + work.name);
  std::filesystem::create_directories(work.dir + "/" + work.name + ".snap_dir");
  kr_test::write_file(work.list(), "KRFD file list:\n");

  KrModuleOptions options;
  options.tmp_operation_directory = work.dir;
  options.archive_name = work.name;
  options.resource = "probe-resource";
  options.resource_list_file = work.list();
  options.restriction_list_path = restriction_list;
  BackupProbe module(options);
  c.configure(module.options_, module, work);

  const RecordSink sink;
  bool ok = false;
  {
    const StdoutCapture capture;
    ok = module.make_backup();
  }
  const auto expected = c.expected(work);
  if (!expected) {
    EXPECT_FALSE(ok);
    EXPECT_FALSE(kr_backup_test::exists(kr_backup_test::fake_argv)) << "krfd must not start";
    EXPECT_TRUE(any_contains(sink.of_level("Error"), c.error_piece)) << c.error_piece;
    EXPECT_FALSE(module.backup_done_);
    return;
  }
  EXPECT_TRUE(ok);
  EXPECT_TRUE(module.backup_done_);
  EXPECT_EQ(recorded_argv(), *expected);
  for (const auto& trace : {std::string("/pwned"), temp / "pwned", std::string("/tmp/pwned-by-value")}) {
    EXPECT_FALSE(kr_backup_test::exists(trace)) << "a value ran as a command: " << trace;
  }
}

// Restriction list entries, written before the run.
auto restrictions(const std::string& content) {
  return [=](KrModuleOptions& options, BackupProbe&, const Work&) {
    options.local_restrictions = true;
    kr_test::write_file(restriction_list, content);
  };
}

void restrictions_without_list(KrModuleOptions& options, BackupProbe&, const Work&) {
  options.local_restrictions = true;
}

auto cipher(const std::string& key_file, bool create) {
  return [=](KrModuleOptions& options, BackupProbe&, const Work& work) {
    options.crypto_algorithm = "kuznyechik";
    options.key_file = key_file.empty() ? "" : work.dir + "/" + key_file;
    if (create) kr_test::write_file(options.key_file, "key\n");
  };
}

auto backup_type(int type, const std::string& reference) {
  return [=](KrModuleOptions& options, BackupProbe&, const Work&) {
    options.backup_type = type;
    options.reference_meta_file = reference;
  };
}

auto parallelism(unsigned value) {
  return [=](KrModuleOptions& options, BackupProbe&, const Work&) { options.parallelism = value; };
}

void signature(KrModuleOptions& options, BackupProbe&, const Work&) { options.dgst = true; }

const Words signature_words(const std::string& signature_file) {
  return {"-g", signature_file, "--passin", master_key, "--sign", secret_key};
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BackupCommand,
    ::testing::Values(
        CommandCase{"autonomous_defaults", "vol", autonomous,
                    [](const Work& w) { return common(w, {"-x", keys}) + autonomous_end(w); }},
        CommandCase{"server_defaults", "vol", server,
                    [](const Work& w) { return common(w, {"-x", keys}) + server_end(w); }},
        CommandCase{"autonomous_signature", "vol", with(autonomous, signature),
                    [](const Work& w) {
                      return common(w, {"-x", keys}) + autonomous_end(w) + signature_words(w.archive() + ".signature");
                    }},
        CommandCase{"server_signature", "vol", with(server, signature),
                    [](const Work& w) {
                      return common(w, {"-x", keys}) + server_end(w) +
                             signature_words(w.dir + "/" + w.name + ".signature");
                    }}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Restrictions, BackupCommand,
    ::testing::Values(
        CommandCase{"without_list_file_a_lone_comma", "vol", with(autonomous, restrictions_without_list),
                    [](const Work& w) { return common(w, {"-x", keys + ","}) + autonomous_end(w); }},
        CommandCase{"empty_list_file", "vol", with(autonomous, restrictions("")),
                    [](const Work& w) {
                      return common(w, {"-x", keys + ","}) + autonomous_end(w) + Words{"-X", restriction_list};
                    }},
        CommandCase{"entries_joined", "vol", with(autonomous, restrictions("alpha\nbeta gamma\n$(touch /tmp/pwned-by-value)\n")),
                    [](const Work& w) {
                      return common(w, {"-x", keys + ",alpha,beta gamma,$(touch /tmp/pwned-by-value)"}) + autonomous_end(w) +
                             Words{"-X", restriction_list};
                    }},
        CommandCase{"list_not_asked_for_is_ignored", "vol",
                    [](KrModuleOptions& o, BackupProbe&, const Work&) {
                      o.autonomous = true;
                      kr_test::write_file(restriction_list, "alpha\n");
                    },
                    [](const Work& w) { return common(w, {"-x", keys}) + autonomous_end(w); }},
        CommandCase{"unreadable_list_refuses_the_backup", "vol",
                    [](KrModuleOptions& o, BackupProbe&, const Work&) {
                      o.autonomous = true;
                      o.local_restrictions = true;
                      std::filesystem::create_directories(restriction_list);
                    },
                    [](const Work&) { return std::nullopt; }, "unable to read the local restriction list"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Cipher, BackupCommand,
    ::testing::Values(
        CommandCase{"key_file_present", "vol", with(autonomous, cipher("my key", true)),
                    [](const Work& w) {
                      return common(w, {"-x", keys}) + autonomous_end(w) +
                             Words{"-C", "kuznyechik", "-k", w.dir + "/my key"};
                    }},
        CommandCase{"key_file_missing", "vol", with(autonomous, cipher("absent.key", false)),
                    [](const Work&) { return std::nullopt; }, "there is no key file: "},
        CommandCase{"key_file_empty", "vol", with(autonomous, cipher("", false)),
                    [](const Work&) { return std::nullopt; }, "you must define key file"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    BackupTypes, BackupCommand,
    ::testing::Values(
        CommandCase{"incremental_with_reference", "vol", with(autonomous, backup_type(2, "/tmp/ref dir/base.meta")),
                    [](const Work& w) {
                      return common(w, {"-x", keys, "-S", "/tmp/ref dir/base.meta"}) + autonomous_end(w);
                    }},
        CommandCase{"differential_with_reference", "vol", with(server, backup_type(3, "/r/base.meta")),
                    [](const Work& w) { return common(w, {"-x", keys, "-S", "/r/base.meta"}) + server_end(w); }},
        CommandCase{"incremental_without_reference", "vol", with(autonomous, backup_type(2, "")),
                    [](const Work&) { return std::nullopt; }, "you must define reference snapshot name (-s option)"},
        CommandCase{"differential_without_reference", "vol", with(autonomous, backup_type(3, "")),
                    [](const Work&) { return std::nullopt; }, "you must define reference snapshot name (-s option)"},
        CommandCase{"incremental_allowed_without_reference", "vol",
                    with(autonomous, backup_type(2, "/r/base.meta"),
                         [](KrModuleOptions&, BackupProbe& m, const Work&) {
                           m.allow_incremental_without_reference_ = true;
                         }),
                    [](const Work& w) { return common(w, {"-x", keys}) + autonomous_end(w); }},
        CommandCase{"full_ignores_reference", "vol", with(autonomous, backup_type(1, "/r/base.meta")),
                    [](const Work& w) { return common(w, {"-x", keys}) + autonomous_end(w); }},
        CommandCase{"wrong_type", "vol", with(autonomous, backup_type(5, "/r/base.meta")),
                    [](const Work&) { return std::nullopt; },
                    "bool KrModuleUniversal::make_backup_cmd_common(std::string&): wrong backup type: 5"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Tuning, BackupCommand,
    ::testing::Values(
        CommandCase{"parallelism_0", "vol", with(autonomous, parallelism(0)),
                    [](const Work& w) { return common(w, {"-p", "0", "-x", keys}) + autonomous_end(w); }},
        CommandCase{"parallelism_1", "vol", with(autonomous, parallelism(1)),
                    [](const Work& w) { return common(w, {"-x", keys}) + autonomous_end(w); }},
        CommandCase{"parallelism_4", "vol", with(autonomous, parallelism(4)),
                    [](const Work& w) { return common(w, {"-p", "4", "-x", keys}) + autonomous_end(w); }},
        CommandCase{"hash_length_512", "vol",
                    with(autonomous, [](KrModuleOptions&, BackupProbe& m, const Work&) { m.hash_length_ = 512; }),
                    [](const Work& w) {
                      Words words = common(w, {"-x", keys}) + autonomous_end(w);
                      words[2] = "-5";
                      return words;
                    }},
        CommandCase{"hash_length_256", "vol",
                    with(autonomous, [](KrModuleOptions&, BackupProbe& m, const Work&) { m.hash_length_ = 256; }),
                    [](const Work& w) { return common(w, {"-x", keys}) + autonomous_end(w); }},
        CommandCase{"forwarded_flags_in_fixed_order", "vol",
                    with(autonomous,
                         [](KrModuleOptions&, BackupProbe& m, const Work&) {
                           m.krfd_flags_["enable_multithreading"] = "true";
                           m.krfd_flags_["worker_parallelism"] = "4";
                         }),
                    [](const Work& w) {
                      return common(w, {"-e", "worker_parallelism:4,enable_multithreading:true", "-x", keys}) +
                             autonomous_end(w);
                    }},
        CommandCase{"numeric_owner", "vol",
                    with(autonomous, [](KrModuleOptions&, BackupProbe& m, const Work&) { m.numeric_owner_ = true; }),
                    [](const Work& w) { return common(w, {"-x", keys, "--numeric-owner"}) + autonomous_end(w); }},
        CommandCase{"memory_threshold_and_compression", "vol",
                    with(autonomous,
                         [](KrModuleOptions& o, BackupProbe&, const Work&) {
                           o.memory_threshold = 2048;
                           o.compress = 4;
                         }),
                    [](const Work& w) {
                      return common(w, {"-x", keys}, {"-z", "best", "--memory-threshold", "2048"}) + autonomous_end(w);
                    }},
        CommandCase{"every_piece_in_order", "vol",
                    with(autonomous, signature, parallelism(4), restrictions("r1\n"), cipher("k", true),
                         backup_type(3, "/r/base.meta"),
                         [](KrModuleOptions& o, BackupProbe& m, const Work&) {
                           m.krfd_flags_["enable_flexible_dedup"] = "yes";
                           m.krfd_flags_["network_parallelism"] = "2";
                           m.numeric_owner_ = true;
                           m.block_size_ = 4096;
                           m.hash_algorithm_ = "sha3";
                           o.memory_threshold = 10;
                           o.compress = 2;
                         }),
                    [](const Work& w) {
                      return Words{"-a", "sha3", "-2", "-b", "4096", "-c", w.list(), "-p", "4", "-e",
                                   "network_parallelism:2,enable_flexible_dedup:yes", "-x", keys + ",r1",
                                   "--numeric-owner", "-S", "/r/base.meta", "-z", "fast", "--memory-threshold", "10"} +
                             autonomous_end(w) + signature_words(w.archive() + ".signature") +
                             Words{"-X", restriction_list, "-C", "kuznyechik", "-k", w.dir + "/k"};
                    }}),
    [](const auto& info) { return info.param.name; });

// Values that a shell would read as syntax reach krfd as they are, and nothing of them runs.
const std::string hostile = "a b'$(touch /tmp/pwned-by-value);touch /tmp/pwned-by-value`touch /tmp/pwned-by-value`";

INSTANTIATE_TEST_SUITE_P(
    Quoting, BackupCommand,
    ::testing::Values(
        CommandCase{"server_values", "it's $(touch pwned); x",
                    [](KrModuleOptions& o, BackupProbe& m, const Work&) {
                      o.autonomous = false;
                      o.media_server = hostile;
                      o.task_id = "t1; touch pwned";
                      m.hash_algorithm_ = hostile;
                    },
                    [](const Work& w) {
                      Words words = common(w, {"-x", keys}) +
                                    Words{"-M", hostile, "-N", w.name, "-T", "t1; touch pwned", "-s",
                                          "/opt/korvane/var/tasks//task_secret_t1; touch pwned", "-m", w.meta()};
                      words[1] = hostile;
                      return words;
                    }},
        CommandCase{"autonomous_paths_and_values", "n'; touch pwned; '",
                    with(autonomous, signature, backup_type(2, hostile), cipher("key $(touch pwned)", true),
                         [](KrModuleOptions& o, BackupProbe& m, const Work&) {
                           o.crypto_algorithm = "c'a;touch pwned";
                           m.krfd_flags_["worker_parallelism"] = "4;touch pwned";
                         },
                         restrictions("e'1\n;touch pwned\n")),
                    [](const Work& w) {
                      return common(w, {"-e", "worker_parallelism:4;touch pwned", "-x",
                                        keys + ",e'1,;touch pwned", "-S", hostile}) +
                             autonomous_end(w) + signature_words(w.archive() + ".signature") +
                             Words{"-X", restriction_list, "-C", "c'a;touch pwned", "-k",
                                   w.dir + "/key $(touch pwned)"};
                    }}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Refusals, BackupCommand,
    ::testing::Values(
        CommandCase{"relative_work_directory", "vol",
                    [](KrModuleOptions& o, BackupProbe&, const Work&) {
                      o.autonomous = true;
                      o.tmp_operation_directory = "relative/work";
                    },
                    [](const Work&) { return std::nullopt; }, "the work directory is not an absolute path: relative/work"},
        // A remote host takes the run to that host (tests/remote_backup); here one that refuses
        // before any ssh shows that the local krfd never starts for it.
        CommandCase{"remote_host", "vol",
                    [](KrModuleOptions& o, BackupProbe&, const Work&) {
                      o.remote_backup_host = "backup-host";
                      o.autonomous = true;
                    },
                    [](const Work&) { return std::nullopt; },
                    "Autonomous mode is not supported for remote backup krfd mode"},
        CommandCase{"list_file_missing", "vol",
                    [](KrModuleOptions& o, BackupProbe&, const Work& w) { o.resource_list_file = w.dir + "/none.list"; },
                    [](const Work&) { return std::nullopt; }, "resource list file doesn't exist: "},
        CommandCase{"list_file_is_a_directory", "vol",
                    [](KrModuleOptions& o, BackupProbe&, const Work& w) { o.resource_list_file = w.dir; },
                    [](const Work&) { return std::nullopt; }, "resource list file is not a regular file: "}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    WithoutListFile, BackupCommand,
    ::testing::Values(
        CommandCase{"directory_resource", "vol",
                    [](KrModuleOptions& o, BackupProbe&, const Work& w) {
                      o.autonomous = true;
                      o.resource_list_file.clear();
                      o.resource = w.dir;
                    },
                    [](const Work& w) {
                      return Words{"-a", "sha2", "-2", "-b", "16384", "-c", ".", "-x", keys, "-z", "None"} +
                             autonomous_end(w);
                    }},
        CommandCase{"file_resource", "vol",
                    [](KrModuleOptions& o, BackupProbe&, const Work& w) {
                      o.autonomous = true;
                      o.resource_list_file.clear();
                      o.resource = w.list();
                    },
                    [](const Work& w) {
                      return Words{"-a", "sha2", "-2", "-b", "16384", "-c", w.list(), "-x", keys, "-z", "None"} +
                             autonomous_end(w);
                    }}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The run around the command

class BackupRun : public kr_backup_test::FakeKrfdTest {
 protected:
  void SetUp() override {
    FakeKrfdTest::SetUp();
    std::filesystem::create_directories(work_.dir + "/vol");
    kr_test::write_file(work_.list(), "KRFD file list:\n");
    KrModuleOptions options;
    options.tmp_operation_directory = work_.dir;
    options.archive_name = work_.name;
    options.resource = "probe-resource";
    options.resource_list_file = work_.list();
    options.media_server = "media";
    options.task_id = "task";
    module_ = std::make_unique<BackupProbe>(options);
  }

  bool backup() {
    const StdoutCapture capture;
    const bool ok = module_->make_backup();
    out_ = capture.text();
    return ok;
  }

  const kr_test::TempDir temp_;
  const Work work_{temp_.path(), "vol"};
  std::unique_ptr<BackupProbe> module_;
  std::string out_;
};

TEST_F(BackupRun, CommandLineKeepsThePiecesAndBlanks) {
  const RecordSink sink;
  ASSERT_TRUE(backup());
  const std::string q_list = "'" + work_.list() + "'";
  const std::string expected = "cd / && /opt/korvane/bin/krfd -a 'sha2' -2  -b 16384 -c " + q_list + " -x " + keys +
                               " -z None -M 'media' -N 'vol' -T 'task' -s '/opt/korvane/var/tasks//task_secret_task'"
                               " -m '" + work_.meta() + "' 2>&1";
  EXPECT_TRUE(any_contains(sink.records(), ":krfd command: " + expected + "\n")) << sink.records().front();
}

TEST_F(BackupRun, MaskIs022ForKrfdAnd077Afterwards) {
  ::umask(0002);
  ASSERT_TRUE(backup());
  EXPECT_EQ(kr_test::read_file(kr_backup_test::fake_umask), "0022\n");
  EXPECT_EQ(kr_backup_test::current_umask(), 077u);
}

TEST_F(BackupRun, FailedRunLogsCommandAndOutputAndRestoresTheMask) {
  fake_prints("cannot read the list\n");
  fake_exits_with(1);
  const RecordSink sink;
  EXPECT_FALSE(backup());
  EXPECT_FALSE(module_->backup_done_);
  EXPECT_EQ(kr_backup_test::current_umask(), 077u);
  const auto errors = sink.of_level("Error");
  EXPECT_TRUE(any_contains(errors, "bool KrModuleUniversal::make_backup_locally(): cd / && /opt/korvane/bin/krfd"));
  EXPECT_TRUE(any_contains(errors, "krfd out: cannot read the list"));
  EXPECT_EQ(module_->krfd_pid_, 0);
}

TEST_F(BackupRun, DefectRunSucceedsWithTheDefectFlag) {
  fake_prints("Packed: 3 files\n");
  fake_exits_with(100);
  EXPECT_TRUE(backup());
  EXPECT_TRUE(module_->backup_done_);
  EXPECT_TRUE(module_->defect_);
  EXPECT_TRUE(kr_test::contains(out_, "KRFD PID: "));
  EXPECT_TRUE(kr_test::contains(out_, "Packed: 3 files\n"));
}

TEST_F(BackupRun, EmptyTaskIdStillFormsTheSecretPath) {
  module_->options_.task_id.clear();
  const RecordSink sink;
  ASSERT_TRUE(backup());
  const Words words = recorded_argv();
  const Words expected_tail{"-T", "", "-s", "/opt/korvane/var/tasks//task_secret_", "-m", work_.meta()};
  ASSERT_GE(words.size(), expected_tail.size());
  EXPECT_EQ(Words(words.end() - static_cast<long>(expected_tail.size()), words.end()), expected_tail);
  EXPECT_TRUE(any_contains(sink.of_level("Error"), "Task ID is empty"));
}

}  // namespace
