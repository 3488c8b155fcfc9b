// Ownership of libarchive objects.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <archive.h>
#include <archive_entry.h>

namespace krfd {

struct ReadArchiveFree {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteArchiveFree {
  void operator()(archive* handle) const { archive_write_free(handle); }
};
struct EntryFree {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

using ReadArchivePtr = std::unique_ptr<archive, ReadArchiveFree>;    // readers, also of the disk
using WriteArchivePtr = std::unique_ptr<archive, WriteArchiveFree>;  // writers, also to the disk
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

inline std::string archive_message(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? text : "unknown libarchive error";
}

// Calls visit(name, value, size) for each extended attribute of the entry, in the entry's order.
template <typename Visit>
void for_each_attribute(archive_entry* entry, Visit&& visit) {
  for (int count = archive_entry_xattr_reset(entry); count > 0; --count) {
    const char* name = nullptr;
    const void* value = nullptr;
    std::size_t size = 0;
    archive_entry_xattr_next(entry, &name, &value, &size);
    if (name != nullptr) visit(name, value, size);
  }
}

}  // namespace krfd
