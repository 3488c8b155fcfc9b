/*
 * Checks that a member or record name cannot lead a restore out of its target directory, and tests
 * whether one name lies under another.
 */
#include "member_name.h"

#include <string_view>

namespace krfd {

bool is_safe_member_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  std::string_view rest(name);
  // A trailing slash marks a directory; the components before it are what counts.
  if (rest.back() == '/') rest.remove_suffix(1);
  // Each component is split off at its slash: "a//b" yields an empty part and fails, "a/./b" fails
  // on ".", and "a/b/" passes.
  while (true) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

bool is_valid_record_name(const std::string& name) {
  return is_safe_member_name(name) && name.find('/') == std::string::npos && name != reserved_directory;
}

bool is_at_or_below(const std::string& name, const std::string& top) {
  // Requires a slash right after top, so "top/x" lies below "top" but "topx" does not.
  return name == top || (name.size() > top.size() && name.compare(0, top.size(), top) == 0 &&
                         name[top.size()] == '/');
}

}  // namespace krfd
