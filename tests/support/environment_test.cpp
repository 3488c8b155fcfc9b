// Scoped environment variables, terminal input through a pseudo-terminal or a pipe, the login
// name and the log file named by the client configuration file.
#include "kr_environment.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "kr_paths.h"

namespace {

using kr_utils_common::EnvironmentVariable;

// A name unlikely to exist already, so the tests do not disturb real settings.
constexpr const char* kVar = "KR_ENVIRONMENT_TEST_VARIABLE";

// Tells an unset variable apart from one set to the empty string, which getValue cannot do.
bool is_set(const char* name) { return getenv(name) != nullptr; }

// ---- Environment variables --------------------------------------------------------------

TEST(EnvironmentVariableTest, ReplacesAnEarlierValueAndLeavesTheVariableUnsetWhenDestroyed) {
  // The earlier value is not restored afterwards; the destructor always leaves the variable unset.
  ASSERT_EQ(setenv(kVar, "earlier", 1), 0);
  {
    const EnvironmentVariable variable(kVar, "scoped");
    EXPECT_EQ(variable.getName(), kVar);
    EXPECT_EQ(variable.getValue(), "scoped");
    EXPECT_STREQ(getenv(kVar), "scoped");
  }
  EXPECT_FALSE(is_set(kVar));
}

TEST(EnvironmentVariableTest, NameOnlyFormSetsTheEmptyValue) {
  {
    // The name-only constructor still sets the variable, to "".
    const EnvironmentVariable variable(kVar);
    ASSERT_TRUE(is_set(kVar));
    EXPECT_STREQ(getenv(kVar), "");
  }
  EXPECT_FALSE(is_set(kVar));
}

TEST(EnvironmentVariableTest, MemberAndStaticFormsActOnTheEnvironment) {
  EnvironmentVariable variable(kVar, "one");
  variable.setValue("two");
  EXPECT_STREQ(getenv(kVar), "two");
  setenv(kVar, "changed outside", 1);
  // getValue reads the live environment each time, so a change made with setenv outside the object
  // shows up.
  EXPECT_EQ(variable.getValue(), "changed outside");  // read from the environment, not cached
  variable.unset();
  EXPECT_FALSE(is_set(kVar));
  // After unset, getValue gives "", the same as for an empty value.
  EXPECT_EQ(variable.getValue(), "");

  EnvironmentVariable::setValue(kVar, "three");
  EXPECT_EQ(EnvironmentVariable::getValue(kVar), "three");
  EnvironmentVariable::setValue(kVar, "four");  // always replaces
  EXPECT_EQ(EnvironmentVariable::getValue(kVar), "four");
  EnvironmentVariable::unset(kVar);
  EXPECT_EQ(EnvironmentVariable::getValue(kVar), "");
}

TEST(EnvironmentVariableTest, InvalidNamesThrowTheSetOrUnsetFailureText) {
  struct Case {
    std::string name;
  };
  // setenv and unsetenv reject an empty name and any name containing '=', so each of these names
  // makes the call fail.
  const std::vector<Case> cases = {{""}, {"A=B"}, {"=LEADING"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    const std::string set_text = "environment variable \"" + c.name + "\" set failure";
    const std::string unset_text = "environment variable \"" + c.name + "\" unset failure";
    try {
      const EnvironmentVariable variable(c.name, "value");
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), set_text);
    }
    try {
      EnvironmentVariable::setValue(c.name, "value");
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), set_text);
    }
    try {
      EnvironmentVariable::unset(c.name);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), unset_text);
    }
    // The getter reports a name it cannot look up as "" instead of throwing.
    EXPECT_EQ(EnvironmentVariable::getValue(c.name), "");  // never fails
  }
}

// ---- Terminal input ----------------------------------------------------------------------

// A pseudo-terminal pair, closed by the destructor.
struct PseudoTerminal {
  // -1 until openpty fills in the two ends of the pair.
  int master = -1;
  int slave = -1;
  PseudoTerminal() {
    // No termios is passed, so the terminal starts with default modes, which include ECHO and
    // ICANON.
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  }
  ~PseudoTerminal() {
    close(master);
    close(slave);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  tcflag_t local_modes() const {
    termios attributes{};
    // Modes changed by the child through its copy of the slave descriptor show up here because
    // both refer to the same terminal.
    tcgetattr(slave, &attributes);
    return attributes.c_lflag;
  }

  // Waits (at most five seconds) until the terminal's local modes have none of `flags`.
  bool wait_until_cleared(tcflag_t flags) const {
    // 500 tries of 10 ms gives the five-second limit. The parent must wait for the child to switch
    // the modes off before typing; otherwise the terminal would echo the typed text or wait for a
    // line end.
    for (int i = 0; i < 500; ++i) {
      if ((local_modes() & flags) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Everything the terminal has written back so far (its echo), without waiting for more.
  std::string pending_output() const {
    std::string out;
    char buffer[256];
    pollfd entry{master, POLLIN, 0};
    // Reading stops once no byte arrives within 100 ms, so only output already written back is
    // collected.
    while (poll(&entry, 1, 100) > 0 && (entry.revents & POLLIN) != 0) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
};

struct ChildRun {
  std::string result;  // what `body` returned
  std::string out;     // what the child wrote to standard output
  // Stays -1 when the child did not exit normally, for example when it was killed by a signal.
  int exit_code = -1;
};

using kr_test::read_all;

// Runs `body` in a child whose standard input is `stdin_fd` and whose standard output is
// captured; `parent_side` runs meanwhile in this process (feeding the terminal).
ChildRun run_in_child(int stdin_fd, const std::function<std::string()>& body,
                      const std::function<void()>& parent_side) {
  // One pipe carries body's return value and the other carries the child's standard output, so the
  // two never mix.
  int result_pipe[2];
  int out_pipe[2];
  if (pipe(result_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    // The child closes every pipe end it does not use. Its copy of out_pipe[1] now lives only as
    // standard output, so the parent sees end of file when the child exits.
    dup2(stdin_fd, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    close(result_pipe[0]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    const std::string result = body();
    const ssize_t written = write(result_pipe[1], result.data(), result.size());
    // _exit skips atexit handlers and stdio flushing inherited from the test process. Exit code 1
    // marks a short write of the result.
    _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  // The parent must close its copies of the write ends; otherwise read_all would never see end of
  // file and would block.
  close(result_pipe[1]);
  close(out_pipe[1]);
  // The parent feeds the terminal before reading, because the child may be blocked waiting for
  // that input.
  parent_side();
  ChildRun run;
  run.out = read_all(out_pipe[0]);
  run.result = read_all(result_pipe[0]);
  close(result_pipe[0]);
  close(out_pipe[0]);
  int status = 0;
  // Reaps the child and turns its status into an exit code.
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(TerminalInputTest, EchoOffAndOnClearAndRestoreTheEchoFlag) {
  const PseudoTerminal terminal;
  ASSERT_NE(terminal.local_modes() & ECHO, 0u);
  termios saved{};
  // echo_off stores the previous attributes in saved, and echo_on restores them from there.
  kr_utils_common::echo_off(terminal.slave, &saved);
  EXPECT_EQ(terminal.local_modes() & ECHO, 0u);
  EXPECT_NE(saved.c_lflag & ECHO, 0u);
  kr_utils_common::echo_on(terminal.slave, &saved);
  EXPECT_NE(terminal.local_modes() & ECHO, 0u);
}

TEST(TerminalInputTest, SecretInputIsReadWithoutEchoAndTheTerminalIsRestored) {
  const PseudoTerminal terminal;
  const tcflag_t before = terminal.local_modes();
  std::string echoed;
  const ChildRun run = run_in_child(
      terminal.slave,
      [] {
        std::string input;
        kr_utils_common::get_client_secret_input(input);
        return input;
      },
      [&] {
        // Typing before the echo flag is cleared would let the terminal echo the secret.
        ASSERT_TRUE(terminal.wait_until_cleared(ECHO));
        const std::string typed = "s3cret word\n";
        ASSERT_EQ(write(terminal.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
      });
  // Read after the child has exited, so any echo of the typed text is already waiting on the
  // master side.
  echoed = terminal.pending_output();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.result, "s3cret word");
  // The only output is the newline the function prints itself, because the typed newline was not
  // echoed.
  EXPECT_EQ(run.out, "\n");
  EXPECT_FALSE(kr_test::contains(echoed, "s3cret")) << echoed;
  // Every local mode must match its value before the read, not just ECHO.
  EXPECT_EQ(terminal.local_modes(), before);
}

TEST(TerminalInputTest, GetkeyReadsOneCharacterWithoutWaitingForALineEnd) {
  const PseudoTerminal terminal;
  const tcflag_t before = terminal.local_modes();
  const ChildRun run = run_in_child(
      terminal.slave, [] { return std::to_string(kr_utils_common::getkey()); },
      [&] {
        // Both canonical mode and echo must be off, so that a single byte with no line end reaches
        // the reader and is not shown.
        ASSERT_TRUE(terminal.wait_until_cleared(ICANON | ECHO));
        ASSERT_EQ(write(terminal.master, "x", 1), 1);  // no line end follows
      });
  EXPECT_EQ(run.exit_code, 0);
  // getkey returns the character's code as an int, so 'x' comes back as "120".
  EXPECT_EQ(run.result, std::to_string('x'));
  EXPECT_EQ(terminal.pending_output(), "");
  EXPECT_EQ(terminal.local_modes(), before);
}

TEST(TerminalInputTest, PipedInputIsReadAsUsual) {
  struct Case {
    std::string input;
    std::function<std::string()> body;
    std::string expected;
  };
  const auto secret = [] {
    std::string input;
    kr_utils_common::get_client_secret_input(input);
    return input;
  };
  const auto key = [] { return std::to_string(kr_utils_common::getkey()); };
  // Piped input has no terminal modes to change, yet both functions still read: the secret is the
  // first line without its newline, empty input gives "", and getkey gives the byte, or EOF's
  // value at the end of input.
  const std::vector<Case> cases = {
      {"first line\nsecond\n", secret, "first line"},
      {"", secret, ""},
      {"q", key, std::to_string('q')},
      {"", key, std::to_string(EOF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input \"" + c.input + "\" expecting " + c.expected);
    int input_pipe[2];
    ASSERT_EQ(pipe(input_pipe), 0);
    ASSERT_EQ(write(input_pipe[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    // Closing the write end lets the child see end of input. The small input fits in the pipe
    // buffer, so the write above cannot block.
    close(input_pipe[1]);
    const ChildRun run = run_in_child(input_pipe[0], c.body, [] {});
    close(input_pipe[0]);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.result, c.expected);
  }
}

// ---- User and log file -----------------------------------------------------------------

TEST(LoginNameTest, FallsBackToTheEffectiveUserWithoutALoginSession) {
  const std::string name = kr_utils_common::get_loginname();
  const char* const login = getlogin();
  // get_loginname is expected to return getlogin's name when that name is non-empty, and the
  // effective user's name otherwise.
  if (login != nullptr && *login != '\0') {
    EXPECT_EQ(name, login);
  } else {
    const kr_test::ProcessResult id = kr_test::run_process({"id", "-un"});
    ASSERT_EQ(id.exit_code, 0);
    // The output of id ends with a newline, which is added to the name before comparing.
    EXPECT_EQ(name + "\n", id.out);
  }
}

class LogfileTest : public kr_test::SandboxTest {};

TEST_F(LogfileTest, ReadsTheLastLogfileLine) {
  struct Case {
    std::string description;
    std::string config;
    std::string expected;
  };
  // The path expected when the configuration has no usable logfile line.
  const std::string default_path = "/opt/korvane/log/Korvane.log";
  // Only the exact lowercase word "logfile" followed by a blank or tab counts, and the last such
  // line wins. The path is trimmed, and runs of blanks and tabs inside it become one blank. Lines
  // that start with '#' after trimming are ignored.
  const std::vector<Case> cases = {
      {"empty file", "", default_path},
      {"no logfile line", "# logfile /commented\nserver 10.0.0.1\n", default_path},
      {"one line", "logfile /var/log/a.log\n", "/var/log/a.log"},
      {"later line wins, blanks reduced", "logfile /first.log\n\n  logfile   /second.log  \n", "/second.log"},
      {"other case ignored", "logfile /kept.log\nLogFile /ignored.log\nLOGFILE /ignored2.log\n", "/kept.log"},
      {"tab after the word", "logfile\t/tabbed.log\n", "/tabbed.log"},
      {"tabs and blanks inside the path", "logfile /dir with\t\tblanks/x.log", "/dir with blanks/x.log"},
      {"word without blank", "logfile/no-blank.log\nlogfiles /other.log\n", default_path},
      {"comment after trimming", "   # logfile /commented.log\n", default_path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // Each case overwrites the whole client configuration file, so no line carries over from the
    // case before.
    kr_test::write_file(std::string(korvane::paths::client_config), c.config);
    EXPECT_EQ(kr_utils_common::get_logfile(), c.expected);
  }
}

TEST_F(LogfileTest, MissingConfigurationFileThrowsInsteadOfEndingTheProcess) {
  const std::string message = "Can't open config file: /opt/korvane/etc/config.file";
  // The missing file is reported twice: once on standard error and once as the exception's text.
  testing::internal::CaptureStderr();
  try {
    kr_utils_common::get_logfile();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), message);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), message + "\n");
}

}  // namespace
