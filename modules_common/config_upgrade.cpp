// Configuration upgrade: carries the values of the configuration in use over to the configuration
// shipped with a new version of the module, imposing the values of an update file on the way.
//
// The merged file replaces the new file through ConfigFile::save, which writes a temporary file
// and renames it into place: a failed write leaves the shipped file as it was.
#include <memory>
#include <string>
#include <vector>

#include "config_file.h"
#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_quoting.h"

namespace {

using kr_config::ConfigFile;

// The option's value names three files separated by ':'; empty parts count, so a path that
// itself holds ':' cannot be given.
std::vector<std::string> split_at_colons(const std::string& text) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (auto colon = text.find(':'); colon != std::string::npos; colon = text.find(':', start)) {
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Reads `path` into the empty `config`; false with the loader's text in `error` when the file
// cannot be opened (the configuration then stays empty).
bool load_config(ConfigFile& config, const std::string& path, std::string& error) {
  try {
    config.load(path);
    return true;
  } catch (const kr_config::WrongConfigException& e) {
    error = e.what();
    config.clear();
    return false;
  }
}

// Section 1 of the merged file: every line of the new file as a comment, variables with their
// shipped values.
void add_descriptions(ConfigFile& merged, const ConfigFile& new_config) {
  merged.addComment(" Description variables");
  for (const auto& entity : new_config) {
    if (const auto comment = std::dynamic_pointer_cast<const kr_config::Comment>(entity)) {
      merged.addComment(comment->getPure());
    } else {
      merged.addComment(entity->get());
    }
  }
}

}  // namespace

ConfigFile KrModuleUniversal::get_merged_config(const ConfigFile& old_config, const ConfigFile& new_config,
                                                const ConfigFile& update_config) {
  ConfigFile merged;
  add_descriptions(merged, new_config);
  merged.addComment("");
  merged.addComment(" Variables value");
  for (const auto& entity : new_config) {
    const auto variable = std::dynamic_pointer_cast<const kr_config::Variable>(entity);
    if (!variable) continue;
    const std::string name = variable->getName();
    const int presence = get_config_option_presence_type(name);
    if (update_config.variableExists(name)) {
      merged.addVariable(name, update_config[name]);
    } else if (old_config.variableExists(name)) {
      merged.addVariable(name, resolve_config_option_merge_conflict(name, old_config[name]));
    } else if (presence == 0) {
      KrLogStream(KrLogLvl::Warning) << "Variable " << korvane::as_quoted_single(name)
                                     << " is mandatory and has no value. Module cannot be used" << std::endl;
      merged.addVariable(name, "");
    }
  }
  return merged;
}

bool KrModuleUniversal::upgrade_config() {
  KrLogStream(KrLogLvl::Info) << "UpgradeConfig options.configs_list: " << options_.update_config << std::endl;
  const std::vector<std::string> paths = split_at_colons(options_.update_config);
  if (paths.size() != 3) {
    KrLogStream(KrLogLvl::Error) << "Incorrect configuration file format" << std::endl;
    return false;
  }
  const std::string& old_path = paths[0];
  const std::string& new_path = paths[1];
  const std::string& update_path = paths[2];

  std::string error;
  ConfigFile old_config;
  if (!load_config(old_config, old_path, error)) {
    KrLogStream(KrLogLvl::Warning) << error << std::endl;
    KrLogStream(KrLogLvl::Warning) << "Old configuration file " << old_path
                                   << " doesn't exists. Will use only new configuration file." << std::endl;
  }
  ConfigFile new_config;
  if (!load_config(new_config, new_path, error)) {
    KrLogStream(KrLogLvl::Error) << error << std::endl;
    KrLogStream(KrLogLvl::Error) << "New configuration file " << new_path
                                 << " doesn't exists. Merge configuration files impossible." << std::endl;
    return false;
  }
  ConfigFile update_config;
  if (!load_config(update_config, update_path, error)) {
    KrLogStream(KrLogLvl::Warning) << error << std::endl;
    KrLogStream(KrLogLvl::Warning) << "Update configuration file " << update_path << " doesn't exists" << std::endl;
  }

  const ConfigFile merged = get_merged_config(old_config, new_config, update_config);
  std::string failure;
  if (!merged.save(new_path, &failure)) {
    KrLogStream(KrLogLvl::Error) << "Can't save " << korvane::as_quoted_single(new_path) << ": " << failure
                                 << std::endl;
    return false;
  }
  KrLogStream(KrLogLvl::Info) << "The module is installed" << std::endl;
  return true;
}
