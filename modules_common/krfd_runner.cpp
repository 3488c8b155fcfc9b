// The krfd runner: starts one krfd command line through the shell, passes its progress lines
// to the backup client as they come, keeps the rest of its output for error reports and turns
// its wait status into success, failure or success with a defect.
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "kr_file_io.h"
#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_quoting.h"
#include "kr_spawn.h"


namespace {

constexpr const char* runner_signature =
    "bool KrModuleUniversal::run_krfd_command(const std::string&, std::string&, pid_t&, std::string&)";

constexpr std::string_view pid_prefix = "KRFD PID: ";
constexpr std::array<std::string_view, 3> result_prefixes = {"Packed: ", "Unpacked: ", "Transferred: "};

constexpr int exit_error_flag = 1;
constexpr int exit_defect_flag = 100;

using korvane::UniqueFd;

// The shell that runs one command line with its standard output on a pipe. The shell is waited
// for on every path: through finish(), or by the destructor when the reading stopped early (the
// stream is closed first, so a child that still writes ends on a broken pipe).
class ShellChild {
 public:
  // False when the shell could not be started.
  bool start(const std::string& command) {
    UniqueFd write_end;
    // Only the child keeps the write end, so the stream ends when the child's output ends.
    return korvane::open_pipe(output_, write_end) && shell_.start(command, write_end.get());
  }

  int output() const { return output_.get(); }

  // Closes the stream and collects the wait status of the shell; false when there is none.
  bool finish(int& status) {
    output_.reset();
    return shell_.wait(status);
  }

 private:
  korvane::ShellProcess shell_;
  UniqueFd output_;  // closed before the shell is waited for: members go in reverse order
};

// Reads the whole stream; calls on_line for every line as soon as its end arrived. A newline and
// a carriage return each end a line; text after the last line end is dropped. False on a read
// error.
template <typename OnLine>
bool read_lines(int fd, OnLine&& on_line) {
  std::array<char, 4096> buffer{};
  std::string line;
  while (true) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count == 0) return true;
    if (count < 0) {
      if (errno == EINTR) continue;  // a signal handler ran; the child is still there
      return false;
    }
    for (ssize_t i = 0; i < count; ++i) {
      const char c = buffer[static_cast<std::size_t>(i)];
      if (c == '\n' || c == '\r') {
        on_line(line);
        line.clear();
      } else {
        line.push_back(c);
      }
    }
  }
}

bool starts_with(const std::string& line, std::string_view prefix) { return line.starts_with(prefix); }

// The backup client reads these lines while krfd still runs.
void echo(const std::string& line) { std::cout << line << std::endl; }

std::string hex(int value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

// What the runner makes of one line of krfd's output.
class LineHandler {
 public:
  LineHandler(std::string& output, pid_t& pid, std::string& result) : output_(output), pid_(pid), result_(result) {}

  // Throws std::invalid_argument or std::out_of_range for a process id that is not a number.
  void operator()(const std::string& line) {
    if (starts_with(line, pid_prefix)) {
      const int announced = std::stoi(line.substr(pid_prefix.size()));
      // Zero or a negative id would make a later signal reach a whole process group.
      if (announced > 0) pid_ = announced;
      echo(line);
      return;
    }
    for (const auto prefix : result_prefixes) {
      if (starts_with(line, prefix)) {
        result_ = line.substr(prefix.size());
        echo(line);
        return;
      }
    }
    output_ += line;
    output_ += '\n';
  }

 private:
  std::string& output_;
  pid_t& pid_;
  std::string& result_;
};

// The outcome of the wait status of a finished run. The process id is forgotten once krfd has
// ended, whatever ended it: the id may soon belong to another process.
bool judge_status(int status, pid_t& pid, bool& defect) {
  if (WIFSIGNALED(status)) {
    pid = 0;
    KrLogStream(KrLogLvl::Warning) << "krfd process terminates with 0x" << hex(WTERMSIG(status)) << " signal."
                                   << std::endl;
    if (WCOREDUMP(status)) KrLogStream(KrLogLvl::Warning) << "core dump occured." << std::endl;
    return false;
  }
  if (WIFSTOPPED(status)) {
    KrLogStream(KrLogLvl::Warning) << "krfd process stops with 0x" << hex(WSTOPSIG(status)) << " signal."
                                   << std::endl;
    return false;
  }
  if (!WIFEXITED(status)) {
    KrLogStream(KrLogLvl::Warning) << "krfd process unknown exit." << std::endl;
    return false;
  }
  const int code = WEXITSTATUS(status);
  KrLogStream(KrLogLvl::Debug) << "krfd process exits with 0x" << hex(code) << " status." << std::endl;
  pid = 0;
  switch (code) {
    case 0:
      return true;
    case exit_error_flag:
      KrLogStream(KrLogLvl::Warning) << "krfd finished with an error flag" << std::endl;
      return false;
    case exit_defect_flag:
      defect = true;
      KrLogStream(KrLogLvl::Warning) << "krfd finished with a defect flag" << std::endl;
      return true;
    default:
      return false;
  }
}

}  // namespace

bool KrModuleUniversal::run_krfd_command(const std::string& command, std::string& output, pid_t& pid,
                                         std::string& result) {
  KrLogStream(KrLogLvl::Info) << runner_signature << ":krfd command: " << command << std::endl;

  ShellChild child;
  if (!child.start(command)) {
    KrLogStream(KrLogLvl::Error) << runner_signature << ": couldn't start OS command: " << command << std::endl;
    return false;
  }

  std::string failure;
  try {
    if (!read_lines(child.output(), LineHandler(output, pid, result))) {
      failure = "unable to read the output of: " + command;
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }

  int status = 0;
  const bool waited = child.finish(status);
  if (!failure.empty()) {
    // The stream was closed before the child's end: it ends at its next write at the latest.
    if (waited) pid = 0;
    KrLogStream(KrLogLvl::Error) << runner_signature << ": " << failure << std::endl;
    return false;
  }
  if (!waited) {
    KrLogStream(KrLogLvl::Error) << runner_signature << ": unable to collect the status of: " << command
                                 << std::endl;
    return false;
  }
  KrLogStream(KrLogLvl::Debug) << "krfd process status 0x" << hex(status) << "." << std::endl;
  return judge_status(status, pid, defect_);
}

bool KrModuleUniversal::key_file_has_cipher(const std::string& error_prefix) const {
  // Only the default can stand for "no -C": any other cipher was asked for.
  const bool cipher_asked = options_.crypto_algorithm != "nocrypt" || options_.crypto_algorithm_given;
  if (options_.key_file.empty() || cipher_asked) return true;
  KrLogStream(KrLogLvl::Error) << error_prefix << "the key file " << options_.key_file
                               << " (-k) was given without a cipher (-C), and without one nothing is encrypted: "
                               << "give -C with the cipher, or -C nocrypt for an archive without encryption"
                               << std::endl;
  return false;
}

bool KrModuleUniversal::cipher_key_file_present(const std::string& error_prefix) const {
  if (!key_file_has_cipher(error_prefix)) return false;
  if (options_.crypto_algorithm == "nocrypt") return true;
  if (options_.key_file.empty()) {
    KrLogStream(KrLogLvl::Error) << error_prefix << "you must define key file" << std::endl;
    return false;
  }
  if (!boost::filesystem::exists(options_.key_file)) {
    KrLogStream(KrLogLvl::Error) << error_prefix << "there is no key file: " << options_.key_file << std::endl;
    return false;
  }
  return true;
}

bool KrModuleUniversal::append_cipher_options(std::string& command, const std::string& error_prefix) const {
  if (!cipher_key_file_present(error_prefix)) return false;
  if (options_.crypto_algorithm == "nocrypt") return true;
  command += " -C " + korvane::shell_quoted(options_.crypto_algorithm) + " -k " +
             korvane::shell_quoted(options_.key_file);
  return true;
}
