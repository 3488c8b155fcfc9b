// Holding a program that a module starts, for tests that look at what the module prepared for it
// or stop the module while it works, without watching /proc for it: on a busy machine a short
// program starts and ends between two looks. The program is replaced, inside the test program's
// own mount namespace, by a wrapper that meets the test at a hold point before it goes on: it
// tells the test through a FIFO and waits on another. The test blocks on the first FIFO, so no
// call comes and goes unseen, and the call waits however long the test takes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "harness.h"
#include "kr_file_io.h"
#include "kr_quoting.h"

namespace kr_hold {

// True once `fd` has something to read; false when nothing came within `bound`.
inline bool readable_within(int fd, std::chrono::milliseconds bound) {
  pollfd events{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&events, 1, static_cast<int>(bound.count()));
  } while (ready < 0 && errno == EINTR);
  return ready == 1;
}

// Where a call is held: a directory with a shell script, `hold`, that a call sources or runs to
// be held, and the FIFOs through which it meets the test. Only the first call that comes is held;
// later ones pass at once. The test keeps both FIFOs open for reading and writing, so that the
// call never blocks on opening one; it lets the call go on by closing the one the call reads.
// The held call tells its process id: the caller's when it sources the script, the script's own
// when it runs it, as the pid namespace it runs in sees it.
class HoldPoint {
 public:
  HoldPoint() {
    held_ = open_fifo(dir_ / "held");
    release_ = open_fifo(dir_ / "release");
    kr_test::write_file(script(), script_text());
    std::filesystem::permissions(script(), std::filesystem::perms(0755));
  }
  ~HoldPoint() { release(); }
  HoldPoint(const HoldPoint&) = delete;
  HoldPoint& operator=(const HoldPoint&) = delete;

  const std::string& directory() const { return dir_.path(); }
  std::string script() const { return dir_ / "hold"; }

  // True once a call is held; false when none came within `bound`, which only keeps a faulty
  // program from hanging the test.
  bool wait_held(std::chrono::milliseconds bound) const { return readable_within(held_.get(), bound); }

  // The process id of the held call, once a call is held; nothing when none came within `bound`.
  // Reads what the call told, so it is asked once.
  std::optional<pid_t> wait_held_process(std::chrono::milliseconds bound) const {
    if (!wait_held(bound)) return std::nullopt;
    char told[32] = {};
    // One short line, written whole by one write: one read takes it.
    const ssize_t got = ::read(held_.get(), told, sizeof told - 1);
    if (got <= 0) return std::nullopt;
    const long pid = std::strtol(told, nullptr, 10);
    if (pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

  // Lets the held call go on; no later call is held.
  void release() {
    ::mkdir((dir_ / "claimed").c_str(), 0700);
    release_.reset();
  }

 private:
  static korvane::UniqueFd open_fifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
    korvane::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    return fd;
  }

  std::string script_text() const {
    const std::string d = korvane::shell_quoted(dir_.path());
    return "#!/bin/sh\n"
           "# The first call claims the hold, opens the release FIFO, tells the test and reads until\n"
           "# the test closes its end.\n"
           "if mkdir " + d + "/claimed 2>/dev/null; then\n"
           "  exec 3<" + d + "/release\n"
           "  echo $$ >" + d + "/held\n"
           "  read -r _ <&3\n"
           "  exec 3<&-\n"
           "fi\n";
  }

  kr_test::TempDir dir_;
  korvane::UniqueFd held_;
  korvane::UniqueFd release_;
};

// A file bound over another inside this test program's mount namespace, for the lifetime of the
// object.
class BoundFile {
 public:
  BoundFile(const std::string& source, const std::string& target) : target_(target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error("cannot bind " + source + " over " + target + ": " + std::strerror(errno));
    }
  }
  ~BoundFile() { ::umount2(target_.c_str(), MNT_DETACH); }
  BoundFile(const BoundFile&) = delete;
  BoundFile& operator=(const BoundFile&) = delete;

 private:
  std::string target_;
};

// The program at `path` replaced by a bash script for the lifetime of the object. The script is
// `body` after a line that sets `real` to the program itself, which the script runs in its own
// process with `exec -a "$0" "$real"`, so that it keeps the process id and the name it was called
// by. Nothing outside the test program's mount namespace sees the change.
class WrappedProgram {
 public:
  WrappedProgram(const std::string& path, const std::string& directory, const std::string& body) {
    const std::string real = directory + "/real";
    kr_test::write_file(real, "");
    real_.emplace(path, real);
    const std::string wrapper = directory + "/wrapper";
    kr_test::write_file(wrapper, "#!/bin/bash\nreal=" + korvane::shell_quoted(real) + "\n" + body);
    std::filesystem::permissions(wrapper, std::filesystem::perms(0755));
    wrapper_.emplace(wrapper, path);
  }

 private:
  std::optional<BoundFile> real_;     // the program, where the wrapper finds it
  std::optional<BoundFile> wrapper_;  // the wrapper, where the module finds the program
};

// Whether a held call waits before the program starts or after it has ended.
enum class Held { before_it_runs, after_it_ran };

// A call chosen by a shell test that the wrapper runs in the call's own process, with the call's
// words in "$@" and its descriptors: `[ -f /dev/stdout ]` chooses a call whose standard output is
// a regular file (bash's `[` looks at the descriptor itself for /dev/stdin, /dev/stdout, /dev/fd/N).
struct CallWhere {
  std::string shell_test;
};

// The program at `path`; the first call that has a word holding `word`, or that the shell test
// chooses, is held. Before it runs, the program then runs in the process the module started;
// after it ran, the call ends with the program's status once the test lets it go on.
class HeldProgram {
 public:
  HeldProgram(const std::string& path, const std::string& word, Held when = Held::before_it_runs)
      : program_(path, point_.directory(), word_choice(word, held_call(point_.script(), when))) {}
  HeldProgram(const std::string& path, const CallWhere& where, Held when = Held::before_it_runs)
      : program_(path, point_.directory(), test_choice(where.shell_test, held_call(point_.script(), when))) {}

  bool wait_held(std::chrono::milliseconds bound) const { return point_.wait_held(bound); }
  std::optional<pid_t> wait_held_process(std::chrono::milliseconds bound) const {
    return point_.wait_held_process(bound);
  }
  void release() { point_.release(); }

 private:
  static std::string held_call(const std::string& hold, Held when) {
    return when == Held::before_it_runs
               ? ". " + korvane::shell_quoted(hold)
               : "(exec -a \"$0\" \"$real\" \"$@\"); status=$?; . " + korvane::shell_quoted(hold) + "; exit $status";
  }

  static std::string word_choice(const std::string& word, const std::string& call) {
    return "for word in \"$@\"; do\n"
           "  case $word in *" + korvane::shell_quoted(word) + "*) " + call + "; break ;; esac\n"
           "done\n" + run_the_program;
  }

  static std::string test_choice(const std::string& shell_test, const std::string& call) {
    return "if " + shell_test + "; then " + call + "; fi\n" + run_the_program;
  }

  static constexpr const char* run_the_program = "exec -a \"$0\" \"$real\" \"$@\"\n";

  HoldPoint point_;
  WrappedProgram program_;
};

}  // namespace kr_hold
