#include "termination.h"

#include <signal.h>
#include <unistd.h>

#include <string>

namespace krfd {
namespace {

volatile sig_atomic_t recorded_signal = 0;

extern "C" void record_termination(int signal_number) {
  if (recorded_signal == 0) recorded_signal = signal_number;
}

}  // namespace

Terminated::Terminated(int signal_number)
    : Error("stopped by signal " + std::to_string(signal_number) + "; what this run wrote was removed"),
      signal_number_(signal_number) {}

void defer_termination_signals() {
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
