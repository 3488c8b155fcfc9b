// The backup run on another host: the work directory, the task secret file, the list file, the
// local restriction list and, for an incremental or differential run, the reference meta file are
// there under the same paths as here; krfd runs there through ssh while the krfd runner reads its
// output here, the meta file comes back with scp and the copies made on that host are removed
// again.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_paths.h"
#include "kr_quoting.h"
#include "kr_utils_common.h"

namespace {

constexpr const char* remotely_signature = "bool KrModuleUniversal::make_backup_remotely()";
constexpr const char* cleanup_signature = "bool KrModuleUniversal::cleanup_remote_host(const std::string&)";
constexpr const char* shutdown_cleanup_signature = "void KrModuleUniversal::cleanup_remote_host_at_shutdown()";

constexpr const char* ssh_program = "/usr/bin/ssh";
constexpr const char* scp_program = "/usr/bin/scp";

// Every ssh and scp: no prompt that nobody answers (batch mode, keys only), a bounded wait for the
// host to answer (connection, handshake and key exchange), and a connection whose peer stops
// answering four keep-alive messages in a row is given up, so that no command waits for ever.
std::string connection_options(int keep_alive_seconds) {
  return " -o BatchMode=yes -o ConnectTimeout=5 -o ServerAliveInterval=" + std::to_string(keep_alive_seconds) +
         " -o ServerAliveCountMax=4 -o PasswordAuthentication=no -o PubkeyAuthentication=yes";
}

// The run's commands give a silent peer a minute.
const std::string run_options = connection_options(15);
// The clean-up of a shutdown delays the end of the process: a host that does not answer may hold
// it for seconds only.
const std::string shutdown_options = connection_options(2);

// A remote test that found nothing exits with 1; anything else but 0 is a failed command.
constexpr int remote_test_false = 1;

std::string q(const std::string& word) { return korvane::shell_quoted(word); }

// The ssh command line up to the remote command, which follows as one word: the remote shell
// then reads exactly that command, and nothing of it is read by the local shell.
std::string ssh_prefix(const std::string& user, const std::string& host, const std::string& options = run_options) {
  return std::string(ssh_program) + " -q" + options + " -l " + q(user) + " -- " + q(host) + " ";
}

std::string on_remote(const std::string& prefix, const std::string& remote_command) {
  return prefix + q(remote_command);
}

// scp reads remote paths itself (no remote shell), but expands glob patterns in the path of a
// file it fetches: the path is escaped so that it names only that one file.
std::string glob_escaped(const std::string& path) {
  std::string escaped;
  for (const char c : path) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string remote_file(const std::string& user, const std::string& host, const std::string& path) {
  return user + "@" + host + ":" + path;
}

std::string scp_command(const std::string& source, const std::string& target) {
  return std::string(scp_program) + " -q" + run_options + " -- " + q(source) + " " + q(target);
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

std::string file_name_of(const std::string& path) { return boost::filesystem::path(path).filename().string(); }

std::string parent_of(const std::string& path) { return boost::filesystem::path(path).parent_path().string(); }

struct CommandRun {
  int status = 0;
  std::string output;
};

CommandRun run_command(const std::string& command) {
  CommandRun run;
  run.status = kr_utils_common::execute_command(command, run.output);
  return run;
}

void log_failed_command(KrLogLvl::Level level, const char* signature, const std::string& command,
                        const std::string& output) {
  KrLogStream(level) << signature << ": the following command produced an error: " << command << "\n"
                     << "command output: " << output << std::endl;
}

std::optional<std::string> random_hex(std::size_t bytes) {
  std::ifstream source("/dev/urandom", std::ios::binary);
  std::string raw(bytes, '\0');
  if (!source.read(raw.data(), static_cast<std::streamsize>(raw.size()))) return std::nullopt;
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0f];
  }
  return hex;
}

// A new empty file under a name nobody can guess, removed again when the object goes. A host that
// sees it at the same path shares that directory with this host.
class ProbeFile {
 public:
  static std::optional<ProbeFile> create(const std::string& directory) {
    const auto name = random_hex(16);
    if (!name) return std::nullopt;
    std::string path = directory;
    if (!path.ends_with('/')) path += '/';
    path += ".korvane-remote-probe-" + *name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    return ProbeFile(std::move(path));
  }
  ProbeFile(ProbeFile&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  ProbeFile& operator=(ProbeFile&&) = delete;
  ProbeFile(const ProbeFile&) = delete;
  ProbeFile& operator=(const ProbeFile&) = delete;
  ~ProbeFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }

 private:
  explicit ProbeFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Whether the remote host sees none of `directories` as the very same directory as this host (the
// same machine, or a shared file system). Copying there would overwrite this host's files with
// themselves, and the clean-up would remove this host's meta file, list file and task secret.
// False after an Error record when the question could not be answered or the answer is no.
bool remote_host_is_separate(const std::string& prefix, const std::string& host,
                             const std::vector<std::string>& directories) {
  std::vector<ProbeFile> probes;
  std::string test;
  for (const auto& directory : directories) {
    auto probe = ProbeFile::create(directory);
    if (!probe) {
      KrLogStream(KrLogLvl::Error) << remotely_signature << ": unable to create a probe file in " << directory
                                   << ": " << std::strerror(errno) << std::endl;
      return false;
    }
    test += (test.empty() ? "test -e " : " || test -e ") + q(probe->path());
    probes.push_back(std::move(*probe));
  }
  const std::string command = on_remote(prefix, test);
  const CommandRun run = run_command(command);
  if (run.status == remote_test_false) return true;
  if (run.status == 0) {
    KrLogStream(KrLogLvl::Error) << remotely_signature << ": the remote host " << host
                                 << " shares the work directory or the tasks directory with this host;"
                                 << " a backup there would overwrite and then remove this host's files" << std::endl;
  } else {
    log_failed_command(KrLogLvl::Error, remotely_signature, command, run.output);
  }
  return false;
}

}  // namespace

bool KrModuleUniversal::make_backup_remotely() {
  backup_done_ = false;
  const std::string& host = options_.remote_backup_host;
  const std::string& user = options_.remote_user;
  const std::string& work = options_.tmp_operation_directory;
  // The remote commands run from "/" and name the same paths there.
  if (!work.starts_with('/')) {
    KrLogStream(KrLogLvl::Error) << remotely_signature << ": the work directory is not an absolute path: " << work
                                 << std::endl;
    return false;
  }

  std::string command;
  if (!make_backup_cmd_common(command)) return false;
  if (options_.autonomous) {
    KrLogStream(KrLogLvl::Error) << remotely_signature
                                 << ": Autonomous mode is not supported for remote backup krfd mode" << std::endl;
    return false;
  }
  const std::string task_secret = get_task_secret();
  if (task_secret.empty()) return false;  // the task id was refused, with its record
  const std::string meta = meta_filename();
  const std::string snapshot_directory = snapshot_directory_path();
  const std::string& list_file = options_.resource_list_file;
  // An incremental or differential krfd reads the reference meta file that was unpacked on this
  // host (-S): the remote krfd gets a copy under the same path.
  const std::string reference = remote_reference_meta_file();
  if (!reference.empty() && !reference.starts_with('/')) {
    KrLogStream(KrLogLvl::Error) << remotely_signature << ": the reference meta file is not an absolute path: "
                                 << reference << std::endl;
    return false;
  }
  command += " -M " + q(options_.media_server) + " -N " + q(options_.archive_name) + " -T " + q(options_.task_id);
  command += " -s " + q(task_secret);
  command += " -m " + q(meta);
  if (options_.dgst) {
    KrLogStream(KrLogLvl::Error) << remotely_signature
                                 << ": Digital signature is not supported for remote backup krfd mode" << std::endl;
    return false;
  }
  const std::string& restriction_list = options_.restriction_list_path;
  const bool restriction_list_exists = !restriction_list.empty() && boost::filesystem::exists(restriction_list);
  const std::string remote_restriction_list = snapshot_directory + "/" + file_name_of(restriction_list);
  if (options_.local_restrictions && restriction_list_exists) command += " -X " + q(remote_restriction_list);
  if (options_.crypto_algorithm != "nocrypt") {
    KrLogStream(KrLogLvl::Error) << remotely_signature
                                 << ": Encrytping signature is not supported for remote backup krfd mode" << std::endl;
    return false;
  }
  command += " 2>&1";
  const std::string prefix = ssh_prefix(user, host);

  KrLogStream(KrLogLvl::Info) << "Testing connection to remote host: " << host << std::endl;
  const CommandRun connection = run_command(on_remote(prefix, "exit 0"));
  if (connection.status != 0) {
    KrLogStream(KrLogLvl::Error) << remotely_signature << ": the ssh unable to connect. "
                                 << "command output: " << connection.output << "\n"
                                 << "ssh connection failed to: " << host << std::endl;
    return false;
  }

  const CommandRun work_test = run_command(on_remote(prefix, "test -d " + q(work)));
  if (work_test.status != 0) {
    KrLogStream(KrLogLvl::Error) << remotely_signature << "command output: " << work_test.output << "\n"
                                 << "folder: " << work << " does not exist on remote host: " << host << std::endl;
    return false;
  }

  std::vector<std::string> shared_candidates{directory_of(task_secret), snapshot_directory};
  if (!list_file.empty()) shared_candidates.push_back(directory_of(list_file));
  if (!reference.empty()) shared_candidates.push_back(directory_of(reference));
  if (!remote_host_is_separate(prefix, host, shared_candidates)) return false;

  std::string directories = q(snapshot_directory) + " " + q(std::string(korvane::paths::tasks_dir) + "/");
  remote_reference_directories_made_.clear();
  if (!reference.empty()) {
    // Only the directories this run makes there are removed again: each missing level up to the
    // first one the remote host has (the snapshot directory is made, and removed, in any case).
    const std::string reference_directory = parent_of(reference);
    for (std::string level = reference_directory; !level.empty() && level != "/" && level != snapshot_directory;
         level = parent_of(level)) {
      const std::string level_test = on_remote(prefix, "test -d " + q(level));
      const CommandRun found = run_command(level_test);
      if (found.status == 0) break;
      if (found.status != remote_test_false) {
        log_failed_command(KrLogLvl::Error, remotely_signature, level_test, found.output);
        return false;
      }
      remote_reference_directories_made_.push_back(level);
    }
    if (!remote_reference_directories_made_.empty()) directories += " " + q(reference_directory);
  }

  KrLogStream(KrLogLvl::Info) << "Creating directories on remote host: " << host << std::endl;
  // From the moment the directories may exist there, a shutdown cleans the remote host as well.
  remote_host_holds_copies_ = true;
  const std::string make_directories = on_remote(prefix, "mkdir -p -- " + directories);
  const CommandRun made = run_command(make_directories);
  if (made.status != 0) {
    log_failed_command(KrLogLvl::Error, remotely_signature, make_directories, made.output);
    return false;
  }

  // From here on the remote host holds copies of this run; every way out removes them.
  const auto fail_and_clean = [&]() {
    cleanup_remote_host(prefix);
    return false;
  };
  const auto copy = [&](const std::string& copy_command) {
    const CommandRun copied = run_command(copy_command);
    if (copied.status == 0) return true;
    log_failed_command(KrLogLvl::Error, remotely_signature, copy_command, copied.output);
    return false;
  };

  KrLogStream(KrLogLvl::Info) << "Coping files to remote host: " << host << std::endl;
  if (!copy(scp_command(task_secret, remote_file(user, host, task_secret)))) return fail_and_clean();
  if (!copy(scp_command(list_file, remote_file(user, host, list_file)))) return fail_and_clean();
  if (!reference.empty() && !copy(scp_command(reference, remote_file(user, host, reference)))) {
    return fail_and_clean();
  }
  if (restriction_list_exists &&
      !copy(scp_command(restriction_list, remote_file(user, host, remote_restriction_list)))) {
    return fail_and_clean();
  }

  KrLogStream(KrLogLvl::Info) << "Starting remote KRFD execution on remote host: " << host << std::endl;
  const std::string remote_run = on_remote(prefix, command);
  std::string output, result;
  // The process id krfd announces is one of the remote host: it must never be signalled here.
  pid_t remote_pid = 0;
  if (!run_krfd_command(remote_run, output, remote_pid, result)) {
    KrLogStream(KrLogLvl::Error) << remotely_signature << ": remote KRFD command " << remote_run << "\n"
                                 << " produced an error, " << "krfd out: " << output << std::endl;
    return fail_and_clean();
  }
  KrLogStream(KrLogLvl::Info) << "Remote KRFD execution finished successfully" << std::endl;

  const std::string meta_test = on_remote(prefix, "test -f " + q(meta));
  const CommandRun meta_found = run_command(meta_test);
  if (meta_found.status != 0) {
    KrLogStream(KrLogLvl::Error) << remotely_signature << ": the following command produced an error: " << meta_test
                                 << "\n"
                                 << "command output: " << meta_found.output << "\n"
                                 << "metafile: " << meta << " does not exist on remote host: " << host << std::endl;
    return fail_and_clean();
  }

  KrLogStream(KrLogLvl::Info) << "Coping resulting files from remote host: " << host << std::endl;
  if (!copy(scp_command(remote_file(user, host, glob_escaped(meta)), meta))) return fail_and_clean();

  if (!cleanup_remote_host(prefix)) {
    KrLogStream(KrLogLvl::Warning) << remotely_signature << ": unable to cleanup remote host: " << host << std::endl;
  }
  backup_done_ = true;
  return true;
}

std::vector<std::string> KrModuleUniversal::remote_cleanup_commands(bool missing_files_expected) {
  const std::string meta = meta_filename();
  std::string remove = std::string(missing_files_expected ? "rm -f -- " : "rm -- ") + q(options_.resource_list_file) +
                       " " + q(get_task_secret()) + " " + q(meta);
  const std::string reference = remote_reference_meta_file();
  if (!reference.empty() && reference != meta) remove += " " + q(reference);
  const std::string& restriction_list = options_.restriction_list_path;
  if (!restriction_list.empty() && boost::filesystem::exists(restriction_list)) {
    remove += " " + q(snapshot_directory_path() + "/" + file_name_of(restriction_list));
  }
  std::vector<std::string> commands{remove, "rmdir -- " + q(snapshot_directory_path())};
  if (!remote_reference_directories_made_.empty()) {
    // Deepest first: rmdir takes its operands in order.
    std::string made;
    for (const auto& level : remote_reference_directories_made_) made += " " + q(level);
    commands.push_back("rmdir --" + made);
  }
  return commands;
}

bool KrModuleUniversal::cleanup_remote_host(const std::string& prefix) {
  KrLogStream(KrLogLvl::Info) << "Cleaning remote host" << std::endl;
  bool cleaned = true;
  // Every removal is tried, whatever the one before it gave.
  for (const std::string& remote_command : remote_cleanup_commands(false)) {
    const std::string command = on_remote(prefix, remote_command);
    const CommandRun run = run_command(command);
    if (run.status != 0) {
      log_failed_command(KrLogLvl::Warning, cleanup_signature, command, run.output);
      cleaned = false;
    }
  }
  remote_host_holds_copies_ = false;
  return cleaned;
}

void KrModuleUniversal::cleanup_remote_host_at_shutdown() {
  if (!remote_host_holds_copies_.exchange(false)) return;
  const std::string& host = options_.remote_backup_host;
  try {
    KrLogStream(KrLogLvl::Info) << "Cleaning remote host after the shutdown signal: " << host << std::endl;
    // One session for every removal, each tried whatever the one before it gave: every connection
    // to a host that does not answer costs the time-out. The run may have been stopped before it
    // copied everything, so a copy that is not there is no failure.
    std::string removals = "status=0";
    for (const std::string& remote_command : remote_cleanup_commands(true)) {
      removals += "; " + remote_command + " || status=1";
    }
    removals += "; exit $status";
    const std::string command = on_remote(ssh_prefix(options_.remote_user, host, shutdown_options), removals);
    const CommandRun run = run_command(command);
    if (run.status == 0) return;
    log_failed_command(KrLogLvl::Warning, shutdown_cleanup_signature, command, run.output);
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Warning) << shutdown_cleanup_signature << ": " << error.what() << std::endl;
  }
  KrLogStream(KrLogLvl::Warning) << shutdown_cleanup_signature << ": unable to cleanup remote host: " << host
                                 << std::endl;
}

std::string KrModuleUniversal::remote_reference_meta_file() const {
  return backup_needs_reference() ? options_.reference_meta_file : std::string();
}
