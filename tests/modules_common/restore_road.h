// Helpers for the process-level tests of the restore road: real autonomous backups of the test
// module, a stand-in media server in front of our krfd, and readers for what the test module's
// deployment reports about the work directory.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../krfd/krfd_test_util.h"  // same_content
#include "backup_road.h"
#include "harness.h"
#include "kr_paths.h"
#include "module_program.h"

namespace kr_restore_road {

// The restore-side hooks in the order the sequences call them, up to and including a step.
using Hooks = std::vector<std::string>;
inline const Hooks through_before = {"load_module_config", "before_restore"};
inline const Hooks through_after = {"load_module_config", "before_restore", "after_restore"};
inline const Hooks through_last_file = {"load_module_config", "before_restore", "after_restore",
                                        "after_restore_last_file"};
inline const Hooks through_deployment = {"load_module_config", "before_restore", "after_restore",
                                         "after_restore_last_file", "deployment"};

namespace fs = std::filesystem;
using kr_backup_road::describe;

inline constexpr const char* deployment_prefix = "TEST DEPLOYMENT: ";
inline constexpr const char* deployment_file_prefix = "TEST DEPLOYMENT FILE: ";

// A backup as a client keeps it in its work directory T: T/N.krfd and T/N.snap, made by a real
// autonomous backup of the test module, whose export leaves the packed files in T/N.
struct Backup {
  std::string archive;
  std::string snapshot;
  // The packed files, made again (T/N goes with the backup) in a scratch directory of their own
  // that lives as long as any copy of the backup: never beside T, which may be the system's
  // temporary directory, shared by every test run.
  std::shared_ptr<const kr_test::TempDir> scratch = std::make_shared<const kr_test::TempDir>();
  std::string exported = *scratch / "exported";
  std::vector<std::string> names;  // the packed files' names, sorted (files that exist only)

  // Name in a restore directory -> the file it must equal byte for byte.
  std::vector<std::pair<std::string, std::string>> expected() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& name : names) pairs.emplace_back(name, exported + "/" + name);
    return pairs;
  }
};

// What the standard backup of the tests packs: a small file, a larger one and an empty one.
inline constexpr const char* standard_files = "notes.txt:100;payload.bin:300K;empty.dat:0";

// Backs up the test module autonomously into `work` under the archive name `name`; `files` is
// the export text of the test module (kr_test_export.h). `expected_status` is 100 when a listed
// file is missing on purpose.
inline Backup back_up(const std::string& work, const std::string& name, const std::string& files,
                      int expected_status = 0) {
  const auto outcome = kr_module_program::run(kr_backup_road::autonomous_backup("resource", work, name),
                                              "autonomous=1,files=" + files);
  const kr_backup_road::BackupFiles made(work, name);
  Backup backup;
  backup.archive = made.archive;
  backup.snapshot = made.snapshot;
  kr_backup_road::exported_again(backup.exported, files);
  EXPECT_EQ(outcome.process.exit_code, expected_status) << describe(outcome);
  EXPECT_FALSE(fs::exists(made.export_directory)) << "the export outlived the backup";
  EXPECT_TRUE(kr_test::contains(outcome.out, made.result_lines())) << describe(outcome);
  std::size_t start = 0;
  while (start <= files.size()) {
    const auto end = std::min(files.find(';', start), files.size());
    const std::string entry = files.substr(start, end - start);
    if (!entry.ends_with(":missing")) backup.names.push_back(entry.substr(0, entry.find(':')));
    start = end + 1;
  }
  std::sort(backup.names.begin(), backup.names.end());
  return backup;
}

// Every regular file below `directory`, as paths relative to it, in byte order; empty when the
// directory does not exist.
inline std::vector<std::string> files_below(const std::string& directory) {
  std::vector<std::string> files;
  if (!fs::is_directory(directory)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), directory).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The names directly inside `directory`, sorted.
inline std::vector<std::string> entries_of(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What the test module's deployment hook reported, when it ran.
struct Deployment {
  int runs = 0;
  std::string header;              // "is_replica=<0|1> T=<work directory>" of the last run
  std::vector<std::string> files;  // files it found below T
};

inline Deployment deployment_of(const kr_module_program::Outcome& outcome) {
  Deployment deployment;
  for (const auto& line : kr_test::split_lines(outcome.out)) {
    if (line.rfind(deployment_prefix, 0) == 0) {
      ++deployment.runs;
      deployment.header = line.substr(std::string(deployment_prefix).size());
    } else if (line.rfind(deployment_file_prefix, 0) == 0) {
      deployment.files.push_back(line.substr(std::string(deployment_file_prefix).size()));
    }
  }
  return deployment;
}

// Checks that `directory` holds every expected file with the source's exact content.
inline void expect_same_files(const std::string& directory, const std::vector<std::pair<std::string, std::string>>& expected) {
  for (const auto& [name, source] : expected) {
    EXPECT_TRUE(krfd_test::same_content(directory + "/" + name, source)) << directory << "/" << name;
  }
}

// A media server for the tests, put in front of our krfd (which refuses media-server runs): it
// records the words it got, NUL-terminated, and serves the record id of -R from a local store
// (store/<record>.krfd) by running the real krfd on it with the same -d and -E. A backup (-N)
// runs the real krfd without the media-server words (-M, -N, -T, -s), writing the archive into
// the store under its name; any other command goes to the real krfd unchanged. Set up for one
// test, undone by the destructor.
class MediaServerStandIn {
 public:
  static constexpr const char* store = "/opt/korvane/var/media_store";
  static constexpr const char* argv_file = "/opt/korvane/var/media_store.argv";

  MediaServerStandIn() {
    fs::create_directories(store);
    fs::rename(krfd_, real_);
    kr_test::write_file(krfd_, script());
    fs::permissions(krfd_, fs::perms(0755));
  }
  ~MediaServerStandIn() {
    std::error_code ignored;
    fs::remove(krfd_, ignored);
    fs::rename(real_, krfd_, ignored);
  }
  MediaServerStandIn(const MediaServerStandIn&) = delete;
  MediaServerStandIn& operator=(const MediaServerStandIn&) = delete;

  // Puts an archive on the "server" under a record id.
  static void publish(const std::string& archive, const std::string& record_id) {
    fs::copy_file(archive, std::string(store) + "/" + record_id + ".krfd", fs::copy_options::overwrite_existing);
  }

  // The words the last krfd command got.
  static std::vector<std::string> recorded_argv() { return kr_test::read_nul_terminated_words(argv_file); }

 private:
  std::string script() const {
    return "#!/bin/sh\n"
           ": > " + std::string(argv_file) + "\n"
           "for word in \"$@\"; do printf '%s\\0' \"$word\" >> " + argv_file + "; done\n"
           "record= ; directory= ; replica= ; previous= ; name=\n"
           "for word in \"$@\"; do\n"
           "  case \"$previous\" in -R) record=$word ;; -d) directory=$word ;; -N) name=$word ;; esac\n"
           "  if [ \"$word\" = -E ]; then replica=-E; fi\n"
           "  previous=$word\n"
           "done\n"
           "if [ -n \"$name\" ]; then\n"
           "  count=$# ; skip=\n"
           "  for word in \"$@\"; do\n"
           "    if [ -n \"$skip\" ]; then skip=\n"
           "    else case \"$word\" in -M|-N|-T|-s) skip=1 ;; *) set -- \"$@\" \"$word\" ;; esac\n"
           "    fi\n"
           "  done\n"
           "  shift \"$count\"\n"
           "  exec " + real_ + " \"$@\" -n \"" + store + "/$name.krfd\"\n"
           "fi\n"
           "if [ -z \"$record\" ]; then exec " + real_ + " \"$@\"; fi\n"
           "exec " + real_ + " -r \"" + store + "/$record.krfd\" -d \"$directory\" $replica\n";
  }

  const std::string krfd_{korvane::paths::krfd};
  const std::string real_ = std::string(korvane::paths::krfd) + ".behind-media-server";
};

}  // namespace kr_restore_road
