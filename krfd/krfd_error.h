// Errors that end a krfd run with exit status 1 and one clear message.
#pragma once

#include <stdexcept>
#include <string>

namespace krfd {

// Any failure that makes the run fail; main() prints "krfd: error: " + what() and exits 1.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Exit statuses the framework reads.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_defect = 100;  // finished, but some data could not be taken as it was

}  // namespace krfd
