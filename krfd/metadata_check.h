// The check of what a restore gave a member: its mode, times and owner, looked at on the disk
// where libarchive's disk writer may have failed to set them without saying so (a directory gets
// its mode and times last, after its contents, and the writer ignores a failure there) or said so
// in a message that a later one replaced. Where they differ from the archive, krfd sets them once
// more itself: that second try tells why it fails, or puts the member as archived after all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive_handles.h"

namespace krfd {

// A time as a header holds it.
struct EntryTime {
  std::int64_t seconds = 0;
  long nanoseconds = 0;
};

// What a restore is to give a member, as the disk writer reads its header.
struct MemberMetadata {
  std::string name;  // relative to the target, where it lies once restored
  unsigned mode = 0;  // permission bits, as the access ACL (if any) leaves them
  std::optional<EntryTime> mtime;  // none when the header holds no time
  std::optional<EntryTime> atime;
  // Owners are given only by a restore as root: the ids the writer gives (the names looked up).
  std::optional<std::int64_t> uid;
  std::optional<std::int64_t> gid;
};

// `disk` is the writer that restores the member, `restores_owners` whether it sets owners.
MemberMetadata member_metadata(archive* disk, archive_entry* entry, const std::string& name, bool restores_owners);

// "" when the file at `path` is as `expected` holds, or is after krfd set what differed (the
// owner first, as a new owner may clear set-id bits, then the mode, the times last; never through
// a symbolic link); else how it differs and why it could not be set, e.g. "its mode is 0755, the
// archive holds 1777; it could not be set: Input/output error". A symbolic link has no mode of
// its own to compare.
std::string settle_metadata(const MemberMetadata& expected, const std::string& path);

// What a restored directory gets besides its owner, mode and times.
struct DirectoryExtras {
  std::string access_acl;   // the values of its ACL attributes; "": none to give
  std::string default_acl;
  archive_entry* attributes = nullptr;  // the entry whose extended attributes it gets; null: none
};

// The same for the directory open at `directory`, set through that descriptor alone (no name is
// looked up again, no /proc needed): the owner, then the mode, the ACLs and extended attributes,
// the times last. An ACL already as given is left alone, and a mode is compared as the ACL's mask
// makes it, so a directory whose mode and ACL are as archived is not changed.
std::string settle_directory(int directory, const MemberMetadata& expected, const DirectoryExtras& extras);

}  // namespace krfd
