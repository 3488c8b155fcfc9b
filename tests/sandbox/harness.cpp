/*
 * Runs test processes and inspects files. run_process forks a child that puts three pipes on its
 * standard streams, takes its own process group and execs; the parent writes the stdin text, reads
 * stdout and stderr until both end or a timeout kills the group, then reaps the child. Other
 * helpers read and write files, reset the sandbox tree and read or set owners, modes, extended
 * attributes and ACLs, failing the test through gtest assertions.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

extern char** environ;

namespace kr_test {
namespace {

namespace fs = boost::filesystem;

// O_CLOEXEC keeps every pipe end out of the executed program except the copies dup2 puts on
// descriptors 0 to 2, which lack the flag.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

// Each name in extra replaces the inherited value; inherited entries without '=' are dropped.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [key, value] : extra) env[key] = value;
  std::vector<std::string> result;
  for (const auto& [key, value] : env) result.push_back(key + "=" + value);
  return result;
}

// The pointers point into words, so words must outlive the result unchanged; the trailing nullptr
// ends the list as exec requires.
std::vector<char*> c_strings(std::vector<std::string>& words) {
  std::vector<char*> result;
  for (auto& word : words) result.push_back(word.data());
  result.push_back(nullptr);
  return result;
}

// Runs in the child only and never returns: exit 126 when cwd cannot be entered, 127 when exec
// fails.
[[noreturn]] void exec_child(std::vector<std::string> argv, std::vector<std::string> env,
                             const ProcessOptions& options, Pipe& in, Pipe& out, Pipe& err) {
  dup2(in.fds[0], STDIN_FILENO);
  dup2(out.fds[1], STDOUT_FILENO);
  dup2(err.fds[1], STDERR_FILENO);
  // A fresh process group, so that a timeout can end the whole tree.
  setpgid(0, 0);
  // Test programs may block signals; children start with none blocked and default handlers.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  execvpe(args[0], args.data(), envp.data());
  _exit(127);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Pipe in, out, err;
  auto env = merged_environment(options.env);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) exec_child(argv, env, options, in, out, err);

  // If the parent kept a write end of out or err open, read would never see end of file.
  in.close_read();
  out.close_write();
  err.close_write();

  // Feed standard input in one go; test inputs are small.
  if (!options.stdin_text.empty()) {
    // With SIGPIPE ignored, a child that quits without reading makes write fail instead of killing
    // the test program.
    auto* old = signal(SIGPIPE, SIG_IGN);
    ssize_t written = 0;
    while (written < static_cast<ssize_t>(options.stdin_text.size())) {
      const ssize_t n = write(in.fds[1], options.stdin_text.data() + written,
                              options.stdin_text.size() - written);
      if (n <= 0) break;
      written += n;
    }
    signal(SIGPIPE, old);
  }
  // Closed even with no input, so the child reads end of file rather than waiting.
  in.close_write();

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::array<char, 65536> buffer{};
  while (out.fds[0] >= 0 || err.fds[0] >= 0) {
    std::array<pollfd, 2> polls{{{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      // The second kill covers a child that has not yet reached setpgid; after reaping, a killed
      // child leaves exit_code at -1.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    // poll ignores descriptors of -1, so closed streams drop out; the wait is the milliseconds
    // left, e.g. 1500 with 1.5 s to go.
    const int ready = poll(polls.data(), polls.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      const ssize_t n = read(polls[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out : err).close_read();
      }
    }
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

ProcessResult run_shell(const std::string& command_line, const ProcessOptions& options) {
  return run_process({"/bin/sh", "-c", command_line}, options);
}

bool in_sandbox() {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, mount_point, type;
  std::string rest;
  // Only the first three fields of each line are compared; the rest of the line is skipped.
  while (mounts >> device >> mount_point >> type && std::getline(mounts, rest)) {
    if (mount_point == "/opt/korvane" && type == "tmpfs" && device == "korvane-sandbox") return true;
  }
  return false;
}

void reset_korvane_tree() {
  if (!in_sandbox()) throw std::runtime_error("refusing to reset /opt/korvane outside the sandbox");
  const fs::path root("/opt/korvane");
  for (fs::directory_iterator it(root), end; it != end; ++it) {
    if (it->path().filename() != "bin") fs::remove_all(it->path());
  }
  for (const char* dir : {"etc", "log", "var/tasks", "var/korvane-modules", "keys", "scripts"}) {
    fs::create_directories(root / dir);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Stops at end of file or at any error but EINTR, returning what was read without reporting the
// error.
std::string read_all(int fd) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("cannot write " + path);
  file << content;
  // Flushing surfaces a failed write that closing in the destructor would not report.
  if (!file.flush()) throw std::runtime_error("write failed: " + path);
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "", "b"; empty text gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> read_nul_terminated_words(const std::string& path) {
  std::vector<std::string> words;
  std::string word;
  // Bytes after the last NUL are dropped and empty words kept: "ls\0\0x" gives "ls" and "".
  for (const char c : read_file(path)) {
    if (c == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  return words;
}

std::vector<std::vector<std::string>> read_recorded_calls(const std::string& folder) {
  namespace bfs = boost::filesystem;
  std::vector<std::vector<std::string>> calls;
  if (!bfs::exists(folder)) return calls;
  std::vector<std::string> files;
  for (const auto& entry : bfs::directory_iterator(folder)) files.push_back(entry.path().string());
  // Names sort as strings, so "10" comes before "9"; call order holds only for names of equal
  // width.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) calls.push_back(read_nul_terminated_words(file));
  return calls;
}

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 0xf];
  }
  return hex;
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

std::ostream& operator<<(std::ostream& os, const FileState& state) {
  // A literal 0 precedes the octal digits, so 04755 prints "mode 04755"; std::dec restores the
  // stream.
  return os << state.owner << ':' << state.group << " mode 0" << std::oct << state.mode << std::dec;
}

FileState state_of(const std::string& path) {
  struct stat status {};
  // stat follows links; 07777 keeps permission, set-id and sticky bits and drops the file type.
  // After a failed stat the zeroed fields come back.
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return {status.st_uid, status.st_gid, static_cast<mode_t>(status.st_mode & 07777)};
}

void give_state(const std::string& path, const FileState& state) {
  // ASSERT here returns only from this helper, so chmod is skipped when chown fails.
  ASSERT_EQ(::chown(path.c_str(), state.owner, state.group), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), state.mode), 0) << path;
}

Attributes attributes_of(const std::string& path) {
  Attributes attributes;
  std::string names(64 * 1024, '\0');
  const ssize_t listed = ::listxattr(path.c_str(), names.data(), names.size());
  EXPECT_GE(listed, 0) << path << ": " << std::strerror(errno);
  names.resize(static_cast<std::size_t>(std::max<ssize_t>(listed, 0)));
  // Steps to the byte after each NUL: "user.a\0user.b\0" starts at 0, then 7, then 14, which
  // equals the size, so the loop ends.
  for (std::size_t start = 0; start < names.size(); start = names.find('\0', start) + 1) {
    const std::string name = names.c_str() + start;
    std::string value(64 * 1024, '\0');
    const ssize_t got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    EXPECT_GE(got, 0) << path << ", " << name << ": " << std::strerror(errno);
    value.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    attributes.emplace(name, value);
  }
  return attributes;
}

void give_attributes(const std::string& path, const Attributes& attributes) {
  for (const auto& [name, value] : attributes) {
    // Flags 0 create or replace; the first failure leaves the later attributes unset.
    ASSERT_EQ(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
        << path << ", " << name << ": " << std::strerror(errno);
  }
}

void add_acl(const std::string& path, const std::string& entries) {
  // "--" keeps a path starting with '-' from being taken as an option; -m keeps existing entries.
  const ProcessResult set = run_process({"setfacl", "-m", entries, "--", path});
  ASSERT_EQ(set.exit_code, 0) << set.err;
}

std::string acl_of(const std::string& path) {
  const ProcessResult got = run_process({"getfacl", "--omit-header", "--numeric", "--absolute-names", "--", path});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  return got.out;
}

TempDir::TempDir() {
  std::string pattern = "/tmp/kr-test-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place and creates the directory with mode 0700.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  boost::system::error_code ignored;
  // The error_code overload keeps the destructor from throwing; a failed removal leaves the
  // directory.
  fs::remove_all(path_, ignored);
}

void SandboxTest::SetUp() {
  // A failed ASSERT here skips the reset and the test body.
  ASSERT_TRUE(in_sandbox()) << "run this test through tests/sandbox/sandbox.sh";
  reset_korvane_tree();
}

}  // namespace kr_test
