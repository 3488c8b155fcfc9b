// The module's local restriction list: one resource name per line, each line taken exactly as
// read (no trimming, no comments; an empty line is an empty entry).
#include <algorithm>
#include <fstream>

#include <boost/filesystem/operations.hpp>

#include "kr_logger.h"
#include "kr_modules_common.h"

std::optional<std::vector<std::string>> KrModuleUniversal::read_local_restrictions() const {
  const std::string& path = options_.restriction_list_path;
  std::vector<std::string> entries;
  // A missing list restricts nothing. An error while testing for it reaches the caller.
  if (!boost::filesystem::exists(path)) return entries;

  std::ifstream file(path);
  if (!file.is_open()) {
    KrLogStream(KrLogLvl::Error) << "std::optional<std::vector<std::string>> "
                                    "KrModuleUniversal::read_local_restrictions() const: unable to open "
                                 << path << std::endl;
    return std::nullopt;
  }
  for (std::string line; std::getline(file, line);) entries.push_back(line);
  // A read that failed part way (a directory, an I/O error) is not the end of the list.
  if (file.bad()) {
    KrLogStream(KrLogLvl::Error) << "std::optional<std::vector<std::string>> "
                                    "KrModuleUniversal::read_local_restrictions() const: unable to read "
                                 << path << std::endl;
    return std::nullopt;
  }
  return entries;
}

bool KrModuleUniversal::check_local_restrictions() const {
  const auto entries = read_local_restrictions();
  if (!entries) return false;
  return std::find(entries->begin(), entries->end(), options_.resource) == entries->end();
}
