#include "archive_reader.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "console.h"
#include "krfd_error.h"

namespace krfd {

OpenArchive open_archive(const std::string& path) {
  OpenArchive opened{FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), ReadArchivePtr(archive_read_new())};
  if (!opened.file) throw Error("cannot open the archive " + path + ": " + std::strerror(errno));
  archive* reader = opened.reader.get();
  if (reader == nullptr) throw Error("out of memory");
  archive_read_support_filter_zstd(reader);
  archive_read_support_filter_none(reader);
  archive_read_support_format_tar(reader);
  if (archive_read_open_fd(reader, opened.file.get(), 1 << 16) != ARCHIVE_OK) {
    throw Error("not a krfd archive: " + path + ": " + archive_message(reader));
  }
  return opened;
}

bool next_member(archive* reader, archive_entry* entry) {
  const int result = archive_read_next_header2(reader, entry);
  if (result == ARCHIVE_EOF) return false;
  if (result == ARCHIVE_WARN) print_note(archive_message(reader));
  if (result < ARCHIVE_WARN) throw Error("damaged archive: " + archive_message(reader));
  return true;
}

std::string read_member_text(archive* reader, std::size_t limit) {
  std::string text;
  char buffer[65536];
  while (true) {
    const la_ssize_t got = archive_read_data(reader, buffer, sizeof buffer);
    if (got < 0) throw Error("damaged archive: " + archive_message(reader));
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > limit) throw Error("damaged archive: manifest too large");
  }
}

}  // namespace krfd
