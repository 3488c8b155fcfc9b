// Finding a process by what it runs, for tests that signal a module at the moment one of its
// commands (or a process in a container the module started) is at work. Processes in containers
// are processes of this kernel and show in /proc like any other.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "running_program.h"

namespace kr_process_watch {

using namespace std::chrono_literals;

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

// The first live process (not this one) whose command line satisfies `matches`, watched every
// few milliseconds; 0 when none came within the time.
inline pid_t wait_for_process(const std::function<bool(pid_t, const std::string&)>& matches,
                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid()) continue;
      const char state = kr_signal_test::process_state(pid);
      if (state == 0 || state == 'Z') continue;
      if (matches(pid, command_line(pid))) return pid;
    }
    std::this_thread::sleep_for(2ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return 0;
}

// A process whose command line holds every one of `pieces`.
inline pid_t wait_for_command(const std::vector<std::string>& pieces, std::chrono::milliseconds timeout) {
  return wait_for_process(
      [&](pid_t, const std::string& line) {
        for (const auto& piece : pieces) {
          if (line.find(piece) == std::string::npos) return false;
        }
        return true;
      },
      timeout);
}

// Holds a process where it is (SIGSTOP), so that a test can act while its work is under way.
// A stopped process still ends on SIGKILL, which every shutdown walk sends after its SIGTERM.
inline bool hold(pid_t pid) { return pid > 0 && ::kill(pid, SIGSTOP) == 0; }

}  // namespace kr_process_watch
