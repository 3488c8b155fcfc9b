// What the remote-backup tests share. The "remote" host is a real sshd on 127.0.0.1 that runs in
// a mount namespace of its own (tests/sandbox/sshd.sh with a private directory): its sessions see
// their own /opt/korvane with their own copy of our krfd and their own tasks directory, and their
// own files below apart_root(), where each test makes its work directory under the same path on
// both sides. Everything else (e.g. the rest of /tmp) both sides share, as hosts sharing a file
// system would. The test module kr_module_test names the remote host through its settings.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../modules_common/module_program.h"
#include "../modules_common/running_program.h"
#include "harness.h"
#include "ssh_server.h"

namespace remote_backup_test {

namespace fs = std::filesystem;

inline constexpr const char* remote_host = "127.0.0.1";
// The client configuration sends ssh to port 1 there, where nothing listens.
inline constexpr const char* unreachable_host = "127.0.0.2";
inline constexpr const char* task_id = "T7";
inline constexpr const char* archive_name = "N";
inline const std::string task_secret = "/opt/korvane/var/tasks//task_secret_T7";
inline const std::string restriction_list = "/opt/korvane/etc/korvane_restriction.list.test";

// The directory whose content the remote host has of its own.
inline const std::string& apart_root() {
  static const kr_test::TempDir root;
  return root.path();
}

// One server for the whole test program, started when a test first needs it; the client reaches
// it as remote_host on port 22 through its configuration.
inline kr_test::SshServer& remote_server() {
  static kr_test::SshServer server({apart_root()});
  static const bool configured = [] {
    std::ofstream config("/root/.ssh/config", std::ios::app);
    config << "Host " << remote_host << "\n  Port " << server.port() << "\n"
           << "Host " << unreachable_host << "\n  Port 1\n";
    return static_cast<bool>(config);
  }();
  EXPECT_TRUE(configured);
  return server;
}

inline std::string unique_name(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

inline void write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  kr_test::write_file(path, content);
}

// Everything the module printed and logged.
inline std::string text_of(const kr_module_program::Outcome& outcome) {
  std::string text = outcome.process.out + outcome.process.err;
  if (fs::exists(kr_module_program::log_file)) text += kr_test::read_file(kr_module_program::log_file);
  return text;
}

inline std::string described(const kr_module_program::Outcome& outcome) {
  return "exit " + std::to_string(outcome.process.exit_code) + "\nstdout:\n" + outcome.process.out +
         "\nstderr:\n" + outcome.process.err;
}

inline std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

// The parent of a process, 0 when it is gone.
inline pid_t parent_of(pid_t pid) {
  const auto stat = kr_signal_test::process_stat(pid);
  return stat ? stat->parent : 0;
}

// A server-mode backup of kr_module_test whose krfd runs on the remote host. The work directory
// T lies below apart_root() (a name with blanks, quotes and shell words, unless a test gives
// another), exists on both sides, and the store of the remote krfd is a directory there.
class RemoteBackupTest : public kr_test::SandboxTest {
 protected:
  void SetUp() override {
    kr_test::SandboxTest::SetUp();
    server_ = &remote_server();
    case_directory_ = apart_root() + "/" + unique_name("case");
    store_ = case_directory_ + "/store";
    use_work_directory(case_directory_ + "/work dir 'q' $(touch " + case_directory_ + "/local-shell-ran) *x");
    fs::create_directories(remote(store_));
    write_file(task_secret, "secret of the task\n");
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(case_directory_, ignored);
    fs::remove_all(remote(case_directory_), ignored);
    if (!other_work_.empty()) fs::remove_all(other_work_, ignored);
  }

  // Makes T on this side and, unless told otherwise, on the remote host.
  void use_work_directory(const std::string& work, bool on_remote = true) {
    work_ = work;
    fs::create_directories(work_);
    if (on_remote) fs::create_directories(remote(work_));
  }

  // `path` as the remote host sees it.
  std::string remote(const std::string& path) const { return server_->remote_view(path); }

  // The files the remote krfd packs: what the module's export names, in T/N on the remote host.
  void make_remote_export(const std::map<std::string, std::string>& files) const {
    for (const auto& [name, content] : files) write_file(remote(export_directory() + "/" + name), content);
  }

  std::string settings(const std::string& host = remote_host, const std::string& extra = "") const {
    return "remote_backup_host=" + host + ",files=" + export_spec_ + (extra.empty() ? "" : "," + extra);
  }

  std::vector<std::string> backup_arguments(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> arguments{"-b", "resource", "-d", work_, "-n", archive_name, "-m", store_, "-T", task_id};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  kr_module_program::Outcome backup(const std::string& module_settings,
                                    const std::vector<std::string>& extra = {}) const {
    return kr_module_program::run(backup_arguments(extra), module_settings);
  }

  std::string export_directory() const { return work_ + "/" + archive_name; }
  std::string list_file() const { return export_directory() + "/krfd.list"; }
  std::string snapshot_directory() const { return work_ + "/" + std::string(archive_name) + ".snap_dir"; }
  std::string meta() const { return snapshot_directory() + "/" + archive_name + ".meta"; }
  std::string snapshot() const { return work_ + "/" + std::string(archive_name) + ".snap"; }
  std::string remote_restriction_copy() const { return snapshot_directory() + "/korvane_restriction.list.test"; }
  std::string record_in_store() const { return store_ + "/" + task_id + "/" + archive_name + ".krfd"; }

  // Nothing of this run is left on the remote host but the work directory, the export the test
  // made there and the store.
  void expect_remote_host_clean() const {
    EXPECT_FALSE(fs::exists(remote(task_secret)));
    EXPECT_FALSE(fs::exists(remote(list_file())));
    EXPECT_FALSE(fs::exists(remote(meta())));
    EXPECT_FALSE(fs::exists(remote(remote_restriction_copy())));
    EXPECT_FALSE(fs::exists(remote(snapshot_directory())));
  }

  // No word of the run's paths reached a shell unquoted, on either side.
  void expect_no_shell_ran() const {
    EXPECT_FALSE(fs::exists(case_directory_ + "/local-shell-ran"));
    EXPECT_FALSE(fs::exists(remote(case_directory_ + "/local-shell-ran")));
  }

  kr_test::SshServer* server_ = nullptr;
  std::string case_directory_;
  std::string work_;
  std::string other_work_;
  std::string store_;
  std::string export_spec_ = "data.txt:100;more.bin:4K";
};

// The remote host's krfd replaced by a script for one test, and put back afterwards.
class RemoteKrfdStandIn {
 public:
  RemoteKrfdStandIn(const std::string& remote_krfd, const std::string& script) : path_(remote_krfd) {
    fs::rename(path_, path_ + ".real");
    kr_test::write_file(path_, script);
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  ~RemoteKrfdStandIn() {
    std::error_code ignored;
    fs::rename(path_ + ".real", path_, ignored);
  }
  RemoteKrfdStandIn(const RemoteKrfdStandIn&) = delete;
  RemoteKrfdStandIn& operator=(const RemoteKrfdStandIn&) = delete;

 private:
  std::string path_;
};

}  // namespace remote_backup_test
