// What the Docker image tests share: the real engine that scripts/test.sh starts (DOCKER_HOST),
// test images made from the engine's "ubuntu" image without any registry, and runs of the
// installed program /opt/korvane/bin/kr_module_docker_image.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "../modules_common/program_hold.h"
#include "../modules_common/running_program.h"
#include "harness.h"
#include "kr_paths.h"
#include "kr_quoting.h"

namespace docker_test {

inline constexpr const char* program = "/opt/korvane/bin/kr_module_docker_image";
inline constexpr const char* log_file = "/opt/korvane/log/kr_module_docker_image.log";
inline constexpr const char* engine_hint =
    "DOCKER_HOST is not set: these tests need a Docker engine; start one with "
    "DOCKER_HOST=$(tests/sandbox/docker_engine.sh start DIR) and export it (scripts/test.sh does)";
// A socket where nothing listens: the daemon is down.
inline constexpr const char* no_daemon = "unix:///tmp/kr-no-docker-daemon.sock";

inline std::string q(const std::string& word) { return korvane::shell_quoted(word); }

inline kr_test::ProcessResult docker(const std::string& arguments) {
  return kr_test::run_shell("/usr/bin/docker " + arguments);
}

// The output of a docker command that must succeed, trimmed.
inline std::string docker_ok(const std::string& arguments) {
  const auto result = docker(arguments);
  EXPECT_EQ(result.exit_code, 0) << "docker " << arguments << ": " << result.out << result.err;
  return boost::algorithm::trim_copy(result.out);
}

// The full ID of an image, or "" when Docker does not know the name.
inline std::string image_id(const std::string& reference) {
  const auto result = docker("image inspect --format '{{.Id}}' -- " + q(reference));
  return result.exit_code == 0 ? boost::algorithm::trim_copy(result.out) : std::string();
}

// A name no other test program uses at the same time on the shared engine.
inline std::string unique_name(const std::string& stem) {
  static int counter = 0;
  return "kr-img-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + stem;
}

// Images this test made, removed (with all their tags) when the test ends.
class TestImages {
 public:
  TestImages() = default;
  ~TestImages() {
    for (const auto& id : ids_) docker("rmi -f " + q(id));
  }
  TestImages(const TestImages&) = delete;
  TestImages& operator=(const TestImages&) = delete;

  // A new image of its own ID, made from "ubuntu" (so that containers run from it) and tagged
  // with `reference` unless that is empty (then Docker lists it as <none>:<none>).
  std::string make(const std::string& reference) {
    const std::string container = unique_name("container");
    docker_ok("create --name " + q(container) + " ubuntu /bin/true");
    std::string id = docker_ok("commit " + q(container) + (reference.empty() ? "" : " " + q(reference)));
    docker("rm -f " + q(container));
    ids_.push_back(id);
    return id;
  }
  void add_tag(const std::string& id, const std::string& reference) { docker_ok("tag " + q(id) + " " + q(reference)); }
  // Also removed at the end, e.g. an image a restore brought back.
  void forget_later(const std::string& id) { ids_.push_back(id); }

 private:
  std::vector<std::string> ids_;
};

inline kr_test::ProcessResult run_module(const std::vector<std::string>& arguments,
                                         const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  kr_test::ProcessOptions options;
  options.env = env;
  options.timeout = std::chrono::seconds(300);
  return kr_test::run_process(argv, options);
}

// The "MODULE SETTING:" lines of an output, in order.
inline std::vector<std::string> module_settings(const std::string& out) {
  std::vector<std::string> settings;
  for (const auto& line : kr_test::split_lines(out)) {
    if (line.rfind("MODULE SETTING:", 0) == 0) settings.push_back(line);
  }
  return settings;
}

// The entries of a directory, the directory included, that its group or other users may read,
// write or enter, as "MODE PATH" lines; none when only the owner may.
inline std::vector<std::string> open_to_others(const std::string& directory) {
  namespace fs = boost::filesystem;
  std::vector<std::string> open;
  const auto check = [&open](const fs::path& path) {
    const fs::perms permissions = fs::symlink_status(path).permissions();
    if ((permissions & (fs::group_all | fs::others_all)) == fs::no_perms) return;
    std::ostringstream line;
    line << std::oct << static_cast<unsigned>(permissions) << " " << path.string();
    open.push_back(line.str());
  };
  check(directory);
  for (const auto& entry : fs::recursive_directory_iterator(directory)) check(entry.path());
  return open;
}

// The export directory of a backup as krfd finds it: a backup removes its export when it ends,
// so a test looks while krfd, held as it starts, is about to pack it.
struct ExportSeen {
  kr_test::ProcessResult result;       // of the whole backup, which goes on afterwards
  bool seen = false;                   // krfd was called on the export's list file and held
  std::vector<std::string> files;      // the names in the export directory, sorted
  std::string list;                    // the krfd list file
  std::vector<std::string> open;       // what of it others may use (open_to_others)
};

inline ExportSeen backup_seen_while_krfd_packs(const std::vector<std::string>& argv,
                                               const std::string& export_directory) {
  ExportSeen seen;
  const std::string list = export_directory + "/krfd.list";
  kr_hold::HeldProgram krfd(std::string(korvane::paths::krfd), list);
  kr_signal_test::RunningProgram module(argv, {});
  if (krfd.wait_held(std::chrono::seconds(180))) {
    seen.seen = true;
    for (const auto& entry : boost::filesystem::directory_iterator(export_directory)) {
      seen.files.push_back(entry.path().filename().string());
    }
    std::sort(seen.files.begin(), seen.files.end());
    seen.list = kr_test::read_file(list);
    seen.open = open_to_others(export_directory);
  }
  krfd.release();
  seen.result = module.finish(std::chrono::seconds(300));
  return seen;
}

// A backup (`argv`) whose export holds exactly `files` while krfd packs it, admits only its
// owner, and is gone once the backup has succeeded: the archive is the backup.
inline void expect_private_export_gone(const std::vector<std::string>& argv, const std::string& export_directory,
                                       const std::vector<std::string>& files) {
  const auto seen = backup_seen_while_krfd_packs(argv, export_directory);
  ASSERT_EQ(seen.result.exit_code, 0) << seen.result.out << seen.result.err;
  ASSERT_TRUE(seen.seen) << seen.result.out << seen.result.err;
  EXPECT_EQ(seen.files, files);
  EXPECT_EQ(seen.open, std::vector<std::string>{});
  EXPECT_FALSE(boost::filesystem::exists(export_directory));
}

// Fixture of the tests that use the engine: they fail, not skip, without one.
class DockerTest : public kr_test::SandboxTest {
 protected:
  void SetUp() override {
    kr_test::SandboxTest::SetUp();
    const char* host = std::getenv("DOCKER_HOST");
    ASSERT_TRUE(host != nullptr && *host != '\0') << engine_hint;
    ASSERT_FALSE(image_id("ubuntu:latest").empty()) << "the engine at " << host << " has no image \"ubuntu\"";
  }
  TestImages images_;
};

}  // namespace docker_test
