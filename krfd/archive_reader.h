// Opening a krfd archive for reading, and the checks every reader applies to member names.
#pragma once

#include <string>

#include "archive_handles.h"
#include "file_util.h"

namespace krfd {

struct OpenArchive {
  FileDescriptor file;
  ReadArchivePtr reader;
};

// A tar archive, compressed with zstd or not. Throws krfd::Error when it cannot be opened.
OpenArchive open_archive(const std::string& path);

// Reads the next header; false at the end. Throws on a damaged archive.
bool next_member(archive* reader, archive_entry* entry);

// Reads the whole data of the current member (the manifest) into memory, up to limit bytes.
std::string read_member_text(archive* reader, std::size_t limit);

}  // namespace krfd
