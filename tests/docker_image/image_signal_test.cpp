// Signals that reach kr_module_docker_image while our real krfd packs the image that `docker save`
// exported, against the real engine. The test image holds incompressible data and krfd compresses
// at the slowest level, so a test can signal the module once krfd reports progress and still
// find krfd at work.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../krfd/krfd_test_util.h"                 // same_content, run_krfd
#include "../modules_common/backup_signal_checks.h"  // with running_program.h
#include "docker_test_kit.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;
using docker_test::q;
using kr_signal_test::RunningProgram;
namespace fs = std::filesystem;
namespace sb = kr_signal_backup;

constexpr const char* program_name = "kr_module_docker_image";
constexpr const char* archive_name = "N";
// About ten seconds of work for krfd at the slowest compression level on this machine.
constexpr const char* image_data_size = "16M";

std::string described(const RunningProgram& module) { return "stdout:\n" + module.out() + "\nstderr:\n" + module.err(); }

// Containers the engine knows that were made from `image`.
std::string containers_from(const std::string& image) {
  return docker_test::docker_ok("ps -a -q --no-trunc --filter " + q("ancestor=" + image));
}

class ImageSignals : public docker_test::DockerTest {
 protected:
  void SetUp() override {
    docker_test::DockerTest::SetUp();
    if (HasFatalFailure()) return;
    repository_ = docker_test::unique_name("signal");
    reference_ = repository_ + ":big";
    image_ = import_random_image(reference_);
    ASSERT_FALSE(image_.empty());
  }

  // An image of one layer of random data, made with `docker import` (no registry needed).
  std::string import_random_image(const std::string& reference) {
    const kr_test::TempDir source;
    fs::create_directories(source / "data");
    const std::string tar = source / "image.tar";
    const auto made = kr_test::run_shell("head -c " + std::string(image_data_size) + " /dev/urandom > " +
                                         q(source / "data/blob") + " && tar -C " + q(source.path()) + " -cf " +
                                         q(tar) + " data");
    EXPECT_EQ(made.exit_code, 0) << made.err;
    const std::string id = docker_test::docker_ok("import " + q(tar) + " " + q(reference));
    images_.forget_later(id);
    return id;
  }

  std::vector<std::string> backup_arguments(const std::string& name) const {
    return {"-b", reference_, "-d", work_.path(), "-n", name, "--autonomous"};
  }

  // A backup whose krfd packs the image slowly; returns once krfd has reported progress.
  std::unique_ptr<RunningProgram> start_slow_backup() {
    std::vector<std::string> argv{docker_test::program};
    const auto arguments = backup_arguments(archive_name);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.insert(argv.end(), sb::slow_krfd.begin(), sb::slow_krfd.end());
    auto module = std::make_unique<RunningProgram>(argv, std::map<std::string, std::string>{});
    EXPECT_TRUE(module->wait_for_output(sb::packing_progress, 90s)) << "krfd never reported progress\n"
                                                                    << described(*module);
    return module;
  }

  std::vector<std::string> expected_settings() const {
    return {"MODULE SETTING:new_image_name:" + repository_, "MODULE SETTING:tag:big"};
  }

  std::string archive() const { return work_ / (std::string(archive_name) + ".krfd"); }
  std::string exported_tar() const { return work_ / (std::string(archive_name) + "/" + archive_name + ".tar"); }

  kr_test::TempDir work_;
  std::string repository_;
  std::string reference_;
  std::string image_;
};

// --- Shutdown during the krfd run ---------------------------------------------------------------

struct ShutdownCase {
  std::string name;
  int sig;
  bool previous_archive;  // an earlier good backup left T/N.krfd
};

void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }

class ImageShutdownDuringKrfd : public ImageSignals, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ImageShutdownDuringKrfd, EndsWith17LeavingNoProcessNoLockNoPartialArchiveAndNoContainer) {
  const auto& c = GetParam();
  const kr_test::TempDir keep;
  const std::string previous = keep / "previous.krfd";
  if (c.previous_archive) {
    const auto good = docker_test::run_module(backup_arguments(archive_name));
    ASSERT_EQ(good.exit_code, 0) << good.out << good.err;
    fs::copy_file(archive(), previous);
  }

  const auto module = start_slow_backup();
  const pid_t krfd = sb::announced_krfd_pid(module->out());
  ASSERT_GT(krfd, 0) << described(*module);
  const auto descendants = kr_signal_test::descendants_of(module->pid());
  ASSERT_NE(std::find(descendants.begin(), descendants.end(), krfd), descendants.end())
      << "krfd ended before the signal; the test needs a slower krfd run";
  const std::string lock = sb::lock_file_of(program_name, reference_);
  EXPECT_EQ(sb::lock_holder(lock), module->pid()) << "the backup does not hold " << lock;

  module->send(c.sig);
  // krfd is ended by the module itself, before it exits.
  ASSERT_TRUE(kr_signal_test::ends_within(module->pid(), 30s)) << "the module did not end\n" << described(*module);
  EXPECT_TRUE(kr_signal_test::ends_within(krfd, 0ms)) << "krfd was still running when the module ended";
  const auto ending = module->wait(30s);
  ASSERT_TRUE(ending.has_value()) << described(*module);
  EXPECT_EQ(ending->exit_code, 17) << described(*module);
  const std::string out = module->out();
  EXPECT_TRUE(kr_test::contains(out, "Module was terminated. PID: " + std::to_string(module->pid()))) << out;
  EXPECT_TRUE(sb::no_process_left(descendants, module->pid())) << "a process of the module outlived it";

  // The release step printed the image's settings once, from the shutdown.
  EXPECT_EQ(docker_test::module_settings(out), expected_settings()) << out;
  EXPECT_FALSE(kr_test::contains(out, "MAIN ARCHIVE FILENAME:")) << out;

  // The lock file may stay (the lock object is never destroyed), but nobody holds it.
  EXPECT_EQ(sb::lock_holder(lock), 0) << lock;

  EXPECT_EQ(sb::partial_files(work_.path()), std::vector<std::string>{});
  if (c.previous_archive) {
    EXPECT_TRUE(krfd_test::same_content(archive(), previous)) << "the earlier archive was changed";
  } else {
    EXPECT_FALSE(fs::exists(archive())) << archive();
  }

  // Docker keeps the image and has no container made from it.
  EXPECT_EQ(docker_test::image_id(reference_), image_);
  EXPECT_EQ(containers_from(image_), "");

  // Another backup of the same image takes the lock at once.
  const auto next = docker_test::run_module(backup_arguments("next"));
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_FALSE(kr_test::contains(next.out + next.err, "is busy by another process"));
}

INSTANTIATE_TEST_SUITE_P(Signals, ImageShutdownDuringKrfd,
                         ::testing::Values(ShutdownCase{"sigterm_over_an_earlier_archive", SIGTERM, true},
                                           ShutdownCase{"sigint_first_backup", SIGINT, false}),
                         [](const auto& info) { return info.param.name; });

// --- Pause and continue during the krfd run -----------------------------------------------------

TEST_F(ImageSignals, SigtstpStopsKrfdAndSigcontLetsTheBackupFinish) {
  const auto module = start_slow_backup();
  const pid_t krfd = sb::announced_krfd_pid(module->out());
  ASSERT_GT(krfd, 0) << described(*module);

  module->send(SIGTSTP);
  ASSERT_TRUE(module->wait_for_output(" put on pause")) << described(*module);
  EXPECT_TRUE(kr_signal_test::eventually([&] { return kr_signal_test::process_state(krfd) == 'T'; }))
      << "krfd is not stopped: state " << kr_signal_test::process_state(krfd);
  EXPECT_NE(kr_signal_test::process_state(module->pid()), 'T') << "the module itself must not stop";

  const auto progress = sb::occurrences(module->out(), sb::packing_progress);
  EXPECT_FALSE(module->wait(1500ms).has_value()) << described(*module);
  EXPECT_EQ(sb::occurrences(module->out(), sb::packing_progress), progress) << "krfd packed on during the pause";

  module->send(SIGCONT);
  const auto ending = module->wait(150s);
  ASSERT_TRUE(ending.has_value()) << "the backup did not finish after SIGCONT\n" << described(*module);
  EXPECT_EQ(ending->exit_code, 0) << described(*module);
  const std::string out = module->out();
  EXPECT_TRUE(kr_test::contains(out, "Module pid: " + std::to_string(module->pid()) + " continue working")) << out;
  EXPECT_TRUE(kr_test::contains(out, "MAIN ARCHIVE FILENAME:" + archive() + "\n")) << out;
  EXPECT_EQ(docker_test::module_settings(out), expected_settings()) << out;

  // The archive gives back the image that `docker save` wrote.
  const kr_test::TempDir restored;
  const auto unpacked = krfd_test::run_krfd({"-r", archive(), "-d", restored.path()});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.out << unpacked.err;
  EXPECT_EQ(kr_test::run_shell("ls " + q(restored.path())).out, std::string(archive_name) + ".tar\n");
  // The export went with the backup; the saved file in the archive loads as the very image.
  EXPECT_FALSE(fs::exists(exported_tar()));
  const std::string loaded =
      docker_test::docker_ok("image load -q -i " + q(restored / (std::string(archive_name) + ".tar")));
  EXPECT_EQ(loaded, "Loaded image ID: " + image_);
  EXPECT_EQ(containers_from(image_), "");
}

}  // namespace
