// A program started by a test and watched while it runs: its standard output and error are
// collected in the background, the test can wait for a text to appear, send signals and wait for
// the end. Every wait is bounded; whatever is left of the program's process group when the object
// goes is killed, so a faulty program fails a test instead of hanging it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "proc_stat.h"

namespace kr_signal_test {

using namespace std::chrono_literals;

struct Ending {
  int exit_code = -1;   // exit status when the program exited, else -1
  int term_signal = 0;  // signal that ended it, else 0
};

class RunningProgram {
 public:
  // `close_stdout` closes the reading end of standard output before the program starts writing.
  RunningProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 bool close_stdout = false) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(out_pipe[1], STDOUT_FILENO);
      dup2(err_pipe[1], STDERR_FILENO);
      for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    open_readers_ = close_stdout ? 1 : 2;
    if (close_stdout) {
      ::close(out_pipe[0]);
    } else {
      readers_.emplace_back([this, fd = out_pipe[0]] { collect(fd, out_); });
    }
    readers_.emplace_back([this, fd = err_pipe[0]] { collect(fd, err_); });
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0U));
  }

  ~RunningProgram() {
    if (!ending_) {
      ::kill(-pid_, SIGKILL);
      wait(10s);
    }
    for (auto& reader : readers_) reader.join();
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }

  void send(int sig) const { ::kill(pid_, sig); }

  std::string out() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }
  std::string err() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return err_;
  }

  // True when standard output holds `text` within the time.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
  }

  // The end of the program, or nothing when it is still running after the time.
  std::optional<Ending> wait(std::chrono::milliseconds timeout) {
    if (ending_) return ending_;
    pollfd poll_fd{pidfd_, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    // What the program wrote last is read to the end (its pipes close with the process group).
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, 10s, [&] { return open_readers_ == 0; });
    }
    Ending ending;
    if (WIFEXITED(status)) ending.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) ending.term_signal = WTERMSIG(status);
    ending_ = ending;
    return ending_;
  }

  // The end of the program with everything it wrote; timed_out when it still ran after the time.
  kr_test::ProcessResult finish(std::chrono::milliseconds timeout) {
    const auto ending = wait(timeout);
    kr_test::ProcessResult result;
    if (ending) {
      result.exit_code = ending->exit_code;
      result.term_signal = ending->term_signal;
    }
    result.timed_out = !ending;
    result.out = out();
    result.err = err();
    return result;
  }

  bool running() const { return !ending_ && ::kill(pid_, 0) == 0; }

 private:
  void collect(int fd, std::string& text) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        text.append(buffer, static_cast<std::size_t>(n));
      }
      changed_.notify_all();
    }
    ::close(fd);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      --open_readers_;
    }
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<Ending> ending_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int open_readers_ = 0;
  std::vector<std::thread> readers_;
};

// Lets a program that stops itself (SIGSTOP, at a moment it chose) go on from each stop until it
// ends, calling held(first) while it is stopped (`first`: at its first stop). Whether it stopped.
template <typename Held>
bool go_on_from_each_stop(const RunningProgram& program, Held&& held) {
  bool stopped = false;
  for (;;) {
    siginfo_t state{};
    if (::waitid(P_PID, static_cast<id_t>(program.pid()), &state, WSTOPPED | WEXITED | WNOWAIT) != 0) {
      throw std::runtime_error(std::string("cannot wait for the program: ") + std::strerror(errno));
    }
    if (state.si_code != CLD_STOPPED) return stopped;
    held(!stopped);
    stopped = true;
    program.send(SIGCONT);
  }
}

// The direct children of a process, from /proc.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child; file >> child;) children.push_back(child);
  return children;
}

// Every process below `pid`.
inline std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> all;
  for (const pid_t child : children_of(pid)) {
    all.push_back(child);
    for (const pid_t below : descendants_of(child)) all.push_back(below);
  }
  return all;
}

// The command name of a process (/proc/<pid>/comm), empty when it is gone.
inline std::string command_name(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

// The command line of a process with its words joined by blanks; "" when it is gone (also while
// it is read: the read then fails with ESRCH).
inline std::string command_line(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// The first process below `pid` whose command name is `name` (e.g. the `sleep` a hook started), or 0.
inline pid_t descendant_named(pid_t pid, const std::string& name) {
  for (const pid_t below : descendants_of(pid)) {
    if (command_name(below) == name) return below;
  }
  return 0;
}

using kr_test::ProcessStat;
using kr_test::process_stat;

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...), or 0 when the process is gone.
inline char process_state(pid_t pid) {
  const auto stat = process_stat(pid);
  return stat ? stat->state : 0;
}

// Live processes (zombies do not count) of a process group. A descendant that outlived its parent
// was adopted by another, but it keeps the group it was started in.
inline std::vector<pid_t> processes_in_group(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const auto stat = process_stat(pid);
    if (stat && stat->group == group && stat->state != 'Z') members.push_back(pid);
  }
  return members;
}

// True when the process is gone (or only a zombie) within the time.
inline bool ends_within(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const char state = process_state(pid);
    if (state == 0 || state == 'Z') return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Waits until `condition` holds; false when the time ran out first.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace kr_signal_test
