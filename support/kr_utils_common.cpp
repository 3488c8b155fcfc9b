#include "kr_utils_common.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <locale>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "kr_file_io.h"
#include "kr_logger.h"
#include "kr_spawn.h"

namespace kr_utils_common {

// =============================================================================================
// Command runner
// =============================================================================================

namespace {

using korvane::UniqueFd;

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

// Reads both descriptors to their ends, whichever the command writes first, so that neither
// pipe can fill up and stall it. A signal handler may interrupt the wait; it is then repeated.
void read_both(int out_fd, std::string& out, int err_fd, std::string& err) {
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> targets{&out, &err};
  std::array<char, 4096> buffer{};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno("waiting for the command output");
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t count = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (count > 0) {
        targets[i]->append(buffer.data(), static_cast<std::size_t>(count));
      } else if (count == 0) {
        fds[i].fd = -1;  // poll passes over a negative descriptor
      } else if (errno != EINTR) {
        throw_errno("reading the command output");
      }
    }
  }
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

CommandResult run_command(const std::string& command) {
  CommandResult result;
  result.status = execute_command(command, result.output);
  return result;
}

SeparatedCommandResult run_command_separated(const std::string& command) {
  SeparatedCommandResult result;
  try {
    // The shell is declared first, so that it is waited for after both read ends have closed.
    korvane::ShellProcess shell;
    UniqueFd out_read;
    UniqueFd out_write;
    UniqueFd err_read;
    UniqueFd err_write;
    if (!korvane::open_pipe(out_read, out_write) || !korvane::open_pipe(err_read, err_write) ||
        !shell.start(command, out_write.get(), err_write.get())) {
      std::cerr << "Couldn't start OS command: " << command << std::endl;
      result.status = 1;
      return result;
    }
    // Only the shell keeps the write ends, so that the reads see their end when it is done.
    out_write.reset();
    err_write.reset();
    read_both(out_read.get(), result.output, err_read.get(), result.errors);
    int wait_status = 0;
    if (!shell.wait(wait_status)) throw_errno("collecting the command status");
    result.status = exit_status_from(wait_status);
  } catch (const std::exception& e) {
    std::cerr << "kr_utils_common::run_command_separated: error: " << e.what() << std::endl;
    result.status = -1;
  }
  return result;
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

// Where pidfds are missing (Linux before 5.3) or forbidden (a seccomp profile answers ENOSYS or
// EPERM), processes are signalled with kill() by id, after checking that the id still names the
// process that was looked at.
bool pidfd_unavailable(int error) { return error == ENOSYS || error == EPERM; }

// The fields of /proc/<pid>/stat that process control looks at.
struct ProcessStat {
  char state = '?';
  int parent = 0;
  // Clock ticks after boot: a process that got a reused id started later.
  unsigned long long start_time = 0;
};

// Empty when the process is gone.
std::optional<ProcessStat> read_process_stat(int pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(stat_file, stat)) return std::nullopt;
  // The command name (field 2) may hold blanks and parentheses: the fields after it start
  // behind its last ')'.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  ProcessStat result;
  if (!(fields >> result.state >> result.parent)) return std::nullopt;
  // Fields 5 to 21 lie between the parent (4) and the start time (22).
  std::string skipped;
  for (int field = 5; field <= 21; ++field) {
    if (!(fields >> skipped)) return std::nullopt;
  }
  if (!(fields >> result.start_time)) return std::nullopt;
  return result;
}

bool has_ended(const ProcessStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

enum class WaitResult { exited, running, failed };

constexpr milliseconds exit_poll_interval{10};

// One process, pinned by a pidfd: signals sent through it reach that process or nobody, even
// when its id has been reused since. Without pidfds it is pinned by its id and start time, and a
// process listed as a child also by its parent, all checked again right before each kill().
class PinnedProcess {
 public:
  // Empty (errno set) when no process has that id; negative ids and 0 name none.
  static std::optional<PinnedProcess> open(int pid, std::optional<int> parent = std::nullopt) {
    if (pid <= 0) {
      errno = ESRCH;
      return std::nullopt;
    }
    const int fd = pidfd_open_call(pid);
    if (fd >= 0) return PinnedProcess(pid, UniqueFd(fd), 0, parent);
    if (!pidfd_unavailable(errno)) return std::nullopt;
    const auto stat = read_process_stat(pid);
    if (!stat) {
      errno = ESRCH;
      return std::nullopt;
    }
    return PinnedProcess(pid, UniqueFd(-1), stat->start_time, parent);
  }

  int pid() const { return pid_; }

  // 0 on success, else the error number.
  int send(int signal) const {
    if (fd_.get() >= 0) {
      if (pidfd_send_signal_call(fd_.get(), signal) == 0) return 0;
      if (!pidfd_unavailable(errno)) return errno;
    }
    return send_by_id(signal);
  }

  // Waits at most `timeout` for the process to end (a zombie has ended); `error` receives the
  // error number of a failed wait.
  WaitResult wait_for_exit(milliseconds timeout, int& error) const {
    return fd_.get() >= 0 ? wait_on_pidfd(timeout, error) : wait_by_id(timeout);
  }

  bool has_exited() const {
    int ignored = 0;
    return wait_for_exit(milliseconds{0}, ignored) == WaitResult::exited;
  }

 private:
  PinnedProcess(int pid, UniqueFd fd, unsigned long long start_time, std::optional<int> parent)
      : pid_(pid), fd_(std::move(fd)), start_time_(start_time), parent_(parent) {}

  // kill() names the process by its id alone, so the id must still name this process, and a
  // listed child must still be the child of the parent it was listed under.
  int send_by_id(int signal) const {
    const auto stat = read_process_stat(pid_);
    if (!stat || (parent_ && stat->parent != *parent_)) return ESRCH;
    const bool same_process = fd_.get() >= 0 ? !has_exited() : stat->start_time == start_time_;
    if (!same_process) return ESRCH;
    return ::kill(pid_, signal) == 0 ? 0 : errno;
  }

  // Without a pidfd: gone, a zombie, or its id taken by a later process.
  bool ended_by_id() const {
    const auto stat = read_process_stat(pid_);
    return !stat || has_ended(*stat) || stat->start_time != start_time_;
  }

  WaitResult wait_on_pidfd(milliseconds timeout, int& error) const {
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

  // Nothing announces the end of a process that is not our child: look again every few
  // milliseconds.
  WaitResult wait_by_id(milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (ended_by_id()) return WaitResult::exited;
      const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return WaitResult::running;
      ::poll(nullptr, 0, static_cast<int>(std::min(left, exit_poll_interval).count()));
    }
  }

  int pid_;
  UniqueFd fd_;
  unsigned long long start_time_;
  std::optional<int> parent_;
};

// Pins a process listed as a child of `parent`, but only while it is still that child: the
// parent read from /proc after the process is pinned must be `parent`, and `parent` must still be
// alive afterwards, so that neither id can have been reused by another process.
std::optional<PinnedProcess> open_child(int pid, const PinnedProcess& parent) {
  auto child = PinnedProcess::open(pid, parent.pid());
  if (!child) return std::nullopt;
  const auto stat = read_process_stat(pid);
  if (!stat || stat->parent != parent.pid() || parent.has_exited()) return std::nullopt;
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

std::vector<int> descendant_pids(int root) {
  std::vector<std::pair<int, int>> processes;  // (pid, parent)
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (const auto stat = read_process_stat(pid)) processes.emplace_back(pid, stat->parent);
  }
  std::vector<int> below{root};
  for (std::size_t next = 0; next < below.size(); ++next) {
    for (const auto& [pid, parent] : processes) {
      if (parent == below[next]) below.push_back(pid);
    }
  }
  below.erase(below.begin());
  return below;
}

}  // namespace kr_utils_common

// =============================================================================================
// Validators, conversions and file checks
// =============================================================================================

namespace kr_utils_common {

namespace {

// The longest texts the pattern validators look at. libstdc++'s regex matcher recurses once per
// character and overflows the stack on texts of some ten thousand characters.
constexpr std::size_t max_hostname_length = 253;
constexpr std::size_t max_email_length = 254;
constexpr std::size_t max_url_length = 2048;
constexpr std::size_t max_https_ip_length = 64;  // "https://" + a full IPv6 address is 47

bool matches(const std::string& text, std::size_t max_length, const char* pattern) {
  if (text.size() > max_length) return false;
  try {
    return std::regex_match(text, std::regex(pattern));
  } catch (const std::exception&) {
    return false;
  }
}

// A byte test in the classic locale, whatever the global locale is.
bool is_classic(std::ctype_base::mask mask, char c) {
  static const auto& facet = std::use_facet<std::ctype<char>>(std::locale::classic());
  return facet.is(mask, c);
}

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool is_uint(const std::string& text) {
  if (text.empty()) return false;
  try {
    return std::to_string(std::stoul(text, nullptr, 10)) == text;
  } catch (...) {
    return false;
  }
}

bool is_time(const std::string& text) {
  try {
    // libstdc++ stops without failing when the text ends before the format does ("12:30"), so a
    // blank is put behind the text: a complete time never reads to the end of the stream.
    std::istringstream stream(text + " ");
    stream.imbue(std::locale::classic());
    std::tm time{};
    stream >> std::get_time(&time, "%H:%M:%S");
    return !stream.fail() && !stream.eof();
  } catch (...) {
    return false;
  }
}

bool is_hostname(const std::string& text) {
  return matches(text, max_hostname_length,
                 "^([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9])"
                 "(\\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9]))*$");
}

bool is_email(const std::string& text) {
  return matches(text, max_email_length, "^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,6}$");
}

bool is_https_url_strict(const std::string& text) {
  return matches(text, max_url_length,
                 "(https://)?[a-zA-Z0-9@:%._\\-\\+~#?&//=]{2,256}\\.[a-z]{2,6}\\b"
                 "([-a-zA-Z0-9@%._\\-\\//=]*)");
}

bool is_https_ip_strict(const std::string& text) {
  return matches(text, max_https_ip_length,
                 "https://(([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])\\.){3}"
                 "([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])") ||
         matches(text, max_https_ip_length, "https://((([0-9a-fA-F]){1,4})\\:){7}([0-9a-fA-F]){1,4}");
}

bool is_ip_address(const std::string& text) {
  try {
    boost::system::error_code error;
    boost::asio::ip::make_address(text, error);
    return !error;
  } catch (...) {
    return false;
  }
}

bool is_valid_uuid(const std::string& text) {
  try {
    const boost::uuids::uuid uuid = boost::uuids::string_generator()(text);
    const int version = static_cast<int>(uuid.version());
    return version >= 1 && version <= 5;
  } catch (...) {
    return false;
  }
}

bool string_to_uint(const std::string& text, unsigned int& value) {
  if (!is_uint(text)) return false;
  try {
    const unsigned long converted = std::stoul(text, nullptr, 10);
    // A larger number is refused rather than silently cut to its low 32 bits.
    if (converted > UINT_MAX) return false;
    value = static_cast<unsigned int>(converted);
    return true;
  } catch (...) {
    return false;
  }
}

std::string base64_encode(const std::string& data) {
  std::string encoded;
  encoded.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::size_t count = std::min<std::size_t>(3, data.size() - i);
    uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = (group << 8) | (j < count ? static_cast<unsigned char>(data[i + j]) : 0U);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      encoded += j <= count ? base64_alphabet[(group >> (18 - 6 * j)) & 0x3F] : '=';
    }
  }
  return encoded;
}

std::string base64_decode(const std::string& text) {
  // Padding only completes the last group; it never stands for data bytes.
  const std::size_t data_end = text.find_last_not_of('=') + 1;  // npos + 1 == 0
  std::string decoded;
  decoded.reserve(data_end * 3 / 4);
  uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    const int value = base64_value(text[i]);
    if (value < 0) {
      throw std::invalid_argument("kr_utils_common::base64_decode: invalid character at offset " +
                                  std::to_string(i));
    }
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      decoded += static_cast<char>((bits >> bit_count) & 0xFF);
    }
  }
  return decoded;
}

std::string size_to_human(float size, unsigned int precision) {
  static const std::vector<std::string> units{"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  std::size_t divisions = 0;
  // An infinite size would never drop below 1024.
  while (std::isfinite(size) && size >= 1024) {
    size /= 1024;
    ++divisions;
  }
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  stream << std::fixed << std::setprecision(static_cast<int>(precision)) << size;
  std::string number = stream.str();
  if (precision > 0) {
    const std::string zero_fraction = "." + std::string(precision, '0');
    for (auto at = number.find(zero_fraction); at != std::string::npos; at = number.find(zero_fraction)) {
      number.erase(at, zero_fraction.size());
    }
  }
  const bool known = std::isfinite(size) && divisions < units.size();
  return number + " " + (known ? units[divisions] : std::string("Unknown"));
}

std::string digest_as_string(const unsigned char* digest, unsigned int length) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * static_cast<std::size_t>(length));
  for (unsigned int i = 0; i < length; ++i) {
    text += hex_digits[digest[i] >> 4];
    text += hex_digits[digest[i] & 0x0F];
  }
  return text;
}

void print_digest(unsigned char* digest, unsigned int bits) {
  const std::string hex = digest_as_string(digest, bits / 8);
  for (std::size_t i = 0; i < hex.size(); i += 2) std::cout << hex.substr(i, 2) << ' ';
  std::cout << std::endl;
}

bool check_password_complexity(const std::string& password, std::string& message, bool refuse) {
  constexpr std::size_t min_length = 12;
  constexpr int min_upper = 1;
  constexpr int min_special = 1;
  constexpr int min_digit = 1;
  std::ostringstream requirement;
  requirement << "Password minimum length must be no shorter than " << min_length
              << " symbols and must contain at least " << min_upper << " upper case letter, "
              << min_special << " special character, " << min_digit << " digit";
  if (!refuse && password.size() >= min_length) {
    const auto count = [&password](std::ctype_base::mask mask) {
      return std::count_if(password.begin(), password.end(), [mask](char c) { return is_classic(mask, c); });
    };
    if (count(std::ctype_base::upper) >= min_upper && count(std::ctype_base::punct) >= min_special &&
        count(std::ctype_base::digit) >= min_digit) {
      return true;
    }
  }
  message = requirement.str();
  return false;
}

bool is_sparse_file(const std::string& path, bool& sparse, std::string& error) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    error = std::strerror(errno);
    return false;
  }
  const bool fewer_blocks = static_cast<long long>(status.st_blocks) * 512 < static_cast<long long>(status.st_size);
  if (!fewer_blocks || !S_ISREG(status.st_mode)) {
    sparse = fewer_blocks;
    return true;
  }
  // Compressed or inline-data files also occupy fewer blocks than their size; only a hole before
  // the end makes a file sparse. Without a readable file or hole support the block count decides.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    sparse = true;
    return true;
  }
  const off_t first_hole = ::lseek(file.get(), 0, SEEK_HOLE);
  sparse = first_hole < 0 || first_hole < status.st_size;
  return true;
}

int64_t get_file_size(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    std::perror(("get_file_size: open input_file: " + path + ": ").c_str());
    return -1;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    std::perror(("get_file_size: stat: " + path).c_str());
    return -1;
  }
  if (S_ISREG(status.st_mode)) return status.st_size;
  if (S_ISBLK(status.st_mode)) {
    unsigned long sectors = 0;
    if (::ioctl(file.get(), BLKGETSIZE, &sectors) != 0) {
      std::perror(("get_file_size: BLKGETSIZE: " + path).c_str());
      return -1;
    }
    return static_cast<int64_t>(sectors) * 512;
  }
  std::cerr << "get_file_size: wrong input file type" << path << std::endl;
  return -1;
}

int64_t get_symlink_size(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    std::perror(("get_symlink_size: lstat: " + path).c_str());
    return 0;
  }
  if (!S_ISLNK(status.st_mode)) {
    std::cerr << "get_symlink_size: wrong input file type" << path << " is not a link!" << std::endl;
    return 0;
  }
  return status.st_size;
}

namespace {

// Bytes available to unprivileged users on the file system of `path`, or nothing (reported).
std::optional<unsigned long long> free_space(const std::string& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) {
    std::perror(("Can't call statfs for: " + path).c_str());
    return std::nullopt;
  }
  return static_cast<unsigned long long>(info.f_bavail) * static_cast<unsigned long long>(info.f_frsize);
}

// Size of `file` measured by seeking to its end, or nothing (reported).
std::optional<unsigned long long> seek_size(const std::string& file) {
  const UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (descriptor.get() < 0) {
    std::perror(("Can't open: " + file).c_str());
    return std::nullopt;
  }
  const off_t end = ::lseek(descriptor.get(), 0, SEEK_END);
  if (end < 0) {
    std::perror(("Can't lseek: " + file).c_str());
    return std::nullopt;
  }
  return static_cast<unsigned long long>(end);
}

}  // namespace

bool check_free_space(const std::string& path, const unsigned long long& bytes) {
  try {
    const auto available = free_space(path);
    return available && *available >= bytes;
  } catch (const std::exception& e) {
    std::cerr << "kr_utils_common::check_free_space: " << e.what() << std::endl;
    return false;
  }
}

bool check_free_space(const std::string& path, const std::string& file) {
  try {
    const auto available = free_space(path);
    if (!available) return false;
    const auto needed = seek_size(file);
    return needed && *available >= *needed;
  } catch (const std::exception& e) {
    std::cerr << "kr_utils_common::check_free_space: " << e.what() << std::endl;
    return false;
  }
}

std::string get_nodename() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return names.nodename;
}

bool get_hw_platform(std::string& output) {
  const std::string command = "dmidecode -t system|grep 'Manufacturer\\|Product'";
  if (execute_command(command, output) == 0) return true;
  KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": the following command produced an error: " << command
                               << std::endl;
  KrLogStream(KrLogLvl::Error) << "command output: " << output;
  return false;
}

}  // namespace kr_utils_common
