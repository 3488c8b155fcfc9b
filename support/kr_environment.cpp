/*
 * Wraps the POSIX environment calls in helpers that throw on failure, and builds on them a class
 * that sets a variable for an object's lifetime and can read, set or unset any variable by name.
 * The terminal readers switch off echo, and canonical mode for single keys, through a scoped guard
 * that restores the saved attributes even when the read throws. The remaining helpers find the
 * user's name and read the log file path from the client configuration file.
 */
#include "kr_environment.h"

#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim_all.hpp>

#include "kr_paths.h"

namespace kr_details_linux {

// With `overwrite` false an existing value stays and setenv still succeeds, so only an invalid
// name throws.
void set_env_var(const std::string& name, const std::string& value, bool overwrite) {
  if (setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0) != 0) {
    throw std::runtime_error("environment variable \"" + name + "\" set failure");
  }
}

// Unsetting a name that is not set succeeds, so only an invalid name throws.
void unset_env_var(const std::string& name) {
  if (unsetenv(name.c_str()) != 0) {
    throw std::runtime_error("environment variable \"" + name + "\" unset failure");
  }
}

std::string get_env_var(const std::string& name) {
  const char* const value = getenv(name.c_str());
  // An unset variable and one set to "" both give "", so callers cannot tell them apart.
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace kr_details_linux

namespace kr_utils_common {

// ---- EnvironmentVariable ---------------------------------------------------------------------

EnvironmentVariable::EnvironmentVariable(const std::string& name, const std::string& value) : name_(name) {
  kr_details_linux::set_env_var(name_, value, true);
}

// The variable then exists with an empty value; it is not left unset.
EnvironmentVariable::EnvironmentVariable(const std::string& name) : EnvironmentVariable(name, std::string()) {}

EnvironmentVariable::~EnvironmentVariable() {
  // A name that could be set can be removed; still, nothing may escape a destructor.
  try {
    // Removal goes by name, so two objects holding one name share the variable and the first one
    // destroyed removes it for both.
    kr_details_linux::unset_env_var(name_);
  } catch (...) {
  }
}

std::string EnvironmentVariable::getValue() const { return getValue(name_); }
void EnvironmentVariable::setValue(const std::string& value) { setValue(name_, value); }
// After unset() the destructor unsets an absent name, which succeeds.
void EnvironmentVariable::unset() { unset(name_); }

std::string EnvironmentVariable::getValue(const std::string& name) { return kr_details_linux::get_env_var(name); }

void EnvironmentVariable::setValue(const std::string& name, const std::string& value) {
  kr_details_linux::set_env_var(name, value, true);
}

void EnvironmentVariable::unset(const std::string& name) { kr_details_linux::unset_env_var(name); }

// ---- Terminal input ------------------------------------------------------------------------

namespace {

// Restores the attributes a terminal had when the guard was made, on every way out of a scope.
// On a non-terminal the attribute calls fail without effect, and so does the restore.
class TerminalRestore {
 public:
  // saved_ is declared before saved_valid_, so its {} initializer runs before tcgetattr fills it;
  // declared in the other order, it would wipe the saved attributes.
  explicit TerminalRestore(int fd) : fd_(fd), saved_valid_(tcgetattr(fd, &saved_) == 0) {}
  ~TerminalRestore() {
    if (saved_valid_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  TerminalRestore(const TerminalRestore&) = delete;
  TerminalRestore& operator=(const TerminalRestore&) = delete;

  // Applies the saved attributes with `clear` removed from the local modes.
  void apply_without(tcflag_t clear, bool single_character_reads) const {
    termios changed = saved_;
    changed.c_lflag &= ~clear;
    if (single_character_reads) {
      // VMIN 1 with VTIME 0 makes a read wait, with no timeout, for exactly one byte.
      changed.c_cc[VMIN] = 1;
      changed.c_cc[VTIME] = 0;
    }
    tcsetattr(fd_, TCSANOW, &changed);
  }

 private:
  int fd_;
  termios saved_{};
  bool saved_valid_;
};

}  // namespace

void echo_off(int fd, termios* saved) {
  tcgetattr(fd, saved);
  termios changed = *saved;
  changed.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(fd, TCSANOW, &changed);
}

void echo_on(int fd, termios* saved) { tcsetattr(fd, TCSANOW, saved); }

void get_client_secret_input(std::string& input) {
  const TerminalRestore restore(STDIN_FILENO);
  // Only ECHO is cleared: canonical mode stays, so line editing and Enter still work.
  restore.apply_without(ECHO, false);
  std::getline(std::cin, input);
  // The user's Enter was not echoed, so the cursor still stands after the hidden text.
  std::cout << '\n' << std::flush;
}

int getkey() {
  const TerminalRestore restore(STDIN_FILENO);
  // Clearing ICANON delivers the key at once, without waiting for Enter.
  restore.apply_without(ICANON | ECHO, true);
  return std::getchar();
}

// ---- User and log file ------------------------------------------------------------------

std::string get_loginname() {
  // getlogin gives null without a controlling terminal; the passwd entry of the effective user,
  // which may differ from the login name, is the fallback.
  if (const char* const login = getlogin(); login != nullptr && *login != '\0') return login;
  if (const passwd* const entry = getpwuid(geteuid()); entry != nullptr && entry->pw_name != nullptr) {
    return entry->pw_name;
  }
  return {};
}

std::string get_logfile() {
  const std::string config_path(korvane::paths::client_config);
  std::ifstream config(config_path);
  if (!config) {
    const std::string message = "Can't open config file: " + config_path;
    std::cerr << message << std::endl;
    throw std::runtime_error(message);
  }
  static constexpr std::string_view logfile_key = "logfile ";
  std::string logfile = std::string(korvane::paths::log_dir) + "Korvane.log";
  std::string line;
  while (std::getline(config, line)) {
    // Tabs become spaces and trim_all collapses runs of blanks, so "logfile\t\t/a.log" matches the
    // key and gives "/a.log".
    boost::algorithm::replace_all(line, "\t", " ");
    boost::algorithm::trim_all(line);
    if (line.empty() || line.front() == '#') continue;
    // Every matching line overwrites the value, so the last one wins.
    if (line.starts_with(logfile_key)) logfile = line.substr(logfile_key.size());
  }
  return logfile;
}

}  // namespace kr_utils_common
