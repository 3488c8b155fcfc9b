// A helper program that krfd starts itself (the OpenSSH client of an ssh media store): argv
// passed as it is, no shell on this side; standard input and output on pipes when asked, else
// /dev/null; the error output kept in an in-memory file, so that a talkative child can never
// block on it and a failure can be explained with the child's own words.
//
// While children run, SIGTSTP stops them along with krfd and SIGCONT continues them: the module
// framework signals only the process id krfd announced.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "file_util.h"

namespace krfd {

class ChildProcess {
 public:
  struct Pipes {
    bool feed_input = false;    // write to the child's standard input through input()
    bool read_output = false;   // read the child's standard output through output()
  };

  ChildProcess(const std::vector<std::string>& argv, Pipes pipes);
  // A child still running is terminated and waited for.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int input() const { return input_.get(); }
  int output() const { return output_.get(); }
  void close_input() { input_.reset(); }
  void close_output() { output_.reset(); }

  // Waits for the child (through interruptions) and gives its status: the exit code, or 128 +
  // the signal that ended it. Later calls give the same status.
  int wait();

  // The end of what the child wrote on its error output, as one line for a message.
  std::string error_text() const;

 private:
  pid_t pid_ = -1;
  FileDescriptor input_;
  FileDescriptor output_;
  FileDescriptor errors_;
  std::optional<int> status_;
};

}  // namespace krfd
