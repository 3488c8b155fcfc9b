// The krfd runner: line rules, the marked lines echoed as they come, the announced process id and
// the judgement of the child's end. The command lines stand in for krfd with shell builtins.
#include <signal.h>
#include <sys/time.h>

#include <cstdint>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backup_probe.h"

namespace {

using kr_backup_test::BackupProbe;
using kr_cmdline_test::any_contains;
using kr_cmdline_test::RecordSink;

// The runner's records start with this signature; the log and stoi-error expectations below are
// built from it, so it must match the runner's text character for character.
constexpr const char* runner_signature =
    "bool KrModuleUniversal::run_krfd_command(const std::string&, std::string&, pid_t&, std::string&)";

// Standard output while it lives, with the value of a watched process id at every flush: that is
// what a signal forwarded at that moment would use.
class WatchedStdout : public std::streambuf {
 public:
  // Swaps std::cout's buffer for this one and keeps the old buffer for the destructor. The id is
  // held by reference, so each flush sees the value the runner has stored at that moment. The
  // referenced pid_t must outlive this object.
  explicit WatchedStdout(const pid_t& watched) : watched_(watched), previous_(std::cout.rdbuf(this)) {}
  // Puts the saved buffer back, so std::cout writes to its earlier target again once the object
  // leaves scope.
  ~WatchedStdout() override { std::cout.rdbuf(previous_); }
  WatchedStdout(const WatchedStdout&) = delete;
  WatchedStdout& operator=(const WatchedStdout&) = delete;

  const std::string& text() const { return text_; }
  // One entry per flush: the text written since the previous flush and the watched id then.
  const std::vector<std::pair<std::string, pid_t>>& flushes() const { return flushes_; }

 protected:
  // No put area is ever set, so every character written to std::cout arrives here one at a time.
  // It goes into both the full text and the text pending for the next flush. An EOF argument adds
  // nothing, and not_eof keeps the stream from reporting a failure.
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      text_.push_back(traits_type::to_char_type(c));
      pending_.push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }
  // Runs on each flush of std::cout. It pairs the text since the last flush with the id seen then,
  // and std::exchange empties the pending text. For example, echoing "KRFD PID: 4711\n" and
  // flushing while the id is 4711 records {"KRFD PID: 4711\n", 4711}.
  int sync() override {
    flushes_.emplace_back(std::exchange(pending_, {}), watched_);
    return 0;
  }

 private:
  // A reference, not a copy, so the object must not outlive the pid_t it watches.
  const pid_t& watched_;
  std::streambuf* previous_;
  std::string text_;
  std::string pending_;
  std::vector<std::pair<std::string, pid_t>> flushes_;
};

using kr_cmdline_test::DebugRecords;

// Everything one call of run_krfd_command leaves behind: its return value, its in/out arguments,
// what reached standard output, and the records sorted by level.
struct RunOutcome {
  bool ok = false;
  std::string output;
  std::string result;
  pid_t pid = 0;
  std::string echoed;
  std::vector<std::pair<std::string, pid_t>> flushes;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::vector<std::string> records;
  // Copied from the module's defect_ after the call; the exit-code cases expect exit 100 to set
  // it.
  bool defect = false;
};

// Gives output and pid their starting values, runs the command once, then collects the echo and
// the records.
RunOutcome run(const std::string& command, std::string output = {}, pid_t pid = 0) {
  BackupProbe module;
  const RecordSink sink;
  const DebugRecords debug;
  RunOutcome outcome;
  outcome.output = std::move(output);
  outcome.pid = pid;
  {
    // Binds to outcome.pid, the same object passed as the runner's pid argument, so each flush
    // shows the id as stored at that echo. The inner scope restores std::cout before the results
    // are copied out.
    const WatchedStdout out(outcome.pid);
    outcome.ok = module.run_krfd_command(command, outcome.output, outcome.pid, outcome.result);
    outcome.echoed = out.text();
    outcome.flushes = out.flushes();
  }
  // The records are read after the scope closes, while sink is still alive.
  outcome.defect = module.defect_;
  outcome.errors = sink.of_level("Error");
  outcome.warnings = sink.of_level("Warning");
  outcome.records = sink.records();
  return outcome;
}

// ---------------------------------------------------------------------------------------------
// Lines

struct LineCase {
  std::string name;
  std::string printed;  // printf format the child writes
  std::string output;   // output text afterwards (it started as "earlier\n")
  std::string echoed;   // standard output
  std::string result;   // result text ("untouched" when no result line came)
};

// Makes googletest show only the case name when a case fails.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class RunnerLines : public ::testing::TestWithParam<LineCase> {};

// Output starts as "earlier\n" and result as "untouched", so each case shows whether the runner
// appends to output and whether it assigns a result. Inside the printf format, the C++ "\\n"
// reaches the shell as \n, which printf turns into a line end.
TEST_P(RunnerLines, SplitsEchoesAndKeepsTheRest) {
  const auto& c = GetParam();
  BackupProbe module;
  const RecordSink sink;
  std::string output = "earlier\n";
  std::string result = "untouched";
  pid_t pid = 0;
  bool ok = false;
  std::string echoed;
  {
    const kr_cmdline_test::StdoutCapture capture;
    ok = module.run_krfd_command("printf '" + c.printed + "'", output, pid, result);
    echoed = capture.text();
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(output, c.output);
  EXPECT_EQ(echoed, c.echoed);
  EXPECT_EQ(result, c.result);
}

// As the cases expect: a line starting exactly with "Packed: ", "Transferred: " or "Unpacked: " is
// echoed and not kept, and the text after the prefix becomes the result. "KRFD PID: " lines are
// echoed too, and any other line is appended to output. Both \r and \n end a line, so "\r\n" adds
// an empty line, and an unterminated tail is dropped. For example, "Packed: 1\rPacked: 2\rPacked:
// 3\n" echoes three lines and leaves the result "3".
INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerLines,
    ::testing::Values(
        LineCase{"plain_lines_are_kept", "one\\ntwo\\n", "earlier\none\ntwo\n", "", "untouched"},
        LineCase{"empty_line_is_kept", "\\n", "earlier\n\n", "", "untouched"},
        LineCase{"missing_final_newline_drops_the_tail", "one\\nPacked: 9", "earlier\none\n", "", "untouched"},
        LineCase{"carriage_returns_end_progress_lines", "Packed: 1\\rPacked: 2\\rPacked: 3\\n",
                 "earlier\n", "Packed: 1\nPacked: 2\nPacked: 3\n", "3"},
        LineCase{"cr_lf_adds_an_empty_line", "Packed: 1\\r\\nnext\\n", "earlier\n\nnext\n", "Packed: 1\n", "1"},
        LineCase{"last_result_line_wins", "Packed: 10 MB\\nTransferred: 20 MB\\nplain\\n", "earlier\nplain\n",
                 "Packed: 10 MB\nTransferred: 20 MB\n", "20 MB"},
        LineCase{"unpacked_line", "Unpacked: 3 files\\n", "earlier\n", "Unpacked: 3 files\n", "3 files"},
        LineCase{"prefixes_are_exact_and_case_sensitive", "packed: 1\\n Packed: 2\\nPacked:3\\n",
                 "earlier\npacked: 1\n Packed: 2\nPacked:3\n", "", "untouched"},
        LineCase{"pid_line_is_echoed_unchanged", "KRFD PID: 4711\\n", "earlier\n", "KRFD PID: 4711\n",
                 "untouched"}),
    [](const auto& info) { return info.param.name; });

// Expects exactly one flush per echoed line and none for "quiet", which is kept rather than
// echoed. This means each marked line reaches the terminal as soon as it is read.
TEST(Runner, FlushesEveryEchoedLineAtOnce) {
  const RunOutcome outcome = run("echo 'KRFD PID: 4711'; echo quiet; printf 'Packed: 1\\rPacked: 2\\n'");
  ASSERT_TRUE(outcome.ok);
  std::vector<std::string> flushed;
  for (const auto& [text, pid] : outcome.flushes) flushed.push_back(text);
  EXPECT_EQ(flushed, (std::vector<std::string>{"KRFD PID: 4711\n", "Packed: 1\n", "Packed: 2\n"}));
}

// Expects the runner to log the command after its signature and the child's raw wait status in
// hexadecimal; a clean exit gives 0x0.
TEST(Runner, LogsTheCommandLine) {
  const RunOutcome outcome = run("true");
  EXPECT_TRUE(any_contains(outcome.records, std::string(runner_signature) + ":krfd command: true"));
  EXPECT_TRUE(any_contains(outcome.records, "krfd process status 0x0."));
}

// ---------------------------------------------------------------------------------------------
// Process id

TEST(RunnerProcessId, AnnouncedIdIsKnownWhileTheChildRunsAndForgottenAtItsEnd) {
  // Expects the id to be stored by the time of each echo, including the "Packed" line that follows
  // it, and to be back at 0 once the call returns.
  const RunOutcome outcome = run("echo 'KRFD PID: 4711'; echo 'Packed: 1'");
  ASSERT_TRUE(outcome.ok);
  ASSERT_EQ(outcome.flushes.size(), 2u);
  EXPECT_EQ(outcome.flushes[0].second, 4711);
  EXPECT_EQ(outcome.flushes[1].second, 4711);
  EXPECT_EQ(outcome.pid, 0);
}

TEST(RunnerProcessId, ZeroOrNegativeIdIsNeverStored) {
  // A signal sent to 0 or -5 would reach a whole process group.
  const RunOutcome outcome = run("echo 'KRFD PID: 4711'; echo 'KRFD PID: -5'; echo 'KRFD PID: 0'; echo 'Packed: 1'");
  // All four flushes must show 4711: the later values -5 and 0 are echoed but never replace the
  // stored id.
  ASSERT_TRUE(outcome.ok);
  ASSERT_EQ(outcome.flushes.size(), 4u);
  for (const auto& [text, pid] : outcome.flushes) EXPECT_EQ(pid, 4711) << text;
  EXPECT_EQ(outcome.echoed, "KRFD PID: 4711\nKRFD PID: -5\nKRFD PID: 0\nPacked: 1\n");
}

TEST(RunnerProcessId, IdFollowedByTextTakesTheLeadingNumber) {
  // Expects the parse to skip the spaces before the number and stop at the first non-digit, so "
  // 812 and more" gives 812.
  const RunOutcome outcome = run("echo 'KRFD PID:   812 and more'; echo 'Packed: 1'");
  ASSERT_TRUE(outcome.ok);
  ASSERT_EQ(outcome.flushes.size(), 2u);
  EXPECT_EQ(outcome.flushes[0].second, 812);
}

struct BadIdCase {
  std::string name;
  std::string line;
};

void PrintTo(const BadIdCase& c, std::ostream* os) { *os << c.name; }

class RunnerBadId : public ::testing::TestWithParam<BadIdCase> {};

// A bad id makes the call return false with a single Error record naming stoi. Nothing is echoed,
// not even the "KRFD PID" line itself, so the parse must come before the echo. The id stays 0.
TEST_P(RunnerBadId, FailsWithTheConversionError) {
  const RunOutcome outcome = run("echo '" + GetParam().line + "'; echo 'Packed: 1'", {}, 0);
  EXPECT_FALSE(outcome.ok);
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_TRUE(kr_cmdline_test::contains(outcome.errors[0], std::string(runner_signature) + ": stoi"))
      << outcome.errors[0];
  EXPECT_EQ(outcome.pid, 0);
  EXPECT_EQ(outcome.echoed, "");
}

// 99999999999 is above 2147483647, the largest int, so stoi rejects it as out of range rather than
// as letters.
INSTANTIATE_TEST_SUITE_P(Cases, RunnerBadId,
                         ::testing::Values(BadIdCase{"letters", "KRFD PID: abc"},
                                           BadIdCase{"empty", "KRFD PID: "},
                                           BadIdCase{"out_of_range", "KRFD PID: 99999999999"}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// End of the child

struct EndCase {
  std::string name;
  std::string command;
  bool ok;
  bool defect;
  std::vector<std::string> warnings;  // pieces, in order
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class RunnerEnd : public ::testing::TestWithParam<EndCase> {};

// Each command first announces 4711, so every ending, including a killed shell, shows whether the
// id is reset to 0.
TEST_P(RunnerEnd, JudgesTheStatusAndForgetsTheId) {
  const auto& c = GetParam();
  const RunOutcome outcome = run("echo 'KRFD PID: 4711'; " + c.command);
  EXPECT_EQ(outcome.ok, c.ok);
  EXPECT_EQ(outcome.defect, c.defect);
  EXPECT_EQ(outcome.pid, 0) << "the id of an ended child must not be signalled";
  ASSERT_EQ(outcome.warnings.size(), c.warnings.size());
  for (std::size_t i = 0; i < c.warnings.size(); ++i) {
    EXPECT_TRUE(kr_cmdline_test::contains(outcome.warnings[i], c.warnings[i])) << outcome.warnings[i];
  }
  EXPECT_TRUE(outcome.errors.empty());
}

// Exit 0 succeeds and exit 100 succeeds with the defect flag. Exit 1 fails with a warning, and
// exit 2 fails silently. Signals are reported in hexadecimal: KILL is 9, giving 0x9, and TERM is
// 15, giving 0xf. $$ is the shell's own id, so the child kills itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerEnd,
    ::testing::Values(EndCase{"exit_0", "exit 0", true, false, {}},
                      EndCase{"exit_1", "exit 1", false, false, {"krfd finished with an error flag"}},
                      EndCase{"exit_2", "exit 2", false, false, {}},
                      EndCase{"exit_100", "exit 100", true, true, {"krfd finished with a defect flag"}},
                      EndCase{"killed", "kill -KILL $$", false, false, {"krfd process terminates with 0x9 signal."}},
                      EndCase{"terminated", "kill -TERM $$", false, false,
                              {"krfd process terminates with 0xf signal."}}),
    [](const auto& info) { return info.param.name; });

// The raw wait status holds the exit code in its high byte: 100 × 256 = 25600 = 0x6400. The exit
// code itself is logged as 0x64.
TEST(RunnerEnd, ExitStatusIsLoggedInHexadecimal) {
  const RunOutcome outcome = run("exit 100");
  EXPECT_TRUE(any_contains(outcome.records, "krfd process status 0x6400."));
  EXPECT_TRUE(any_contains(outcome.records, "krfd process exits with 0x64 status."));
}

// ---------------------------------------------------------------------------------------------
// Signals that interrupt the reading (pause and shutdown handling)

extern "C" void count_alarm(int) {}

// A repeating SIGALRM whose handler interrupts system calls instead of restarting them.
class InterruptingTimer {
 public:
  // Installs the handler without SA_RESTART, so a blocking read or wait in the runner returns
  // early with EINTR instead of resuming. The previous action is kept for the destructor.
  InterruptingTimer() {
    struct sigaction action {};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    sigaction(SIGALRM, &action, &previous_);
    // The first member is the repeat interval and the second is the first expiry, so the alarm
    // fires after 5000 µs and then every 5000 µs.
    const itimerval every_5ms{{0, 5000}, {0, 5000}};
    setitimer(ITIMER_REAL, &every_5ms, nullptr);
  }
  // The timer stops before the old action returns. Otherwise a pending SIGALRM could meet the
  // default action, which ends the process.
  ~InterruptingTimer() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  InterruptingTimer(const InterruptingTimer&) = delete;
  InterruptingTimer& operator=(const InterruptingTimer&) = delete;

 private:
  struct sigaction previous_ {};
};

// Three 0.2 s sleeps at one alarm per 5 ms give about 120 interruptions. The run must still
// collect every line and the exit status. Output started empty here, so only "rest\n" is kept; the
// "Packed" line gives the result "1", and exit 100 gives success with a defect.
TEST(RunnerSignals, ReadingAndWaitingGoOnAfterAnInterruption) {
  RunOutcome outcome;
  {
    const InterruptingTimer timer;
    outcome = run("sleep 0.2; echo 'Packed: 1'; sleep 0.2; echo rest; sleep 0.2; exit 100");
  }
  EXPECT_TRUE(outcome.ok);
  EXPECT_TRUE(outcome.defect);
  EXPECT_EQ(outcome.result, "1");
  EXPECT_EQ(outcome.output, "rest\n");
  EXPECT_TRUE(outcome.errors.empty());
}

}  // namespace
