// In-process helpers for the backup-run tests: a module with the krfd runner, the backup command
// and the closing steps opened up, and a stand-in krfd put in place of the real one for a test.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_probe.h"
#include "harness.h"
#include "kr_paths.h"

namespace kr_backup_test {

// A module whose hooks do nothing; it counts the calls of its archiving hook.
class BackupProbe : public kr_cmdline_test::ProbeModule {
 public:
  explicit BackupProbe(const KrModuleOptions& options = KrModuleOptions()) : ProbeModule(options) {}

  void make_archiving() override { ++archiving_calls; }
  int archiving_calls = 0;

  using KrModuleUniversal::add_krfd_options_to_command;
  using KrModuleUniversal::allow_incremental_without_reference_;
  using KrModuleUniversal::archive_filename;
  using KrModuleUniversal::backup_done_;
  using KrModuleUniversal::close_backup;
  using KrModuleUniversal::current_cds_id_;
  using KrModuleUniversal::current_cds_type_;
  using KrModuleUniversal::defect_;
  using KrModuleUniversal::krfd_pid_;
  using KrModuleUniversal::leveldb_directory_path;
  using KrModuleUniversal::make_backup;
  using KrModuleUniversal::make_backup_cmd_common;
  using KrModuleUniversal::make_backup_locally;
  using KrModuleUniversal::meta_filename;
  using KrModuleUniversal::reference_snapshot_directory_;
  using KrModuleUniversal::run_krfd_command;
  using KrModuleUniversal::snapshot_directory_path;
  using KrModuleUniversal::snapshot_filename;
};

inline const std::string krfd_path{korvane::paths::krfd};
inline const std::string fake_dir = "/opt/korvane/var/fake_krfd";
inline const std::string fake_argv = fake_dir + "/argv";
inline const std::string fake_umask = fake_dir + "/umask";
inline const std::string fake_output = fake_dir + "/output";
inline const std::string fake_status = fake_dir + "/status";

// The folder of this header, where the stand-in scripts live.
inline std::string source_dir() { return std::filesystem::path(__FILE__).parent_path().string(); }

// The words a stand-in krfd recorded, NUL-terminated each.
inline std::vector<std::string> recorded_argv() { return kr_test::read_nul_terminated_words(fake_argv); }

inline bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

// The file-creation mask of this process, read without changing it.
inline mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Fixture: a fresh sandbox tree with a stand-in at the place of krfd. The real krfd (copied there
// by the sandbox) is set aside and put back afterwards; every test starts with the usual mask.
class FakeKrfdTest : public kr_test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    saved_umask_ = current_umask();
    std::filesystem::create_directories(fake_dir);
    if (exists(krfd_path)) std::filesystem::rename(krfd_path, saved_krfd_);
    install_script_file(source_dir() + "/fake_krfd.sh");
  }

  void TearDown() override {
    std::filesystem::remove(krfd_path);
    if (exists(saved_krfd_)) std::filesystem::rename(saved_krfd_, krfd_path);
    ::umask(saved_umask_);
  }

  // Puts a script of the test's own in place of krfd.
  static void install_script(const std::string& text) {
    std::filesystem::remove(krfd_path);
    kr_test::write_file(krfd_path, text);
    std::filesystem::permissions(krfd_path, std::filesystem::perms(0755));
  }

  static void install_script_file(const std::string& path) { install_script(kr_test::read_file(path)); }

  // Puts the real krfd back for the rest of the test.
  void use_real_krfd() {
    std::filesystem::remove(krfd_path);
    std::filesystem::copy_file(saved_krfd_, krfd_path);
  }

  // What the stand-in prints after its process-id line, and its exit status.
  static void fake_prints(const std::string& lines) { kr_test::write_file(fake_output, lines); }
  static void fake_exits_with(int status) { kr_test::write_file(fake_status, std::to_string(status) + "\n"); }

 private:
  const std::string saved_krfd_ = krfd_path + ".set-aside-by-test";
  mode_t saved_umask_ = 022;
};

}  // namespace kr_backup_test
