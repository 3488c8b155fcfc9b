// Helpers shared by the logging tests: console capture, a clean logging state per test and a
// bounded run of a body in a forked child.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kr_logger.h"

namespace kr_log_test {

// Redirects a standard stream into a string for its lifetime.
class StreamCapture {
 public:
  explicit StreamCapture(std::ostream& stream) : stream_(stream), previous_(stream.rdbuf(buffer_.rdbuf())) {}
  ~StreamCapture() { stream_.rdbuf(previous_); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  std::string text() const { return buffer_.str(); }

 private:
  std::ostream& stream_;
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

inline const std::regex& time_stamp_expression() {
  static const std::regex expression(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] )");
  return expression;
}

// The text with every "[YYYY-MM-DD HH:MM:SS] " removed.
inline std::string without_time_stamps(const std::string& text) {
  return std::regex_replace(text, time_stamp_expression(), "");
}

inline std::size_t count_time_stamps(const std::string& text) {
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), time_stamp_expression()), std::sregex_iterator()));
}

// Every test starts without registered destinations, with the settings already "loaded" and the
// default limits; everything is put back afterwards.
class LoggerStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = KrLogStream::global_log_level_.load();
    saved_read_config_ = KrLogStream::read_config_.load();
    KrLogStream::read_config_ = false;
    KrLogStream::global_log_level_ = KrLogLvl::InfoMask;
    KrLogStream::m_logging_enabled = true;
    KrLogStream::clear_loggers();
    KrLogStream::set_tag("");
    KrDestination::FileLogger::set_max_size(1);
    KrDestination::FileLogger::set_max_rotate(10);
  }
  void TearDown() override {
    KrLogStream::clear_loggers();
    KrLogStream::set_tag("");
    KrLogStream::m_logging_enabled = true;
    KrLogStream::global_log_level_ = saved_level_;
    KrLogStream::read_config_ = saved_read_config_;
    KrDestination::FileLogger::set_max_size(1);
    KrDestination::FileLogger::set_max_rotate(10);
  }

 private:
  std::uint32_t saved_level_ = KrLogLvl::InfoMask;
  bool saved_read_config_ = false;
};

struct ChildOutcome {
  bool timed_out = false;
  int exit_code = -1;   // when the child exited
  int term_signal = 0;  // when a signal ended it
};

// Runs `body` in a forked child, whose exit code is body's result; a child still running after
// `timeout` is killed and reported as timed out, so that a hang fails the test instead of
// stopping the suite.
inline ChildOutcome run_in_child(const std::function<int()>& body, std::chrono::milliseconds timeout) {
  std::cout.flush();
  std::cerr.flush();
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
      code = 99;
    }
    ::_exit(code);
  }
  ChildOutcome outcome;
  if (child < 0) {
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      outcome.timed_out = true;
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.term_signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace kr_log_test
