// In-process helpers for the command-line tests: a module whose hooks do nothing, with the
// framework's parsing functions and members opened up, and a parse call that captures standard
// output and every log record written meanwhile.
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kr_logger.h"
#include "kr_modules_common.h"
#include "record_sink.h"

namespace kr_cmdline_test {

inline constexpr const char* program_name = "/opt/korvane/bin/kr_module_probe";
inline constexpr const char* parse_signature =
    "bool KrModuleUniversal::parse_module_options(int, char**, KrModuleOptions&)";
inline constexpr const char* param_signature = "void KrModuleUniversal::parce_param_string()";

// Lets Debug records through while it lives.
class DebugRecords {
 public:
  // Exchanging the level atomically keeps the previous value without a gap between reading and
  // setting it, and the destructor puts that value back, so the global level a later test sees is
  // the one it had before.
  DebugRecords() : previous_(KrLogStream::global_log_level_.exchange(KrLogLvl::DebugMask)) {}
  ~DebugRecords() { KrLogStream::global_log_level_ = previous_; }
  DebugRecords(const DebugRecords&) = delete;
  DebugRecords& operator=(const DebugRecords&) = delete;

 private:
  // The log level in force before construction, restored by the destructor.
  std::uint32_t previous_;
};

// Every hook returns success, zero or nothing, so parsing can run in the test process without
// touching resources; the using-declarations below make the framework's protected members and
// parsing functions public for the tests.
class ProbeModule : public KrModuleUniversal {
 public:
  explicit ProbeModule(const KrModuleOptions& options = KrModuleOptions()) : KrModuleUniversal(options) {}

  bool prepare_resource_before_backup(const bool&) override { return true; }
  bool release_resource_after_backup() override { return true; }
  bool load_module_config() override { return true; }
  // Prints a fixed line, so captured output shows whether the custom part of the usage text was
  // reached.
  void usage_custom() override { std::cout << "probe custom usage" << std::endl; }
  int check_client(const bool&) override { return 0; }
  std::string get_full_module_version() override { return "7.7.7-probe"; }
  int list_header_labels() override { return 0; }
  int list_all_resources() override { return 0; }
  int list_all_resources_with_header_labels() override { return 0; }
  bool resource_exists() override { return true; }
  bool before_restore() override { return true; }
  bool after_restore() override { return true; }
  bool after_restore_last_file() override { return true; }
  bool deployment(const bool&) override { return true; }
  void autonomous_options() override {}
  void make_archiving() override {}

  // Remembers how often it ran and how many special parameters it could already see.
  void load_custom_module_parameters() override {
    ++custom_parameter_calls;
    special_params_seen = special_params_.size();
  }

  int custom_parameter_calls = 0;
  std::size_t special_params_seen = 0;

  using KrModuleUniversal::block_size_;
  using KrModuleUniversal::compress_mode_str;
  using KrModuleUniversal::file_list_;
  using KrModuleUniversal::hash_algorithm_;
  using KrModuleUniversal::hash_length_;
  using KrModuleUniversal::ignore_errors_snapshot_;
  using KrModuleUniversal::krfd_flags_;
  using KrModuleUniversal::last_file_;
  using KrModuleUniversal::module_properties;
  using KrModuleUniversal::numeric_owner_;
  using KrModuleUniversal::options_;
  using KrModuleUniversal::parce_param_string;
  using KrModuleUniversal::parse_module_options;
  using KrModuleUniversal::script_after_snapshot_;
  using KrModuleUniversal::script_before_snapshot_;
  using KrModuleUniversal::script_error_snapshot_;
  using KrModuleUniversal::snapshot_size_;
  using KrModuleUniversal::snapshot_type_;
  using KrModuleUniversal::special_params_;
  using KrModuleUniversal::tmp_catalog_;
  using KrModuleUniversal::usage;
  using KrModuleUniversal::use_snapshot_;
  using KrModuleUniversal::without_deployment_restore_;
};

// Every record written while it is installed, as the destination receives it.
using RecordSink = kr_test::RecordSink;

// Standard output of the calling thread while it lives.
class StdoutCapture {
 public:
  // buffer_ is declared before previous_, so it is already constructed when its buffer is handed
  // to std::cout here; the destructor body restores the old buffer before buffer_ is destroyed.
  StdoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(previous_); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

// accepted is the parser's return value, out is standard output during the call, and errors and
// warnings are the records of those two levels.
struct ParseOutcome {
  bool accepted = false;
  std::string out;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Parses the program name followed by `arguments` into the module's own options.
inline ParseOutcome parse(ProbeModule& module, const std::vector<std::string>& arguments) {
  // The program name becomes argv[0], as the parser expects from main; words must outlive argv,
  // because argv holds pointers into these strings.
  std::vector<std::string> words{program_name};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  // A null entry ends argv as in a real process, but argc below counts only the words, for example
  // 3 for {"-b", "R"}.
  argv.push_back(nullptr);

  // The sink is installed before the parse and stays installed until both levels have been read.
  const RecordSink sink;
  ParseOutcome outcome;
  {
    // The capture lives only in this block, so standard output is back to normal before the
    // records are read; the text is taken before the destructor runs.
    const StdoutCapture capture;
    outcome.accepted = module.parse_module_options(static_cast<int>(words.size()), argv.data(), module.options_);
    outcome.out = capture.text();
  }
  outcome.errors = sink.of_level("Error");
  outcome.warnings = sink.of_level("Warning");
  return outcome;
}

inline bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// Returns false for an empty list.
inline bool any_contains(const std::vector<std::string>& texts, const std::string& piece) {
  for (const auto& text : texts) {
    if (contains(text, piece)) return true;
  }
  return false;
}

}  // namespace kr_cmdline_test
