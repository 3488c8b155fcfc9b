// A private OpenSSH server on 127.0.0.1 for tests that reach "another host" over ssh (the media
// store of krfd, remote backup, KVM nodes). It runs inside the test sandbox, started and stopped
// by tests/sandbox/sshd.sh; while it runs, root's ssh client in this mount namespace uses the
// server's test key and knows its host key (a tmpfs over /root/.ssh, nothing of the host
// changes). One server per test program at a time.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kr_test {

class SshServer {
 public:
  // Starts the server; throws std::runtime_error with the script's output when it cannot.
  SshServer();
  // A server that stands for another host: its sessions see their own /opt/korvane (with a copy
  // of krfd) and their own empty tmpfs over each of `private_directories` (absolute paths), and
  // this side's files everywhere else.
  explicit SshServer(const std::vector<std::string>& private_directories);
  // Stops the server by its pid and takes the client set-up down.
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  const std::string& port() const { return port_; }
  // "ssh://127.0.0.1:<port>" + absolute_path
  std::string url(const std::string& absolute_path) const;
  // The client's known_hosts file, which tests may empty or rewrite (restore_known_hosts()).
  static std::string known_hosts_path();
  void restore_known_hosts() const;
  // The server's own log, for failure messages.
  std::string log() const;
  // The server process.
  pid_t pid() const;
  // `absolute_path` as the server's sessions see it, reachable from this side.
  std::string remote_view(const std::string& absolute_path) const;

 private:
  std::string state_;
  std::string port_;
  std::string known_hosts_;
};

}  // namespace kr_test
