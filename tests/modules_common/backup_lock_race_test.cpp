// Two processes of one module program backing up one resource at the same time: the resource
// lock lets exactly one of them work; the other ends with 2 at once, before it has loaded its
// configuration. Many rounds, every wait bounded, and no lock file left behind; then the one
// interleaving that can be forced, a backup that starts while another holds the resource.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backup_road.h"
#include "harness.h"
#include "module_program.h"
#include "running_program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kr_signal_test::RunningProgram;

constexpr int rounds = 50;
const std::string resource = "shared resource";

// The winner waits in its prepare hook (a long `sleep` child) until the test lets it go.
const std::map<std::string, std::string> environment{
    {"KR_TEST_MODULE", "autonomous=1,files=data:4K,prepare_resource_before_backup=sleep:60;true"},
    {"PATH", "/opt/korvane/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};

// A backup that goes straight through.
const std::map<std::string, std::string> unheld_environment{{"KR_TEST_MODULE", "autonomous=1,files=data:4K"},
                                                            {"PATH", environment.at("PATH")}};

// The `sleep` that the prepare hook of `module` started, or 0.
pid_t sleep_below(pid_t module) { return kr_signal_test::descendant_named(module, "sleep"); }

class BackupLockRace : public kr_test::SandboxTest {};

TEST_F(BackupLockRace, ExactlyOneOfTwoConcurrentBackupsProceeds) {
  const kr_test::TempDir work;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string number = std::to_string(round);
    const std::string name_a = std::string("a").append(number);
    const std::string name_b = std::string("b").append(number);
    const auto argv = [&](const std::string& name) {
      auto words = kr_backup_road::autonomous_backup(resource, work.path(), name);
      words.insert(words.begin(), kr_module_program::program);
      return words;
    };
    // Both start together; which one gets the lock is up to them.
    auto a = std::make_unique<RunningProgram>(argv(name_a), environment);
    auto b = std::make_unique<RunningProgram>(argv(name_b), environment);

    // The loser ends on its own while the winner is held in its preparation.
    ASSERT_TRUE(kr_signal_test::eventually([&] { return a->wait(0ms) || b->wait(0ms); }, 30s))
        << "neither ended: both hold the resource\nA:\n" << a->out() << "\nB:\n" << b->out();
    const bool a_lost = a->wait(0ms).has_value();
    RunningProgram& loser = a_lost ? *a : *b;
    RunningProgram& winner = a_lost ? *b : *a;
    const std::string& loser_name = a_lost ? name_a : name_b;
    const std::string& winner_name = a_lost ? name_b : name_a;

    EXPECT_EQ(loser.wait(0ms)->exit_code, 2) << loser.out() << loser.err();
    // Its command line was read, its PID announced, and nothing more: no configuration loaded.
    EXPECT_EQ(kr_backup_road::marked_lines(loser.out()),
              (std::vector<std::string>{"TEST HOOK: load_custom_module_parameters",
                                        "MODULE PID:" + std::to_string(loser.pid())}))
        << loser.out();
    EXPECT_TRUE(kr_test::contains(loser.err(), "is busy by another process!")) << loser.err();
    EXPECT_FALSE(fs::exists(work / (loser_name + ".snap_dir")));

    pid_t held = 0;
    ASSERT_TRUE(kr_signal_test::eventually([&] { return (held = sleep_below(winner.pid())) != 0; }, 30s))
        << winner.out() << winner.err();
    EXPECT_EQ(kr_backup_road::lock_files().size(), 1u);
    ::kill(held, SIGKILL);

    const auto ending = winner.wait(60s);
    ASSERT_TRUE(ending.has_value()) << "the winner did not end\n" << winner.out() << winner.err();
    EXPECT_EQ(ending->exit_code, 0) << winner.out() << winner.err();
    EXPECT_TRUE(kr_test::contains(winner.out(), kr_backup_road::BackupFiles(work.path(), winner_name).result_lines()))
        << winner.out();
    EXPECT_TRUE(kr_backup_road::lock_files().empty()) << "stale lock file after the round";
    if (HasFatalFailure()) return;
  }
  // Which of the two wins a round is up to the scheduler, so it is not asserted: what the rounds
  // check holds in either interleaving. The test below forces one of them.
}

// The interleaving forced: the second backup starts while the first certainly holds the resource
// (it waits in its preparation), so the second ends with 2; once the first has ended, the lock is
// free again and a third backup of the resource proceeds.
TEST_F(BackupLockRace, ABackupStartedWhileAnotherHoldsTheResourceEndsWith2AndTheNextProceeds) {
  const kr_test::TempDir work;
  const auto argv = [&](const std::string& name) {
    auto words = kr_backup_road::autonomous_backup(resource, work.path(), name);
    words.insert(words.begin(), kr_module_program::program);
    return words;
  };
  RunningProgram holder(argv("holder"), environment);
  pid_t held = 0;
  ASSERT_TRUE(kr_signal_test::eventually([&] { return (held = sleep_below(holder.pid())) != 0; }, 30s))
      << holder.out() << holder.err();

  RunningProgram late(argv("late"), environment);
  const auto late_ending = late.wait(30s);
  ASSERT_TRUE(late_ending.has_value()) << "the late backup did not end while the resource was held\n" << late.out();
  EXPECT_EQ(late_ending->exit_code, 2) << late.out() << late.err();
  EXPECT_TRUE(kr_test::contains(late.err(), "is busy by another process!")) << late.err();
  EXPECT_FALSE(fs::exists(work / "late.snap_dir"));
  EXPECT_FALSE(holder.wait(0ms).has_value()) << "the holder ended while it was held";

  ::kill(held, SIGKILL);
  const auto holder_ending = holder.wait(60s);
  ASSERT_TRUE(holder_ending.has_value()) << holder.out() << holder.err();
  EXPECT_EQ(holder_ending->exit_code, 0) << holder.out() << holder.err();

  RunningProgram next(argv("next"), unheld_environment);
  const auto next_ending = next.wait(60s);
  ASSERT_TRUE(next_ending.has_value()) << next.out() << next.err();
  EXPECT_EQ(next_ending->exit_code, 0) << next.out() << next.err();
  EXPECT_TRUE(kr_test::contains(next.out(), kr_backup_road::BackupFiles(work.path(), "next").result_lines()))
      << next.out();
  EXPECT_TRUE(kr_backup_road::lock_files().empty()) << "stale lock file";
}

}  // namespace
