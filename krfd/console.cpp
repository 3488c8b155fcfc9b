#include "console.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "kr_file_io.h"
#include "kr_quoting.h"
#include "krfd_error.h"

namespace krfd {

std::string printable(const std::string& name) { return korvane::with_controls_escaped(name); }

// One write call per line: stages on other threads print progress lines too, and a line must
// never be split by another. A line that cannot be written means that the caller is gone (a
// closed pipe, EPIPE): the run ends as a termination does, and nothing it wrote is kept.
void print_line(const std::string& line) {
  std::fflush(stdout);
  if (const int error = korvane::write_all(STDOUT_FILENO, line + '\n'); error != 0) {
    throw Error(std::string("cannot write to standard output (") + std::strerror(error) +
                "): the caller no longer reads krfd's lines; nothing of this run is kept");
  }
}

void announce_pid() { print_line("KRFD PID: " + std::to_string(::getpid())); }

void print_note(const std::string& text) {
  std::fflush(stdout);  // keep the order of both streams when they share one pipe
  // Notes quote library messages that hold raw file names: a newline in a name must not start a
  // line of its own, which the runner could take for a marked line.
  std::string line = "krfd: ";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    line += byte < 0x20 || byte == 0x7f ? printable(std::string(1, c)) : std::string(1, c);
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string utc_time_text(std::int64_t seconds, const char* format) {
  const auto value = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&value, &parts);
  char text[64];
  return std::string(text, std::strftime(text, sizeof text, format, &parts));
}

void Progress::advance(const std::string& current_name, std::uint64_t bytes) {
  total_bytes_ += bytes;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_line_ < std::chrono::seconds(1) || quiet_.count(current_name) != 0) return;
  last_line_ = now;
  named_.insert(current_name);
  print_line(prefix_ + printable(current_name) + " " + std::to_string(total_bytes_) + " bytes so far");
}

void Progress::record_done(const std::string& name, std::uint64_t record_bytes) {
  print_line(prefix_ + printable(name) + " " + std::to_string(record_bytes) + " bytes");
}

void Progress::summary(const std::string& text) const { print_line(prefix_ + text); }

}  // namespace krfd
