// A Docker engine of one test program's own that holds nothing at all, not even the image
// "ubuntu" (tests/sandbox/docker_engine.sh start DIR --empty): a state the shared engine of
// scripts/test.sh cannot show while other test programs use it. Started by the constructor,
// stopped with its state by the destructor; it also stops when the test program dies.
#pragma once

#include <string>

#include "harness.h"

namespace kr_test {

class EmptyDockerEngine {
 public:
  // Starts the engine; throws std::runtime_error with the script's output when it cannot.
  EmptyDockerEngine();
  ~EmptyDockerEngine();
  EmptyDockerEngine(const EmptyDockerEngine&) = delete;
  EmptyDockerEngine& operator=(const EmptyDockerEngine&) = delete;

  // The DOCKER_HOST value that reaches it.
  const std::string& host() const { return host_; }

 private:
  void stop() const;

  const TempDir scratch_;
  const std::string state_;  // the engine's own directory inside scratch_
  std::string host_;
};

}  // namespace kr_test
