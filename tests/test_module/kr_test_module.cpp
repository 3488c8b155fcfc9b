/*
 * Implements the test module. Settings from KR_TEST_MODULE become a map that the constructor
 * stores in results_, and load_custom_module_parameters later overwrites entries from test_ module
 * parameters. Most hook overrides go through enter_hook, which announces the hook, runs the
 * leading actions of its value and then throws or hands back the rest for bool_hook or int_hook to
 * interpret. The backup prepare hook may take OS snapshots and then builds the export directory
 * and list file. The release hook removes snapshots, and the deployment hook reports and may copy
 * the work directory.
 */
#include "kr_test_module.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "kr_logger.h"
#include "kr_test_export.h"
#include "kr_quoting.h"
#include "kr_utils_common.h"

namespace kr_test_module {

Settings parse_settings(const std::string& text) {
  Settings settings;
  std::size_t start = 0;
  // Using <= keeps a final empty piece. An empty text thus yields one empty piece, which is
  // ignored for lacking '='.
  while (start <= text.size()) {
    // When no comma remains, find returns npos and min clamps it to the text's end.
    const auto end = std::min(text.find(',', start), text.size());
    const std::string piece = text.substr(start, end - start);
    const auto eq = piece.find('=');
    // Only the first '=' splits, so "x=a=b" maps x to "a=b". A repeated key keeps its last value.
    if (eq != std::string::npos) settings[piece.substr(0, eq)] = piece.substr(eq + 1);
    start = end + 1;
  }
  return settings;
}

Settings settings_from_environment() {
  const char* text = std::getenv(settings_variable);
  // An unset variable gives an empty map, so every declaration and hook takes its default.
  return parse_settings(text == nullptr ? "" : text);
}

namespace {

bool flag(const Settings& settings, const std::string& key, bool fallback) {
  const auto found = settings.find(key);
  if (found == settings.end()) return fallback;
  // Only "1" and "true" count as true; a present key with any other value, such as "yes", is
  // false.
  return found->second == "1" || found->second == "true";
}

}  // namespace

KrModuleDeclarations declarations_from(const Settings& settings) {
  KrModuleDeclarations declarations;
  declarations.supports_incremental = flag(settings, "incremental", false);
  declarations.supports_differential = flag(settings, "differential", false);
  declarations.supports_dedup = flag(settings, "dedup", true);
  declarations.supports_archiving = flag(settings, "archiving", true);
  declarations.supports_autonomous = flag(settings, "autonomous", false);
  declarations.single_data_source = flag(settings, "single_data_source", true);
  declarations.restriction_list_path = restriction_list_path;
  return declarations;
}

}  // namespace kr_test_module

// Results are read from the environment here, separately from the read in main that produced the
// declarations.
KrTestModule::KrTestModule(const KrModuleOptions& options)
    : KrModuleUniversal(options), results_(kr_test_module::settings_from_environment()) {}

namespace {

// Runs the actions at the front of a hook's value ("sleep:2;log:100;false") and returns the rest.
std::string run_hook_actions(const std::string& value) {
  // Only pieces followed by ';' are actions, and the last piece is the result. For
  // "print:5;sleep:30;2" the module prints five lines, sleeps 30 seconds and returns "2". A value
  // ending in ';' returns an empty result, and unknown action names are dropped.
  std::string rest = value;
  for (;;) {
    const auto end = rest.find(';');
    if (end == std::string::npos) return rest;
    const std::string action = rest.substr(0, end);
    rest.erase(0, end + 1);
    const auto colon = action.find(':');
    const std::string name = action.substr(0, colon);
    const std::string argument = colon == std::string::npos ? std::string() : action.substr(colon + 1);
    if (name == "sleep") {
      // A child process that a signal may find running.
      std::string output;
      // The command's output is discarded.
      kr_utils_common::execute_command("sleep " + korvane::shell_quoted(argument), output);
    } else if (name == "log") {
      // std::stoi throws on a non-numeric argument, and that exception leaves enter_hook before
      // any result is taken.
      for (int i = 0; i < std::stoi(argument); ++i) {
        KrLogStream(KrLogLvl::Info) << "TEST LOG RECORD " << i << " of a hook that logs in a loop" << std::endl;
      }
    } else if (name == "print") {
      // Left in the stream's buffer on purpose.
      for (int i = 0; i < std::stoi(argument); ++i) std::cout << kr_test_module::printed_line_prefix << i << '\n';
    }
  }
}

}  // namespace

std::string KrTestModule::enter_hook(const std::string& hook) const {
  std::cout << kr_test_module::hook_line_prefix << hook << std::endl;
  const auto found = results_.find(hook);
  // A hook with no setting gets an empty result, which bool hooks treat as success and int hooks
  // as 0.
  const std::string result = run_hook_actions(found == results_.end() ? std::string() : found->second);
  if (result == "throw_filesystem") {
    throw boost::filesystem::filesystem_error("test hook " + hook, boost::filesystem::path("/no/such/path"),
                                              std::make_error_code(std::errc::no_such_file_or_directory));
  }
  if (result == "throw_std") throw std::runtime_error("test hook " + hook);
  if (result == "throw_other") throw 42;
  return result;
}

// Only "false" and "0" fail; "", "true" or any other text succeeds.
bool KrTestModule::hook_succeeded(const std::string& result) { return result != "false" && result != "0"; }

bool KrTestModule::bool_hook(const std::string& hook) const { return hook_succeeded(enter_hook(hook)); }

void KrTestModule::report_deployment(bool is_replica) const {
  namespace fs = boost::filesystem;
  const std::string& directory = options_.tmp_operation_directory;
  std::cout << kr_test_module::deployment_line_prefix << "is_replica=" << (is_replica ? 1 : 0) << " T=" << directory
            << '\n';
  std::vector<std::string> files;
  // The announcement line is printed even when the directory does not exist; then no file lines
  // follow.
  if (fs::is_directory(directory)) {
    for (fs::recursive_directory_iterator it(directory), end; it != end; ++it) {
      // symlink_status makes symbolic links neither followed nor listed.
      if (fs::is_regular_file(it->symlink_status())) files.push_back(it->path().lexically_relative(directory).string());
    }
  }
  // std::string comparison gives byte order, so the listing is stable across runs.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) std::cout << kr_test_module::deployment_file_prefix << file << '\n';
  // Flushes before the copy, so the lines are out even if the copy throws.
  std::cout.flush();

  const auto copy_to = results_.find(kr_test_module::deployment_copy_key);
  if (copy_to != results_.end() && fs::is_directory(directory)) {
    fs::create_directories(copy_to->second);
    fs::copy(directory, copy_to->second, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
}

int KrTestModule::int_hook(const std::string& hook) const {
  const std::string result = enter_hook(hook);
  // A non-numeric result such as "true" makes std::stoi throw.
  return result.empty() ? 0 : std::stoi(result);
}

void KrTestModule::list(std::initializer_list<const char*> lines) const {
  for (const char* line : lines) std::cout << kr_test_module::listing_line_prefix << line << '\n';
  std::cout.flush();
}

// Exports like a real module once the hook's result allows it: a fresh module work directory
// T/N holding the files of the setting "files", and T/N/krfd.list naming them for krfd.
bool KrTestModule::prepare_resource_before_backup(const bool& is_replica) {
  // Snapshots come before the hook, so a failed snapshot returns before the hook is announced.
  if (!take_os_snapshots()) return false;
  if (!bool_hook("prepare_resource_before_backup")) return false;
  const auto spec = results_.find(kr_test_module::export_files_key);
  const std::string directory = options_.tmp_operation_directory + "/" + options_.archive_name;
  std::map<std::string, std::string> records;
  try {
    // Removing first makes T/N fresh, with no files left from an earlier run.
    boost::filesystem::remove_all(directory);
    boost::filesystem::create_directories(directory);
    records = kr_test_module::make_export_files(directory, spec == results_.end() ? "" : spec->second);
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << "test module export into " << directory << " failed: " << error.what()
                                 << std::endl;
    return false;
  }
  // The list file is set only after the export succeeded.
  options_.resource_list_file = directory + "/krfd.list";
  return add_to_krfd_list_file(options_.resource_list_file, records, false);
}
bool KrTestModule::release_resource_after_backup() {
  bool removed = true;
  // Removal runs before the hook. The hook is evaluated first in the && below, so it runs even
  // when removal failed.
  if (results_.contains(kr_test_module::os_snapshot_key)) {
    removed = remove_all_OS_snapshots();
    std::cout << "TEST OS SNAPSHOT REMOVED: " << (removed ? 1 : 0) << std::endl;
  }
  return bool_hook("release_resource_after_backup") && removed;
}

bool KrTestModule::take_os_snapshots() {
  const auto steps = results_.find(kr_test_module::os_snapshot_key);
  if (steps == results_.end()) return true;
  bool taken = true;
  std::size_t start = 0;
  while (start <= steps->second.size()) {
    const auto end = std::min(steps->second.find('+', start), steps->second.size());
    // Each step is attempted even after a failure, because take_os_snapshot is evaluated before
    // taken. A step of unknown form, such as the empty one after a trailing '+', counts as failed.
    taken = take_os_snapshot(steps->second.substr(start, end - start)) && taken;
    start = end + 1;
  }
  // With ignore_errors_snapshot_ set, failed steps do not fail the prepare hook.
  return taken || ignore_errors_snapshot_;
}

bool KrTestModule::take_os_snapshot(const std::string& step) {
  std::string device;
  std::string directory;
  std::string mount_point;
  bool created = false;
  if (step == "resource") {
    created = create_OS_snapshot(device, true, directory, mount_point);
  } else if (step.starts_with("path:")) {
    // Drops the "path:" prefix. For "path:/data>/mnt/x" the path is "/data" and the directory
    // "/mnt/x"; without '>', substr up to npos keeps the whole target and the directory stays
    // empty.
    const std::string target = step.substr(5);
    const auto arrow = target.find('>');
    if (arrow != std::string::npos) directory = target.substr(arrow + 1);
    created = create_OS_snapshot_multiple(target.substr(0, arrow), device, true, directory, mount_point);
  }
  // The line's mount field shows directory, the value also iterated below.
  std::cout << kr_test_module::os_snapshot_line_prefix << "created=" << created << " defect=" << defect_
            << " held=" << (os_snapshot_ != nullptr) << " records=" << os_snapshots_.size() << " device=" << device
            << " mount=" << directory << '\n';
  if (created) {
    // Lists the snapshot's files only after a successful creation.
    for (boost::filesystem::recursive_directory_iterator it(directory), end; it != end; ++it) {
      if (boost::filesystem::is_regular_file(it->symlink_status())) {
        std::cout << "TEST OS SNAPSHOT FILE: " << it->path().lexically_relative(directory).string() << '\n';
      }
    }
  }
  std::cout.flush();
  return created;
}
bool KrTestModule::load_module_config() { return bool_hook("load_module_config"); }
void KrTestModule::usage_custom() { enter_hook("usage_custom"); }
// verbose is not used; the result comes from the hook setting alone.
int KrTestModule::check_client(const bool& verbose) { return int_hook("check_client"); }
// Not announced: the usage text prints the result in the middle of its "Version: " line.
std::string KrTestModule::get_full_module_version() { return "2.1.0.test"; }

int KrTestModule::list_header_labels() {
  // The hook runs before listing, so a hook that throws prints no listing lines.
  const int result = int_hook("list_header_labels");
  list({"Name|Kind"});
  return result;
}

int KrTestModule::list_all_resources() {
  const int result = int_hook("list_all_resources");
  list({"resource_one|test", "resource_two|test"});
  return result;
}

int KrTestModule::list_all_resources_with_header_labels() {
  const int result = int_hook("list_all_resources_with_header_labels");
  list({"Name|Kind", "resource_one|test", "resource_two|test"});
  return result;
}

bool KrTestModule::resource_exists() { return bool_hook("resource_exists"); }
bool KrTestModule::before_restore() { return bool_hook("before_restore"); }
bool KrTestModule::after_restore() { return bool_hook("after_restore"); }
bool KrTestModule::after_restore_last_file() { return bool_hook("after_restore_last_file"); }
// Shows what the restore left in the work directory when the deployment runs, and keeps a copy of
// it when asked, since the last run of a restore removes that directory afterwards.
bool KrTestModule::deployment(const bool& is_replica) {
  // The report runs even when the result is false. Only a throwing hook skips it.
  const std::string result = enter_hook("deployment");
  report_deployment(is_replica);
  return hook_succeeded(result);
}
void KrTestModule::autonomous_options() { enter_hook("autonomous_options"); }
void KrTestModule::make_archiving() { enter_hook("make_archiving"); }

// Module parameters test_<hook>:<value> choose hook results for this run.
void KrTestModule::load_custom_module_parameters() {
  // The announcement and actions run before the parameters are merged, so only the environment
  // setting can affect this hook.
  enter_hook("load_custom_module_parameters");
  const std::string prefix = kr_test_module::module_param_prefix;
  for (const auto& [key, value] : special_params_) {
    // "test_check_client" becomes the key "check_client", replacing any environment value.
    if (key.starts_with(prefix)) results_[key.substr(prefix.size())] = value;
  }
  // A module that backs up on another host names it here, as none of the real programs does.
  if (const auto host = results_.find(kr_test_module::remote_host_key); host != results_.end()) {
    options_.remote_backup_host = host->second;
  }
  if (const auto user = results_.find(kr_test_module::remote_user_key); user != results_.end()) {
    options_.remote_user = user->second;
  }
}
