// Reading a krfd archive: its members one by one, then, at its end, the checks that it is whole:
// nothing cut off, nothing after its end and, when its meta file is at hand, the size and digest
// it was written with. Every failure is named as a fault of the archive (damaged, truncated, data
// after its end), never as one of the member that was being read when the fault showed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive_handles.h"
#include "archive_source.h"
#include "manifest.h"

namespace krfd {

// What a meta file records of its archive.
struct RecordedArchive {
  std::uint64_t size = 0;
  std::string sha256;
};

class ArchiveReader {
 public:
  // Throws krfd::Error when the file cannot be opened, is no tar archive or, with a record, has
  // another size than the record gives.
  // With a cipher the archive must be encrypted with it (see ArchiveSource).
  explicit ArchiveReader(const std::string& path, std::optional<RecordedArchive> recorded = std::nullopt,
                         const CipherRequest* cipher = nullptr);

  // Reads from an open descriptor: a file, or a pipe that a download from the media store
  // feeds. The size of a regular file is checked against the record at once; the size of a
  // stream is checked by the caller, who learns it from the store. The observer sees every
  // piece read.
  ArchiveReader(FileDescriptor file, std::optional<RecordedArchive> recorded,
                ArchiveSource::ReadObserver observer = {}, const CipherRequest* cipher = nullptr);
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  bool compressed() const { return source_.compressed(); }

  // The next member's header, each extended attribute once; false at the end of the tar stream.
  bool next_member(archive_entry* entry);

  // The next block of the current member's data and its offset in the member (holes lie between
  // blocks); false after the last block.
  bool next_block(const void** block, std::size_t* size, std::uint64_t* offset);
  void skip_data();

  // The current member's data, of `declared` bytes as its header says, read as the archive's manifest.
  Manifest read_manifest(std::uint64_t declared);

  // Called after next_member() gave false: throws unless the archive ended exactly where its tar
  // stream did and, with a record, the whole file has the recorded size and digest.
  void expect_end();

 private:
  static la_ssize_t read_callback(archive* handle, void* self, const void** buffer);
  [[noreturn]] void fail();

  std::optional<RecordedArchive> recorded_;
  ArchiveSource source_;  // declared before reader_: libarchive reads from it until it is freed
  ReadArchivePtr reader_;
};

// Throws krfd::Error unless an archive of `actual` bytes can be the one the record describes.
void check_recorded_size(std::uint64_t actual, const RecordedArchive& recorded);

// A member's name as the archive holds it, without the slash that ends a directory's name.
std::string member_name(archive_entry* entry);

}  // namespace krfd
