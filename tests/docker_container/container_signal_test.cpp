// Shutdown signals that reach kr_module_docker_container while its backup has an image in Docker,
// against the real engine: while Docker commits the container, and while the committed image is
// saved. Whatever the moment, the run ends with 17 and Docker holds no image of it. The test
// container's file system holds enough data that the commit takes a while, and the test waits for
// it by watching Docker; it holds the save's Docker client as it starts (program_hold.h).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../modules_common/backup_signal_checks.h"  // with running_program.h
#include "../modules_common/program_hold.h"
#include "container_test_kit.h"
#include "harness.h"
#include "kr_docker_run_objects.h"
#include "kr_paths.h"

namespace {

using namespace std::chrono_literals;
using container_test::docker;
using container_test::docker_ok;
using container_test::images_committed_from;
using container_test::q;
using kr_signal_test::RunningProgram;
using kr_test::contains;
namespace sb = kr_signal_backup;

constexpr const char* archive_name = "N";

std::string described(const RunningProgram& module) {
  return "stdout:\n" + module.out() + "\nstderr:\n" + module.err();
}

// The reference under which a run of the program commits the container.
std::string committed_reference(pid_t module) {
  return kr_docker::run_name_for("kr_module_docker_container", module) + ":commit";
}

std::string running_and_paused(const std::string& container) {
  return docker_ok("container inspect --format '{{.State.Running}} {{.State.Paused}}' -- " + q(container));
}

class ContainerShutdown : public container_test::ContainerTest {
 protected:
  void SetUp() override {
    container_test::ContainerTest::SetUp();
    if (HasFatalFailure()) return;
    name_ = container_test::unique_name("signal");
    id_ = containers_.running(name_, "signalled");
    // 64 MiB and 10000 files that the commit copies and the save writes: each takes a while.
    docker_ok("exec " + q(name_) + " bash -c " +
              q("head -c 67108864 /dev/urandom > /kr-big && mkdir /kr-many && cd /kr-many && "
                "for i in {1..10000}; do echo $i > f$i; done"));
  }

  std::unique_ptr<RunningProgram> start_backup() {
    return std::make_unique<RunningProgram>(
        std::vector<std::string>{container_test::program, "-b", name_, "-d", work_.path(), "-n", archive_name,
                                 "--autonomous"},
        std::map<std::string, std::string>{});
  }

  // The run ended with 17 after the shutdown, leaving no process behind.
  void expect_shut_down(RunningProgram& module, const std::vector<pid_t>& descendants) {
    const auto ending = module.wait(120s);
    ASSERT_TRUE(ending.has_value()) << "the module did not end\n" << described(module);
    EXPECT_EQ(ending->exit_code, 17) << described(module);
    EXPECT_TRUE(contains(module.out(), "Module was terminated. PID: " + std::to_string(module.pid())))
        << described(module);
    EXPECT_TRUE(sb::no_process_left(descendants, module.pid())) << "a process of the module outlived it";
  }

  // Docker as the backup found it: no image committed from the container, which runs on.
  void expect_docker_as_before(pid_t module) {
    EXPECT_EQ(docker_test::image_id(committed_reference(module)), "");
    EXPECT_TRUE(images_committed_from(id_).empty()) << "the committed image is still in Docker";
    EXPECT_EQ(running_and_paused(id_), "true false");
    // Another backup runs as if nothing had happened.
    const auto next = container_test::run_module({"-b", name_, "-d", work_.path(), "-n", "next", "--autonomous"});
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
    EXPECT_TRUE(images_committed_from(id_).empty());
  }

  kr_test::TempDir work_;
  std::string name_;
  std::string id_;
};

// --- While the committed image is saved ----------------------------------------------------------

class ShutdownWhileSaving : public ContainerShutdown, public ::testing::WithParamInterface<int> {};

TEST_P(ShutdownWhileSaving, RemovesTheCommittedImageAndStopsTheSave) {
  // The save's client, held as it starts: the committed image exists and the save is under way.
  const std::string export_file = work_ / (std::string(archive_name) + "/" + archive_name + ".tar");
  kr_hold::HeldProgram save(std::string(korvane::paths::docker), export_file);
  const auto module = start_backup();
  ASSERT_TRUE(save.wait_held(180s)) << "the save never started\n" << described(*module);
  ASSERT_NE(docker_test::image_id(committed_reference(module->pid())), "")
      << "no image under the run's reference while it is saved";
  const auto descendants = kr_signal_test::descendants_of(module->pid());

  module->send(GetParam());
  expect_shut_down(*module, descendants);
  EXPECT_TRUE(contains(module->out(), "Removed the Docker image " + committed_reference(module->pid())))
      << described(*module);
  EXPECT_FALSE(contains(module->out(), "MAIN ARCHIVE FILENAME:")) << module->out();
  // The export the save was to write went with the run.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(export_file).parent_path())) << described(*module);
  expect_docker_as_before(module->pid());
}

// SIGHUP: the terminal that started the program was closed.
INSTANTIATE_TEST_SUITE_P(Signals, ShutdownWhileSaving, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// --- While Docker commits the container ----------------------------------------------------------

// Docker finishes a commit whose client has gone and only then tags the image: the shutdown
// must wait for it, or the image appears after the run has ended.
TEST_F(ContainerShutdown, WaitsForACommitUnderWayAndRemovesItsImage) {
  const auto module = start_backup();
  // A commit pauses the container until the image is made and tagged.
  ASSERT_TRUE(kr_signal_test::eventually([&] { return running_and_paused(id_) == "true true"; }, 180s))
      << "the commit never began\n"
      << described(*module);
  const auto descendants = kr_signal_test::descendants_of(module->pid());

  module->send(SIGTERM);
  expect_shut_down(*module, descendants);
  // Should the commit still run, its end (the container no longer paused) shows its image.
  EXPECT_TRUE(kr_signal_test::eventually([&] { return running_and_paused(id_) == "true false"; }, 120s));
  expect_docker_as_before(module->pid());
}

}  // namespace
