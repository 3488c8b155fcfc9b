// Scoped environment variables, hidden and single-key terminal input, the name of the user
// running the program and the path of the product's main log file.
#pragma once

#include <termios.h>

#include <string>

namespace kr_utils_common {

// Sets one environment variable for the lifetime of the object and removes it when destroyed.
// The destructor does not bring back a value the variable had before.
class EnvironmentVariable {
 public:
  // Sets `name` to `value`, replacing any earlier value. Throws std::runtime_error when the
  // variable cannot be set (an empty name, or one holding '=').
  EnvironmentVariable(const std::string& name, const std::string& value);
  explicit EnvironmentVariable(const std::string& name);
  ~EnvironmentVariable();

  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

  const std::string& getName() const { return name_; }
  // The variable's current value in the environment ("" when it is not set).
  std::string getValue() const;
  void setValue(const std::string& value);
  void unset();

  static std::string getValue(const std::string& name);
  static void setValue(const std::string& name, const std::string& value);
  static void unset(const std::string& name);

 private:
  std::string name_;
};

// Reads the attributes of terminal `fd` into `*saved` and switches its echo off at once.
void echo_off(int fd, termios* saved);
// Applies `*saved` to terminal `fd` at once.
void echo_on(int fd, termios* saved);

// Reads one line from standard input with echo off (the line end is not kept), then writes a line
// end to standard output. The terminal is restored also when the read throws.
void get_client_secret_input(std::string& input);

// Reads one character from standard input in non-canonical mode without echo; returns it, or EOF
// at the end of input. The terminal's previous attributes are restored before returning.
int getkey();

// The login name, else the name of the effective user, else "".
std::string get_loginname();

// The path of the product's main log file as the client configuration file names it on its last
// "logfile " line, by default /opt/korvane/log/Korvane.log. When the configuration file cannot be
// opened, writes "Can't open config file: <path>" to standard error and throws
// std::runtime_error with that text (the process is left to the caller).
std::string get_logfile();

}  // namespace kr_utils_common
