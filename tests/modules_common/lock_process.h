// Forked helper processes for the resource-lock tests: record locks belong to a process, so every
// exclusion test needs a second one. A child runs a body, talks to the parent in single bytes
// over two pipes and reports through its exit code.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace kr_lock_test {

using namespace std::chrono_literals;

// One end of the two pipes between parent and child.
class Channel {
 public:
  Channel(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

  bool send(char byte) const { return ::write(write_fd_, &byte, 1) == 1; }

  // The next byte, or no value when none came in time or the other side closed its end.
  std::optional<char> receive(std::chrono::milliseconds timeout = 30s) const {
    pollfd wanted{read_fd_, POLLIN, 0};
    if (::poll(&wanted, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char byte = 0;
    if (::read(read_fd_, &byte, 1) != 1) return std::nullopt;
    return byte;
  }

  // Waits for one particular byte; false on anything else.
  bool expect(char byte, std::chrono::milliseconds timeout = 30s) const { return receive(timeout) == byte; }

 private:
  int read_fd_;
  int write_fd_;
};

class ForkedProcess {
 public:
  // The body's result becomes the child's exit code; an escaping exception gives 120.
  explicit ForkedProcess(const std::function<int(Channel&)>& body) {
    int to_child[2];
    int to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) throw std::runtime_error("pipe failed");
    std::cout.flush();
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      Channel channel(to_child[0], to_parent[1]);
      int code = 120;
      try {
        code = body(channel);
      } catch (...) {
      }
      std::cout.flush();
      std::fflush(nullptr);
      ::_exit(code);  // no destructors of the parent's objects run here
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    read_fd_ = to_parent[0];
    write_fd_ = to_child[1];
  }

  ~ForkedProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(read_fd_);
    ::close(write_fd_);
  }

  ForkedProcess(const ForkedProcess&) = delete;
  ForkedProcess& operator=(const ForkedProcess&) = delete;

  Channel channel() const { return Channel(read_fd_, write_fd_); }
  pid_t pid() const { return pid_; }

  // The child's exit code; -1 when it was killed by a signal or did not end in time (it is then
  // killed).
  int wait(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (done < 0 || std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(2ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace kr_lock_test
