// What krfd writes for the framework: the process-id line, progress lines flushed one by one, and
// one-line notes and errors on standard error. Lines never hold a carriage return or a raw newline.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

namespace krfd {

// A name made safe for one output line: backslash, control characters and DEL as C escapes.
std::string printable(const std::string& name);

void announce_pid();                              // "KRFD PID: <pid>"
// Standard output, written at once; throws krfd::Error when it cannot be written (the caller is gone).
void print_line(const std::string& line);
void print_note(const std::string& text);         // "krfd: " + text on standard error, one line

// A time in seconds since the epoch, in UTC, as strftime's `format` writes it.
std::string utc_time_text(std::int64_t seconds, const char* format);

// Progress lines with a fixed prefix ("Packed: " or "Unpacked: "). Each record done gets a line;
// a long record gets at most one line a second while it runs.
class Progress {
 public:
  explicit Progress(std::string prefix) : prefix_(std::move(prefix)) {}
  void advance(const std::string& current_name, std::uint64_t bytes);
  // The names progress lines were printed for; those given to quiet_about() get none (an earlier
  // reading of the same archive named them already).
  const std::set<std::string>& named() const { return named_; }
  void quiet_about(std::set<std::string> names) { quiet_ = std::move(names); }
  void record_done(const std::string& name, std::uint64_t record_bytes);
  void summary(const std::string& text) const;
  std::uint64_t total_bytes() const { return total_bytes_; }

 private:
  std::string prefix_;
  std::uint64_t total_bytes_ = 0;
  std::set<std::string> named_;
  std::set<std::string> quiet_;
  std::chrono::steady_clock::time_point last_line_ = std::chrono::steady_clock::now();
};

}  // namespace krfd
