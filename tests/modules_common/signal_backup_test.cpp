// Signals that reach the test module kr_module_test while our real krfd packs its backup, and
// shutdown signals during a restore. krfd compresses incompressible data at the slowest level, so
// a test can signal the module once krfd reports progress and still find krfd at work.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../krfd/krfd_test_util.h"  // same_content, run_krfd
#include "backup_road.h"
#include "backup_signal_checks.h"
#include "harness.h"
#include "module_program.h"
#include "restore_road.h"
#include "running_program.h"

namespace {

using namespace std::chrono_literals;
using kr_signal_test::RunningProgram;
namespace fs = std::filesystem;
namespace sb = kr_signal_backup;

constexpr const char* program_name = "kr_module_test";
constexpr const char* resource = "signalled resource";
constexpr const char* archive_name = "N";
// About ten seconds of work for krfd at the slowest compression level on this machine.
constexpr const char* slow_files = "big.bin:12M;notes.txt:100";
constexpr const char* release_hook_line = "TEST HOOK: release_resource_after_backup\n";

std::map<std::string, std::string> program_env(const std::string& settings) {
  return {{"KR_TEST_MODULE", settings}, {"PATH", "/opt/korvane/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
}

std::string backup_settings(const std::string& files) { return "autonomous=1,files=" + files; }

std::string terminated_line(pid_t pid) { return "Module was terminated. PID: " + std::to_string(pid); }

std::string described(const RunningProgram& module) { return "stdout:\n" + module.out() + "\nstderr:\n" + module.err(); }

class SignalDuringKrfd : public kr_test::SandboxTest {
 protected:
  // A backup whose krfd packs `slow_files` slowly; returns once krfd has reported progress.
  std::unique_ptr<RunningProgram> start_slow_backup() {
    std::vector<std::string> argv{kr_module_program::program};
    for (const auto& word : kr_backup_road::autonomous_backup(resource, work_.path(), archive_name)) {
      argv.push_back(word);
    }
    argv.insert(argv.end(), sb::slow_krfd.begin(), sb::slow_krfd.end());
    auto module = std::make_unique<RunningProgram>(argv, program_env(backup_settings(slow_files)));
    EXPECT_TRUE(module->wait_for_output(sb::packing_progress, 60s)) << "krfd never reported progress\n"
                                                                    << described(*module);
    return module;
  }

  kr_test::TempDir work_;
  const kr_backup_road::BackupFiles files_{work_.path(), archive_name};
};

// --- Shutdown during the krfd run ---------------------------------------------------------------

struct ShutdownCase {
  std::string name;
  int sig;
  bool previous_archive;  // an earlier good backup left T/N.krfd
};

void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }

class ShutdownDuringKrfd : public SignalDuringKrfd, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownDuringKrfd, EndsWith17LeavingNoProcessNoLockAndNoPartialArchive) {
  const auto& c = GetParam();
  const kr_test::TempDir keep;
  const std::string previous = keep / "previous.krfd";
  if (c.previous_archive) {
    const auto good = kr_module_program::run(kr_backup_road::autonomous_backup(resource, work_.path(), archive_name),
                                             backup_settings(slow_files));
    ASSERT_EQ(good.process.exit_code, 0) << kr_backup_road::describe(good);
    fs::copy_file(files_.archive, previous);
  }

  const auto module = start_slow_backup();
  const pid_t krfd = sb::announced_krfd_pid(module->out());
  ASSERT_GT(krfd, 0) << described(*module);
  const auto descendants = kr_signal_test::descendants_of(module->pid());
  ASSERT_NE(std::find(descendants.begin(), descendants.end(), krfd), descendants.end())
      << "krfd ended before the signal; the test needs a slower krfd run";
  const std::string lock = sb::lock_file_of(program_name, resource);
  EXPECT_EQ(sb::lock_holder(lock), module->pid()) << "the backup does not hold " << lock;

  module->send(c.sig);
  // krfd is ended by the module itself, before it exits; not later, when a write of krfd finds
  // the module's end of the pipe closed.
  ASSERT_TRUE(kr_signal_test::ends_within(module->pid(), 30s)) << "the module did not end\n" << described(*module);
  EXPECT_TRUE(kr_signal_test::ends_within(krfd, 0ms)) << "krfd was still running when the module ended";
  const auto ending = module->wait(30s);
  ASSERT_TRUE(ending.has_value()) << "the module did not end\n" << described(*module);
  EXPECT_EQ(ending->exit_code, 17) << described(*module);
  const std::string out = module->out();
  EXPECT_TRUE(kr_test::contains(out, terminated_line(module->pid()))) << out;
  EXPECT_TRUE(sb::no_process_left(descendants, module->pid())) << "a process of the module outlived it";

  // The release ran once, from the shutdown; the backup went no further.
  EXPECT_EQ(sb::occurrences(out, release_hook_line), 1U) << out;
  EXPECT_FALSE(kr_test::contains(out, "MAIN ARCHIVE FILENAME:")) << out;
  EXPECT_FALSE(kr_test::contains(out, "completed successfully")) << out;

  // The lock file may stay (the lock object is never destroyed), but nobody holds it.
  EXPECT_EQ(sb::lock_holder(lock), 0) << lock;

  // krfd writes the archive whole or not at all; a good one from before stays untouched.
  EXPECT_EQ(sb::partial_files(work_.path()), std::vector<std::string>{});
  if (c.previous_archive) {
    EXPECT_TRUE(krfd_test::same_content(files_.archive, previous)) << "the earlier archive was changed";
  } else {
    EXPECT_FALSE(fs::exists(files_.archive)) << files_.archive;
    EXPECT_FALSE(fs::exists(files_.snapshot)) << files_.snapshot;
  }

  // Another backup of the same resource takes the lock at once.
  const auto next = kr_module_program::run(kr_backup_road::autonomous_backup(resource, work_.path(), "next"),
                                           backup_settings("small.bin:1K"));
  EXPECT_EQ(next.process.exit_code, 0) << kr_backup_road::describe(next);
  EXPECT_FALSE(kr_test::contains(kr_backup_road::records_of(next), "is busy by another process"));
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownDuringKrfd,
                         ::testing::Values(ShutdownCase{"sigterm_over_an_earlier_archive", SIGTERM, true},
                                           ShutdownCase{"sigint_first_backup", SIGINT, false}),
                         [](const auto& info) { return info.param.name; });

// --- Pause and continue during the krfd run -----------------------------------------------------

TEST_F(SignalDuringKrfd, SigtstpStopsKrfdAndSigcontLetsTheBackupFinish) {
  const auto module = start_slow_backup();
  const pid_t krfd = sb::announced_krfd_pid(module->out());
  ASSERT_GT(krfd, 0) << described(*module);

  module->send(SIGTSTP);
  ASSERT_TRUE(module->wait_for_output(" put on pause")) << described(*module);
  EXPECT_TRUE(kr_signal_test::eventually([&] { return kr_signal_test::process_state(krfd) == 'T'; }))
      << "krfd is not stopped: state " << kr_signal_test::process_state(krfd);
  EXPECT_NE(kr_signal_test::process_state(module->pid()), 'T') << "the module itself must not stop";
  EXPECT_TRUE(kr_test::contains(module->out(), "sent signal " + std::to_string(SIGTSTP) + " to the process: " +
                                                   std::to_string(krfd)))
      << module->out();

  // Nothing moves while paused.
  const auto progress = sb::occurrences(module->out(), sb::packing_progress);
  EXPECT_FALSE(module->wait(1500ms).has_value()) << described(*module);
  EXPECT_EQ(sb::occurrences(module->out(), sb::packing_progress), progress) << "krfd packed on during the pause";
  EXPECT_EQ(kr_signal_test::process_state(krfd), 'T');

  module->send(SIGCONT);
  const auto ending = module->wait(150s);
  ASSERT_TRUE(ending.has_value()) << "the backup did not finish after SIGCONT\n" << described(*module);
  EXPECT_EQ(ending->exit_code, 0) << described(*module);
  const std::string out = module->out();
  EXPECT_TRUE(kr_test::contains(out, "Module pid: " + std::to_string(module->pid()) + " continue working")) << out;
  EXPECT_TRUE(kr_test::contains(out, files_.result_lines())) << out;
  EXPECT_EQ(sb::occurrences(out, release_hook_line), 1U) << out;

  // The archive gives back exactly what the module exported.
  const kr_test::TempDir restored;
  const auto unpacked = krfd_test::run_krfd({"-r", files_.archive, "-d", restored.path()});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.out << unpacked.err;
  const kr_test::TempDir exported;
  kr_backup_road::exported_again(exported.path(), slow_files);
  for (const std::string name : {"big.bin", "notes.txt"}) {
    EXPECT_TRUE(krfd_test::same_content(restored / name, exported / name)) << name;
  }
}

// --- Shutdown during a restore -----------------------------------------------------------------

struct RestoreCase {
  std::string name;
  std::string hook;              // the hook that holds the restore in a `sleep` child
  bool restore_directory_made;   // the restore directory exists when the signal comes
  bool files_unpacked;           // ... and holds what krfd unpacked
};

void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class ShutdownDuringRestore : public kr_test::SandboxTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(ShutdownDuringRestore, RemovesOnlyTheRestoreDirectory) {
  const auto& c = GetParam();
  const kr_test::TempDir work;
  const auto backup = kr_restore_road::back_up(work.path(), archive_name, "big.bin:2M;notes.txt:100");
  ASSERT_FALSE(HasFailure());

  // The client's work directory, with a file and another task's restore directory of its own.
  const kr_test::TempDir client;
  kr_test::write_file(client / "client_file", "keep me");
  fs::create_directories(client / "other.rest");
  kr_test::write_file(client / "other.rest/kept", "another task");
  const std::string restore_directory = client / (std::string(archive_name) + ".rest");
  const std::string record = "record-7";

  RunningProgram module({kr_module_program::program, "-r", record, "--client-archive", backup.archive,
                         "--autonomous", "-d", client.path(), "-M", backup.snapshot, "-e", "last:true"},
                        program_env("autonomous=1," + c.hook + "=sleep:30;true"));
  ASSERT_TRUE(module.wait_for_output("TEST HOOK: " + c.hook + "\n", 60s)) << described(module);
  std::vector<pid_t> descendants;
  ASSERT_TRUE(kr_signal_test::eventually(
      [&] { return !(descendants = kr_signal_test::descendants_of(module.pid())).empty(); }))
      << "the hook's child did not start";
  ASSERT_EQ(fs::is_directory(restore_directory), c.restore_directory_made) << restore_directory;
  EXPECT_EQ(fs::exists(restore_directory + "/big.bin"), c.files_unpacked) << restore_directory;
  const std::string lock = sb::lock_file_of(program_name, record);
  EXPECT_EQ(sb::lock_holder(lock), module.pid()) << "the restore does not hold " << lock;

  module.send(SIGTERM);
  const auto ending = module.wait(30s);
  ASSERT_TRUE(ending.has_value()) << "the module did not end\n" << described(module);
  EXPECT_EQ(ending->exit_code, 17) << described(module);
  const std::string out = module.out();
  EXPECT_TRUE(kr_test::contains(out, terminated_line(module.pid()))) << out;
  EXPECT_TRUE(sb::no_process_left(descendants, module.pid())) << "the hook's child outlived the module";
  EXPECT_EQ(sb::lock_holder(lock), 0) << lock;

  EXPECT_FALSE(fs::exists(restore_directory)) << restore_directory;
  EXPECT_EQ(kr_test::contains(out, "Remove temporary operation directory: " + restore_directory),
            c.restore_directory_made)
      << out;
  EXPECT_EQ(kr_test::read_file(client / "client_file"), "keep me");
  EXPECT_EQ(kr_test::read_file(client / "other.rest/kept"), "another task");
  EXPECT_EQ(kr_restore_road::entries_of(client.path()), (std::vector<std::string>{"client_file", "other.rest"}));
  // The backup the restore read from is the client's too.
  EXPECT_TRUE(fs::exists(backup.archive));
  EXPECT_TRUE(fs::exists(backup.snapshot));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ShutdownDuringRestore,
    ::testing::Values(RestoreCase{"before_the_restore_directory_is_defined", "load_module_config", false, false},
                      RestoreCase{"before_krfd_unpacks", "before_restore", true, false},
                      RestoreCase{"during_the_deployment", "deployment", true, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
