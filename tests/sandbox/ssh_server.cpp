/*
 * Starts and stops a test sshd through the sshd.sh script, passing it a fresh state directory. The
 * constructor keeps the port the script prints and a copy of the client's known_hosts file, so
 * tests can change that file and restore it later. Log, pid and remote paths are read from files
 * the script keeps under the state directory.
 */
#include "ssh_server.h"

#include <unistd.h>

#include <stdexcept>

#include "harness.h"

namespace kr_test {
namespace {

const std::string sshd_script = KR_SSHD_SCRIPT;

std::string new_state_directory() {
  std::string pattern = "/tmp/kr-sshd-XXXXXX";
  // mkdtemp fills in the six X's in place, so the pattern string becomes the created directory's
  // path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

SshServer::SshServer() : SshServer(std::vector<std::string>{}) {}

SshServer::SshServer(const std::vector<std::string>& private_directories)
    : state_(new_state_directory() + "/state") {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  // The script watches this process: should the test program die, the server ends too.
  options.env["KR_SSHD_OWNER"] = std::to_string(::getpid());
  std::vector<std::string> argv{sshd_script, "start", state_};
  argv.insert(argv.end(), private_directories.begin(), private_directories.end());
  const auto started = run_process(argv, options);
  if (started.exit_code != 0) {
    throw std::runtime_error("sshd.sh start failed:\n" + started.out + started.err);
  }
  // The script's first output line is the port: "2222\nready" gives "2222"; output without a
  // newline is kept whole.
  port_ = started.out.substr(0, started.out.find('\n'));
  known_hosts_ = read_file(known_hosts_path());
}

SshServer::~SshServer() {
  run_process({sshd_script, "stop", state_});
  ::rmdir(state_.substr(0, state_.rfind('/')).c_str());
}

std::string SshServer::url(const std::string& absolute_path) const { return "ssh://127.0.0.1:" + port_ + absolute_path; }

std::string SshServer::known_hosts_path() { return "/root/.ssh/known_hosts"; }

void SshServer::restore_known_hosts() const { write_file(known_hosts_path(), known_hosts_); }

std::string SshServer::log() const {
  try {
    return read_file(state_ + "/sshd.log");
  } catch (const std::exception&) {
    // An unreadable log gives an empty string rather than an exception.
    return "";
  }
}

// std::stol throws when the pid file is missing or does not start with a number.
pid_t SshServer::pid() const { return static_cast<pid_t>(std::stol(read_file(state_ + "/sshd.run.pid"))); }

std::string SshServer::remote_view(const std::string& absolute_path) const {
  // /proc/<pid>/root shows the server's root, including its private mounts, from this side.
  return "/proc/" + std::to_string(pid()) + "/root" + absolute_path;
}

}  // namespace kr_test
