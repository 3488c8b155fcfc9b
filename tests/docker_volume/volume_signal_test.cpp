// Shutdown signals that reach kr_module_docker_volume while its helper containers work, against
// the real engine: while tar archives the volume, while tar extracts a restore into the volume
// the restore created, and just as the backup starts its helper container. The run ends with
// 17 and leaves Docker as it found it: no helper container (running, made or in the making), no
// volume the restore created; a retry works. The test holds tar once it has begun, or the Docker
// client as it starts, and signals the module while it is held (program_hold.h).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../modules_common/backup_signal_checks.h"  // with running_program.h
#include "../modules_common/program_hold.h"
#include "harness.h"
#include "kr_docker_run_objects.h"
#include "kr_paths.h"
#include "volume_test_kit.h"

namespace {

using namespace std::chrono_literals;
using docker_test::docker;
using docker_test::docker_ok;
using docker_test::q;
using kr_signal_test::RunningProgram;
using kr_test::contains;
using volume_test::volume_exists;
namespace sb = kr_signal_backup;

std::string described(const RunningProgram& module) {
  return "stdout:\n" + module.out() + "\nstderr:\n" + module.err();
}

std::string run_name(pid_t module) { return kr_docker::run_name_for("kr_module_docker_volume", module); }

// Containers that carry the run's label or mount the volume, in any state.
std::string containers_of_run(pid_t module) {
  return docker_ok("ps -a -q --no-trunc --filter " +
                   q("label=" + std::string(kr_docker::run_label_key) + "=" + run_name(module)));
}
std::string containers_using(const std::string& volume) {
  return docker_ok("ps -a -q --no-trunc --filter " + q("volume=" + volume));
}

// True when no container holds the name and Docker is making none under it (a container of that
// name can be made; it is removed again at once).
bool container_name_is_free(const std::string& name) {
  if (docker("create --pull never --name " + q(name) + " ubuntu").exit_code != 0) return false;
  docker("rm -f -- " + q(name));
  return true;
}

bool container_running(const std::string& name) {
  const auto state = docker("container inspect --format '{{.State.Running}}' -- " + q(name));
  return state.exit_code == 0 && contains(state.out, "true");
}

class VolumeShutdown : public volume_test::VolumeBackupRestore {
 protected:
  void TearDown() override {
    // Whatever a faulty run left must not keep the test's volumes in use.
    for (const auto& volume : touched_) {
      for (const auto& id : kr_test::split_lines(containers_using(volume))) docker("rm -f " + q(id));
    }
    volume_test::VolumeBackupRestore::TearDown();
  }

  // A volume with 16 MiB of data and 20000 small files: tar takes a while over it.
  std::string big_volume(const std::string& stem) {
    const std::string volume = volumes_.make(stem);
    touched_.push_back(volume);
    const auto filled = volume_test::in_volume(
        volume, "head -c 16777216 /dev/urandom > /v/big && mkdir /v/many && cd /v/many && "
                "for i in {1..20000}; do echo $i > f$i; done",
        false);
    EXPECT_EQ(filled.exit_code, 0) << filled.out << filled.err;
    return volume;
  }

  // What shows that a volume of big_volume came back whole (cheaper than a full manifest).
  static std::string summary(const std::string& volume) {
    const auto read = volume_test::in_volume(
        volume, "cd /v && find . | wc -l && sha256sum big && cat many/f1 many/f12345 many/f20000");
    EXPECT_EQ(read.exit_code, 0) << read.out << read.err;
    return read.out;
  }

  std::unique_ptr<RunningProgram> start(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{volume_test::program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<RunningProgram>(argv, std::map<std::string, std::string>{});
  }

  std::vector<std::string> backup_arguments(const std::string& volume, const std::string& archive_name) const {
    return {"-b", volume, "-d", work_directory_, "-n", archive_name, "--autonomous"};
  }

  std::vector<std::string> restore_arguments(const std::string& archive_name, const std::string& target) const {
    const std::string archive = work_directory_ + "/" + archive_name + ".krfd";
    return {"-r", archive, "--client-archive", archive, "--autonomous", "-d", restore_.path(),
            "-e", "last:true,new_volume_name:" + target};
  }

  // The run ended with 17 after the shutdown and left neither a process nor a container.
  static void expect_shut_down(RunningProgram& module, const std::vector<pid_t>& descendants) {
    const auto ending = module.wait(180s);
    ASSERT_TRUE(ending.has_value()) << "the module did not end\n" << described(module);
    EXPECT_EQ(ending->exit_code, 17) << described(module);
    EXPECT_TRUE(contains(module.out(), "Module was terminated. PID: " + std::to_string(module.pid())))
        << described(module);
    EXPECT_TRUE(sb::no_process_left(descendants, module.pid())) << "a process of the module outlived it";
    EXPECT_EQ(containers_of_run(module.pid()), "") << described(module);
  }

  std::vector<std::string> touched_;
};

// --- Backup --------------------------------------------------------------------------------------

TEST_F(VolumeShutdown, ABackupStoppedWhileTarArchivesLeavesNoHelperContainer) {
  const std::string volume = big_volume("backup");
  const std::string archive_name = volume_test::unique_name("archive");
  const volume_test::HeldTarInHelper tar("/korvane-archive/" + archive_name + ".tar");
  const auto module = start(backup_arguments(volume, archive_name));
  ASSERT_TRUE(tar.wait_held(180s)) << "tar never ran\n" << described(*module);
  ASSERT_TRUE(container_running(run_name(module->pid()) + "-archive")) << "the helper is not the run's container";
  const auto descendants = kr_signal_test::descendants_of(module->pid());

  module->send(SIGTERM);
  expect_shut_down(*module, descendants);
  EXPECT_EQ(containers_using(volume), "") << "a helper container still mounts the volume";
  EXPECT_TRUE(volume_exists(volume)) << "the backed-up volume must stay";

  const auto retried = volume_test::run_module(backup_arguments(volume, archive_name));
  EXPECT_EQ(retried.exit_code, 0) << volume_test::described(retried);
}

// The client of `docker run` ended as it starts, before its request to make the helper container
// has gone. run_objects_test covers the container Docker is still making when the run ends.
TEST_F(VolumeShutdown, ABackupStoppedAsItsHelperStartsLeavesNoContainerUnderTheRunsName) {
  const std::string volume = big_volume("creation");
  const std::string archive_name = volume_test::unique_name("archive");
  kr_hold::HeldProgram client(std::string(korvane::paths::docker), "/korvane-archive/" + archive_name + ".tar");
  const auto module = start(backup_arguments(volume, archive_name));
  const std::string helper = run_name(module->pid()) + "-archive";
  ASSERT_TRUE(client.wait_held(180s)) << described(*module);
  const auto descendants = kr_signal_test::descendants_of(module->pid());

  module->send(SIGTERM);
  expect_shut_down(*module, descendants);
  EXPECT_TRUE(container_name_is_free(helper)) << "a helper container outlived the run";
  EXPECT_EQ(containers_using(volume), "");
}

// --- Restore -------------------------------------------------------------------------------------

TEST_F(VolumeShutdown, ARestoreStoppedWhileTarExtractsRemovesTheVolumeItCreated) {
  const std::string source = big_volume("source");
  const std::string archive_name = volume_test::unique_name("archive");
  const auto saved = volume_test::run_module(backup_arguments(source, archive_name));
  ASSERT_EQ(saved.exit_code, 0) << volume_test::described(saved);
  const std::string target = volumes_.later("target");
  touched_.push_back(target);

  const volume_test::HeldTarInHelper tar("/korvane-restore/" + archive_name + ".tar");
  const auto module = start(restore_arguments(archive_name, target));
  ASSERT_TRUE(tar.wait_held(180s)) << "tar never ran\n" << described(*module);
  ASSERT_TRUE(volume_exists(target));
  ASSERT_TRUE(container_running(run_name(module->pid()) + "-extract"));
  const auto descendants = kr_signal_test::descendants_of(module->pid());

  module->send(SIGTERM);
  expect_shut_down(*module, descendants);
  EXPECT_FALSE(volume_exists(target)) << "the half-filled volume stays and blocks every retry";
  EXPECT_TRUE(contains(module->out(), "Removed the Docker volume " + target + " that this run made"))
      << described(*module);

  const auto retried = volume_test::run_module(restore_arguments(archive_name, target));
  ASSERT_EQ(retried.exit_code, 0) << volume_test::described(retried);
  EXPECT_EQ(summary(target), summary(source));
}

}  // namespace
