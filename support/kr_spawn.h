// Children started with posix_spawn, shared by every program of the suite: their file actions,
// and a shell that runs one command line.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "kr_file_io.h"

extern char** environ;

namespace korvane {

// posix_spawn file actions, destroyed when they go. Every step records whether it took, so that a
// caller checks once, before the spawn, that the child gets the descriptors it was given.
class SpawnActions {
 public:
  SpawnActions() noexcept : initialised_(::posix_spawn_file_actions_init(&actions_) == 0), ok_(initialised_) {}
  ~SpawnActions() {
    if (initialised_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  // The child's descriptor `to` becomes a copy of this process's `from`.
  SpawnActions& dup2(int from, int to) noexcept {
    ok_ = ok_ && ::posix_spawn_file_actions_adddup2(&actions_, from, to) == 0;
    return *this;
  }

  // False when the actions could not be made or an action could not be recorded.
  bool ok() const noexcept { return ok_; }
  const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool initialised_;
  bool ok_;
};

// A pipe whose two ends close on exec; false when no pipe could be made.
inline bool open_pipe(UniqueFd& read_end, UniqueFd& write_end) noexcept {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
  return true;
}

// /bin/sh -c COMMAND, waited for by the destructor at the latest, so that no path leaves a child
// behind.
class ShellProcess {
 public:
  ShellProcess() = default;
  ~ShellProcess() {
    int wait_status = 0;
    wait(wait_status);
  }
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  // Starts the shell with its standard output on `out` and, unless `err` is negative, its error
  // output on `err`; false when it cannot be started.
  bool start(const std::string& command, int out, int err = -1) {
    SpawnActions actions;
    actions.dup2(out, STDOUT_FILENO);
    if (err >= 0) actions.dup2(err, STDERR_FILENO);
    if (!actions.ok()) return false;
    // Named "sh" as popen names it, so that the shell's own messages read alike.
    std::string name = "sh", option = "-c", line = command;
    char* const argv[] = {name.data(), option.data(), line.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", actions.get(), nullptr, argv, environ) != 0) return false;
    pid_ = pid;
    return true;
  }

  // Collects the shell's wait status; false (errno set by waitpid) when there is none to collect.
  bool wait(int& wait_status) noexcept {
    const pid_t pid = std::exchange(pid_, -1);
    if (pid <= 0) return false;
    while (::waitpid(pid, &wait_status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace korvane
