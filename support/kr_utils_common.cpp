#include "kr_utils_common.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim_all.hpp>

namespace kr_utils_common {

// =============================================================================================
// Command runner
// =============================================================================================

namespace {

struct PipeCloser {
  void operator()(FILE* pipe) const { pclose(pipe); }
};
// Closing the pipe also waits for the command, so an exception never leaves a child behind.
using CommandPipe = std::unique_ptr<FILE, PipeCloser>;

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Appends the whole output of the command, NUL bytes included. A signal handler may interrupt
// the read; it is then simply repeated.
void append_command_output(FILE* pipe, std::string& output) {
  const int fd = fileno(pipe);
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count > 0) {
      output.append(buffer.data(), static_cast<std::size_t>(count));
    } else if (count == 0) {
      return;
    } else if (errno != EINTR) {
      throw_errno("reading the command output");
    }
  }
}

// A command ended by a signal is a failure: report it as shells do.
int exit_status_from(int wait_status) {
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

}  // namespace

int execute_command(std::string command, std::string& output) {
  try {
    command += " 2>&1";
    CommandPipe pipe(popen(command.c_str(), "re"));
    if (!pipe) {
      std::cerr << "Couldn't start OS command: " << command << std::endl;
      return 1;
    }
    append_command_output(pipe.get(), output);
    // pclose retries its wait on EINTR itself.
    const int wait_status = pclose(pipe.release());
    if (wait_status == -1) throw_errno("collecting the command status");
    return exit_status_from(wait_status);
  } catch (const std::exception& e) {
    std::cerr << "kr_utils_common::execute_command: error: " << e.what() << std::endl;
    return -1;
  }
}

// =============================================================================================
// Process control
// =============================================================================================

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kill_grace_period{1000};

// Direct system calls: glibc 2.36 declares its pidfd wrappers without C linkage for C++.
int pidfd_open_call(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

int pidfd_send_signal_call(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class WaitResult { exited, running, failed };

// One process, pinned by a pidfd: signals sent through it reach that process or nobody, even
// when its id has been reused since.
class PinnedProcess {
 public:
  // Empty (errno set) when no process has that id; negative ids and 0 name none.
  static std::optional<PinnedProcess> open(int pid) {
    if (pid <= 0) {
      errno = ESRCH;
      return std::nullopt;
    }
    const int fd = pidfd_open_call(pid);
    if (fd < 0) return std::nullopt;
    return PinnedProcess(pid, UniqueFd(fd));
  }

  int pid() const { return pid_; }

  // 0 on success, else the error number.
  int send(int signal) const {
    return pidfd_send_signal_call(fd_.get(), signal) == 0 ? 0 : errno;
  }

  // Waits at most `timeout` for the process to end (a zombie has ended); `error` receives the
  // error number of a failed wait.
  WaitResult wait_for_exit(milliseconds timeout, int& error) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd poll_fd{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&poll_fd, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
      if (ready > 0) return WaitResult::exited;
      if (ready == 0) return WaitResult::running;
      if (errno != EINTR) {
        error = errno;
        return WaitResult::failed;
      }
    }
  }

  bool has_exited() const {
    int ignored = 0;
    return wait_for_exit(milliseconds{0}, ignored) == WaitResult::exited;
  }

 private:
  PinnedProcess(int pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}

  int pid_;
  UniqueFd fd_;
};

// The parent process id from /proc/<pid>/stat, or empty when the process is gone.
std::optional<int> parent_pid_of(int pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(stat_file, stat)) return std::nullopt;
  // The command name (field 2) may hold blanks and parentheses: the fields after it start
  // behind its last ')'.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string state;
  int parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return parent;
}

// Pins a process listed as a child of `parent`, but only while it is still that child: the
// parent read from /proc after the pidfd is open must be `parent`, and `parent` must still be
// alive afterwards, so that neither id can have been reused by another process.
std::optional<PinnedProcess> open_child(int pid, const PinnedProcess& parent) {
  auto child = PinnedProcess::open(pid);
  if (!child) return std::nullopt;
  const auto listed_parent = parent_pid_of(pid);
  if (listed_parent != parent.pid() || parent.has_exited()) return std::nullopt;
  return child;
}

void report_missing(int pid) {
  std::cerr << "Process with pid:" << pid << " does not exist" << std::endl;
}

// SIGTERM, then SIGKILL for a process that is still there one second later.
bool terminate(const PinnedProcess& process) {
  const int pid = process.pid();
  if (process.send(0) != 0) {
    report_missing(pid);
    return false;
  }
  if (process.send(SIGTERM) != 0) {
    std::cerr << " Error send signal:" << strsignal(SIGTERM) << " to process with pid:" << pid << std::endl;
    return false;
  }
  int wait_error = 0;
  switch (process.wait_for_exit(kill_grace_period, wait_error)) {
    case WaitResult::exited:
      std::cerr << "Process with pid:" << pid << " exited" << std::endl;
      return true;
    case WaitResult::failed:
      std::cerr << "Error calling kill for process with pid:" << pid << ", :" << strerror(wait_error) << std::endl;
      return false;
    case WaitResult::running:
      break;
  }
  if (const int kill_error = process.send(SIGKILL); kill_error != 0) {
    std::cerr << "Error calling kill SIGKILL for process with pid:" << pid << ", :" << strerror(kill_error)
              << std::endl;
    return false;
  }
  return true;
}

void terminate_leaf(const PinnedProcess& process) {
  if (terminate(process)) {
    std::cout << "PID was terminated: " << process.pid() << std::endl;
  } else {
    std::cout << "Error terminate PID: " << process.pid() << std::endl;
  }
}

// A process that is gone (or is no longer the one listed) cannot be terminated.
void report_not_terminated(int pid) {
  if (pid != 0) report_missing(pid);
  std::cout << "Error terminate PID: " << pid << std::endl;
}

// The direct children of `pid`, listed by `ps` in a child process of the caller. ps ends with 1
// and prints nothing when it selects no process; any other failure is an error, since taking it
// for "no child" would terminate `pid` itself.
std::vector<int> list_children(int pid) {
  const std::string command = "ps -h -o pid --ppid=" + std::to_string(pid);
  std::string output;
  const int status = execute_command(command, output);
  std::vector<int> children;
  if (status == 1 && boost::algorithm::trim_all_copy(output).empty()) return children;
  if (status != 0) {
    throw std::runtime_error("listing the children of " + std::to_string(pid) + " failed with status " +
                             std::to_string(status) + ": " + output);
  }
  std::vector<std::string> lines;
  boost::algorithm::split(lines, output, boost::algorithm::is_any_of("\n"));
  for (auto& line : lines) {
    boost::algorithm::trim_all(line);
    if (!line.empty()) children.push_back(std::stoi(line));
  }
  return children;
}

// Depth-first walk; an error ends this level only, the levels above go on with their next child.
void terminate_tree(const PinnedProcess& process) {
  try {
    // An ended process has no children left; its id may already belong to another process.
    const auto children = process.has_exited() ? std::vector<int>{} : list_children(process.pid());
    if (children.empty()) {
      terminate_leaf(process);
      return;
    }
    for (const int child_pid : children) {
      const auto child = open_child(child_pid, process);
      if (child) {
        terminate_tree(*child);
      } else {
        report_not_terminated(child_pid);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "kr_utils_common::kill_childs: error: " << e.what() << std::endl;
  }
}

}  // namespace

bool send_signal(int pid, int signal) {
  if (pid == 0) return true;
  const auto process = PinnedProcess::open(pid);
  if (!process || process->send(0) != 0) return false;
  if (process->send(signal) != 0) {
    std::cout << "No permissions to send signal " << signal << " the process: " << pid << std::endl;
    return false;
  }
  std::cout << "sent signal " << signal << " to the process: " << pid << std::endl;
  return true;
}

bool synchronous_terminate(const int& pid) {
  if (pid == 0) return false;
  const auto process = PinnedProcess::open(pid);
  if (!process) {
    report_missing(pid);
    return false;
  }
  return terminate(*process);
}

void kill_childs(int pid) {
  const auto process = PinnedProcess::open(pid);
  if (!process) {
    report_not_terminated(pid);
    return;
  }
  terminate_tree(*process);
}

}  // namespace kr_utils_common
