#include "extended_attributes.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <tuple>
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

// Sets one attribute on the member: 0, or the errno of the call that failed.
using AttributeSetter = std::function<int(const char* name, const void* value, std::size_t size)>;

AttributeFailure set_extended_attributes(archive_entry* entry, const AttributeSetter& set) {
  // Each name with the errno of its last setting (0: set). An archive may hold an attribute
  // twice, under two pax keywords: the last setting is what the file keeps.
  std::vector<std::pair<std::string, int>> outcomes;
  for_each_attribute(entry, [&](const char* name, const void* value, std::size_t size) {
    if (carries_acl(name)) return;
    const int error = set(name, value, size);
    const auto same = std::find_if(outcomes.begin(), outcomes.end(), [&](const auto& seen) { return seen.first == name; });
    if (same == outcomes.end()) {
      outcomes.emplace_back(name, error);
    } else {
      same->second = error;
    }
  });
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
  const AttributeFailure failure = set_extended_attributes(entry, [&path](const char* name, const void* value, std::size_t size) {
    return ::lsetxattr(path.c_str(), name, value, size, 0) == 0 ? 0 : errno;
  });
  if (!failure.names.empty()) return {failure_text(failure), failure.error};
  return {settled ? settle_metadata(*settled, path) : "", 0};
}

AttributeOutcome set_attributes_at(archive_entry* entry, int file) {
  const AttributeFailure failure = set_extended_attributes(entry, [file](const char* name, const void* value, std::size_t size) {
    return ::fsetxattr(file, name, value, size, 0) == 0 ? 0 : errno;
  });
  if (failure.names.empty()) return {};
  return {failure_text(failure), failure.error};
}

std::string posix_acl_value(archive* disk, archive_entry* entry, int type) {
  // The kernel's form: a version, then (tag, permissions, id) entries sorted by tag and id.
  constexpr std::uint32_t version = 2;
  constexpr std::uint32_t no_id = 0xffffffffU;
  static const std::map<int, std::uint16_t> tags{
      {ARCHIVE_ENTRY_ACL_USER_OBJ, 0x01}, {ARCHIVE_ENTRY_ACL_USER, 0x02}, {ARCHIVE_ENTRY_ACL_GROUP_OBJ, 0x04},
      {ARCHIVE_ENTRY_ACL_GROUP, 0x08},    {ARCHIVE_ENTRY_ACL_MASK, 0x10}, {ARCHIVE_ENTRY_ACL_OTHER, 0x20}};
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint16_t>> entries;
  if (archive_entry_acl_reset(entry, type) <= 0) return "";
  int entry_type = 0, permissions = 0, tag = 0, qualifier = 0;
  const char* name = nullptr;
  while (archive_entry_acl_next(entry, type, &entry_type, &permissions, &tag, &qualifier, &name) == ARCHIVE_OK) {
    const auto kernel_tag = tags.find(tag);
    if (entry_type != type || kernel_tag == tags.end()) continue;
    std::uint32_t id = no_id;
    if (tag == ARCHIVE_ENTRY_ACL_USER) id = static_cast<std::uint32_t>(archive_write_disk_uid(disk, name, qualifier));
    if (tag == ARCHIVE_ENTRY_ACL_GROUP) id = static_cast<std::uint32_t>(archive_write_disk_gid(disk, name, qualifier));
    entries.emplace_back(kernel_tag->second, id, static_cast<std::uint16_t>(permissions & 07));
  }
  if (entries.empty()) return "";
  std::sort(entries.begin(), entries.end());
  std::string value;
  const auto put = [&value](std::uint64_t number, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) value.push_back(static_cast<char>((number >> (8 * i)) & 0xff));
  };
  put(version, 4);
  for (const auto& [kernel_tag, id, permission_bits] : entries) {
    put(kernel_tag, 2);
    put(permission_bits, 2);
    put(id, 4);
  }
  return value;
}

unsigned mode_with_acl(archive_entry* entry, unsigned perm) {
  if (archive_entry_acl_reset(entry, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) <= 0) return perm;
  unsigned mode = perm;
  bool has_mask = false;
  int type = 0, permissions = 0, tag = 0, qualifier = 0;
  const char* name = nullptr;
  const auto set_bits = [&mode](int shift, int bits) {
    mode = (mode & ~(07U << shift)) | ((static_cast<unsigned>(bits) & 07U) << shift);
  };
  while (archive_entry_acl_next(entry, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, &type, &permissions, &tag, &qualifier, &name) ==
         ARCHIVE_OK) {
    if (tag == ARCHIVE_ENTRY_ACL_USER_OBJ) set_bits(6, permissions);
    if (tag == ARCHIVE_ENTRY_ACL_OTHER) set_bits(0, permissions);
    if (tag == ARCHIVE_ENTRY_ACL_GROUP_OBJ && !has_mask) set_bits(3, permissions);
    if (tag == ARCHIVE_ENTRY_ACL_MASK) {
      set_bits(3, permissions);
      has_mask = true;
    }
  }
  return mode;
}

}  // namespace krfd
