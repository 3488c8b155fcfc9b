// kr_run_without_pidfd ERRNO PROGRAM [ARG...]: runs PROGRAM where pidfd_open and
// pidfd_send_signal fail with the error number ERRNO, as on a kernel before 5.3 (ENOSYS) or under
// a container's seccomp profile. The filter stays in force for everything PROGRAM starts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../support/pidfd_filter.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ERRNO PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  const int error = std::atoi(argv[1]);
  if (error <= 0 || !kr_pidfd_filter::forbid_pidfd_calls(error) || !kr_pidfd_filter::pidfd_calls_fail_with(error)) {
    std::perror("kr_run_without_pidfd: the seccomp filter is not in force");
    return 2;
  }
  ::execv(argv[2], argv + 2);
  std::perror(("kr_run_without_pidfd: " + std::string(argv[2])).c_str());
  return 127;
}
