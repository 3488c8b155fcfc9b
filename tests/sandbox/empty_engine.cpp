/*
 * Starts a private Docker engine through the engine script with its state in a scratch directory,
 * keeps the first line the script prints as the host, and stops the engine when destroyed or when
 * starting fails.
 */
#include "empty_engine.h"

#include <unistd.h>

#include <stdexcept>

#include "harness.h"

namespace kr_test {
namespace {

const std::string engine_script = KR_DOCKER_ENGINE_SCRIPT;

}  // namespace

EmptyDockerEngine::EmptyDockerEngine() : state_(scratch_ / "engine") {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(300);
  // The script watches this process: should the test program die, the engine stops too.
  options.env["KR_ENGINE_OWNER"] = std::to_string(::getpid());
  const auto started = run_process({engine_script, "start", state_, "--empty"}, options);
  if (started.exit_code != 0) {
    // Stopped here because a constructor that throws never runs the destructor.
    stop();
    throw std::runtime_error("docker_engine.sh start failed:\n" + started.out + started.err);
  }
  host_ = started.out.substr(0, started.out.find('\n'));
}

EmptyDockerEngine::~EmptyDockerEngine() { stop(); }

void EmptyDockerEngine::stop() const {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  run_process({engine_script, "stop", state_}, options);
}

}  // namespace kr_test
