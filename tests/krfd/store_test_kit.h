// What the media-store tests share: a store in a directory of this host or behind a private
// sshd on loopback (the same directory, reached over ssh), the task secret file where the module
// framework keeps it, and krfd command lines exactly as the framework builds them.
#pragma once

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "krfd_test_util.h"
#include "ssh_server.h"

namespace krfd_store_test {

namespace fs = std::filesystem;

// A mount made by a test inside the sandbox, taken down with the test.
class TestMount {
 public:
  explicit TestMount(std::string target) : target_(std::move(target)) {}
  ~TestMount() { ::umount2(target_.c_str(), MNT_DETACH); }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

 private:
  std::string target_;
};

using krfd_test::q;

enum class Backend { directory, ssh };

inline std::string backend_name(Backend backend) { return backend == Backend::ssh ? "ssh" : "directory"; }

// The shell that runs the remote lines of an ssh store: root's login shell on the store host.
enum class RemoteShell { bash, dash, busybox };

inline std::string shell_name(RemoteShell shell) {
  switch (shell) {
    case RemoteShell::bash:
      return "bash";
    case RemoteShell::dash:
      return "dash";
    case RemoteShell::busybox:
      return "busybox";
  }
  return "";
}

inline void PrintTo(RemoteShell shell, std::ostream* os) { *os << shell_name(shell); }

const std::vector<RemoteShell> remote_shells{RemoteShell::bash, RemoteShell::dash, RemoteShell::busybox};

// Root's login shell, as the sshd of this mount namespace reads it at each login, for the
// object's life: a copy of /etc/passwd that names another shell for root is bound over the file.
// BusyBox runs as its shell when it is called "sh".
class RootShellBinding {
 public:
  explicit RootShellBinding(RemoteShell shell) {
    std::string program = shell == RemoteShell::dash ? "/bin/dash" : "/bin/bash";
    if (shell == RemoteShell::busybox) {
      program = scratch_ / "sh";
      fs::create_symlink("/bin/busybox", program);
    }
    std::string passwd;
    for (const auto& line : kr_test::split_lines(kr_test::read_file("/etc/passwd"))) {
      passwd += (line.starts_with("root:") ? line.substr(0, line.rfind(':') + 1) + program : line) + "\n";
    }
    kr_test::write_file(scratch_ / "passwd", passwd);
    if (::mount((scratch_ / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error("cannot bind a passwd file over /etc/passwd: " + std::string(std::strerror(errno)));
    }
    mounted_.emplace("/etc/passwd");
  }

 private:
  kr_test::TempDir scratch_;
  std::optional<TestMount> mounted_;
};

// One sshd for the whole test program, started when a test first needs it. KR_TEST_STORE_SHELL
// (bash, dash or busybox) names the shell its sessions run in; else root's own.
inline kr_test::SshServer& ssh_server() {
  static kr_test::SshServer server;
  static const auto shell = []() -> std::unique_ptr<RootShellBinding> {
    const char* const name = std::getenv("KR_TEST_STORE_SHELL");
    for (const auto shell : remote_shells) {
      if (name != nullptr && name == shell_name(shell)) return std::make_unique<RootShellBinding>(shell);
    }
    return nullptr;
  }();
  return server;
}

// The shell the ssh store's sessions run in for the object's life, whatever KR_TEST_STORE_SHELL
// chose for the server (bound over that choice).
class LoginShell {
 public:
  explicit LoginShell(RemoteShell shell) : server_(ssh_server()), binding_(shell) {}

 private:
  const kr_test::SshServer& server_;
  RootShellBinding binding_;
};

// A stand-in for the tool `name`, early on the PATH of the store host's sessions, for the life
// of what is returned (a tmpfs over /usr/local/bin): a script that may act and then run the
// real tool.
inline std::unique_ptr<TestMount> put_stand_in(const std::string& name, const std::string& script) {
  if (::mount("krfd-test-tools", "/usr/local/bin", "tmpfs", 0, "mode=0755") != 0) {
    throw std::runtime_error("cannot mount a tmpfs over /usr/local/bin: " + std::string(std::strerror(errno)));
  }
  auto mounted = std::make_unique<TestMount>("/usr/local/bin");
  kr_test::write_file("/usr/local/bin/" + name, script);
  fs::permissions("/usr/local/bin/" + name, fs::perms(0755));
  return mounted;
}

inline const std::string task_secret = "/opt/korvane/var/tasks//task_secret_T1";

// Every path below a directory, relative to it, hidden names included, sorted.
inline std::vector<std::string> tree_of(const std::string& root) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    names.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The staging directories (the run's private ".krfd-restore.*" directories) below a target.
inline std::vector<std::string> staging_directories_in(const std::string& target) {
  std::vector<std::string> found;
  for (const auto& name : tree_of(target)) {
    if (fs::path(name).filename().string().starts_with(".krfd-restore.") && fs::is_directory(target + "/" + name)) {
      found.push_back(name);
    }
  }
  return found;
}

// True when a line of a run's output says a transfer finished ("Transferred: <record> <n> bytes").
inline bool reported_a_finished_transfer(const std::string& out) {
  for (const auto& line : kr_test::split_lines(out)) {
    if (line.starts_with("Transferred: ") && line.ends_with(" bytes")) return true;
  }
  return false;
}

// A test directory with data to back up, a store directory and the work directory of a backup.
class StoreTest : public kr_test::SandboxTest {
 protected:
  void SetUp() override {
    kr_test::SandboxTest::SetUp();
    kr_test::write_file(task_secret, "the task secret\n");
    fs::create_directories(dir / "src/tree/sub");
    krfd_test::write_random(dir / "src/data", 3 << 20, 11);
    kr_test::write_file(dir / "src/tree/sub/file", "file in a tree\n");
    fs::create_symlink("sub/file", dir / "src/tree/link");
    krfd_test::write_list(dir / "list", {{dir / "src/data", "data"}, {dir / "src/tree", "tree"}});
    fs::create_directories(store_root);
    fs::create_directories(dir / "work/vol_full_1.snap_dir");
  }

  void use(Backend backend) { store = backend == Backend::ssh ? ssh_server().url(store_root) : store_root; }

  // The backup command line of a server-mode run, with its blanks.
  std::string backup_line(const std::string& name, const std::string& extra = "") const {
    return "cd / && " + krfd_test::krfd_path + " -a sha2 -2  -b 16384 -c " + q(dir / "list") +
           " -x /opt/korvane/keys/master-key,/opt/korvane/keys/secret-key.pem -z fast -M " + q(store) + " -N " +
           q(name) + " -T T1 -s " + q(task_secret) + " -m " + q(meta) + extra + " 2>&1";
  }

  // The restore (or, with " -E ", replica) command line of a server-mode run.
  std::string restore_line(const std::string& record, const std::string& target, const std::string& extra = "") const {
    return krfd_test::krfd_path + " -a sha2 -2  -b 16384 -R " + q(record) + " -M " + q(store) + " -T T1 -s " +
           q(task_secret) + " -m " + q(meta) + " -d " + q(target) + extra + " 2>&1";
  }

  kr_test::ProcessResult backup(const std::string& name = "vol_full_1", const std::string& extra = "") const {
    return krfd_test::run_line(backup_line(name, extra), 180);
  }

  kr_test::ProcessResult restore(const std::string& record, const std::string& target, const std::string& extra = "") const {
    fs::create_directories(target);
    return krfd_test::run_line(restore_line(record, target, extra), 180);
  }

  // A restore by record id alone, without the backup's meta file (which names the record where the
  // backup put it).
  kr_test::ProcessResult restore_without_meta(const std::string& record_id, const std::string& target) const {
    fs::create_directories(target);
    return krfd_test::run_line(krfd_test::krfd_path + " -R " + q(record_id) + " -M " + q(store) + " -T T1 -s " +
                               q(task_secret) + " -d " + q(target) + " 2>&1");
  }

  // Special records from `list` added to the stored archive, with the command line of the
  // framework: run in the work directory.
  kr_test::ProcessResult add_records(const std::string& list, const std::string& extra = "") const {
    return krfd_test::run_line("cd " + q(dir / "work") + " && " + krfd_test::krfd_path +
                                   " -a sha2 -2  -b 16384 -U vol_full_1 --add " + q(list) + " -M " + q(store) +
                                   " -T T1 -s " + q(task_secret) + " -m " + q(meta) + extra + " -z fast 2>&1",
                               180);
  }

  // The restored copy holds what was backed up.
  void expect_restored(const std::string& target) const {
    EXPECT_TRUE(krfd_test::same_content(dir / "src/data", target + "/data")) << target;
    EXPECT_EQ(kr_test::read_file(target + "/tree/sub/file"), "file in a tree\n");
    EXPECT_EQ(fs::read_symlink(target + "/tree/link"), "sub/file");
  }

  kr_test::TempDir dir;
  std::string store_root = dir / "store";
  std::string store;
  std::string meta = dir / "work/vol_full_1.snap_dir/vol_full_1.meta";
  const std::string record = "T1/vol_full_1.krfd";
};

// Where a restore reads the backup from: an archive file (-r, as the framework's autonomous mode
// runs it) or the directory store (-R, its server mode, which gives the meta file with -m), each
// also the other way, with or without the meta file.
enum class Source { file, file_with_meta, store, store_without_meta };

inline std::string source_name(Source source) {
  switch (source) {
    case Source::file:
      return "file";
    case Source::file_with_meta:
      return "file_with_meta";
    case Source::store:
      return "store";
    case Source::store_without_meta:
      return "store_without_meta";
  }
  return "";
}

inline void PrintTo(Source source, std::ostream* os) { *os << source_name(source); }

// Variables set for one command line only (a preloaded library and its settings).
inline std::string with_env(const std::map<std::string, std::string>& env, const std::string& line) {
  std::string words;
  for (const auto& [name, value] : env) words += name + "=" + q(value) + " ";
  return words + line;
}

// One backup of `list`, both as an archive file and as a record of a directory store, and the
// same restore from either.
class BothSourcesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    use(Backend::directory);
  }

  // Backs the current list up into the store and into the archive file.
  void back_up_both() const {
    const auto stored = backup();
    ASSERT_EQ(stored.exit_code, 0) << krfd_test::describe(stored);
    const auto packed = krfd_test::run_krfd({"-c", dir / "list", "-z", "fast", "-n", archive, "-m", archive_meta});
    ASSERT_EQ(packed.exit_code, 0) << krfd_test::describe(packed);
  }

  // Output and errors of krfd come merged, as the framework reads them.
  kr_test::ProcessResult restore_from(Source source, const std::string& target, const std::string& extra = "",
                                      const std::map<std::string, std::string>& env = {}) const {
    fs::create_directories(target);
    return krfd_test::run_line(with_env(env, restore_command(source, target, extra)), 180);
  }

  // The same restore from the archive file (Source::file or Source::file_with_meta) by the user
  // nobody (65534), who is let read the archive and its meta file; the target is left as the test
  // made it.
  kr_test::ProcessResult restore_as_nobody(Source source, const std::string& target, const std::string& extra = "") const {
    for (const auto& path : {dir.path(), dir / "work"}) fs::permissions(path, fs::perms(0755));
    for (const auto& path : {archive, archive_meta}) fs::permissions(path, fs::perms(0644));
    return krfd_test::run_line("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                   restore_command(source, target, extra),
                               180);
  }

  std::string archive = dir / "work/vol_full_1.krfd";
  std::string archive_meta = dir / "work/vol_full_1.file.meta";

 private:
  std::string restore_command(Source source, const std::string& target, const std::string& extra) const {
    std::string line = krfd_test::krfd_path + " -a sha2 -2  -b 16384";
    switch (source) {
      case Source::file:
      case Source::file_with_meta:
        line += " -r " + q(archive) + (source == Source::file_with_meta ? " -m " + q(archive_meta) : "");
        break;
      case Source::store:
      case Source::store_without_meta:
        line += " -R " + q(record) + " -M " + q(store) + " -T T1 -s " + q(task_secret) +
                (source == Source::store ? " -m " + q(meta) : "");
        break;
    }
    return line + " -d " + q(target) + extra + " 2>&1";
  }
};

}  // namespace krfd_store_test
