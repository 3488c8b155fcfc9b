// Signals of a module program: shutdown, pause and continue, SIGPIPE, and the handlers' lifetime.
// The process tests run the test module kr_module_test, whose hooks can print, log and start a
// `sleep` child before they return (tests/test_module).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_probe.h"
#include "harness.h"
#include "module_program.h"
#include "module_signal_handler.h"
#include "running_program.h"

namespace {

using namespace std::chrono_literals;
using kr_signal_test::RunningProgram;

const std::map<std::string, std::string> program_env(const std::string& settings) {
  return {{"KR_TEST_MODULE", settings}, {"PATH", "/opt/korvane/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
}

// The `sleep` child that a hook started through the command runner.
pid_t sleeping_child_of(pid_t module) { return kr_signal_test::descendant_named(module, "sleep"); }

pid_t wait_for_sleeping_child(pid_t module) {
  pid_t child = 0;
  kr_signal_test::eventually([&] { return (child = sleeping_child_of(module)) != 0; });
  return child;
}

std::string terminated_line(pid_t pid) { return "Module was terminated. PID: " + std::to_string(pid); }

class ModuleSignals : public kr_test::SandboxTest {};

// --- Shutdown ------------------------------------------------------------------------------------

class ShutdownSignal : public ModuleSignals, public ::testing::WithParamInterface<int> {};

TEST_P(ShutdownSignal, EndsWith17WithoutChildrenAndKeepsWhatWasWritten) {
  constexpr int printed_lines = 50;
  RunningProgram module({kr_module_program::program, "-t"},
                        program_env("check_client=print:" + std::to_string(printed_lines) + ";sleep:60;0"));
  const pid_t child = wait_for_sleeping_child(module.pid());
  ASSERT_NE(child, 0) << module.out() << module.err();

  module.send(GetParam());
  const auto ending = module.wait(20s);
  ASSERT_TRUE(ending.has_value()) << "the module did not end";
  EXPECT_EQ(ending->exit_code, 17);
  const std::string out = module.out();
  EXPECT_TRUE(kr_test::contains(out, terminated_line(module.pid()))) << out;
  // The lines the hook left in the stream's buffer before the signal came.
  for (int i = 0; i < printed_lines; ++i) {
    EXPECT_TRUE(kr_test::contains(out, "TEST LINE " + std::to_string(i) + "\n")) << i << "\n" << out;
  }
  EXPECT_TRUE(kr_signal_test::ends_within(child, 5s)) << "the hook's child is still running";
  EXPECT_FALSE(kr_test::contains(out, "TEST HOOK: check_client\nTEST HOOK:")) << "work went on after the signal";
}

// SIGHUP comes when the terminal that started the program is closed: without a handler it would
// end the module at once and leave its children running.
INSTANTIATE_TEST_SUITE_P(TermIntAndHup, ShutdownSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(ModuleSignals, AShutdownSignalDuringTheShutdownDoesNotRunItTwice) {
  RunningProgram module({kr_module_program::program, "-t"}, program_env("check_client=sleep:60;0"));
  ASSERT_NE(wait_for_sleeping_child(module.pid()), 0);
  module.send(SIGTERM);
  // The walk over the children takes a moment; these come while it runs.
  for (const int sig : {SIGINT, SIGHUP, SIGTERM, SIGINT}) {
    std::this_thread::sleep_for(50ms);
    module.send(sig);
  }
  const auto ending = module.wait(20s);
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(ending->exit_code, 17);
  const std::string out = module.out();
  const std::string line = terminated_line(module.pid());
  const auto first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
}

// --- Pause and continue --------------------------------------------------------------------------

TEST_F(ModuleSignals, PausesOnSigtstpAndGoesOnAfterSigcont) {
  RunningProgram module({kr_module_program::program, "-t"}, program_env("check_client=sleep:1;3"));
  ASSERT_NE(wait_for_sleeping_child(module.pid()), 0);
  module.send(SIGTSTP);
  const std::string paused = "Module pid: " + std::to_string(module.pid()) + " put on pause";
  ASSERT_TRUE(module.wait_for_output(paused)) << module.out();

  // The hook's child has long ended, yet the module waits in its pause.
  EXPECT_FALSE(module.wait(2500ms).has_value()) << module.out();
  EXPECT_NE(kr_signal_test::process_state(module.pid()), 'T') << "the module itself must not stop";

  module.send(SIGCONT);
  const auto ending = module.wait(10s);
  ASSERT_TRUE(ending.has_value()) << "the pause did not end";
  EXPECT_EQ(ending->exit_code, 3);
  const std::string out = module.out();
  EXPECT_TRUE(kr_test::contains(out, "Module pid: " + std::to_string(module.pid()) + " continue working")) << out;
  // No krfd is running: nothing is forwarded.
  EXPECT_FALSE(kr_test::contains(out, "sent signal")) << out;
}

// A further stop while paused waits behind the running pause instead of nesting a second one;
// the kernel drops it when the continue comes, so one continue ends the pause.
TEST_F(ModuleSignals, ASecondSigtstpDuringAPauseDoesNotNest) {
  RunningProgram module({kr_module_program::program, "-t"}, program_env("check_client=sleep:1;0"));
  ASSERT_NE(wait_for_sleeping_child(module.pid()), 0);
  const std::string paused = "Module pid: " + std::to_string(module.pid()) + " put on pause";
  module.send(SIGTSTP);
  ASSERT_TRUE(module.wait_for_output(paused));
  module.send(SIGTSTP);
  EXPECT_FALSE(module.wait(1500ms).has_value());
  const auto count = [](const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(module.out(), paused), 1U) << module.out();
  module.send(SIGCONT);
  const auto ending = module.wait(10s);
  ASSERT_TRUE(ending.has_value()) << module.out();
  EXPECT_EQ(ending->exit_code, 0);
  EXPECT_EQ(count(module.out(), " continue working"), 1U) << module.out();
}

TEST_F(ModuleSignals, SigtermEndsAPause) {
  RunningProgram module({kr_module_program::program, "-t"}, program_env("check_client=sleep:60;0"));
  const pid_t child = wait_for_sleeping_child(module.pid());
  ASSERT_NE(child, 0);
  module.send(SIGTSTP);
  ASSERT_TRUE(module.wait_for_output(" put on pause"));
  module.send(SIGTERM);
  const auto ending = module.wait(20s);
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(ending->exit_code, 17);
  EXPECT_TRUE(kr_signal_test::ends_within(child, 5s));
}

// Many stops and continues while the module writes log records as fast as it can, then a stop
// for good: no deadlock, no crash, and the run ends in bounded time.
TEST_F(ModuleSignals, SurvivesAStormOfSignalsWhileLogging) {
  RunningProgram module({kr_module_program::program, "-t"}, program_env("check_client=log:100000000;0"));
  ASSERT_TRUE(module.wait_for_output("TEST LOG RECORD 100 ")) << module.out() << module.err();
  for (int round = 0; round < 200; ++round) {
    module.send(SIGTSTP);
    if (round % 3 == 0) std::this_thread::sleep_for(1ms);
    module.send(SIGCONT);
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300 + 50 * (round % 7)));
  }
  // A stop that was taken just before its continue ended the pause is let go as well.
  module.send(SIGCONT);
  // Still working: the module logs on after the storm.
  ASSERT_TRUE(module.running()) << module.err();
  const auto size_after_storm = module.out().size();
  EXPECT_TRUE(kr_signal_test::eventually([&] { return module.out().size() > size_after_storm + 10000; }, 30s))
      << "the module no longer logs";
  module.send(SIGTERM);
  const auto ending = module.wait(30s);
  ASSERT_TRUE(ending.has_value()) << "no end after SIGTERM";
  EXPECT_EQ(ending->term_signal, 0) << strsignal(ending->term_signal);
  EXPECT_EQ(ending->exit_code, 17) << module.err();
  EXPECT_TRUE(kr_test::contains(module.out(), terminated_line(module.pid())));
}

// --- SIGPIPE -------------------------------------------------------------------------------------

TEST_F(ModuleSignals, AClosedStandardOutputDoesNotEndTheModule) {
  RunningProgram module({kr_module_program::program, "-t"}, program_env("check_client=print:100000;4"),
                        /*close_stdout=*/true);
  const auto ending = module.wait(20s);
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(ending->term_signal, 0) << strsignal(ending->term_signal);
  EXPECT_EQ(ending->exit_code, 4);
}

// --- Handlers installed for the lifetime of the module object (in process) -----------------------

using ProbeModule = kr_cmdline_test::ProbeModule;

struct sigaction disposition_of(int sig) {
  struct sigaction action {};
  sigaction(sig, nullptr, &action);
  return action;
}

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};

void expect_all_default(const char* when) {
  for (const int sig : handled_signals) {
    EXPECT_EQ(disposition_of(sig).sa_handler, SIG_DFL) << when << ": " << sigabbrev_np(sig);
  }
}

bool init_module(KrModuleUniversal& module) {
  std::vector<std::string> words{"kr_module_probe", "-V"};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  return module.init(static_cast<int>(argv.size()), argv.data());
}

TEST(ModuleSignalHandlers, AreInstalledByInitAndGoWithTheModule) {
  expect_all_default("before");
  {
    ProbeModule module;
    expect_all_default("constructed");
    ASSERT_TRUE(init_module(module));
    const struct {
      int sig;
      void (*handler)(int);
    } expected[] = {
        {SIGINT, KrModuleSignalHandler::shutdown_handler},  {SIGTERM, KrModuleSignalHandler::shutdown_handler},
        {SIGHUP, KrModuleSignalHandler::shutdown_handler},  {SIGSEGV, KrModuleSignalHandler::shutdown_handler},
        {SIGTSTP, KrModuleSignalHandler::pause_handler},
        {SIGCONT, KrModuleSignalHandler::continue_handler}, {SIGPIPE, KrModuleSignalHandler::sigpipe_handler},
    };
    for (const auto& [sig, handler] : expected) {
      const struct sigaction action = disposition_of(sig);
      EXPECT_EQ(action.sa_handler, handler) << sigabbrev_np(sig);
      EXPECT_TRUE(action.sa_flags & SA_RESTART) << sigabbrev_np(sig);
      EXPECT_FALSE(action.sa_flags & SA_RESETHAND) << sigabbrev_np(sig);
      EXPECT_TRUE(sigismember(&action.sa_mask, sig)) << sigabbrev_np(sig);
    }
    // A shutdown is neither interrupted by another one nor paused; a pause can still be stopped
    // for good. A continue waits until the stop is taken (or remembered for later), so that it is
    // never handled before a stop that came first; the pause lets it through while it waits
    // (PauseWithoutKrfdOnlyChangesTheModulesOwnStateAndSigcontEndsIt).
    const struct sigaction shutdown = disposition_of(SIGTERM);
    const struct sigaction pause = disposition_of(SIGTSTP);
    for (const int blocked : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT}) {
      EXPECT_TRUE(sigismember(&shutdown.sa_mask, blocked)) << sigabbrev_np(blocked);
    }
    for (const int open : {SIGTERM, SIGINT, SIGHUP}) {
      EXPECT_FALSE(sigismember(&pause.sa_mask, open)) << sigabbrev_np(open);
    }
    EXPECT_TRUE(sigismember(&pause.sa_mask, SIGCONT));
  }
  expect_all_default("after destruction");
}

TEST(ModuleSignalHandlers, LeaveTheDefaultsWhenInitNeverRan) {
  { ProbeModule module; }
  expect_all_default("after destruction");
}

TEST(ModuleSignalHandlers, PauseWithoutKrfdOnlyChangesTheModulesOwnStateAndSigcontEndsIt) {
  // In a child process: a faulty pause would keep it for ever.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // ends the child (SIGALRM) if the pause never ends
    ProbeModule module;
    if (!init_module(module)) _exit(2);
    const pid_t self = getpid();
    const pid_t helper = fork();
    if (helper == 0) {
      usleep(300000);
      kill(self, SIGCONT);
      _exit(0);
    }
    raise(SIGTSTP);  // returns when the pause is over
    waitpid(helper, nullptr, 0);
    _exit(module.is_paused() ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
