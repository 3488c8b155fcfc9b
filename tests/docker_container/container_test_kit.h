// What the Docker container tests share on top of the image tests' kit: test containers made
// from the engine's "ubuntu" image, the images a commit of one of them left in Docker, and runs
// of the installed program /opt/korvane/bin/kr_module_docker_container.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "../docker_image/docker_test_kit.h"
#include "harness.h"

namespace container_test {

using docker_test::docker;
using docker_test::docker_ok;
using docker_test::q;

inline constexpr const char* program = "/opt/korvane/bin/kr_module_docker_container";
inline constexpr const char* log_file = "/opt/korvane/log/kr_module_docker_container.log";
// The file the test containers write and the restored containers read back.
inline constexpr const char* data_file = "/kr-data.txt";

inline std::string unique_name(const std::string& stem) { return docker_test::unique_name("ctr-" + stem); }

// The full ID of a container, or "" when Docker does not know the name.
inline std::string container_id(const std::string& name) {
  const auto result = docker("container inspect --format '{{.Id}}' -- " + q(name));
  return result.exit_code == 0 ? boost::algorithm::trim_copy(result.out) : std::string();
}

// The images Docker holds that were committed from the container (any name or none).
inline std::vector<std::string> images_committed_from(const std::string& container) {
  std::vector<std::string> committed;
  for (const auto& id : kr_test::split_lines(docker_ok("images -a -q --no-trunc"))) {
    // Another test program may remove an image meanwhile.
    const auto inspected = docker("image inspect --format '{{.Container}}' " + q(id));
    if (inspected.exit_code == 0 && boost::algorithm::trim_copy(inspected.out) == container) committed.push_back(id);
  }
  return committed;
}

// Containers this test made, removed when the test ends.
class TestContainers {
 public:
  TestContainers() = default;
  ~TestContainers() {
    for (const auto& id : ids_) docker("rm -f " + q(id));
  }
  TestContainers(const TestContainers&) = delete;
  TestContainers& operator=(const TestContainers&) = delete;

  // A running container whose file system holds `data` in the data file; its full ID.
  std::string running(const std::string& name, const std::string& data) {
    const std::string id = docker_ok("run -d --name " + q(name) + " ubuntu sleep infinity");
    ids_.push_back(id);
    docker_ok("exec " + q(name) + " bash -c " + q("echo " + q(data) + " > " + data_file));
    return id;
  }
  // A container that wrote `data` into the data file and stopped; its full ID.
  std::string stopped(const std::string& name, const std::string& data) {
    docker_ok("run --name " + q(name) + " ubuntu bash -c " + q("echo " + q(data) + " > " + data_file));
    const std::string id = container_id(name);
    ids_.push_back(id);
    return id;
  }

 private:
  std::vector<std::string> ids_;
};

// What a container run from the image reads in the data file ("" when the run failed).
inline std::string data_in_image(const std::string& reference) {
  const auto result = docker("run --rm " + q(reference) + " cat " + data_file);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  return boost::algorithm::trim_copy(result.out);
}

inline kr_test::ProcessResult run_module(const std::vector<std::string>& arguments,
                                         const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  kr_test::ProcessOptions options;
  options.env = env;
  options.timeout = std::chrono::seconds(300);
  return kr_test::run_process(argv, options);
}

// Fixture of the tests that use the engine: they fail, not skip, without one.
class ContainerTest : public docker_test::DockerTest {
 protected:
  TestContainers containers_;
};

}  // namespace container_test
