// The operation driver: init prepares the one run of the process, run performs the operation
// the command line selected and returns the process exit code.
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <iostream>

#include <boost/filesystem/exception.hpp>

#include "kr_exit_codes.h"
#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_version.h"

namespace {

using Op = KrModuleOperations;

constexpr const char* run_signature = "unsigned int KrModuleUniversal::run()";
constexpr const char* init_signature = "bool KrModuleUniversal::init(int, char**)";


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

// The operations that may keep their archives in the task's client-defined storages.
bool uses_client_defined_storage(Op operation) {
  switch (operation) {
    case Op::backup:
    case Op::restore:
    case Op::delete_from_client_defined_storage:
    case Op::verify_in_client_defined_storage:
      return true;
    default:
      return false;
  }
}

// The backups that load no client-defined storage: a list backup and a replica.
bool backs_up_without_storages(Op operation) {
  return operation == Op::backup_list || operation == Op::create_replica;
}

// Flushed at once: the client may signal the module as soon as it has read the line.
void print_module_pid() { std::cout << "MODULE PID:" << getpid() << std::endl; }

unsigned int yes_or(bool yes, unsigned int no_code) { return yes ? kr_exit::success : no_code; }

// The check and list operations load the module configuration first and then end with the
// hook's own result, passed through unchanged.
template <typename Hook>
unsigned int with_module_config(bool config_loaded, Hook&& hook) {
  return config_loaded ? static_cast<unsigned int>(hook()) : kr_exit::not_available;
}

void log_exception(const char* kind, const char* what) {
  KrLogStream(KrLogLvl::Error) << run_signature << ": " << kind << ": " << what << std::endl;
}

}  // namespace

bool KrModuleUniversal::init(int argc, char** argv) {
  // From here on the module's signals are handled, also during the parsing.
  signal_handler_ = KrModuleSignalHandler::init(this);
  if (!parse_module_options(argc, argv, options_)) return false;
  if (options_.need_esign) return true;  // only the e-signature question will be answered
  if (!uses_client_defined_storage(options_.operation)) {
    return !backs_up_without_storages(options_.operation) || task_usable_at_start();
  }
  if (!load_client_defined_storages()) {
    KrLogStream(KrLogLvl::Error) << init_signature << ": Can't load cliend defined storages info" << std::endl;
    return false;
  }
  if (client_defined_storages_.empty()) return true;
  if (!client_defined_storage_prepare()) {
    KrLogStream(KrLogLvl::Error) << init_signature
                                 << ": can't prepare the module to work with client defined storage" << std::endl;
    return false;
  }
  return true;
}

// Loading the storages refuses a backup of one resource at start for a task id that names no
// file or a task without its secret file; the backups that load none are refused alike, before
// they export anything that krfd would then refuse.
bool KrModuleUniversal::task_usable_at_start() {
  if (options_.task_id.empty()) return true;
  const std::string secret = get_task_secret();
  if (secret.empty()) return false;  // the task id was refused, with its record
  std::error_code error;
  if (std::filesystem::exists(secret, error)) return true;
  KrLogStream(KrLogLvl::Error) << init_signature << ": task secret file doesn't exist: " << secret << std::endl;
  return false;
}

unsigned int KrModuleUniversal::run() {
  try {
    if (options_.need_esign) {
      return yes_or(need_esign_for_operation(options_.operation), kr_exit::no);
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
  return kr_exit::exception;
}

unsigned int KrModuleUniversal::dispatch_operation() {
  switch (options_.operation) {
    case Op::none:
      return kr_exit::no_operation;
    case Op::check_client:
      return with_module_config(module_config_loaded(), [this] { return check_client(true); });
    case Op::list_all_resources:
      return with_module_config(module_config_loaded(), [this] { return list_all_resources(); });
    case Op::list_all_resources_with_headers:
      return with_module_config(module_config_loaded(), [this] { return list_all_resources_with_header_labels(); });
    case Op::list_headers:
      return with_module_config(module_config_loaded(), [this] { return list_header_labels(); });
    case Op::backup_type_query:
      return answer_backup_type_query();
    case Op::is_dedup_supported:
      return yes_or(options_.supports_dedup, kr_exit::dedup_unsupported);
    case Op::is_archiving_supported:
      return yes_or(options_.supports_archiving, kr_exit::archiving_unsupported);
    case Op::version:
      std::cout << korvane::version_current << std::endl;
      return kr_exit::success;
    case Op::show_backup_options:
      autonomous_options();
      return kr_exit::success;
    case Op::autonomous:
      return yes_or(options_.supports_autonomous, kr_exit::no);
    case Op::show_module_properties:
      module_properties();
      return kr_exit::success;
    case Op::restore_parameters:
      list_restore_parameters();
      return kr_exit::success;
    case Op::backup:
    case Op::backup_list:
    case Op::create_replica:
      return run_backup_operation();
    case Op::restore:
      return run_restore_operation();
    case Op::apply_replica:
      return run_apply_replica_operation();
    case Op::update_config:
      return upgrade_config() ? kr_exit::success : kr_exit::no_operation;
    case Op::delete_from_client_defined_storage:
      return with_module_config(module_config_loaded(), [this] { return run_delete_from_client_defined_storage(); });
    case Op::verify_in_client_defined_storage:
      return with_module_config(module_config_loaded(), [this] { return run_verify_in_client_defined_storage(); });
  }
  return kr_exit::no_operation;
}

bool KrModuleUniversal::module_config_loaded() {
  if (load_module_config()) return true;
  KrLogStream(KrLogLvl::Error) << "Unable to load configuration from config file." << std::endl;
  return false;
}

unsigned int KrModuleUniversal::answer_backup_type_query() const {
  const char* unsupported = nullptr;
  switch (options_.backup_type) {
    case 1:
      return kr_exit::success;
    case 2:
      if (options_.supports_incremental) return kr_exit::success;
      unsupported = "incremental";
      break;
    case 3:
      if (options_.supports_differential) return kr_exit::success;
      unsupported = "differential";
      break;
    default:
      KrLogStream(KrLogLvl::Error) << run_signature << ": unknown backup type!" << std::endl;
      return kr_exit::backup_type_unsupported;
  }
  KrLogStream(KrLogLvl::Error) << run_signature << ": " << unsupported
                               << " backup is not supported by module " << options_.program_path << std::endl;
  return kr_exit::backup_type_unsupported;
}

