// Helpers for the process-level tests of the backup road: autonomous backups of kr_module_test
// with our real krfd, whose prepare hook exports the files a test names (tests/test_module).
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "kr_test_export.h"
#include "module_program.h"

namespace kr_backup_road {

namespace fs = std::filesystem;

inline const std::string lock_directory = "/opt/korvane/var/korvane-modules";

// The files a client finds in its work directory T after an autonomous backup named N.
struct BackupFiles {
  std::string archive;    // T/N.krfd
  std::string snapshot;   // T/N.snap
  std::string signature;  // T/N.krfd.signature
  std::string snapshot_directory;  // T/N.snap_dir, gone after a closed backup
  std::string export_directory;    // T/N, the module's work directory, gone after the run

  BackupFiles(const std::string& work, const std::string& name)
      : archive(work + "/" + name + ".krfd"),
        snapshot(work + "/" + name + ".snap"),
        signature(archive + ".signature"),
        snapshot_directory(work + "/" + name + ".snap_dir"),
        export_directory(work + "/" + name) {}

  // The result lines, in their order, each with its line end.
  std::string result_lines() const {
    return "MAIN ARCHIVE FILENAME:" + archive + "\nMAIN SNAPSHOT FILENAME:" + snapshot +
           "\nMAIN ARCHIVE SIGN FILENAME:" + signature + "\n";
  }
};

// The files the test module exports for `spec`, made again in `directory`: a backup removes
// its own export when it ends, so what krfd restores is compared with these. Returns `directory`.
inline std::string exported_again(const std::string& directory, const std::string& spec) {
  fs::create_directories(directory);
  kr_test_module::make_export_files(directory, spec);
  return directory;
}

inline std::vector<std::string> autonomous_backup(const std::string& resource, const std::string& work,
                                                  const std::string& name) {
  return {"-b", resource, "-d", work, "-n", name, "--autonomous"};
}

// The lock files left in the lock directory.
inline std::vector<std::string> lock_files() {
  std::vector<std::string> names;
  if (!fs::is_directory(lock_directory)) return names;
  for (const auto& entry : fs::directory_iterator(lock_directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The lines a client reads on standard output: everything but the log records that the console
// logger writes there too ("[date time] ...", and the blank line that ends a closing record).
inline std::vector<std::string> marked_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (const auto& line : kr_test::split_lines(out)) {
    const bool log_record = line.size() > 1 && line[0] == '[' && line[1] >= '0' && line[1] <= '9';
    if (!line.empty() && !log_record) lines.push_back(line);
  }
  return lines;
}

// Standard error and the program's log file, where the records of a run go.
inline std::string records_of(const kr_module_program::Outcome& outcome) {
  std::string log;
  if (fs::exists(kr_module_program::log_file)) log = kr_test::read_file(kr_module_program::log_file);
  return outcome.process.err + log;
}

inline std::string describe(const kr_module_program::Outcome& outcome) {
  return "exit " + std::to_string(outcome.process.exit_code) + " signal " +
         std::to_string(outcome.process.term_signal) + "\nstdout:\n" + outcome.process.out + "\nstderr:\n" +
         outcome.process.err;
}

}  // namespace kr_backup_road
