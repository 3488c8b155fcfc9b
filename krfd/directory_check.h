// The check of a restored directory: its mode, times and owner are set last (after its contents,
// by libarchive's disk writer, which does not tell when that fails), so they are looked at on the
// disk once the restore has set them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive_handles.h"

namespace krfd {

// What a restore is to give a directory, as the disk writer reads the member's header.
struct DirectoryMetadata {
  std::string name;  // relative to the target, where it lies once restored
  unsigned mode = 0;  // permission bits
  std::optional<std::int64_t> mtime;  // seconds; none when the header holds no time
  // Owners are given only by a restore as root: the ids the writer gives (the names looked up).
  std::optional<std::int64_t> uid;
  std::optional<std::int64_t> gid;
};

// `disk` is the writer that restores the member, `restores_owners` whether it sets owners.
DirectoryMetadata directory_metadata(archive* disk, archive_entry* entry, const std::string& name,
                                     bool restores_owners);

// How the directory on the disk differs from what it was to get, "" when it does not: e.g.
// "its mode is 0755, the archive holds 1777".
std::string directory_difference(const DirectoryMetadata& expected);

}  // namespace krfd
