// Extended attributes that libarchive's disk writer could not set. It reports them with a code of
// its own instead of the system's reason, so krfd sets them once more itself: the call that fails
// then tells why, and when none fails the member has them after all.
#pragma once

#include <string>

#include "archive_handles.h"
#include "metadata_check.h"

namespace krfd {

// True when the disk writer's last warning is that extended attributes could not be set.
bool is_attribute_warning(archive* disk);

// What is still wrong with a member after its attributes were set once more.
struct AttributeOutcome {
  std::string defect;  // "" when the member is as archived
  int error = 0;       // the reason an attribute could not be set; 0: none failed
};

// Sets the entry's extended attributes once more on `path`, where the writer wrote the member (a
// symbolic link itself, not what it points to). A writer that gives owners sets the owner and the
// mode before the attributes, and its last warning no longer tells whether those failed: when the
// attributes are all set, the member is settled against `settled` too (if given; a directory is
// settled later, with its times). A user who is not root may set attributes only on a file he may
// write: for a member archived without write permission this second try fails for that reason.
AttributeOutcome settle_attributes(archive_entry* entry, const std::string& path, const MemberMetadata* settled);

// Sets the entry's extended attributes (ACLs aside) on the file open at `file`.
AttributeOutcome set_attributes_at(archive_entry* entry, int file);

// The names under which the system keeps a file's POSIX ACLs.
inline constexpr const char* access_acl_attribute = "system.posix_acl_access";
inline constexpr const char* default_acl_attribute = "system.posix_acl_default";

// The entry's POSIX ACL of `type` (ARCHIVE_ENTRY_ACL_TYPE_ACCESS or _DEFAULT) as the value of its
// system attribute, with the ids the disk writer `disk` gives the names it holds; "" when the
// entry holds none of that type (a mode alone is no ACL).
std::string posix_acl_value(archive* disk, archive_entry* entry, int type);

// The permission bits a file has once its access ACL is set: the ACL's owner and other entries,
// and its mask (or, without one, its group entry) as the group bits. `perm` without an ACL.
unsigned mode_with_acl(archive_entry* entry, unsigned perm);

}  // namespace krfd
