/*
 * Helpers behind the kr_module_main template: they name the process log file after the program,
 * route log records to it, copy the module's declarations into a default options record and answer
 * a refused command line.
 */
#include "kr_module_main.h"

#include <boost/filesystem/path.hpp>

#include "kr_logger.h"
#include "kr_paths.h"

std::string kr_module_log_file_path(const char* invocation_name) {
  // A null name leaves the name empty, giving the log directory plus ".log"; "/usr/bin/kr_docker"
  // gives the log directory plus "kr_docker.log".
  const std::string name = invocation_name == nullptr ? std::string() : std::string(invocation_name);
  return std::string(korvane::paths::log_dir) + boost::filesystem::path(name).filename().string() + ".log";
}

void kr_register_module_log_destinations(const std::string& log_file_path) {
  KrLogStream::set_default_loggers(KrDestination::File(log_file_path), KrDestination::Stdout());
  // Error records get their own destinations, so they reach standard error in place of standard
  // output.
  KrLogStream::set_log_level_logger(KrLogLvl::Error, KrDestination::File(log_file_path), KrDestination::Stderr());
}

KrModuleOptions kr_declared_module_options(const KrModuleDeclarations& declarations) {
  KrModuleOptions options;
  options.supports_incremental = declarations.supports_incremental;
  options.supports_differential = declarations.supports_differential;
  options.supports_dedup = declarations.supports_dedup;
  options.supports_archiving = declarations.supports_archiving;
  options.supports_autonomous = declarations.supports_autonomous;
  options.single_data_source = declarations.single_data_source;
  options.restriction_list_path = declarations.restriction_list_path;
  return options;
}

int kr_refused_command_line() {
  KrLogStream(KrLogLvl::Error) << "Wrong combination of options" << std::endl;
  // The same value as kr_exit::no.
  return 14;
}
