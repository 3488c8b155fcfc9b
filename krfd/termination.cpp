/*
 * Installs handlers for SIGTERM, SIGINT and SIGHUP that only record the first signal and write a
 * byte to a pipe. The run notices it through stop_if_terminated(), or through wait_ready(), which
 * polls that pipe beside the awaited descriptor, and throws Terminated; end_by_signal() later ends
 * the process by that signal.
 */
#include "termination.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace krfd {
namespace {

volatile sig_atomic_t recorded_signal = 0;
int wake_pipe[2] = {-1, -1};  // the handler writes one byte; waits watch the reading end
thread_local int wait_cancel_fd = -1;

extern "C" void record_termination(int signal_number) {
  // Only the first signal is kept; later ones do not overwrite it.
  if (recorded_signal == 0) recorded_signal = signal_number;
  // write() may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  // The pipe is non-blocking, so a full pipe cannot stall the handler.
  if (wake_pipe[1] >= 0) [[maybe_unused]] const auto ignored = ::write(wake_pipe[1], "x", 1);
  errno = saved;
}

}  // namespace

Terminated::Terminated(int signal_number)
    : Error("stopped by signal " + std::to_string(signal_number) + "; what this run wrote was removed"),
      signal_number_(signal_number) {}

void defer_termination_signals() {
  // The pipe is made once; later calls reuse it.
  if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw Error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  struct sigaction action {};
  action.sa_handler = record_termination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns so that the run can stop
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
}

int pending_termination() { return recorded_signal; }

void stop_if_terminated() {
  if (const int signal_number = recorded_signal; signal_number != 0) throw Terminated(signal_number);
}

void wait_ready(int fd, short events) {
  if (fd < 0) throw Error("waiting on a closed descriptor");
  while (true) {
    // The wake pipe is never drained, so once a byte is in it poll returns at once and this check
    // throws on the next pass.
    stop_if_terminated();
    // poll() skips a negative descriptor: no pipe before the first deferral, no cancel outside stages.
    pollfd watched[3] = {{fd, events, 0}, {wake_pipe[0], POLLIN, 0}, {wait_cancel_fd, POLLIN, 0}};
    const int ready = ::poll(watched, 3, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw Error(std::string("cannot wait for data: ") + std::strerror(errno));
    // A cancel wins even when fd is ready at the same time.
    if (watched[2].revents != 0) throw Error("the wait was cancelled");
    if (watched[0].revents != 0) return;
  }
}

void set_wait_cancel_fd(int cancel_fd) { wait_cancel_fd = cancel_fd; }

void end_by_signal(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

}  // namespace krfd
