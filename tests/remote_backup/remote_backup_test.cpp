// Backups of kr_module_test run on a remote host through ssh, against a real sshd with its own
// file-system view, its own krfd and its own store (remote_backup_kit.h).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../modules_common/running_program.h"
#include "harness.h"
#include "kr_quoting.h"
#include "remote_backup_kit.h"

namespace remote_backup_test {
namespace {

using namespace std::chrono_literals;
using kr_signal_test::RunningProgram;

constexpr int exit_backup_failed = 6;

const std::map<std::string, std::string> remote_files = {{"data.txt", "the remote host's own data\n"},
                                                         {"more.bin", std::string(4096, 'r')}};

// --- Refusals before any ssh command --------------------------------------------------------------

struct RefusalCase {
  std::string name;
  std::string settings;  // added to the module settings
  std::vector<std::string> arguments;
  bool with_media_server;
  std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RemoteBackupRefusal : public RemoteBackupTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RemoteBackupRefusal, EndsWith6BeforeAnySshCommand) {
  const RefusalCase& c = GetParam();
  write_file("/tmp/kr-remote-key-" + std::to_string(::getpid()), "key");
  std::vector<std::string> arguments{"-b", "resource", "-d", work_, "-n", archive_name};
  if (c.with_media_server) arguments.insert(arguments.end(), {"-m", store_, "-T", task_id});
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  const std::size_t logins_before = occurrences(server_->log(), "Accepted publickey");

  const auto outcome = kr_module_program::run(arguments, settings(remote_host, c.settings));
  fs::remove("/tmp/kr-remote-key-" + std::to_string(::getpid()));

  EXPECT_EQ(outcome.process.exit_code, exit_backup_failed) << described(outcome);
  const std::string text = text_of(outcome);
  EXPECT_TRUE(kr_test::contains(text, "bool KrModuleUniversal::make_backup_remotely(): " + c.message)) << text;
  EXPECT_FALSE(kr_test::contains(text, "Testing connection to remote host")) << text;
  EXPECT_EQ(occurrences(server_->log(), "Accepted publickey"), logins_before) << server_->log();
  EXPECT_FALSE(fs::exists(remote(snapshot_directory())));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteBackupRefusal,
    ::testing::Values(
        RefusalCase{"autonomous", "autonomous=1", {"--autonomous"}, false,
                    "Autonomous mode is not supported for remote backup krfd mode"},
        RefusalCase{"signature", "", {"--dgst"}, true, "Digital signature is not supported for remote backup krfd mode"},
        RefusalCase{"encryption",
                    "",
                    {"-C", "aes256", "-k", "/tmp/kr-remote-key-" + std::to_string(::getpid())},
                    true,
                    "Encrytping signature is not supported for remote backup krfd mode"},
        // The remote host would read it relative to another directory than this host does.
        RefusalCase{"relative_reference_meta_file", "incremental=1", {"-2", "-s", "ref.meta"}, true,
                    "the reference meta file is not an absolute path: ref.meta"}),
    [](const auto& info) { return info.param.name; });

// --- Hosts and users that cannot be reached -------------------------------------------------------

struct ConnectionCase {
  std::string name;
  std::string host;
  std::string user;  // empty: the default, root
};

void PrintTo(const ConnectionCase& c, std::ostream* os) { *os << c.name; }

class RemoteBackupConnection : public RemoteBackupTest, public ::testing::WithParamInterface<ConnectionCase> {
 protected:
  // A file that appears only when a shell or ssh ran a word of the host or user as a command.
  std::string marker() const { return case_directory_ + "/marker"; }
};

TEST_P(RemoteBackupConnection, FailsAtTheConnectionTestRunningNothingAndCopyingNothing) {
  ConnectionCase c = GetParam();
  const std::string marker_path = marker();
  for (std::string* word : {&c.host, &c.user}) {
    for (auto at = word->find("MARKER"); at != std::string::npos; at = word->find("MARKER")) {
      word->replace(at, 6, marker_path);
    }
  }
  const std::string extra = c.user.empty() ? "" : "remote_user=" + c.user;

  const auto outcome = backup(settings(c.host, extra));

  EXPECT_EQ(outcome.process.exit_code, exit_backup_failed) << described(outcome);
  const std::string text = text_of(outcome);
  EXPECT_TRUE(kr_test::contains(text, "Testing connection to remote host: " + c.host)) << text;
  EXPECT_TRUE(kr_test::contains(text, "ssh connection failed to: " + c.host)) << text;
  EXPECT_FALSE(kr_test::contains(text, "Coping files to remote host")) << text;
  EXPECT_FALSE(fs::exists(marker_path));
  EXPECT_FALSE(fs::exists(remote(marker_path)));
  EXPECT_FALSE(fs::exists(remote(task_secret)));
  EXPECT_FALSE(fs::exists(remote(snapshot_directory())));
  expect_no_shell_ran();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteBackupConnection,
    ::testing::Values(ConnectionCase{"unreachable", unreachable_host, ""},
                      ConnectionCase{"host_with_command_separator", "127.0.0.1;touch MARKER", ""},
                      ConnectionCase{"host_with_command_substitution", "$(touch MARKER)", ""},
                      ConnectionCase{"host_with_quotes", "127.0.0.1' 'touch MARKER", ""},
                      ConnectionCase{"host_that_looks_like_an_option", "-oProxyCommand=touch MARKER", ""},
                      // ssh would print its version and exit with 0: a connection test passed.
                      ConnectionCase{"host_that_is_an_option_of_ssh", "-V", ""},
                      ConnectionCase{"user_with_command_substitution", remote_host, "$(touch MARKER)"},
                      ConnectionCase{"user_with_quotes_and_separator", remote_host, "root'; touch MARKER; '"},
                      ConnectionCase{"user_with_backquotes", remote_host, "`touch MARKER`"}),
    [](const auto& info) { return info.param.name; });

// ssh never asks anybody: with a host key it does not know, it would otherwise run the askpass
// program to ask whether to trust it (no terminal here), and with a yes go on.
TEST_F(RemoteBackupTest, UnknownHostKeyFailsTheConnectionTestWithoutAskingAnybody) {
  const std::string marker = case_directory_ + "/asked";
  const std::string askpass = case_directory_ + "/askpass";
  kr_test::write_file(askpass, "#!/bin/sh\ntouch " + korvane::shell_quoted(marker) + "\necho yes\n");
  fs::permissions(askpass, fs::perms::owner_all);
  kr_test::write_file(kr_test::SshServer::known_hosts_path(), "");
  std::vector<std::string> argv{kr_module_program::program};
  for (const auto& word : backup_arguments()) argv.push_back(word);
  kr_test::ProcessOptions options;
  options.env = {{"KR_TEST_MODULE", settings()},
                 {"SSH_ASKPASS", askpass},
                 {"SSH_ASKPASS_REQUIRE", "force"},
                 {"DISPLAY", ":0"}};
  options.timeout = std::chrono::seconds(120);

  const auto result = kr_test::run_process(argv, options);
  server_->restore_known_hosts();

  EXPECT_EQ(result.exit_code, exit_backup_failed) << result.out << result.err;
  EXPECT_TRUE(kr_test::contains(result.out + result.err, "ssh connection failed to: 127.0.0.1")) << result.out;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(remote(task_secret)));
}

// --- The work directory on the remote host --------------------------------------------------------

TEST_F(RemoteBackupTest, WorkDirectoryMissingOnTheRemoteHostFailsBeforeAnythingIsMadeThere) {
  use_work_directory(case_directory_ + "/only here", false);

  const auto outcome = backup(settings());

  EXPECT_EQ(outcome.process.exit_code, exit_backup_failed) << described(outcome);
  const std::string text = text_of(outcome);
  EXPECT_TRUE(kr_test::contains(text, "folder: " + work_ + " does not exist on remote host: " + remote_host)) << text;
  EXPECT_FALSE(kr_test::contains(text, "Creating directories on remote host")) << text;
  EXPECT_FALSE(fs::exists(remote(work_)));
  EXPECT_FALSE(fs::exists(remote(task_secret)));
  EXPECT_FALSE(fs::exists(remote("/opt/korvane/var/tasks")) && !fs::is_empty(remote("/opt/korvane/var/tasks")));
}

// A remote host that sees this host's work directory (the same machine, or a shared file system)
// would get this host's files copied onto themselves, and its clean-up would remove this host's
// list file and meta file: the run is refused before anything is copied.
TEST_F(RemoteBackupTest, RemoteHostSharingTheWorkDirectoryIsRefusedAndNothingHereIsRemoved) {
  other_work_ = "/tmp/" + unique_name("kr-remote-shared");
  use_work_directory(other_work_ + "/work");  // outside apart_root(): one directory for both sides
  make_remote_export(remote_files);

  const auto outcome = backup(settings());

  EXPECT_EQ(outcome.process.exit_code, exit_backup_failed) << described(outcome);
  const std::string text = text_of(outcome);
  EXPECT_TRUE(kr_test::contains(text, "the remote host 127.0.0.1 shares the work directory or the tasks directory"))
      << text;
  EXPECT_FALSE(kr_test::contains(text, "Coping files to remote host")) << text;
  EXPECT_TRUE(fs::exists(list_file()));
  EXPECT_TRUE(fs::exists(task_secret));
  EXPECT_FALSE(fs::exists(remote(task_secret)));
  EXPECT_FALSE(fs::exists(record_in_store()) || fs::exists(remote(record_in_store())));
  // The probe files are gone again.
  for (const auto& directory : {export_directory(), std::string("/opt/korvane/var/tasks")}) {
    for (const auto& entry : fs::directory_iterator(directory)) {
      EXPECT_EQ(entry.path().filename().string().find(".korvane-remote-probe-"), std::string::npos) << entry.path();
    }
  }
}

// --- Full remote backups --------------------------------------------------------------------------

TEST_F(RemoteBackupTest, FullRemoteBackupBringsTheMetaFileBackAndCleansTheRemoteHost) {
  make_remote_export(remote_files);

  const auto outcome = backup(settings());

  ASSERT_EQ(outcome.process.exit_code, 0) << described(outcome) << server_->log();
  const std::string text = text_of(outcome);
  for (const char* step : {"Testing connection to remote host: 127.0.0.1", "Creating directories on remote host: 127.0.0.1",
                           "Coping files to remote host: 127.0.0.1", "Starting remote KRFD execution on remote host: 127.0.0.1",
                           "Remote KRFD execution finished successfully",
                           "Coping resulting files from remote host: 127.0.0.1", "Cleaning remote host"}) {
    EXPECT_TRUE(kr_test::contains(text, step)) << step << "\n" << text;
  }
  EXPECT_FALSE(kr_test::contains(text, "unable to cleanup remote host")) << text;
  EXPECT_TRUE(kr_test::contains(outcome.process.out, "MAIN SNAPSHOT FILENAME:" + snapshot() + "\n")) << text;
  // krfd ran there: its archive is in the remote store, none here.
  EXPECT_TRUE(fs::is_regular_file(remote(record_in_store())));
  EXPECT_FALSE(fs::exists(record_in_store()));
  // The meta file came back and is packed in the snapshot file; the remote copies are gone, this
  // host's task secret and list file stay.
  const auto listing = kr_test::run_process({"/bin/tar", "-tf", snapshot()});
  EXPECT_TRUE(kr_test::contains(listing.out, std::string(archive_name) + ".meta")) << listing.out << listing.err;
  expect_remote_host_clean();
  EXPECT_TRUE(fs::exists(task_secret));
  EXPECT_TRUE(fs::exists(list_file()));
  expect_no_shell_ran();
}

// krfd packed the files of the remote host, not the export this host made under the same names:
// the meta file that came back carries the remote file's digest.
TEST_F(RemoteBackupTest, TheArchiveHoldsTheRemoteHostsFilesNotThisHostsExport) {
  make_remote_export(remote_files);
  const auto outcome = backup(settings());
  ASSERT_EQ(outcome.process.exit_code, 0) << described(outcome);

  const auto digest = [](const std::string& path) {
    const auto run = kr_test::run_process({"/usr/bin/sha256sum", "--", path});
    return run.out.substr(0, run.out.find(' '));
  };
  const std::string unpacked = case_directory_ + "/unpacked";
  fs::create_directories(unpacked);
  ASSERT_EQ(kr_test::run_process({"/bin/tar", "-xf", snapshot(), "-C", unpacked}).exit_code, 0);
  const std::string meta_text = kr_test::read_file(unpacked + "/" + archive_name + ".meta");
  const std::string remote_digest = digest(remote(export_directory() + "/data.txt"));
  const std::string local_digest = digest(export_directory() + "/data.txt");
  ASSERT_EQ(remote_digest.size(), 64u);
  ASSERT_NE(remote_digest, local_digest);
  EXPECT_TRUE(kr_test::contains(meta_text, remote_digest)) << meta_text;
  EXPECT_FALSE(kr_test::contains(meta_text, local_digest)) << meta_text;
}

// A piece of a remote command as it appears inside that command quoted for the local shell.
std::string requoted(const std::string& piece) {
  std::string text;
  for (const char c : piece) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text;
}

struct RestrictionCase {
  std::string name;
  bool local_restrictions;
};

void PrintTo(const RestrictionCase& c, std::ostream* os) { *os << c.name; }

class RemoteBackupRestrictions : public RemoteBackupTest, public ::testing::WithParamInterface<RestrictionCase> {};

// The restriction list goes to the remote snapshot directory whenever it exists; krfd is told to
// read it (-X) only with the local-restrictions option. The remote host's real krfd runs behind a
// small wrapper that keeps a copy of the snapshot directory as krfd finds it.
TEST_P(RemoteBackupRestrictions, ListIsCopiedAlwaysAndNamedToKrfdOnlyWithTheOption) {
  const RestrictionCase& c = GetParam();
  const std::string entries = "some other resource\nstill another\n";
  write_file(restriction_list, entries);
  make_remote_export(remote_files);
  const std::string seen = case_directory_ + "/seen by krfd";
  const RemoteKrfdStandIn wrapper(remote("/opt/korvane/bin/krfd"),
                                  "#!/bin/sh\n"
                                  "meta= previous=\n"
                                  "for word in \"$@\"; do [ \"$previous\" = -m ] && meta=$word; previous=$word; done\n"
                                  "cp -R \"$(dirname \"$meta\")\" " + korvane::shell_quoted(seen) + "\n"
                                  "exec /opt/korvane/bin/krfd.real \"$@\"\n");

  const auto outcome = backup(settings(), c.local_restrictions ? std::vector<std::string>{"-j"} : std::vector<std::string>{});

  ASSERT_EQ(outcome.process.exit_code, 0) << described(outcome);
  const std::string text = text_of(outcome);
  const std::string copy_seen = remote(seen + "/korvane_restriction.list.test");
  ASSERT_TRUE(fs::exists(copy_seen)) << text;
  EXPECT_EQ(kr_test::read_file(copy_seen), entries);
  // The record shows the remote command quoted once more for this host's shell.
  const std::string piece = requoted(" -X " + korvane::shell_quoted(remote_restriction_copy()));
  EXPECT_EQ(kr_test::contains(text, piece), c.local_restrictions) << piece << "\n" << text;
  expect_remote_host_clean();
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoteBackupRestrictions,
                         ::testing::Values(RestrictionCase{"without_option", false}, RestrictionCase{"with_option", true}),
                         [](const auto& info) { return info.param.name; });

// --- Incremental and differential backups ---------------------------------------------------------

struct ReferenceCase {
  std::string name;
  std::string type_option;  // -2 or -3
  std::string declaration;  // what the module declares to support
  bool meta_reference;      // -s names a meta file, else the snapshot file
  bool remote_has_directory = true;  // of the meta file: else the remote host lacks it, and its parents
};

void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.name; }

class RemoteBackupWithReference : public RemoteBackupTest, public ::testing::WithParamInterface<ReferenceCase> {};

// krfd reads the reference meta file (-S) that this host unpacked from the reference: the remote
// krfd gets a copy under the same path, and the clean-up removes the copy and the directories made
// for it there, but nothing the remote host had before.
TEST_P(RemoteBackupWithReference, TheRemoteKrfdReadsACopyOfTheReferenceMetaFile) {
  const ReferenceCase& c = GetParam();
  const std::string module_settings = settings(remote_host, c.declaration);
  make_remote_export(remote_files);
  const auto full = backup(module_settings);
  ASSERT_EQ(full.process.exit_code, 0) << described(full);

  std::string reference_option = snapshot();
  std::string reference = work_ + "/" + archive_name + ".snap_dir/" + archive_name + ".meta";
  const std::string references_root = work_ + "/refs";
  const std::string shared_directory = c.remote_has_directory ? references_root : references_root + "/deep/er";
  const std::string remote_own_file = remote(shared_directory + "/kept.txt");
  if (c.meta_reference) {
    fs::create_directories(shared_directory);
    if (c.remote_has_directory) write_file(remote_own_file, "the remote host's own file\n");
    ASSERT_EQ(kr_test::run_process({"/bin/tar", "-xf", snapshot(), "-C", shared_directory}).exit_code, 0);
    reference = shared_directory + "/" + archive_name + ".meta";
    reference_option = reference;
  }
  const std::string reference_directory = fs::path(reference).parent_path().string();
  const std::string next = "N2";
  write_file(remote(work_ + "/" + next + "/data.txt"), "changed on the remote host\n");
  write_file(remote(work_ + "/" + next + "/more.bin"), std::string(4096, 'c'));

  const auto outcome = kr_module_program::run({c.type_option, "-b", "resource", "-d", work_, "-n", next, "-m", store_,
                                               "-T", task_id, "-s", reference_option},
                                              module_settings);

  ASSERT_EQ(outcome.process.exit_code, 0) << described(outcome) << server_->log();
  const std::string text = text_of(outcome);
  EXPECT_TRUE(kr_test::contains(text, requoted(" -S " + korvane::shell_quoted(reference)))) << text;
  EXPECT_FALSE(kr_test::contains(text, "unable to cleanup remote host")) << text;
  EXPECT_TRUE(fs::is_regular_file(remote(store_ + "/" + task_id + "/" + next + ".krfd")));
  EXPECT_TRUE(kr_test::contains(outcome.process.out, "MAIN SNAPSHOT FILENAME:" + work_ + "/" + next + ".snap\n"));
  EXPECT_FALSE(fs::exists(remote(reference)));
  EXPECT_FALSE(fs::exists(remote(work_ + "/" + next + ".snap_dir")));
  EXPECT_FALSE(fs::exists(remote(task_secret)));
  EXPECT_FALSE(fs::exists(remote(work_ + "/" + next + "/krfd.list")));
  if (c.meta_reference && c.remote_has_directory) {
    EXPECT_TRUE(fs::is_directory(remote(reference_directory)));
    EXPECT_TRUE(fs::exists(remote_own_file));
    EXPECT_TRUE(fs::exists(reference));
  } else if (c.meta_reference) {
    EXPECT_FALSE(fs::exists(remote(references_root))) << "a directory made for the reference stayed";
    EXPECT_TRUE(fs::exists(reference));
  } else {
    EXPECT_FALSE(fs::exists(remote(reference_directory)));
    EXPECT_FALSE(fs::exists(reference_directory));
  }
  expect_no_shell_ran();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteBackupWithReference,
    ::testing::Values(ReferenceCase{"incremental_from_snapshot_file", "-2", "incremental=1", false},
                      ReferenceCase{"differential_from_snapshot_file", "-3", "differential=1", false},
                      ReferenceCase{"incremental_from_meta_file", "-2", "incremental=1", true},
                      ReferenceCase{"incremental_from_meta_file_in_directories_the_remote_host_lacks", "-2",
                                    "incremental=1", true, false}),
    [](const auto& info) { return info.param.name; });

// --- Failures after the copies --------------------------------------------------------------------

// A krfd that reports success without writing a meta file cannot be made from the real one: the
// remote host's krfd is a script for this test.
TEST_F(RemoteBackupTest, MissingMetaFileAfterTheRunStillCleansTheRemoteHost) {
  make_remote_export(remote_files);
  const RemoteKrfdStandIn stand_in(remote("/opt/korvane/bin/krfd"), "#!/bin/sh\necho 'Transferred: nothing'\nexit 0\n");

  const auto outcome = backup(settings());

  EXPECT_EQ(outcome.process.exit_code, exit_backup_failed) << described(outcome);
  const std::string text = text_of(outcome);
  EXPECT_TRUE(kr_test::contains(text, "Remote KRFD execution finished successfully")) << text;
  EXPECT_TRUE(kr_test::contains(text, "metafile: " + meta() + " does not exist on remote host: 127.0.0.1")) << text;
  EXPECT_TRUE(kr_test::contains(text, "Cleaning remote host")) << text;
  EXPECT_FALSE(kr_test::contains(text, "Coping resulting files from remote host")) << text;
  expect_remote_host_clean();
  EXPECT_TRUE(fs::exists(task_secret));
}

// A remote backup whose krfd packs a file large enough to keep it busy at the slowest
// compression level; returns the process id krfd announced (both sides share process ids).
class RemoteBackupRunning : public RemoteBackupTest {
 protected:
  // `extra` goes on the command line, `declaration` into the module settings.
  pid_t start_slow_backup(const std::vector<std::string>& extra = {}, const std::string& declaration = "") {
    export_spec_ = "big.bin:1K";
    std::string big(24 * 1024 * 1024, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(big.data(), static_cast<std::streamsize>(big.size()));
    make_remote_export({{"big.bin", big}});
    std::vector<std::string> argv{kr_module_program::program};
    std::vector<std::string> options = extra;
    options.insert(options.end(), {"-z", "4"});
    for (const auto& word : backup_arguments(options)) argv.push_back(word);
    module_ = std::make_unique<RunningProgram>(
        argv, std::map<std::string, std::string>{{"KR_TEST_MODULE", settings(remote_host, declaration)},
                                                 {"PATH", "/opt/korvane/bin:/usr/sbin:/usr/bin:/sbin:/bin"}});
    EXPECT_TRUE(module_->wait_for_output("KRFD PID: ", 120s)) << module_->out() << module_->err();
    const std::string prefix = "KRFD PID: ";
    EXPECT_TRUE(kr_signal_test::eventually(
        [&] { return module_->out().find('\n', module_->out().find(prefix)) != std::string::npos; }, 10s));
    const std::string out = module_->out();
    const auto at = out.find(prefix);
    if (at == std::string::npos) return 0;
    const pid_t krfd = static_cast<pid_t>(std::stol(out.substr(at + prefix.size())));
    EXPECT_EQ(kr_signal_test::command_name(krfd), "krfd");
    remote_krfd_ = krfd;
    return krfd;
  }

  // Stops `pid` until the end of the test at the latest.
  void hold(pid_t pid) {
    ::kill(pid, SIGSTOP);
    held_.push_back(pid);
  }
  void release_held() {
    for (const pid_t pid : held_) ::kill(pid, SIGCONT);
    held_.clear();
  }

  // Whatever a failed test left running on the remote host ends with it.
  void TearDown() override {
    release_held();
    if (remote_krfd_ > 0 && kr_signal_test::command_name(remote_krfd_) == "krfd") ::kill(remote_krfd_, SIGKILL);
    module_.reset();
    RemoteBackupTest::TearDown();
  }

  // Everything the module printed and logged so far.
  std::string module_text() const {
    return module_->out() + module_->err() + kr_test::read_file(kr_module_program::log_file);
  }

  std::unique_ptr<RunningProgram> module_;
  pid_t remote_krfd_ = 0;
  std::vector<pid_t> held_;
};

// The remote host stops answering in the middle of krfd's run (its ssh session processes are
// stopped): the keep-alive messages go unanswered, ssh gives up and the run fails instead of
// waiting for ever.
TEST_F(RemoteBackupRunning, RemoteHostThatStopsAnsweringFailsTheRunInsteadOfHangingIt) {
  const pid_t remote_krfd = start_slow_backup();
  ASSERT_GT(remote_krfd, 0);
  hold(remote_krfd);
  std::size_t sessions = 0;
  for (pid_t above = parent_of(remote_krfd); above > 1 && above != server_->pid(); above = parent_of(above)) {
    if (kr_signal_test::command_name(above) != "sshd") continue;
    hold(above);
    ++sessions;
  }
  ASSERT_GT(sessions, 0u);

  const auto ending = module_->wait(600s);
  release_held();
  ::kill(remote_krfd, SIGKILL);

  ASSERT_TRUE(ending.has_value()) << "the run still waits for the silent host\n" << module_->out();
  EXPECT_EQ(ending->exit_code, exit_backup_failed) << module_->out();
  const std::string text = module_->out() + module_->err();
  EXPECT_TRUE(kr_test::contains(text, "remote KRFD command ")) << text;
  EXPECT_TRUE(kr_test::contains(text, "Cleaning remote host")) << text;
  EXPECT_FALSE(fs::exists(remote(task_secret)));
  EXPECT_FALSE(fs::exists(remote(list_file())));
}

// The krfd of the remote host announces a process id of that host. Here both sides share the
// process ids, so the announced id names the remote krfd itself: a module that took it for its
// own krfd would signal it on SIGTSTP and SIGCONT and say so ("sent signal ...").
TEST_F(RemoteBackupRunning, KilledRemoteKrfdFailsTheRunCleansTheRemoteHostAndNoLocalProcessIsSignalled) {
  const pid_t remote_krfd = start_slow_backup();
  ASSERT_GT(remote_krfd, 0);
  RunningProgram& module = *module_;
  // The remote host's operator holds krfd, so the run stays in the middle of it.
  hold(remote_krfd);
  ASSERT_TRUE(kr_signal_test::eventually([&] { return kr_signal_test::process_state(remote_krfd) == 'T'; }, 30s));

  module.send(SIGTSTP);
  ASSERT_TRUE(module.wait_for_output(" put on pause", 30s)) << module.out();
  module.send(SIGCONT);
  ASSERT_TRUE(module.wait_for_output(" continue working", 30s)) << module.out();
  ASSERT_EQ(::kill(remote_krfd, SIGKILL), 0);

  const auto ending = module.wait(120s);
  ASSERT_TRUE(ending.has_value()) << module.out();
  EXPECT_EQ(ending->exit_code, exit_backup_failed) << module.out();
  const std::string text = module.out() + module.err();
  EXPECT_FALSE(kr_test::contains(text, "sent signal")) << text;
  EXPECT_TRUE(kr_test::contains(text, "remote KRFD command ")) << text;
  EXPECT_TRUE(kr_test::contains(text, "Cleaning remote host")) << text;
  EXPECT_FALSE(fs::exists(remote(task_secret)));
  EXPECT_FALSE(fs::exists(remote(list_file())));
  EXPECT_FALSE(fs::exists(remote(remote_restriction_copy())));
}

// --- Shutdown during the remote run ---------------------------------------------------------------

struct ShutdownCase {
  std::string name;
  bool incremental;  // from a reference meta file in directories that only this host has
};

void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }

class RemoteBackupShutdown : public RemoteBackupRunning, public ::testing::WithParamInterface<ShutdownCase> {};

// SIGTERM while krfd runs on the remote host: the task secret, the list file, the copy of the
// reference meta file and every directory the run made there go before the module ends.
TEST_P(RemoteBackupShutdown, SigtermRemovesWhatTheRunPutOnTheRemoteHost) {
  const ShutdownCase& c = GetParam();
  std::vector<std::string> extra;
  std::string declaration;
  std::string reference;
  const std::string references_root = work_ + "/refs";
  if (c.incremental) {
    // A full backup R first; its meta file, unpacked here only, is the reference of N.
    declaration = "incremental=1";
    for (const auto& [name, content] : remote_files) write_file(remote(work_ + "/R/" + name), content);
    const auto full = kr_module_program::run({"-b", "resource", "-d", work_, "-n", "R", "-m", store_, "-T", task_id},
                                             settings(remote_host, declaration));
    ASSERT_EQ(full.process.exit_code, 0) << described(full);
    const std::string reference_directory = references_root + "/deep/er";
    fs::create_directories(reference_directory);
    ASSERT_EQ(kr_test::run_process({"/bin/tar", "-xf", work_ + "/R.snap", "-C", reference_directory}).exit_code, 0);
    reference = reference_directory + "/R.meta";
    ASSERT_TRUE(fs::exists(reference));
    extra = {"-2", "-s", reference};
  }
  ASSERT_GT(start_slow_backup(extra, declaration), 0);
  ASSERT_TRUE(fs::exists(remote(task_secret)));
  if (c.incremental) {
    ASSERT_TRUE(fs::exists(remote(reference)));
  }

  module_->send(SIGTERM);
  const auto ending = module_->wait(120s);

  ASSERT_TRUE(ending.has_value()) << module_->out();
  EXPECT_EQ(ending->exit_code, 17) << module_text();
  const std::string text = module_text();
  EXPECT_TRUE(kr_test::contains(text, "Cleaning remote host after the shutdown signal: 127.0.0.1")) << text;
  EXPECT_FALSE(kr_test::contains(text, "unable to cleanup remote host")) << text;
  expect_remote_host_clean();
  if (c.incremental) {
    EXPECT_FALSE(fs::exists(remote(reference)));
    EXPECT_FALSE(fs::exists(remote(references_root))) << "a directory made for the reference stayed";
    EXPECT_TRUE(fs::exists(reference));
  }
  // This host's own files stay.
  EXPECT_TRUE(fs::exists(task_secret));
  expect_no_shell_ran();
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoteBackupShutdown,
                         ::testing::Values(ShutdownCase{"full", false}, ShutdownCase{"incremental", true}),
                         [](const auto& info) { return info.param.name; });

// The remote host stops answering (its sshd and the run's sessions are stopped) and the module is
// told to end: the clean-up tries, gives up after the connection time-out and the module ends
// with the shutdown's code instead of waiting for the host.
TEST_F(RemoteBackupRunning, SigtermWithTheRemoteHostSilentStillEndsTheModule) {
  const pid_t remote_krfd = start_slow_backup();
  ASSERT_GT(remote_krfd, 0);
  hold(remote_krfd);
  for (pid_t above = parent_of(remote_krfd); above > 1 && above != server_->pid(); above = parent_of(above)) {
    if (kr_signal_test::command_name(above) == "sshd") hold(above);
  }
  hold(server_->pid());

  module_->send(SIGTERM);
  // Generous: the clean-up's connection gives up after a few seconds.
  const auto ending = module_->wait(120s);
  release_held();

  ASSERT_TRUE(ending.has_value()) << "the module still waits for the silent host\n" << module_->out();
  EXPECT_EQ(ending->exit_code, 17) << module_text();
  const std::string text = module_text();
  EXPECT_TRUE(kr_test::contains(text, "Cleaning remote host after the shutdown signal: 127.0.0.1")) << text;
  EXPECT_TRUE(kr_test::contains(text, "unable to cleanup remote host: 127.0.0.1")) << text;
  // What the host still holds is this test's to remove.
  std::error_code ignored;
  fs::remove(remote(task_secret), ignored);
}

}  // namespace
}  // namespace remote_backup_test
