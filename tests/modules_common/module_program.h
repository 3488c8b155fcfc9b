// Runs the test module program kr_module_test (tests/test_module) and splits what it wrote into
// the hooks that ran and the rest of its standard output.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace kr_module_program {

inline constexpr const char* program = "/opt/korvane/bin/kr_module_test";
inline constexpr const char* log_file = "/opt/korvane/log/kr_module_test.log";
inline constexpr const char* hook_prefix = "TEST HOOK: ";

struct Outcome {
  kr_test::ProcessResult process;
  std::vector<std::string> hooks;  // names of the hooks that ran, in order
  std::string out;                 // standard output without the hook lines
};

// `settings` is the module's KR_TEST_MODULE text (declarations and hook results); `env` is added to
// the program's environment.
inline Outcome run(const std::vector<std::string>& arguments, const std::string& settings = "",
                   const std::string& argv0 = program, const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{argv0};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  kr_test::ProcessOptions options;
  options.env = env;
  options.env["KR_TEST_MODULE"] = settings;
  options.env["PATH"] = "/opt/korvane/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  options.timeout = std::chrono::seconds(60);

  Outcome outcome;
  outcome.process = kr_test::run_process(argv, options);
  std::string::size_type start = 0;
  const std::string& text = outcome.process.out;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    if (line.rfind(hook_prefix, 0) == 0) {
      outcome.hooks.push_back(line.substr(std::string(hook_prefix).size(),
                                          line.size() - std::string(hook_prefix).size() - 1));
    } else {
      outcome.out += line;
    }
    start = end;
  }
  return outcome;
}

// The hooks that ran, without the one that runs after every accepted command line.
inline std::vector<std::string> operation_hooks(const Outcome& outcome) {
  std::vector<std::string> hooks;
  for (const auto& hook : outcome.hooks) {
    if (hook != "load_custom_module_parameters") hooks.push_back(hook);
  }
  return hooks;
}

}  // namespace kr_module_program
