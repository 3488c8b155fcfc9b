/*
 * Reads a krfd tar archive through an ArchiveSource feeding libarchive, and turns every failure
 * into an Error about the archive itself. The constructor opens the file, refuses a regular file
 * whose size differs from a given record, and opens libarchive on read_callback, which pulls
 * pieces from the source. Callers then use next_member with next_block or skip_data for each
 * member, and read_manifest for the manifest. They call expect_end once next_member gives false.
 * fail() ranks the causes as termination, then the source's failure, then truncation, then
 * libarchive's message.
 */
#include "archive_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "attribute_names.h"
#include "console.h"
#include "krfd_error.h"
#include "termination.h"

namespace krfd {
namespace {

// Manifest text beyond this size (1 GiB) is refused as malformed.
constexpr std::size_t manifest_limit = std::size_t{1} << 30;

// For example, 900 actual against 1000 recorded reports a truncated archive, 1100 reports data
// after its end, and equal sizes pass.
void check_size(std::uint64_t actual, std::uint64_t recorded) {
  const std::string sizes = std::to_string(actual) + " bytes, its meta file records " + std::to_string(recorded);
  if (actual < recorded) throw Error("the archive is truncated: it has " + sizes);
  if (actual > recorded) throw Error("the archive has data after its end: it has " + sizes);
}

FileDescriptor open_file(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    // errno is saved first, because stop_if_terminated may change it.
    const int saved = errno;
    stop_if_terminated();  // the open of a pipe waits for its writer and a signal ends the wait
    throw Error("cannot open the archive " + path + ": " + std::strerror(saved));
  }
  return file;
}

// A size that differs from the record is refused before a single byte is unpacked.
FileDescriptor checked_size(FileDescriptor file, const std::optional<RecordedArchive>& recorded) {
  struct stat status {};
  // Only a regular file is checked here. A pipe, or a failed fstat, leaves the size to expect_end
  // or the caller.
  if (recorded && ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode)) {
    check_size(static_cast<std::uint64_t>(status.st_size), recorded->size);
  }
  return file;
}

}  // namespace

// For streams, whose size the caller learns from the store.
void check_recorded_size(std::uint64_t actual, const RecordedArchive& recorded) { check_size(actual, recorded.size); }

ArchiveReader::ArchiveReader(const std::string& path, std::optional<RecordedArchive> recorded,
                             const CipherRequest* cipher)
    : ArchiveReader(open_file(path), std::move(recorded), {}, cipher) {}

ArchiveReader::ArchiveReader(FileDescriptor file, std::optional<RecordedArchive> recorded,
                             ArchiveSource::ReadObserver observer, const CipherRequest* cipher)
    : recorded_(std::move(recorded)),
      source_(checked_size(std::move(file), recorded_), recorded_.has_value(), std::move(observer), cipher),
      reader_(archive_read_new()) {
  archive* reader = reader_.get();
  if (reader == nullptr) throw Error("out of memory");
  // Only the tar format is enabled, because decompression and decryption happen in the source.
  archive_read_support_format_tar(reader);
  // The reader passes itself as client data, and read_callback casts it back.
  if (archive_read_open(reader, this, nullptr, &ArchiveReader::read_callback, nullptr) != ARCHIVE_OK) {
    stop_if_terminated();
    if (!source_.failure().empty()) throw Error(source_.failure());
    if (source_.ran_out()) throw Error(source_.truncated_text());
    throw Error("the archive is damaged at its start, or is not a krfd archive: " + archive_message(reader));
  }
}

la_ssize_t ArchiveReader::read_callback(archive* handle, void* self, const void** buffer) {
  ArchiveSource& source = static_cast<ArchiveReader*>(self)->source_;
  // On a negative result libarchive gets EIO with the source's failure text, which fail() reports
  // first anyway.
  const la_ssize_t got = source.next_piece(buffer);
  if (got < 0) archive_set_error(handle, EIO, "%s", source.failure().c_str());
  return got;
}

void ArchiveReader::fail() {
  stop_if_terminated();
  if (!source_.failure().empty()) throw Error(source_.failure());
  if (source_.ran_out()) throw Error(source_.truncated_text());
  throw Error("the archive is damaged: " + archive_message(reader_.get()) + " (at byte " +
              std::to_string(archive_filter_bytes(reader_.get(), 0)) + " of its tar stream)");
}

bool ArchiveReader::next_member(archive_entry* entry) {
  const int result = archive_read_next_header2(reader_.get(), entry);
  if (result == ARCHIVE_EOF) return false;
  if (result == ARCHIVE_WARN) print_note(archive_message(reader_.get()));
  // ARCHIVE_RETRY (a header whose checksum does not match) lies above ARCHIVE_WARN, yet gives no member.
  if (result != ARCHIVE_OK && result != ARCHIVE_WARN) fail();
  // Attribute copies are dropped so the caller sees each extended attribute once.
  if (archive_entry_xattr_count(entry) > 0) drop_attribute_copies(entry);
  return true;
}

bool ArchiveReader::next_block(const void** block, std::size_t* size, std::uint64_t* offset) {
  // Termination is checked before every block, so a long member can be stopped.
  stop_if_terminated();
  la_int64_t at = 0;
  const int result = archive_read_data_block(reader_.get(), block, size, &at);
  if (result == ARCHIVE_EOF) return false;
  if (result != ARCHIVE_OK) fail();
  *offset = static_cast<std::uint64_t>(at);
  return true;
}

void ArchiveReader::skip_data() {
  // ARCHIVE_WARN passes; anything worse fails.
  if (archive_read_data_skip(reader_.get()) < ARCHIVE_WARN) fail();
}

Manifest ArchiveReader::read_manifest(std::uint64_t declared) {
  std::string text;
  // Room for the text as declared, up to a size no damaged header can make much of.
  text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, std::uint64_t{64} << 20)));
  const void* block = nullptr;
  std::size_t size = 0;
  std::uint64_t offset = 0;
  while (next_block(&block, &size, &offset)) {
    // Blocks must be contiguous from offset 0. A block at offset 12 after 10 bytes, a hole, or a
    // total above the limit is refused.
    if (offset != text.size() || text.size() + size > manifest_limit) {
      throw Error("the archive is damaged: its manifest is malformed");
    }
    text.append(static_cast<const char*>(block), size);
  }
  try {
    return manifest_from_json(text);
  } catch (const Error& error) {
    throw Error(std::string("the archive is damaged: its manifest is unreadable: ") + error.what());
  }
}

void ArchiveReader::expect_end() {
  // The byte count libarchive consumed from its tar stream tells the source where the stream
  // ended.
  source_.expect_end(static_cast<std::uint64_t>(archive_filter_bytes(reader_.get(), 0)));
  // Without a record only the ending is checked.
  if (!recorded_) return;
  // The file size is final here, because the source's expect_end has drained the whole file.
  check_size(source_.file_bytes(), recorded_->size);
  if (to_hex(source_.file_digest()) != recorded_->sha256) {
    throw Error("the archive does not match its meta file: its SHA-256 digest differs "
                "(the archive is damaged, or the meta file belongs to another archive)");
  }
}

std::string member_name(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  std::string name = raw != nullptr ? raw : "";
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

}  // namespace krfd
