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

}  // namespace krfd
