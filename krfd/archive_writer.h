// Writes one krfd archive: a pax tar (libarchive), zstd-compressed or not, holding the packed
// records and, as its last member, the manifest. The archive bytes go to a sink; the caller
// digests them as stored (after any encryption), so the archive is never read back.
// Memory stays bounded: file data moves in fixed-size pieces.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "archive_handles.h"
#include "archive_reader.h"
#include "byte_sink.h"
#include "compression.h"
#include "console.h"
#include "digest.h"
#include "list_file.h"
#include "manifest.h"

namespace krfd {

struct WriterSettings {
  Compression compression;
  unsigned threads = 1;                            // zstd worker threads
  bool numeric_owner = false;                      // store ids only, no user and group names
  std::vector<std::filesystem::path> exclusions;   // absolute, normal paths never packed
};

class ArchiveWriter {
 public:
  ArchiveWriter(ByteSink& sink, WriterSettings settings, Progress& progress);
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Packs a file, a symbolic link or a whole directory tree under the record's name. A source
  // that is missing, unreadable or changes while read becomes a defect in the manifest.
  void pack_record(const ListRecord& record);

  // Copies one member of another archive as it is (data and holes), for adding records.
  void copy_member(ArchiveReader& source, archive_entry* entry);

  // Keeps defects of an earlier archive that is being rewritten.
  void carry_defect(const Defect& defect) { manifest_.defects.push_back(defect); }

  // Writes the manifest as the last member and ends the archive.
  void finish();

  const Manifest& manifest() const { return manifest_; }

 private:
  struct Sink {
    ByteSink* target = nullptr;
    std::exception_ptr failure;  // what the target threw, given back to the caller as it was
  };

  static la_ssize_t write_to_sink(archive* handle, void* sink, const void* data, size_t size);

  void pack_path(const std::filesystem::path& source, const std::string& name);
  void pack_children(const std::filesystem::path& directory, const std::string& name);
  std::string write_file_content(int fd, archive_entry* entry, const struct stat& before,
                                 const std::string& name, ManifestEntry& described);
  void write_data(const void* data, std::size_t size);
  void write_zeros(std::uint64_t count);
  void write_header(archive_entry* entry);
  [[noreturn]] void fail(const std::string& what);
  void add_defect(const std::filesystem::path& source, const std::string& name, const std::string& reason);
  bool is_excluded(const std::filesystem::path& path) const;

  WriterSettings settings_;
  Progress& progress_;
  Sink sink_;
  WriteArchivePtr archive_;
  ReadArchivePtr disk_;
  Manifest manifest_;
  std::vector<char> buffer_;
};

// The manifest record of an archive member as libarchive describes it.
ManifestEntry describe_entry(archive_entry* entry);

}  // namespace krfd
