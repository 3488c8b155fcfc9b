// Hook scripts run around an OS snapshot. Only scripts that live directly in the fixed scripts
// directory are ever run: whatever directory a name carries is replaced by that directory, and
// a name that resolves (through symbolic links) to a file elsewhere is refused.
#include <filesystem>
#include <string>

#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_paths.h"
#include "kr_quoting.h"
#include "kr_utils_common.h"

namespace {

namespace fs = std::filesystem;

std::string in_double_quotes(const std::string& text) { return "\"" + text + "\""; }

// The script's place in the scripts directory: the given name's last element, with a Warning
// when the name pointed anywhere else (the comparison is textual on purpose).
std::string script_path_in_scripts_dir(const std::string& script) {
  const fs::path given(script);
  const std::string scripts_dir(korvane::paths::scripts_dir);
  if (given.parent_path().string() == scripts_dir) return script;
  KrLogStream(KrLogLvl::Warning) << "Change script path to: " << scripts_dir << std::endl;
  return scripts_dir + "/" + given.filename().string();
}

// True when the file the path resolves to is itself directly in the scripts directory, so a
// link or a ".." element cannot lead the run to a file elsewhere. Throws like canonical().
bool resolves_inside_scripts_dir(const std::string& path) {
  const fs::path target = fs::canonical(path);
  const fs::path scripts_dir = fs::canonical(fs::path(korvane::paths::scripts_dir));
  return target.parent_path() == scripts_dir;
}

}  // namespace

bool KrModuleUniversal::run_script(const std::string& script, const std::string& argument) {
  const std::string path = script_path_in_scripts_dir(script);
  if (!fs::exists(path)) {
    KrLogStream(KrLogLvl::Error) << "Script doesn't exist: " << in_double_quotes(path) << std::endl;
    return false;
  }
  if (!fs::is_regular_file(path)) {
    KrLogStream(KrLogLvl::Error) << in_double_quotes(path) << " is not a regular file" << std::endl;
    return false;
  }
  if (!resolves_inside_scripts_dir(path)) {
    KrLogStream(KrLogLvl::Error) << in_double_quotes(path) << " leads outside of "
                                 << in_double_quotes(std::string(korvane::paths::scripts_dir)) << std::endl;
    return false;
  }

  KrLogStream(KrLogLvl::Info) << "Run script. Script name: " << path << " " << argument << std::endl;
  // The file name is quoted so that blanks or shell characters in it cannot split the command;
  // the argument is one of the callers' fixed words and stays as it is.
  std::string output;
  const int status = kr_utils_common::execute_command(korvane::shell_quoted(path) + " " + argument, output);
  KrLogStream(KrLogLvl::Info) << output << std::endl;
  KrLogStream(KrLogLvl::Info) << "Script returned code: " << status << std::endl;
  if (status != 0) {
    KrLogStream(KrLogLvl::Warning) << "Script returns code is not NULL" << std::endl;
    return false;
  }
  return true;
}
