// The entry point every module program shares. A program's main is one call:
//
//   int main(int argc, char** argv) {
//     return kr_module_main<KrModuleDockerImage>(argc, argv, declarations);
//   }
//
// It routes the log records of the process, fills the options record with what the module
// declares about itself, builds the module from a copy of it and hands the command line to the
// framework; the result of the run is the process exit code.
#pragma once

#include <string>
#include <type_traits>

#include "kr_module_options.h"
#include "kr_modules_common.h"

// What a module declares about itself.
struct KrModuleDeclarations {
  bool supports_incremental = false;
  bool supports_differential = false;
  bool supports_dedup = false;
  bool supports_archiving = false;
  bool supports_autonomous = false;
  bool single_data_source = false;  // only one backup operation of a data source at a time
  std::string restriction_list_path;
};

// "/opt/korvane/log/" + the file-name part of the invocation name + ".log". The directory part
// is dropped so that a program started by its full path still logs into the log directory.
std::string kr_module_log_file_path(const char* invocation_name);

// Records of every level go to the log file and standard output, Error records to the log file
// and standard error instead.
void kr_register_module_log_destinations(const std::string& log_file_path);

// A default options record carrying the module's declarations.
KrModuleOptions kr_declared_module_options(const KrModuleDeclarations& declarations);

// The answer to a command line that init refused: an Error record and exit code 14.
int kr_refused_command_line();

template <class Module>
int kr_module_main(int argc, char** argv, const KrModuleDeclarations& declarations) {
  static_assert(std::is_base_of_v<KrModuleUniversal, Module>, "a module derives from KrModuleUniversal");
  kr_register_module_log_destinations(kr_module_log_file_path(argc > 0 ? argv[0] : nullptr));
  const KrModuleOptions options = kr_declared_module_options(declarations);
  // The module keeps its own copy; it is destroyed before the record when main returns.
  Module module{KrModuleOptions(options)};
  if (!module.init(argc, argv)) return kr_refused_command_line();
  return static_cast<int>(module.run());
}
