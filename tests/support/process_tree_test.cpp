// Process control on real process trees: sending signals, terminating one process and
// terminating the leaves of a tree. Checks look at /proc and at the wait statuses. Every case runs
// with pidfds and again where a seccomp filter forbids them (ENOSYS as on kernels before 5.3,
// EPERM as some container profiles answer), where the calls fall back to kill().
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "kr_utils_common.h"
#include "pidfd_filter.h"
#include "process_helpers.h"

namespace {

using namespace std::chrono_literals;
using kr_support_test::children_of;
using kr_support_test::eventually;
using kr_support_test::file_text;
using kr_support_test::ForkResult;
using kr_support_test::ignores_signal;
using kr_support_test::is_running;
using kr_support_test::process_stat;
using kr_support_test::run_in_fork;
using kr_support_test::ShellProcess;
using ::testing::UnorderedElementsAre;

// How the process-control calls reach processes: through pidfds, or by kill() where the pidfd
// calls fail with `forbidden_with`.
struct PidfdMode {
  const char* name;
  int forbidden_with;  // 0: pidfds available
};

void PrintTo(const PidfdMode& mode, std::ostream* os) { *os << mode.name; }

// The filter's own exit code in a forked child where it could not be put in force.
constexpr int filter_failed = 99;

class ProcessControl : public ::testing::TestWithParam<PidfdMode> {
 protected:
  // In a forked child: forbids the pidfd calls when the mode says so. False when that failed.
  bool apply_mode() const {
    const int error = GetParam().forbidden_with;
    return error == 0 ||
           (kr_pidfd_filter::forbid_pidfd_calls(error) && kr_pidfd_filter::pidfd_calls_fail_with(error));
  }

  // Runs `body` in a forked child under the mode.
  ForkResult in_fork(const std::function<int()>& body) const {
    return run_in_fork([this, &body] { return apply_mode() ? body() : filter_failed; });
  }
};

const auto pidfd_modes = ::testing::Values(PidfdMode{"pidfd", 0}, PidfdMode{"kill_where_pidfd_gives_ENOSYS", ENOSYS},
                                           PidfdMode{"kill_where_pidfd_gives_EPERM", EPERM});

std::string mode_name(const ::testing::TestParamInfo<PidfdMode>& info) { return info.param.name; }

// An id that no process can have: ids stay below the kernel's pid_max.
int unused_pid() { return std::stoi(file_text("/proc/sys/kernel/pid_max")); }

std::string line(const std::string& text, int pid) { return text + std::to_string(pid) + "\n"; }

int read_pid_file(const std::string& path) {
  int pid = 0;
  EXPECT_TRUE(eventually([&] {
    const auto text = file_text(path);
    if (text.empty() || text.back() != '\n') return false;
    pid = std::stoi(text);
    return true;
  })) << "no pid in " << path;
  return pid;
}

void expect_ended_by(ShellProcess& process, int signal) {
  const auto status = process.wait_status(5s);
  ASSERT_TRUE(status.has_value()) << "process " << process.pid() << " is still running";
  ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
  EXPECT_EQ(WTERMSIG(*status), signal);
}

// ---------------------------------------------------------------------------------------------
// send_signal
// ---------------------------------------------------------------------------------------------

class SendSignal : public ProcessControl {};
INSTANTIATE_TEST_SUITE_P(Modes, SendSignal, pidfd_modes, mode_name);

TEST_P(SendSignal, PidZeroSendsNothingAndSucceeds) {
  const auto result = in_fork([] { return kr_utils_common::send_signal(0, SIGKILL) ? 0 : 1; });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST_P(SendSignal, MissingProcessFailsSilently) {
  const int pid = unused_pid();
  const auto result = in_fork([pid] { return kr_utils_common::send_signal(pid, SIGTERM) ? 0 : 1; });
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST_P(SendSignal, DeliversTheSignalAndSaysSo) {
  ShellProcess sleeper("exec sleep 30");
  const int pid = sleeper.pid();
  const auto result = in_fork([pid] { return kr_utils_common::send_signal(pid, SIGUSR1) ? 0 : 1; });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "sent signal " + std::to_string(SIGUSR1) + " to the process: " + std::to_string(pid) + "\n");
  EXPECT_EQ(result.err, "");
  expect_ended_by(sleeper, SIGUSR1);
}

TEST_P(SendSignal, RefusedSignalIsReportedOnStandardOutput) {
  ShellProcess sleeper("exec sleep 30");
  const int pid = sleeper.pid();
  const auto result = in_fork([pid] { return kr_utils_common::send_signal(pid, 999) ? 0 : 1; });
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "No permissions to send signal 999 the process: " + std::to_string(pid) + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(is_running(pid));
}

TEST_P(SendSignal, NegativeIdNeverSignalsAProcessGroup) {
  // The helper leads a process group of its own; -pid would name that whole group for kill().
  ShellProcess sleeper("exec sleep 30");
  const int pid = sleeper.pid();
  const auto result = in_fork([pid] { return kr_utils_common::send_signal(-pid, SIGTERM) ? 0 : 1; });
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(is_running(pid));
}

// ---------------------------------------------------------------------------------------------
// synchronous_terminate
// ---------------------------------------------------------------------------------------------

class SynchronousTerminate : public ProcessControl {
 protected:
  struct TerminateRun {
    ForkResult console;
    std::chrono::milliseconds took;
  };

  TerminateRun terminate_in_fork(int pid) const {
    const auto start = std::chrono::steady_clock::now();
    auto console = in_fork([pid] { return kr_utils_common::synchronous_terminate(pid) ? 0 : 1; });
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return {std::move(console), took};
  }
};
INSTANTIATE_TEST_SUITE_P(Modes, SynchronousTerminate, pidfd_modes, mode_name);

TEST_P(SynchronousTerminate, PidZeroFailsSilently) {
  const auto run = terminate_in_fork(0);
  EXPECT_EQ(run.console.exit_code, 1);
  EXPECT_EQ(run.console.out, "");
  EXPECT_EQ(run.console.err, "");
}

TEST_P(SynchronousTerminate, MissingProcessIsReported) {
  const int pid = unused_pid();
  const auto run = terminate_in_fork(pid);
  EXPECT_EQ(run.console.exit_code, 1);
  EXPECT_EQ(run.console.out, "");
  EXPECT_EQ(run.console.err, "Process with pid:" + std::to_string(pid) + " does not exist\n");
}

TEST_P(SynchronousTerminate, ProcessEndingOnSigtermIsReportedAsExited) {
  ShellProcess sleeper("exec sleep 30");
  const int pid = sleeper.pid();
  ASSERT_TRUE(eventually([&] { return file_text("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }));
  const auto run = terminate_in_fork(pid);
  EXPECT_EQ(run.console.exit_code, 0);
  EXPECT_EQ(run.console.out, "");
  EXPECT_EQ(run.console.err, "Process with pid:" + std::to_string(pid) + " exited\n");
  EXPECT_LT(run.took, 900ms) << "no SIGKILL wait is needed for a process that ended";
  expect_ended_by(sleeper, SIGTERM);
}

TEST_P(SynchronousTerminate, ProcessIgnoringSigtermIsKilledAfterOneSecond) {
  ShellProcess stubborn("trap '' TERM; exec sleep 30");
  const int pid = stubborn.pid();
  ASSERT_TRUE(eventually([&] {
    return ignores_signal(pid, SIGTERM) && file_text("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
  }));
  const auto run = terminate_in_fork(pid);
  EXPECT_EQ(run.console.exit_code, 0);
  EXPECT_EQ(run.console.out, "");
  EXPECT_EQ(run.console.err, "");
  EXPECT_GE(run.took, 900ms);
  EXPECT_LT(run.took, 5s);
  expect_ended_by(stubborn, SIGKILL);
}

TEST_P(SynchronousTerminate, NegativeIdNeverSignalsAProcessGroup) {
  ShellProcess sleeper("exec sleep 30");
  const int pid = sleeper.pid();
  const auto run = terminate_in_fork(-pid);
  EXPECT_EQ(run.console.exit_code, 1);
  EXPECT_EQ(run.console.err, "Process with pid:-" + std::to_string(pid) + " does not exist\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(is_running(pid));
}

// ---------------------------------------------------------------------------------------------
// kill_childs
// ---------------------------------------------------------------------------------------------

class KillChilds : public ProcessControl {
 protected:
  ForkResult kill_childs_in_fork(int pid) const {
    return in_fork([pid] {
      kr_utils_common::kill_childs(pid);
      return 0;
    });
  }
};
INSTANTIATE_TEST_SUITE_P(Modes, KillChilds, pidfd_modes, mode_name);

TEST_P(KillChilds, ProcessWithoutChildIsTerminated) {
  ShellProcess sleeper("exec sleep 30");
  const int pid = sleeper.pid();
  ASSERT_TRUE(eventually([&] { return file_text("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }));
  const auto result = kill_childs_in_fork(pid);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, line("PID was terminated: ", pid));
  EXPECT_EQ(result.err, "Process with pid:" + std::to_string(pid) + " exited\n");
  expect_ended_by(sleeper, SIGTERM);
}

TEST_P(KillChilds, MissingProcessIsReportedNotTerminated) {
  const int pid = unused_pid();
  const auto result = kill_childs_in_fork(pid);
  EXPECT_EQ(result.out, line("Error terminate PID: ", pid));
  EXPECT_EQ(result.err, "Process with pid:" + std::to_string(pid) + " does not exist\n");
}

// Two children that each wait for one grandchild; a child logs whether it was signalled itself.
TEST_P(KillChilds, TerminatesOnlyTheLeavesOfATree) {
  const kr_test::TempDir dir;
  kr_test::write_file(dir / "child.sh",
                      "trap 'echo \"$1 got TERM\" >> \"$2/log\"; exit 1' TERM\n"
                      "sleep 30 &\n"
                      "echo $! > \"$2/$1.pid.tmp\"; mv \"$2/$1.pid.tmp\" \"$2/$1.pid\"\n"
                      "wait\n"
                      "echo \"$1 ended after its child\" >> \"$2/log\"\n");
  const std::string script = "sh " + dir / "child.sh" + " a " + dir.path() + " & sh " + dir / "child.sh" + " b " +
                             dir.path() + " & wait";
  ShellProcess root(script);
  const int grandchild_a = read_pid_file(dir / "a.pid");
  const int grandchild_b = read_pid_file(dir / "b.pid");
  const auto stat_a = process_stat(grandchild_a);
  const auto stat_b = process_stat(grandchild_b);
  ASSERT_TRUE(stat_a && stat_b);
  const int child_a = stat_a->parent;
  const int child_b = stat_b->parent;
  ASSERT_EQ(process_stat(child_a)->parent, root.pid());
  ASSERT_EQ(process_stat(child_b)->parent, root.pid());
  // Each child's only child is its sleeper (the helper commands before `wait` have ended).
  ASSERT_TRUE(eventually([&] {
    return children_of(child_a) == std::vector<int>{grandchild_a} &&
           children_of(child_b) == std::vector<int>{grandchild_b};
  }));

  const auto result = kill_childs_in_fork(root.pid());

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(kr_test::split_lines(result.out),
              UnorderedElementsAre("PID was terminated: " + std::to_string(grandchild_a),
                                   "PID was terminated: " + std::to_string(grandchild_b)));
  EXPECT_THAT(kr_test::split_lines(result.err),
              UnorderedElementsAre("Process with pid:" + std::to_string(grandchild_a) + " exited",
                                   "Process with pid:" + std::to_string(grandchild_b) + " exited"));
  // The children end on their own once their child is gone; then the root ends normally.
  const auto root_status = root.wait_status(5s);
  ASSERT_TRUE(root_status.has_value());
  EXPECT_TRUE(WIFEXITED(*root_status) && WEXITSTATUS(*root_status) == 0) << *root_status;
  EXPECT_THAT(kr_test::split_lines(file_text(dir / "log")),
              UnorderedElementsAre("a ended after its child", "b ended after its child"));
  EXPECT_FALSE(is_running(grandchild_a));
  EXPECT_FALSE(is_running(grandchild_b));
}

// The walk from the caller's own id finds the listing shell among the caller's children, so the
// caller is never taken for a leaf.
TEST_P(KillChilds, WalkFromTheCallerNeverSignalsTheCaller) {
  const auto result = run_in_fork([this] {
    ShellProcess first("exec sleep 30");
    ShellProcess second("sleep 30 & wait");  // a child with a grandchild
    const bool ready = eventually([&] {
      const auto grandchildren = children_of(second.pid());
      return file_text("/proc/" + std::to_string(first.pid()) + "/comm") == "sleep\n" && grandchildren.size() == 1 &&
             file_text("/proc/" + std::to_string(grandchildren.front()) + "/comm") == "sleep\n";
    });
    if (!ready) return 100;
    // The helpers watch their processes through pidfds opened before the filter.
    if (!apply_mode()) return filter_failed;
    kr_utils_common::kill_childs(getpid());
    // Still here: report how the helpers ended.
    const auto first_status = first.wait_status(5s);
    const auto second_status = second.wait_status(5s);
    std::cout << "caller alive " << getpid() << "\n";
    std::cout << "first " << (first_status && WIFSIGNALED(*first_status) ? WTERMSIG(*first_status) : -1) << "\n";
    std::cout << "second ended " << second_status.has_value() << "\n";
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.term_signal, 0);
  const auto lines = kr_test::split_lines(result.out);
  int terminated = 0;
  int listing_shells = 0;
  for (const auto& text : lines) {
    if (text.rfind("PID was terminated: ", 0) == 0) ++terminated;
    if (text.rfind("Error terminate PID: ", 0) == 0) {
      ++listing_shells;
      const std::string pid = text.substr(std::string("Error terminate PID: ").size());
      EXPECT_TRUE(kr_test::contains(result.err, "Process with pid:" + pid + " does not exist\n")) << result.err;
    }
  }
  // The direct sleeper and the grandchild sleeper; the shell with a child is left to end alone.
  EXPECT_EQ(terminated, 2) << result.out;
  // Each listing shell is reported once its turn comes (it has ended by then).
  EXPECT_GE(listing_shells, 1) << result.out;
  EXPECT_TRUE(kr_test::contains(result.out, "caller alive "));
  EXPECT_TRUE(kr_test::contains(result.out, "first " + std::to_string(SIGTERM) + "\n")) << result.out;
  EXPECT_TRUE(kr_test::contains(result.out, "second ended 1\n")) << result.out;
}

// A listed child that is no longer a child of its listed parent when its turn comes (its parent
// ended, so it was adopted) is not signalled. Each child, on SIGTERM, kills the root and waits
// until it has been adopted before it ends; whichever is handled first takes the root with it.
TEST_P(KillChilds, ListedChildAdoptedMeanwhileIsLeftAlone) {
  const kr_test::TempDir dir;
  kr_test::write_file(dir / "leaf.pl",
                      "my $parent = getppid();\n"
                      "$SIG{TERM} = sub {\n"
                      "  kill 'KILL', $parent;\n"
                      "  select(undef, undef, undef, 0.01) while getppid() == $parent;\n"
                      "  exit 0;\n"
                      "};\n"
                      "open(my $f, '>', $ARGV[0]) or die; print $f \"$$\\n\"; close $f;\n"
                      "sleep 1 for 1 .. 30;\n");
  const std::string leaf = "perl " + dir / "leaf.pl" + " ";
  ShellProcess root(leaf + dir / "a.pid & " + leaf + dir / "b.pid & wait");
  const int leaf_a = read_pid_file(dir / "a.pid");
  const int leaf_b = read_pid_file(dir / "b.pid");

  const auto result = kill_childs_in_fork(root.pid());

  expect_ended_by(root, SIGKILL);
  const bool a_first = !is_running(leaf_a);
  const int terminated = a_first ? leaf_a : leaf_b;
  const int adopted = a_first ? leaf_b : leaf_a;
  EXPECT_EQ(result.out, line("PID was terminated: ", terminated) + line("Error terminate PID: ", adopted));
  EXPECT_EQ(result.err, "Process with pid:" + std::to_string(terminated) + " exited\n" + "Process with pid:" +
                            std::to_string(adopted) + " does not exist\n");
  EXPECT_TRUE(is_running(adopted)) << "the adopted process was signalled";
  kill(adopted, SIGKILL);
}

// When the children cannot be listed, nothing is taken for a leaf and nothing is signalled.
TEST_P(KillChilds, FailedListingSignalsNothing) {
  ShellProcess sleeper("exec sleep 30");
  const int pid = sleeper.pid();
  const auto result = in_fork([pid] {
    setenv("PATH", "/nonexistent", 1);
    kr_utils_common::kill_childs(pid);
    return 0;
  });
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("kr_utils_common::kill_childs: error: listing the children of " + std::to_string(pid) +
                                 " failed with status 127",
                             0),
            0u)
      << result.err;
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(is_running(pid));
}

}  // namespace
