// A shutdown ends the process with 17 only after the module's children have ended. The walk over
// the process tree signals only processes without children: a krfd busy with a child of its own
// (its transfer to a store) is not signalled, sees that child end and then cleans up, which takes
// a moment. krfd is a script here that does just that: it makes a partial file, waits for a child,
// and removes the file a second after that child ended.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup_probe.h"
#include "backup_road.h"
#include "backup_signal_checks.h"
#include "harness.h"
#include "module_program.h"
#include "running_program.h"

namespace {

using namespace std::chrono_literals;
using kr_signal_test::RunningProgram;
namespace fs = std::filesystem;

const std::string partial_file = "/opt/korvane/var/partial-of-krfd";

// What the stand-in does once it made the partial file and announced itself.
const std::string cleans_up_after_its_child = "sleep 600\nsleep 1\nrm -f -- \"$partial\"\nexit 1\n";
const std::string never_ends = "while :; do sleep 1; done\n";

struct WaitCase {
  std::string name;
  std::string work;  // the stand-in's work after announcing itself
  bool paused;       // the module is paused (and krfd stopped) when the shutdown comes
  bool ends_by_itself;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class ShutdownWait : public kr_backup_test::FakeKrfdTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(ShutdownWait, EndsWith17OnceTheChildrenHaveEnded) {
  const auto& c = GetParam();
  install_script("#!/bin/sh\npartial=" + partial_file + "\n: > \"$partial\"\necho \"KRFD PID: $$\"\n" + c.work);
  const kr_test::TempDir work;
  std::vector<std::string> argv{kr_module_program::program};
  for (const auto& word : kr_backup_road::autonomous_backup("resource", work.path(), "N")) argv.push_back(word);
  RunningProgram module(argv, {{"KR_TEST_MODULE", "autonomous=1,files=data.txt:100"},
                               {"PATH", "/opt/korvane/bin:/usr/sbin:/usr/bin:/sbin:/bin"}});
  ASSERT_TRUE(module.wait_for_output("KRFD PID: ", 60s)) << module.out() << module.err();
  const pid_t krfd = kr_signal_backup::announced_krfd_pid(module.out());
  ASSERT_TRUE(kr_signal_test::eventually([&] { return kr_signal_test::descendant_named(krfd, "sleep") != 0; }, 30s));
  ASSERT_TRUE(fs::exists(partial_file));
  if (c.paused) {
    module.send(SIGTSTP);
    ASSERT_TRUE(module.wait_for_output(" put on pause", 30s)) << module.out();
    ASSERT_TRUE(kr_signal_test::eventually([&] { return kr_signal_test::process_state(krfd) == 'T'; }, 30s));
  }

  module.send(SIGTERM);
  // Looked at the moment the module ended (a zombie, not yet reaped), without waiting for anything
  // more: its output pipes stay open as long as any process of the run holds them.
  ASSERT_TRUE(kr_signal_test::ends_within(module.pid(), 180s)) << "the module did not end\n" << module.out();
  const auto left_running = kr_signal_test::processes_in_group(module.pid());
  const bool partial_left = fs::exists(partial_file);
  ::kill(-module.pid(), SIGKILL);  // whatever a faulty module left would keep its output open
  const auto ending = module.wait(60s);

  ASSERT_TRUE(ending.has_value()) << module.out() << module.err();
  EXPECT_EQ(ending->exit_code, 17) << module.out() << module.err();
  EXPECT_EQ(left_running, std::vector<pid_t>{}) << "a process outlived the module";
  EXPECT_EQ(partial_left, !c.ends_by_itself) << "krfd had not cleaned up yet";
  const std::string records = module.out() + module.err();
  EXPECT_TRUE(kr_test::contains(records, "Module was terminated. PID: " + std::to_string(module.pid()))) << records;
  const bool warned = kr_test::contains(records, "Child processes are still running 30 seconds after the shutdown");
  EXPECT_EQ(warned, !c.ends_by_itself) << records;
  // The release ran once.
  EXPECT_EQ(kr_signal_backup::occurrences(module.out(), "TEST HOOK: release_resource_after_backup\n"), 1U);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShutdownWait,
                         ::testing::Values(WaitCase{"krfd_cleans_up_after_its_child_ended", cleans_up_after_its_child,
                                                    false, true},
                                           WaitCase{"paused_krfd_goes_on_to_clean_up", cleans_up_after_its_child,
                                                    true, true},
                                           // The wait is bounded: what is left then is ended for good.
                                           WaitCase{"krfd_that_never_ends", never_ends, false, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
