// Helpers of the support tests that start and watch real processes: a call run in a forked
// child with its console captured, helper processes started through /bin/sh, and /proc look-ups.
// Every wait is bounded, so that a faulty implementation fails a test instead of hanging it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proc_stat.h"

namespace kr_support_test {

using namespace std::chrono_literals;

struct ForkResult {
  int exit_code = -1;   // exit status when the child exited normally, else -1
  int term_signal = 0;  // signal that ended the child, 0 when it exited
  bool timed_out = false;
  std::string out;
  std::string err;
};

class MemFile {
 public:
  MemFile() : fd_(memfd_create("kr-test-console", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  int fd() const { return fd_; }
  std::string content() const {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (ssize_t n; (n = pread(fd_, buffer, sizeof buffer, offset)) > 0; offset += n) text.append(buffer, n);
    return text;
  }

 private:
  int fd_;
};

inline int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

// Waits at most `timeout` for the process behind `pidfd` to end; true when it did.
inline bool wait_pidfd(int pidfd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd poll_fd{pidfd, POLLIN, 0};
    const int ready = poll(&poll_fd, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throw std::runtime_error("poll on a pidfd failed");
  }
}

// Runs `body` in a forked child (in a process group of its own) with standard output and
// standard error captured; the child exits with the value `body` returns. When the child is done
// or the time is up, whatever is left of its process group is killed.
inline ForkResult run_in_fork(const std::function<int()>& body, std::chrono::milliseconds timeout = 30s) {
  MemFile out, err;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    dup2(out.fd(), STDOUT_FILENO);
    dup2(err.fd(), STDERR_FILENO);
    int code = 125;
    try {
      code = body();
    } catch (const std::exception& e) {
      std::cerr << "test body threw: " << e.what() << std::endl;
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(code);
  }
  setpgid(pid, pid);
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0) throw std::runtime_error("pidfd_open failed");
  ForkResult result;
  result.timed_out = !wait_pidfd(pidfd, timeout);
  // The child is still unreaped here, so its process-group id cannot have been reused.
  kill(-pid, SIGKILL);
  close(pidfd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  result.out = out.content();
  result.err = err.content();
  return result;
}

// A helper process started with /bin/sh -c: a child of the calling process, in a process group
// of its own, killed with that group and reaped by the destructor if it is still there.
class ShellProcess {
 public:
  explicit ShellProcess(const std::string& script) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      setpgid(0, 0);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid_, pid_);
    pidfd_ = open_pidfd(pid_);
    if (pidfd_ < 0) throw std::runtime_error("pidfd_open failed");
  }
  ~ShellProcess() {
    if (!reaped_) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      wait_status(5s);
    }
    close(pidfd_);
  }
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The wait status once the process has ended within `timeout`; it is then reaped.
  std::optional<int> wait_status(std::chrono::milliseconds timeout) {
    if (reaped_) return status_;
    if (!wait_pidfd(pidfd_, timeout)) return std::nullopt;
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

using kr_test::process_stat;

// The ids of the processes whose parent is `pid`, from a scan of /proc.
inline std::vector<int> children_of(int pid) {
  std::vector<int> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = process_stat(std::stoi(name));
    if (stat && stat->parent == pid) children.push_back(std::stoi(name));
  }
  return children;
}

// A process that is running (a zombie has ended).
inline bool is_running(int pid) {
  const auto stat = process_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

// Polls `condition` every 10 ms for at most `timeout`.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Whether the process ignores `signal`, from the SigIgn mask of /proc/<pid>/status.
inline bool ignores_signal(int pid, int signal) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("SigIgn:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signal - 1)) & 1U;
    }
  }
  return false;
}

}  // namespace kr_support_test
