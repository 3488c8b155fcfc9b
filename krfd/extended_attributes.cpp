#include "extended_attributes.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "console.h"

namespace krfd {
namespace {

// Attributes that hold ACLs: the disk writer restores those as ACLs and leaves them out here too.
bool carries_acl(const std::string& name) {
  static const std::set<std::string> acl_names{"system.posix_acl_access", "system.posix_acl_default",
                                               "trusted.SGI_ACL_DEFAULT", "trusted.SGI_ACL_FILE"};
  return acl_names.count(name) != 0;
}

// The names of the attributes that could not be set, and the reason the first of them failed.
struct AttributeFailure {
  std::vector<std::string> names;
  int error = 0;
};

AttributeFailure set_extended_attributes(archive_entry* entry, const std::string& path) {
  // Each name with the errno of its last setting (0: set). An archive may hold an attribute
  // twice, under two pax keywords: the last setting is what the file keeps.
  std::vector<std::pair<std::string, int>> outcomes;
  for (int count = archive_entry_xattr_reset(entry); count > 0; --count) {
    const char* name = nullptr;
    const void* value = nullptr;
    std::size_t size = 0;
    archive_entry_xattr_next(entry, &name, &value, &size);
    if (name == nullptr || carries_acl(name)) continue;
    const int error = ::lsetxattr(path.c_str(), name, value, size, 0) == 0 ? 0 : errno;
    const auto same = std::find_if(outcomes.begin(), outcomes.end(), [&](const auto& seen) { return seen.first == name; });
    if (same == outcomes.end()) {
      outcomes.emplace_back(name, error);
    } else {
      same->second = error;
    }
  }
  AttributeFailure failure;
  for (const auto& [name, error] : outcomes) {
    if (error == 0) continue;
    if (failure.names.empty()) failure.error = error;
    failure.names.push_back(printable(name));
  }
  return failure;
}

// "cannot set the extended attribute user.a: REASON" (or "attributes user.a, user.b").
std::string failure_text(const AttributeFailure& failure) {
  std::string names;
  for (const auto& name : failure.names) names += (names.empty() ? "" : ", ") + name;
  const char* kind = failure.names.size() == 1 ? "attribute " : "attributes ";
  return std::string("cannot set the extended ") + kind + names + ": " + std::strerror(failure.error);
}

}  // namespace

// The writer's own codes, unlike errno values, are below zero.
bool is_attribute_warning(archive* disk) {
  return archive_errno(disk) < 0 &&
         archive_message(disk).starts_with("Cannot restore extended attributes");
}

AttributeOutcome settle_attributes(archive_entry* entry, const std::string& path, const MemberMetadata* settled) {
  const AttributeFailure failure = set_extended_attributes(entry, path);
  if (!failure.names.empty()) return {failure_text(failure), failure.error};
  return {settled ? settle_metadata(*settled, path) : "", 0};
}

}  // namespace krfd
