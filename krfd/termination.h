// Termination signals (SIGTERM, SIGINT, SIGHUP) during a restore or a media-store transfer. The
// handler only records the signal (and wakes wait_ready()); the run stops at its next piece of
// data, removes what it wrote and then ends by that same signal, so that the process that sent
// it sees what it asked for.
#pragma once

#include "krfd_error.h"

namespace krfd {

// Thrown where a recorded termination signal stops the run; main() ends by the signal.
class Terminated : public Error {
 public:
  explicit Terminated(int signal_number);
  int signal_number() const { return signal_number_; }

 private:
  int signal_number_;
};

void defer_termination_signals();

// The recorded signal, or 0.
int pending_termination();

// Throws Terminated when a termination signal was recorded.
void stop_if_terminated();

// Waits until fd is ready for events (POLLIN or POLLOUT; an end or error counts as ready) and
// throws Terminated when a termination signal comes first. A signal that arrives just before
// the wait is not lost: the handler leaves a byte in a pipe that the wait watches too.
void wait_ready(int fd, short events);

// Makes wait_ready() on the calling thread throw krfd::Error once cancel_fd is readable: a stage
// of a pipeline that stopped must not keep waiting on a pipe that may never move again.
void set_wait_cancel_fd(int cancel_fd);

// Ends the process by the signal with its default action.
[[noreturn]] void end_by_signal(int signal_number);

}  // namespace krfd
