// The operation driver: init prepares the one run of the process, run performs the operation
// the command line selected and returns the process exit code.
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <iostream>

#include <boost/filesystem/exception.hpp>

#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_version.h"

namespace {

using Op = KrModuleOperations;

constexpr const char* run_signature = "unsigned int KrModuleUniversal::run()";

// Exit codes of run.
constexpr unsigned int exit_success = 0;
constexpr unsigned int exit_no_operation = 1;
constexpr unsigned int exit_config_not_loaded = 2;
constexpr unsigned int exit_backup_type_unsupported = 3;
constexpr unsigned int exit_backup_failed = 6;
constexpr unsigned int exit_restore_failed = 7;
constexpr unsigned int exit_storage_operation_failed = 12;
constexpr unsigned int exit_exception = 13;
constexpr unsigned int exit_no = 14;
constexpr unsigned int exit_dedup_unsupported = 15;
constexpr unsigned int exit_archiving_unsupported = 16;

// The operations that work on one resource or record; the client reads their process id.
bool announces_pid(Op operation) {
  switch (operation) {
    case Op::backup:
    case Op::backup_list:
    case Op::restore:
    case Op::create_replica:
    case Op::apply_replica:
      return true;
    default:
      return false;
  }
}

// Flushed at once: the client may signal the module as soon as it has read the line.
void print_module_pid() { std::cout << "MODULE PID:" << getpid() << std::endl; }

unsigned int yes_or(bool yes, unsigned int no_code) { return yes ? exit_success : no_code; }

// The check and list operations load the module configuration first and then end with the
// hook's own result, passed through unchanged.
template <typename Hook>
unsigned int with_module_config(KrModuleUniversal& module, Hook&& hook) {
  if (!module.load_module_config()) {
    KrLogStream(KrLogLvl::Error) << "Unable to load configuration from config file." << std::endl;
    return exit_config_not_loaded;
  }
  return static_cast<unsigned int>(hook());
}

void log_exception(const char* kind, const char* what) {
  KrLogStream(KrLogLvl::Error) << run_signature << ": " << kind << ": " << what << std::endl;
}

}  // namespace

bool KrModuleUniversal::init(int argc, char** argv) {
  // The signal handler is installed here, before the parsing, once it is part of the build.
  if (!parse_module_options(argc, argv, options_)) return false;
  // The backup, restore and client-defined-storage operations load and prepare the task's
  // client-defined storages here once that support is part of the build.
  return true;
}

unsigned int KrModuleUniversal::run() {
  try {
    if (options_.need_esign) {
      return yes_or(need_esign_for_operation(options_.operation), exit_no);
    }
    if (announces_pid(options_.operation)) print_module_pid();
    return dispatch_operation();
  } catch (const boost::filesystem::filesystem_error& error) {
    log_exception("filesystem error", error.what());
  } catch (const std::filesystem::filesystem_error& error) {
    log_exception("filesystem error", error.what());
  } catch (const std::exception& error) {
    log_exception("Database error", error.what());
  } catch (...) {
    log_exception("Database error", "unknown exception");
  }
  return exit_exception;
}

unsigned int KrModuleUniversal::dispatch_operation() {
  switch (options_.operation) {
    case Op::none:
      return exit_no_operation;
    case Op::check_client:
      return with_module_config(*this, [this] { return check_client(true); });
    case Op::list_all_resources:
      return with_module_config(*this, [this] { return list_all_resources(); });
    case Op::list_all_resources_with_headers:
      return with_module_config(*this, [this] { return list_all_resources_with_header_labels(); });
    case Op::list_headers:
      return with_module_config(*this, [this] { return list_header_labels(); });
    case Op::backup_type_query:
      return answer_backup_type_query();
    case Op::is_dedup_supported:
      return yes_or(options_.supports_dedup, exit_dedup_unsupported);
    case Op::is_archiving_supported:
      return yes_or(options_.supports_archiving, exit_archiving_unsupported);
    case Op::version:
      std::cout << korvane::version_current << std::endl;
      return exit_success;
    case Op::show_backup_options:
      autonomous_options();
      return exit_success;
    case Op::autonomous:
      return yes_or(options_.supports_autonomous, exit_no);
    case Op::show_module_properties:
      module_properties();
      return exit_success;
    case Op::restore_parameters:
      list_restore_parameters();
      return exit_success;
    case Op::update_config:
    case Op::backup:
    case Op::backup_list:
    case Op::create_replica:
    case Op::restore:
    case Op::apply_replica:
    case Op::delete_from_client_defined_storage:
    case Op::verify_in_client_defined_storage:
      return run_operation_not_in_build();
  }
  return exit_no_operation;
}

unsigned int KrModuleUniversal::answer_backup_type_query() const {
  const char* unsupported = nullptr;
  switch (options_.backup_type) {
    case 1:
      return exit_success;
    case 2:
      if (options_.supports_incremental) return exit_success;
      unsupported = "incremental";
      break;
    case 3:
      if (options_.supports_differential) return exit_success;
      unsupported = "differential";
      break;
    default:
      KrLogStream(KrLogLvl::Error) << run_signature << ": unknown backup type!" << std::endl;
      return exit_backup_type_unsupported;
  }
  KrLogStream(KrLogLvl::Error) << run_signature << ": " << unsupported
                               << " backup is not supported by module " << options_.program_path << std::endl;
  return exit_backup_type_unsupported;
}

// The operations whose sequences this build does not carry yet end here as a failure of their
// kind. Each is replaced by its own sequence as it is added.
unsigned int KrModuleUniversal::run_operation_not_in_build() const {
  const Op operation = options_.operation;
  unsigned int code = exit_no_operation;  // configuration upgrade
  switch (operation) {
    case Op::backup:
    case Op::backup_list:
    case Op::create_replica:
      code = exit_backup_failed;
      break;
    case Op::restore:
    case Op::apply_replica:
      code = exit_restore_failed;
      break;
    case Op::delete_from_client_defined_storage:
    case Op::verify_in_client_defined_storage:
      code = exit_storage_operation_failed;
      break;
    default:
      break;
  }
  KrLogStream(KrLogLvl::Error) << run_signature << ": operation " << static_cast<int>(operation)
                               << " is not available in this build" << std::endl;
  return code;
}
