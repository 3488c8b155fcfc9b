/*
 * Reads a backup's JSON resource list into a vector of paths and tests those paths against
 * restriction entries. parse_json_file first empties the list, then fills it from the "path"
 * fields of the top-level members. check_local_restrictions compares against whatever the last
 * parse left, so it belongs after a successful parse. A missing file, malformed JSON or a
 * filesystem error gives false with an Error record and an empty list. A file without any path
 * gives true with a Warning.
 */
#include "resource_list.h"

#include <algorithm>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "kr_logger.h"

namespace {

constexpr const char* parse_signature = "bool ResourceList::parse_json_file(const std::string&)";
constexpr const char* check_signature =
    "bool ResourceList::check_local_restrictions(const std::vector<std::string>&) const";

// The "path" values of the top level's members, in document order. Deeper levels and a "path"
// directly at the top level do not count.
std::vector<std::string> paths_of_members(const boost::property_tree::ptree& root) {
  std::vector<std::string> paths;
  for (const auto& member : root) {
    for (const auto& field : member.second) {
      // Every matching field is taken, so a member with two "path" fields adds both. A scalar
      // member has no children and adds nothing.
      if (field.first == "path") paths.push_back(field.second.data());
    }
  }
  return paths;
}

}  // namespace

void ResourceList::clear() { resources_.clear(); }

bool ResourceList::is_empty() const { return resources_.empty(); }

bool ResourceList::parse_json_file(const std::string& path) {
  // Emptied first: every false return then leaves an empty list, not the paths of an earlier file.
  clear();
  try {
    if (!boost::filesystem::exists(path)) {
      KrLogStream(KrLogLvl::Error) << parse_signature << ": resource list file does not exist: " << path
                                   << std::endl;
      return false;
    }
    boost::property_tree::ptree root;
    boost::property_tree::read_json(path, root);
    resources_ = paths_of_members(root);
  } catch (const boost::property_tree::json_parser_error& error) {
    KrLogStream(KrLogLvl::Error) << parse_signature << ": json parser error: " << error.what() << std::endl;
    return false;
  } catch (const boost::filesystem::filesystem_error& error) {
    KrLogStream(KrLogLvl::Error) << parse_signature << ": filesystem error: " << error.what() << std::endl;
    return false;
  }
  // An empty list still counts as parsed, so the caller gets true and only this Warning.
  if (resources_.empty()) {
    KrLogStream(KrLogLvl::Warning) << parse_signature << ": there is no any resource in json file: " << path
                                   << std::endl;
  }
  return true;
}

bool ResourceList::check_local_restrictions(const std::vector<std::string>& restrictions) const {
  for (const auto& entry : restrictions) {
    // Exact string equality only: "/a" and "/a/" differ, and an entry naming a parent directory
    // does not match a path beneath it. An empty restrictions vector gives true.
    if (std::find(resources_.begin(), resources_.end(), entry) != resources_.end()) {
      KrLogStream(KrLogLvl::Error) << check_signature << ": Unable to backup this resource from ResourceList: "
                                   << entry << ". Local restriction" << std::endl;
      return false;
    }
  }
  return true;
}
