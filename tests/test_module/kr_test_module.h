// A module for the framework's tests. Its declarations and the results of its hooks come from
// the environment variable KR_TEST_MODULE, a list of key=value pairs joined by commas:
//
//   KR_TEST_MODULE="incremental=1,dedup=0,check_client=2,load_module_config=false"
//
// Declarations: incremental, differential, dedup, archiving, autonomous, single_data_source
// (defaults: those of a typical module, dedup, archiving and single_data_source true).
// Hook results: the hook's name as key; int hooks take a number (default 0), bool hooks
// true/false/1/0 (default true). Any hook also takes throw_filesystem, throw_std or throw_other
// to make it throw. A module parameter test_<hook>:<value> (-e) overrides the environment.
//
// A hook's value may begin with actions, each ended by ';', run before the result is taken:
// "sleep:<seconds>" runs `sleep` through the command runner, "log:<n>" writes n Info records,
// "print:<n>" writes n lines "TEST LINE <i>" to standard output without flushing it. Example:
// -e test_check_client:print:5;sleep:30;2
//
// Every hook but get_full_module_version (whose result the usage text prints mid-line) writes
// "TEST HOOK: <name>" to standard output when it runs; the list hooks then write lines
// beginning "TEST LISTING: ".
//
// A backup's prepare hook, when its result is true, exports like a real module: it makes the
// module work directory T/N afresh, creates there the files of the setting files=<spec> (or -e
// test_files:<spec>; format in kr_test_export.h) and lists them in T/N/krfd.list, the resource
// list file of the run. Without the setting the list names nothing.
//
// With the setting os_snapshot=<steps> (or -e test_os_snapshot:<steps>) the prepare hook first
// takes OS snapshots as a module would, from the snapshot module parameters (use_snapshot,
// snapshot_type, ...). Steps are joined by '+': "resource" takes the snapshot of the resource,
// "path:<path>" or "path:<path>><mount directory>" one of the "multiple" family. After each step
// it writes "TEST OS SNAPSHOT: created=<0|1> defect=<0|1> held=<0|1> records=<n> device=<d>
// mount=<directory>" and one line "TEST OS SNAPSHOT FILE: <path>" per file in the mounted
// snapshot. A failed step fails the hook when ignore_errors_snapshot is off. The release hook
// then removes every snapshot and writes "TEST OS SNAPSHOT REMOVED: <0|1>".
//
// The deployment hook then writes "TEST DEPLOYMENT: is_replica=<0|1> T=<work directory>" and one
// line "TEST DEPLOYMENT FILE: <path relative to T>" per regular file below T, in byte order. With
// the setting deployment_copy=<directory> it also copies T's whole content there.
//
// The settings remote_backup_host=<host> and remote_user=<user> make a backup run on that host
// through ssh (the remote host and user of the run's options).
#pragma once

#include <initializer_list>
#include <map>
#include <string>

#include "kr_module_main.h"
#include "kr_modules_common.h"

namespace kr_test_module {

inline constexpr const char* settings_variable = "KR_TEST_MODULE";
inline constexpr const char* restriction_list_path = "/opt/korvane/etc/korvane_restriction.list.test";
inline constexpr const char* hook_line_prefix = "TEST HOOK: ";
inline constexpr const char* listing_line_prefix = "TEST LISTING: ";
inline constexpr const char* printed_line_prefix = "TEST LINE ";
inline constexpr const char* module_param_prefix = "test_";
inline constexpr const char* export_files_key = "files";
inline constexpr const char* deployment_line_prefix = "TEST DEPLOYMENT: ";
inline constexpr const char* deployment_file_prefix = "TEST DEPLOYMENT FILE: ";
inline constexpr const char* deployment_copy_key = "deployment_copy";
inline constexpr const char* os_snapshot_key = "os_snapshot";
inline constexpr const char* os_snapshot_line_prefix = "TEST OS SNAPSHOT: ";
inline constexpr const char* remote_host_key = "remote_backup_host";
inline constexpr const char* remote_user_key = "remote_user";

using Settings = std::map<std::string, std::string>;

// "k=v,k=v" -> map; pieces without '=' are ignored.
Settings parse_settings(const std::string& text);
Settings settings_from_environment();
KrModuleDeclarations declarations_from(const Settings& settings);

}  // namespace kr_test_module

class KrTestModule : public KrModuleUniversal {
 public:
  explicit KrTestModule(const KrModuleOptions& options);

  bool prepare_resource_before_backup(const bool& is_replica) override;
  bool release_resource_after_backup() override;
  bool load_module_config() override;
  void usage_custom() override;
  int check_client(const bool& verbose) override;
  std::string get_full_module_version() override;
  int list_header_labels() override;
  int list_all_resources() override;
  int list_all_resources_with_header_labels() override;
  bool resource_exists() override;
  bool before_restore() override;
  bool after_restore() override;
  bool after_restore_last_file() override;
  bool deployment(const bool& is_replica) override;
  void autonomous_options() override;
  void make_archiving() override;

  void load_custom_module_parameters() override;

 protected:
  // Announces the hook and returns the result chosen for it (empty when none); throws when
  // asked to.
  std::string enter_hook(const std::string& hook) const;
  static bool hook_succeeded(const std::string& result);
  bool bool_hook(const std::string& hook) const;
  // The deployment's view of the work directory (see the header comment).
  void report_deployment(bool is_replica) const;
  int int_hook(const std::string& hook) const;
  // The OS snapshot steps of the setting os_snapshot; false when one failed and failures count.
  bool take_os_snapshots();
  bool take_os_snapshot(const std::string& step);
  void list(std::initializer_list<const char*> lines) const;

  kr_test_module::Settings results_;
};
