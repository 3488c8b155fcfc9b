// Termination signals (SIGTERM, SIGINT, SIGHUP) during a restore. The handler only records the
// signal; the restore stops at its next piece of data, removes what it wrote and then ends by
// that same signal, so that the process that sent it sees what it asked for.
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

// Ends the process by the signal with its default action.
[[noreturn]] void end_by_signal(int signal_number);

}  // namespace krfd
