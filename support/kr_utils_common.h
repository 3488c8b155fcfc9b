// Common utilities of the support library. They report their own progress and errors straight
// to standard output and standard error (not through log records); error lines begin with the
// qualified function name.
#pragma once

#include <string>

namespace kr_utils_common {

// ---------------------------------------------------------------------------------------------
// Command runner
// ---------------------------------------------------------------------------------------------

// Runs `command` through /bin/sh with " 2>&1" appended, so that its error output is merged into
// its standard output, and appends everything it writes to `output` (never cleared; every byte
// kept). Returns the exit code of a command that ended normally, 128 + the signal number for one
// ended by a signal (as shells report it), 1 when the shell cannot be started and -1 when the run
// fails (an exception, or the status of the command cannot be collected).
int execute_command(std::string command, std::string& output);

// ---------------------------------------------------------------------------------------------
// Process control
//
// Every signal goes through a pidfd opened before the process is checked, so that a process id
// reused by another process in the meantime is never signalled. Needs Linux 5.3 or later.
// ---------------------------------------------------------------------------------------------

// Sends `signal` to `pid` after checking that the process exists. True when `pid` is 0 (nothing
// sent) or the signal was sent; false when the process does not exist or cannot be signalled.
bool send_signal(int pid, int signal);

// Sends SIGTERM to `pid` and, when the process has not ended one second later, SIGKILL.
// True when the process ended after SIGTERM or was sent SIGKILL.
bool synchronous_terminate(const int& pid);

// Terminates, with the logic of synchronous_terminate, every leaf of the process tree below
// `pid` (`pid` itself when it has no child). Processes with children are never signalled. Only
// processes that are still children of the parent they were listed under are signalled.
void kill_childs(int pid);

}  // namespace kr_utils_common
