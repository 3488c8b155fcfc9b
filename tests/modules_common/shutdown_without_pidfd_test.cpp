// Signals of a module program where the pidfd calls are missing or forbidden (kernels before 5.3,
// seccomp profiles): the test module kr_module_test runs under a seccomp filter that makes
// pidfd_open and pidfd_send_signal fail with ENOSYS or EPERM (kr_run_without_pidfd). Pause,
// continue and the shutdown walk must still reach every process below the module.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup_road.h"
#include "backup_signal_checks.h"
#include "harness.h"
#include "module_program.h"
#include "running_program.h"

namespace {

using namespace std::chrono_literals;
using kr_signal_test::RunningProgram;
namespace sb = kr_signal_backup;

constexpr const char* resource = "resource without pidfd";
// Some seconds of work for krfd at the slowest compression level.
constexpr const char* slow_files = "big.bin:12M;notes.txt:100";

std::map<std::string, std::string> program_env(const std::string& settings) {
  return {{"KR_TEST_MODULE", settings}, {"PATH", "/opt/korvane/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
}

std::string terminated_line(pid_t pid) { return "Module was terminated. PID: " + std::to_string(pid); }

std::string described(const RunningProgram& module) { return "stdout:\n" + module.out() + "\nstderr:\n" + module.err(); }

struct Refusal {
  const char* name;
  int error;
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

class WithoutPidfd : public kr_test::SandboxTest, public ::testing::WithParamInterface<Refusal> {
 protected:
  // The module program, started under the filter (the filter's program ends in the module's).
  std::unique_ptr<RunningProgram> start(const std::vector<std::string>& arguments, const std::string& settings) const {
    std::vector<std::string> argv{KR_RUN_WITHOUT_PIDFD, std::to_string(GetParam().error), kr_module_program::program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<RunningProgram>(argv, program_env(settings));
  }

  // A backup whose krfd has started packing some seconds of work.
  std::unique_ptr<RunningProgram> start_packing_backup(const std::string& work) const {
    std::vector<std::string> arguments = kr_backup_road::autonomous_backup(resource, work, "N");
    arguments.insert(arguments.end(), sb::slow_krfd.begin(), sb::slow_krfd.end());
    auto module = start(arguments, "autonomous=1,files=" + std::string(slow_files));
    EXPECT_TRUE(module->wait_for_output(sb::packing_progress, 60s)) << described(*module);
    return module;
  }

  // SIGTERM: the module ends with 17 and takes every process below it along.
  static void expect_shutdown_ends_everything(RunningProgram& module) {
    const auto descendants = kr_signal_test::descendants_of(module.pid());
    ASSERT_FALSE(descendants.empty()) << described(module);
    module.send(SIGTERM);
    const auto ending = module.wait(30s);
    ASSERT_TRUE(ending.has_value()) << "the module did not end\n" << described(module);
    EXPECT_EQ(ending->exit_code, 17) << described(module);
    EXPECT_TRUE(kr_test::contains(module.out(), terminated_line(module.pid()))) << described(module);
    EXPECT_TRUE(sb::no_process_left(descendants, module.pid())) << "a process of the module outlived it\n"
                                                                << described(module);
  }
};

INSTANTIATE_TEST_SUITE_P(Refusals, WithoutPidfd,
                         ::testing::Values(Refusal{"ENOSYS", ENOSYS}, Refusal{"EPERM", EPERM}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(WithoutPidfd, ShutdownEndsTheChildOfAHook) {
  const auto module = start({"-t"}, "check_client=sleep:60;0");
  pid_t child = 0;
  ASSERT_TRUE(kr_signal_test::eventually([&] {
    return (child = kr_signal_test::descendant_named(module->pid(), "sleep")) != 0;
  })) << described(*module);
  expect_shutdown_ends_everything(*module);
  EXPECT_TRUE(kr_signal_test::ends_within(child, 0ms)) << "the hook's sleep is still running";
}

// krfd is stopped and continued through kill(), then ended by the shutdown walk.
TEST_P(WithoutPidfd, PauseReachesKrfdAndShutdownEndsIt) {
  const kr_test::TempDir work;
  const auto module = start_packing_backup(work.path());
  const pid_t krfd = sb::announced_krfd_pid(module->out());
  ASSERT_GT(krfd, 0) << described(*module);

  module->send(SIGTSTP);
  ASSERT_TRUE(module->wait_for_output(" put on pause")) << described(*module);
  EXPECT_TRUE(kr_signal_test::eventually([&] { return kr_signal_test::process_state(krfd) == 'T'; }))
      << "krfd is not stopped\n" << described(*module);
  EXPECT_TRUE(kr_test::contains(module->out(), "sent signal " + std::to_string(SIGTSTP) + " to the process: " +
                                                    std::to_string(krfd)))
      << described(*module);

  module->send(SIGCONT);
  EXPECT_TRUE(kr_signal_test::eventually([&] { return kr_signal_test::process_state(krfd) != 'T'; }))
      << "krfd was not continued\n" << described(*module);
  // krfd runs again as soon as the signal reaches it, a moment before the module logs the sending.
  EXPECT_TRUE(module->wait_for_output("sent signal " + std::to_string(SIGCONT) + " to the process: " +
                                      std::to_string(krfd)))
      << described(*module);

  expect_shutdown_ends_everything(*module);
  EXPECT_FALSE(kr_test::contains(module->out(), "MAIN ARCHIVE FILENAME:")) << described(*module);
}

// A stopped krfd cannot act on SIGTERM: the walk's SIGKILL a second later ends it.
TEST_P(WithoutPidfd, ShutdownDuringAPauseEndsTheStoppedKrfd) {
  const kr_test::TempDir work;
  const auto module = start_packing_backup(work.path());
  const pid_t krfd = sb::announced_krfd_pid(module->out());
  ASSERT_GT(krfd, 0) << described(*module);

  module->send(SIGTSTP);
  ASSERT_TRUE(kr_signal_test::eventually([&] { return kr_signal_test::process_state(krfd) == 'T'; }))
      << "krfd is not stopped\n" << described(*module);
  expect_shutdown_ends_everything(*module);
}

}  // namespace
