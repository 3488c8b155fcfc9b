/*
 * Starts a helper with posix_spawn and keeps track of it until it is reaped. The constructor makes
 * the in-memory error file and any pipes, maps them onto the child's descriptors 0, 1 and 2,
 * spawns it with reset signal handling and records its pid in a fixed table. The SIGTSTP and
 * SIGCONT handlers read that table to stop or continue each recorded child along with krfd. wait()
 * removes the pid from the table before reaping it, and the destructor terminates and waits for a
 * child that nobody waited for.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "kr_spawn.h"
#include "krfd_error.h"

// The child gets krfd's own environment, passed to posix_spawn as it stands.
extern char** environ;

namespace krfd {
namespace {

// error_text() reads only this many trailing bytes of the child's error output.
constexpr std::size_t error_text_limit = 4096;

// Process ids of running children, read by the stop and continue handlers.
constexpr std::size_t child_slots = 8;
// Zero marks a free slot. The type is volatile sig_atomic_t so that a handler reads whole values
// even while the table is being changed.
std::array<volatile sig_atomic_t, child_slots> running_children{};

// Stops each recorded child and then krfd itself. Execution resumes after the self-SIGSTOP once
// SIGCONT arrives, and that SIGCONT also runs continue_children.
extern "C" void stop_with_children(int) {
  // kill may set errno, and the handler can interrupt code that is about to read errno, so its
  // value is restored on the way out.
  const int saved = errno;
  for (const auto& child : running_children) {
    if (child > 0) ::kill(static_cast<pid_t>(child), SIGSTOP);
  }
  // SIGSTOP cannot be blocked, so krfd stops here, inside the handler, until SIGCONT.
  ::kill(::getpid(), SIGSTOP);
  errno = saved;
}

extern "C" void continue_children(int) {
  const int saved = errno;
  for (const auto& child : running_children) {
    if (child > 0) ::kill(static_cast<pid_t>(child), SIGCONT);
  }
  errno = saved;
}

// Installs the handlers once per process. SA_RESTART makes system calls interrupted by a stop and
// continue resume instead of failing with EINTR.
void install_child_signal_handling() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = stop_with_children;
  ::sigaction(SIGTSTP, &action, nullptr);
  action.sa_handler = continue_children;
  ::sigaction(SIGCONT, &action, nullptr);
  // A child that ends early must give krfd a write error to report, not kill it.
  ::signal(SIGPIPE, SIG_IGN);
}

// Takes the first free slot. When all eight are taken, the pid is not recorded, and the handlers
// then do not signal that child.
void register_child(pid_t pid) {
  for (auto& slot : running_children) {
    if (slot == 0) {
      slot = pid;
      return;
    }
  }
}

// Clears every slot holding this pid, so that a recycled id is never signalled later.
void unregister_child(pid_t pid) {
  for (auto& slot : running_children) {
    if (slot == pid) slot = 0;
  }
}

struct PipeEnds {
  FileDescriptor read;
  FileDescriptor write;
};

// O_CLOEXEC keeps both ends out of any other program started. The child still gets its end,
// because dup2 in the spawn actions makes a copy without close-on-exec.
PipeEnds make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error(std::string("cannot make a pipe: ") + std::strerror(errno));
  return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// Signals that krfd handles or ignores (SIGPIPE is ignored by install_child_signal_handling) are
// reset to default in the child, and its signal mask is emptied.
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() {
    posix_spawnattr_init(&attributes);
    // The child starts with default dispositions and nothing blocked, whatever krfd set up.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal_number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGTSTP, SIGCONT}) {
      sigaddset(&defaults, signal_number);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Pipes pipes) {
  install_child_signal_handling();
  // An in-memory file takes the child's standard error. It has no pipe to fill, and it can be read
  // back after the child ends.
  errors_.reset(::memfd_create("krfd-child-errors", MFD_CLOEXEC));
  if (!errors_) throw Error(std::string("cannot make a file for a helper's messages: ") + std::strerror(errno));
  // Used for standard input or output when no pipe is asked for.
  const FileDescriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) throw Error(std::string("cannot open /dev/null: ") + std::strerror(errno));

  std::optional<PipeEnds> in;
  std::optional<PipeEnds> out;
  if (pipes.feed_input) in = make_pipe();
  if (pipes.read_output) out = make_pipe();

  korvane::SpawnActions spawn_actions;
  spawn_actions.dup2(in ? in->read.get() : null.get(), STDIN_FILENO)
      .dup2(out ? out->write.get() : null.get(), STDOUT_FILENO)
      .dup2(errors_.get(), STDERR_FILENO);
  if (!spawn_actions.ok()) throw Error("cannot start " + argv[0] + ": its descriptors cannot be set up");
  SpawnAttributes attributes;

  std::vector<char*> words;
  for (const auto& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  // posix_spawn runs words[0] as a path, without a PATH search. It returns the error number
  // instead of setting errno. argv must hold at least the program.
  const int failed = ::posix_spawn(&pid_, words[0], spawn_actions.get(), &attributes.attributes, words.data(), environ);
  if (failed != 0) throw Error("cannot start " + argv[0] + ": " + std::strerror(failed));
  // Recorded only once the spawn succeeded, so the handlers never signal a pid that does not
  // exist.
  register_child(pid_);
  // Only the parent's ends are kept. The child's ends and /dev/null are closed when the
  // constructor returns, so the child sees end of input once input_ is closed.
  if (in) input_ = std::move(in->write);
  if (out) output_ = std::move(out->read);
}

// A child already waited for needs nothing more.
ChildProcess::~ChildProcess() {
  if (status_) return;
  // Closing the pipes first lets a child blocked on them see end of file or a write error.
  input_.reset();
  output_.reset();
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a stopped child must run to end
  // Reaps the child and unregisters it, so that its pid cannot be signalled once it is reused.
  wait();
}

int ChildProcess::wait() {
  if (status_) return *status_;
  // Wait without reaping first: until the child is reaped its id cannot name another process,
  // so the stop and continue handlers may still signal it.
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its pid stays reserved while it is removed from the
  // table the handlers read.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  unregister_child(pid_);
  int status = 0;
  // The actual reap. It is retried on EINTR like the wait before it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives 3. A death by SIGTERM (15) gives 143. A status that is neither gives 128.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return *status_;
}

std::string ChildProcess::error_text() const {
  struct stat status {};
  if (::fstat(errors_.get(), &status) != 0) return "";
  const auto size = static_cast<std::size_t>(status.st_size);
  // With 10000 bytes written, reading starts at byte 5904, so the first line shown may be cut.
  const std::size_t start = size > error_text_limit ? size - error_text_limit : 0;
  std::string raw(size - start, '\0');
  // pread leaves the shared file offset alone, so the child's later writes still land after what
  // it wrote before.
  const ssize_t got = ::pread(errors_.get(), raw.data(), raw.size(), static_cast<off_t>(start));
  raw.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  std::string text;
  std::size_t begin = 0;
  while (begin < raw.size()) {
    auto end = raw.find('\n', begin);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(begin, end - begin);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Trailing carriage returns and spaces are trimmed, empty lines are dropped, and the rest are
    // joined with "; ".
    if (!line.empty()) text += (text.empty() ? "" : "; ") + line;
    begin = end + 1;
  }
  return text;
}

}  // namespace krfd
