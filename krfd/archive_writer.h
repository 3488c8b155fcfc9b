// Writes one krfd archive: a pax tar (libarchive), zstd-compressed or not, holding the packed
// records and, as its last member, the manifest. The archive bytes go to a file descriptor and
// are digested on the way, so the archive is never read back for its checksum or signature.
// The work runs as a pipeline: the caller's thread reads the files and forms the tar stream;
// content digests, compression, encryption, the archive digest and the writes each run on a stage
// of their own. Memory stays bounded: everything moves in blocks of one bounded pool.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "archive_handles.h"
#include "archive_reader.h"
#include "byte_sink.h"
#include "cipher.h"
#include "cipher_stages.h"
#include "compression.h"
#include "console.h"
#include "digest.h"
#include "list_file.h"
#include "manifest.h"
#include "content_digests.h"
#include "pipeline.h"
#include "zstd_stages.h"

namespace krfd {

struct WriterSettings {
  Compression compression;
  unsigned threads = 1;                            // zstd worker threads
  bool numeric_owner = false;                      // store ids only, no user and group names
  std::vector<std::filesystem::path> exclusions;   // absolute, normal paths never packed
  std::optional<CipherRequest> cipher;             // encrypts the archive as stored
};

class ArchiveWriter {
 public:
  ArchiveWriter(ByteSink& sink, WriterSettings settings, Progress& progress);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Packs a file, a symbolic link or a whole directory tree under the record's name. A source
  // that is missing, unreadable or changes while read becomes a defect in the manifest. A file
  // met again through another hard link becomes a hard-link member naming the first one.
  void pack_record(const ListRecord& record);

  // Copies one member of another archive as it is (data and holes), for adding records.
  void copy_member(ArchiveReader& source, archive_entry* entry);

  // Keeps defects of an earlier archive that is being rewritten.
  void carry_defect(const Defect& defect) { manifest_.defects.push_back(defect); }

  // Writes the manifest as the last member and ends the archive.
  void finish();

  const Manifest& manifest() const { return manifest_; }
  Manifest take_manifest() { return std::move(manifest_); }  // after finish(), once
  // The manifest's text as the archive holds it; after finish(), once.
  std::string take_manifest_text() { return std::move(manifest_text_); }
  // The size and digest of the archive as stored (encrypted, with a cipher); known after finish().
  std::uint64_t archive_size() const { return stored_.bytes; }
  Sha256Value archive_digest() { return stored_.digest.finish(); }

 private:
  // The archive as stored: counted and digested on one stage, handed to the sink on the last.
  struct Stored {
    ByteSink* sink = nullptr;
    Sha256 digest;
    std::uint64_t bytes = 0;
  };
  struct LinkResolverFree {
    void operator()(archive_entry_linkresolver* resolver) const { archive_entry_linkresolver_free(resolver); }
  };

  static la_ssize_t take_tar_bytes(archive* handle, void* writer, const void* data, size_t size);
  void pass_on(const void* data, std::size_t size);
  void start_stages();
  void digest_stored(BlockQueue& archive_bytes, BlockQueue& digested);
  void write_stored(BlockQueue& digested);

  // Where a file is looked up: by `leaf`, its name in the open directory `at`, or its whole path
  // with AT_FDCWD; `source` is its whole path (for messages and exclusions), `depth` the number of
  // directories above it within its record, `listed_type` its type as its directory's listing
  // gave it (DT_UNKNOWN for the top of a record).
  struct Place {
    int at;
    const std::string& leaf;
    const std::string& source;
    std::size_t depth;
    unsigned char listed_type = DT_UNKNOWN;
  };
  void pack_path(const Place& place, const std::string& name);
  FileDescriptor open_as_listed(const Place& place, struct stat& status);
  bool look_up(const Place& place, const std::string& name, struct stat& status, FileDescriptor& file);
  FileDescriptor open_checked(const Place& place, struct stat& status, int flags);
  void pack_found(const Place& place, const std::string& name, const struct stat& status, FileDescriptor file);
  bool read_entry(const Place& place, archive_entry* entry, int fd, const struct stat& status);
  void pack_children(FileDescriptor directory, const Place& place, const std::string& name);
  std::string write_file_content(int fd, archive_entry* entry, const struct stat& before,
                                 const std::string& name);
  void write_data(const void* data, std::size_t size);
  void write_zeros(std::uint64_t count);
  void add_entry(ManifestEntry entry);
  void fill_in_digests();
  void write_header(archive_entry* entry);
  void pass_held_headers();
  [[noreturn]] void fail(const std::string& what);
  void add_defect(const std::filesystem::path& source, const std::string& name, const std::string& reason);
  bool is_excluded(const std::string& path) const;

  WriterSettings settings_;
  std::vector<std::string> excluded_;  // the exclusions as text, without a trailing slash
  Progress& progress_;
  Stored stored_;
  Pipeline pipeline_;  // before everything that holds its blocks
  BlockQueue& tar_stream_;
  BlockOutput tar_output_;  // filled by libarchive on the caller's thread
  std::exception_ptr tar_failure_;  // what stopped the tar stream, given back to the caller as it was
  std::optional<std::string> held_headers_;  // a member's headers while libarchive writes them
  ContentDigests digests_;
  std::unique_ptr<ZstdCompressor> compressor_;
  std::unique_ptr<Encryptor> encryptor_;
  WriteArchivePtr archive_;
  ReadArchivePtr disk_;
  std::unique_ptr<archive_entry_linkresolver, LinkResolverFree> links_;  // files with several names
  EntryPtr entry_;  // the entry of the member being packed, cleared for each
  Manifest manifest_;
  std::string manifest_text_;
};

// The manifest record of an archive member as libarchive describes it.
ManifestEntry describe_entry(archive_entry* entry);

}  // namespace krfd
