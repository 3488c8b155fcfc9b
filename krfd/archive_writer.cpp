#include "archive_writer.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>

#include "attribute_names.h"
#include "file_util.h"
#include "krfd_error.h"
#include "member_name.h"
#include "termination.h"

namespace krfd {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t piece_size = std::size_t{1} << 20;

// A tar reader gives a hard link no file type of its own: the link decides.
std::string type_of(archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr) return "hardlink";
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return "file";
    case AE_IFDIR:
      return "directory";
    case AE_IFLNK:
      return "symlink";
    case AE_IFIFO:
      return "fifo";
    case AE_IFCHR:
      return "char";
    case AE_IFBLK:
      return "block";
    default:
      return "other";
  }
}

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

void configure_writer(archive* handle) {
  if (archive_write_set_format_pax_restricted(handle) != ARCHIVE_OK) {
    throw Error("archive format: " + archive_message(handle));
  }
  // Unblocked: every piece goes straight to the pipeline's large blocks, and nothing pads the end
  // (a zstd reader takes trailing zeros for a broken frame).
  archive_write_set_bytes_per_block(handle, 0);
  archive_write_set_bytes_in_last_block(handle, 1);
}

// Directories whose children are looked up by name in the open directory, from the top of a
// record down; deeper ones are walked by whole paths, so that a deep tree keeps no more open.
constexpr std::size_t held_directories = 128;

std::string without_trailing_slash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The path of a directory's child, as std::filesystem appends one name.
std::string child_path(const std::string& directory, const std::string& child) {
  return directory.ends_with('/') ? directory + child : directory + "/" + child;
}

// Whether a file has no hole, as its blocks and at most one seek tell. A file of at most one block
// whose blocks cover its size keeps its data in that block: no look can change how it is packed.
// A larger one may have blocks for all of its size and read as holes all the same: space reserved
// and never written (fallocate), or the file system's own blocks (an external attribute block)
// counted with its data. One seek for its first hole tells; a file whose first hole is at its
// end has none.
bool has_no_hole(int fd, const struct stat& status) {
  constexpr off_t block_unit = 512;  // what st_blocks counts
  constexpr off_t largest_block = 4096;  // some file systems give a larger preferred size
  const off_t one_block = std::min<off_t>(status.st_blksize, largest_block);
  if (status.st_size == 0) return true;
  if (status.st_size <= one_block && status.st_blocks * block_unit >= status.st_size) return true;
  return ::lseek(fd, 0, SEEK_HOLE) >= status.st_size;
}

// What libarchive need not look for in an open file, as read-disk behaviour flags: no extended
// attribute at all means no ACL either, and a file without a hole has no sparse map. Either way
// what it packs is what it would have packed after looking.
int needless_lookups(int fd, const struct stat& status) {
  int flags = ARCHIVE_READDISK_MAC_COPYFILE;  // libarchive's default, of no effect here
  if (::flistxattr(fd, nullptr, 0) == 0) flags |= ARCHIVE_READDISK_NO_XATTR | ARCHIVE_READDISK_NO_ACL;
  if (S_ISREG(status.st_mode) && has_no_hole(fd, status)) flags |= ARCHIVE_READDISK_NO_SPARSE;
  return flags;
}

}  // namespace

ManifestEntry describe_entry(archive_entry* entry) {
  ManifestEntry described;
  described.name = text_or_empty(archive_entry_pathname(entry));
  described.type = type_of(entry);
  described.size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
  described.mode = archive_entry_perm(entry);
  described.uid = archive_entry_uid(entry);
  described.gid = archive_entry_gid(entry);
  described.uname = text_or_empty(archive_entry_uname(entry));
  described.gname = text_or_empty(archive_entry_gname(entry));
  described.mtime = archive_entry_mtime(entry);
  described.target = text_or_empty(described.type == "hardlink" ? archive_entry_hardlink(entry)
                                                                 : archive_entry_symlink(entry));
  described.sparse = archive_entry_sparse_count(entry) > 0;
  return described;
}

ArchiveWriter::ArchiveWriter(ByteSink& sink, WriterSettings settings, Progress& progress)
    : settings_(std::move(settings)),
      progress_(progress),
      tar_stream_(pipeline_.make_queue<BlockPtr>(3)),
      tar_output_(pipeline_, tar_stream_),
      digests_(pipeline_),
      archive_(archive_write_new()),
      disk_(archive_read_disk_new()),
      links_(archive_entry_linkresolver_new()),
      entry_(archive_entry_new()) {
  stored_.sink = &sink;
  for (const auto& excluded : settings_.exclusions) excluded_.push_back(without_trailing_slash(excluded.string()));
  if (!archive_ || !disk_ || !links_ || !entry_) throw Error("out of memory");
  configure_writer(archive_.get());
  archive_entry_linkresolver_set_strategy(links_.get(), archive_format(archive_.get()));
  if (!settings_.numeric_owner) archive_read_disk_set_standard_lookup(disk_.get());
  try {
    start_stages();
    if (archive_write_open(archive_.get(), this, nullptr, &ArchiveWriter::take_tar_bytes, nullptr) != ARCHIVE_OK) {
      fail("cannot start the archive");
    }
  } catch (...) {
    pipeline_.abandon();  // no destructor runs: the stages must end before the members they use
    throw;
  }
  manifest_.created = utc_now_iso();
  manifest_.compression = settings_.compression.name;
}

// An archive left unfinished stops its stages first: they use this object. Whatever libarchive
// still flushes when it is freed then goes nowhere.
ArchiveWriter::~ArchiveWriter() { pipeline_.abandon(); }

void ArchiveWriter::start_stages() {
  BlockQueue* archive_bytes = &tar_stream_;
  if (const auto level = settings_.compression.zstd_level) {
    compressor_ = std::make_unique<ZstdCompressor>(*level, settings_.threads);
    archive_bytes = &add_transform(pipeline_, *archive_bytes, *compressor_);
  }
  // The archive's digest and size are those of the bytes as stored: encrypted, with a cipher.
  if (settings_.cipher) {
    encryptor_ = std::make_unique<Encryptor>(*settings_.cipher);
    archive_bytes = &add_transform(pipeline_, *archive_bytes, *encryptor_);
  }
  BlockQueue& digested = pipeline_.make_queue<BlockPtr>(3);
  pipeline_.start_stage([this, archive_bytes, &digested] { digest_stored(*archive_bytes, digested); });
  pipeline_.start_stage([this, &digested] { write_stored(digested); });
}

void ArchiveWriter::digest_stored(BlockQueue& archive_bytes, BlockQueue& digested) {
  while (auto block = archive_bytes.pop()) {
    stored_.digest.update((*block)->data(), (*block)->size());
    stored_.bytes += (*block)->size();
    digested.push(std::move(*block));
  }
  digested.close();
}

void ArchiveWriter::write_stored(BlockQueue& digested) {
  while (auto block = digested.pop()) stored_.sink->write((*block)->data(), (*block)->size());
}

la_ssize_t ArchiveWriter::take_tar_bytes(archive* handle, void* writer, const void* data, size_t size) {
  auto* self = static_cast<ArchiveWriter*>(writer);
  // After a failure nothing more goes out, also not what libarchive flushes when it is freed.
  if (self->tar_failure_) return -1;
  if (self->held_headers_) {
    self->held_headers_->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  }
  try {
    self->pass_on(data, size);
  } catch (const std::exception& error) {
    archive_set_error(handle, EIO, "%s", error.what());
    return -1;
  }
  return static_cast<la_ssize_t>(size);
}

// Hands bytes of the tar stream to the pipeline; what stops it is kept, so that nothing more goes
// out, and thrown.
void ArchiveWriter::pass_on(const void* data, std::size_t size) {
  try {
    tar_output_.write(data, size);
  } catch (const std::exception&) {
    tar_failure_ = std::current_exception();
    throw;
  }
}

void ArchiveWriter::pack_record(const ListRecord& record) {
  const fs::path source = fs::absolute(record.source).lexically_normal();
  if (source == source.root_path()) throw Error("refusing to pack the root directory: " + record.source);
  const auto before = progress_.total_bytes();
  const std::string path = source.string();
  pack_path({AT_FDCWD, path, path, 0}, record.name);
  progress_.record_done(record.name, progress_.total_bytes() - before);
}

// The path is at or below an exclusion. Both are absolute and normal: a comparison of text.
bool ArchiveWriter::is_excluded(const std::string& path) const {
  std::string_view candidate = path;
  while (candidate.size() > 1 && candidate.back() == '/') candidate.remove_suffix(1);
  return std::any_of(excluded_.begin(), excluded_.end(), [&](const std::string& excluded) {
    if (excluded == "/") return true;
    return candidate.starts_with(excluded) &&
           (candidate.size() == excluded.size() || candidate[excluded.size()] == '/');
  });
}

void ArchiveWriter::add_defect(const fs::path& source, const std::string& name, const std::string& reason) {
  print_note("defect: " + printable(source.string()) + ": " + reason);
  manifest_.defects.push_back({source.string(), name, reason});
}

// A failure of the destination (a full store, a lost connection, a termination signal) is
// reported as the destination gave it; anything else is libarchive's own.
void ArchiveWriter::fail(const std::string& what) {
  if (tar_failure_) std::rethrow_exception(tar_failure_);
  throw Error(what + ": " + archive_message(archive_.get()));
}

// A member whose attribute names libarchive would encode in the record that readers take as it
// stands has its headers held back and rewritten with the plain names. The member before it is
// ended first, so that what is held is this member's headers and nothing else.
void ArchiveWriter::write_header(archive_entry* entry) {
  const bool rename = has_attribute_to_name_plainly(entry);
  if (rename) {
    if (archive_write_finish_entry(archive_.get()) < ARCHIVE_WARN) fail("cannot write the archive");
    held_headers_.emplace();
  }
  const int result = archive_write_header(archive_.get(), entry);
  if (rename) pass_held_headers();
  if (result == ARCHIVE_WARN) print_note(archive_message(archive_.get()));
  if (result < ARCHIVE_WARN) fail("cannot write the header of " + printable(text_or_empty(archive_entry_pathname(entry))));
}

void ArchiveWriter::pass_held_headers() {
  const std::string headers = with_plain_attribute_names(*held_headers_);
  held_headers_.reset();
  if (!tar_failure_) pass_on(headers.data(), headers.size());
}

void ArchiveWriter::write_data(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const la_ssize_t done = archive_write_data(archive_.get(), bytes, size);
    if (done <= 0) fail("cannot write the archive");
    bytes += done;
    size -= static_cast<std::size_t>(done);
  }
}

// The zeros of a hole never reach the stream (the pax writer skips them), so nothing downstream
// waits here: a termination signal is looked for after every piece.
void ArchiveWriter::write_zeros(std::uint64_t count) {
  static const std::vector<char> zeros(piece_size, 0);
  while (count > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
    write_data(zeros.data(), piece);
    count -= piece;
    stop_if_terminated();
  }
}

// Opens the file or directory found at `status` and takes the status of what it opened; invalid
// when it cannot be opened or is no longer the file that was found.
FileDescriptor ArchiveWriter::open_checked(const Place& place, struct stat& status, int flags) {
  FileDescriptor file(::openat(place.at, place.leaf.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!file || ::fstat(file.get(), &opened) != 0) return {};
  if (opened.st_ino != status.st_ino || opened.st_dev != status.st_dev) {
    errno = 0;  // found, but another file now
    return {};
  }
  status = opened;
  return file;
}

// Fills the entry from the file as libarchive reads it (from the open file where there is one);
// false when it cannot be read.
bool ArchiveWriter::read_entry(const Place& place, archive_entry* entry, int fd, const struct stat& status) {
  archive_read_disk_set_behavior(disk_.get(), fd >= 0 ? needless_lookups(fd, status) : ARCHIVE_READDISK_MAC_COPYFILE);
  archive_entry_copy_sourcepath(entry, place.source.c_str());
  const int result = archive_read_disk_entry_from_file(disk_.get(), entry, fd, &status);
  if (result == ARCHIVE_WARN) print_note(printable(place.source) + ": " + archive_message(disk_.get()));
  return result >= ARCHIVE_WARN;
}

void ArchiveWriter::pack_path(const Place& place, const std::string& name) {
  if (is_excluded(place.source)) return;
  struct stat status {};
  FileDescriptor file = open_as_listed(place, status);
  if (!file && !look_up(place, name, status, file)) return;
  pack_found(place, name, status, std::move(file));
}

// A child that its directory's listing calls a regular file or a directory is opened at once and
// its type checked on the descriptor, without a look-up of its name before. Invalid when it cannot
// be opened or is something else now: it is then looked up as any other.
FileDescriptor ArchiveWriter::open_as_listed(const Place& place, struct stat& status) {
  int flags = 0;
  mode_t expected = 0;
  if (place.listed_type == DT_REG) {
    flags = O_RDONLY | O_NONBLOCK;  // a FIFO put in its place does not hold the open
    expected = S_IFREG;
  } else if (place.listed_type == DT_DIR) {
    flags = O_RDONLY | O_DIRECTORY;
    expected = S_IFDIR;
  } else {
    return {};
  }
  FileDescriptor file(::openat(place.at, place.leaf.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!file || ::fstat(file.get(), &status) != 0 || (status.st_mode & S_IFMT) != expected) return {};
  return file;
}

// Finds the file by its name and opens a regular file or a directory; false, with a defect or a
// note given, when there is nothing to pack.
bool ArchiveWriter::look_up(const Place& place, const std::string& name, struct stat& status, FileDescriptor& file) {
  const std::string& source = place.source;
  if (::fstatat(place.at, place.leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    add_defect(source, name, errno == ENOENT ? "missing" : "unreadable");
    return false;
  }
  if (S_ISSOCK(status.st_mode)) {
    print_note("a socket cannot be archived, skipped: " + printable(source));
    return false;
  }
  if (S_ISREG(status.st_mode)) {
    file = open_checked(place, status, O_RDONLY);
    if (!file) {
      add_defect(source, name, errno == ENOENT ? "missing" : errno == 0 ? "changed" : "unreadable");
      return false;
    }
  } else if (S_ISDIR(status.st_mode)) {
    // Read by its descriptor too; one that cannot be opened is packed as found, and its
    // children are unreadable.
    file = open_checked(place, status, O_RDONLY | O_DIRECTORY);
  }
  return true;
}

void ArchiveWriter::pack_found(const Place& place, const std::string& name, const struct stat& status,
                               FileDescriptor file) {
  archive_entry* const entry = entry_.get();
  archive_entry_clear(entry);
  if (!read_entry(place, entry, file.get(), status)) {
    add_defect(place.source, name, "unreadable");
    return;
  }
  archive_entry_copy_pathname(entry, name.c_str());
  if (!S_ISREG(status.st_mode)) archive_entry_set_size(entry, 0);
  // A later name of an inode already packed becomes a link to the first member, without data.
  // The resolver keeps a copy of the first: the entry is free to be used again.
  archive_entry* linked = entry;
  archive_entry* unused = nullptr;
  archive_entry_linkify(links_.get(), &linked, &unused);
  const bool has_data = S_ISREG(status.st_mode) && archive_entry_hardlink(entry) == nullptr;

  ManifestEntry described = describe_entry(entry);
  write_header(entry);
  if (has_data) {
    described.defect = write_file_content(file.get(), entry, status, name);
    if (!described.defect.empty()) add_defect(place.source, name, described.defect);
  }
  add_entry(std::move(described));
  if (S_ISDIR(status.st_mode)) pack_children(std::move(file), place, name);
}

// The children in the order of their names; each is looked up by its name in the open directory,
// or by its whole path below the directories held open.
void ArchiveWriter::pack_children(FileDescriptor directory, const Place& place, const std::string& name) {
  std::optional<std::vector<DirectoryEntry>> children;
  if (directory) children = read_directory_entries(directory.get());
  if (!children) {
    add_defect(place.source, name, "unreadable");
    return;
  }
  std::sort(children->begin(), children->end(),
            [](const DirectoryEntry& left, const DirectoryEntry& right) { return left.name < right.name; });
  const bool held = place.depth < held_directories;
  if (!held) directory.reset();
  // The children's paths and names share their directory's: one buffer each for all of them.
  std::string source = child_path(place.source, "");
  std::string child_name = name + "/";
  const std::size_t source_base = source.size();
  const std::size_t name_base = child_name.size();
  for (const auto& child : *children) {
    source.resize(source_base);
    source += child.name;
    child_name.resize(name_base);
    child_name += child.name;
    pack_path({held ? directory.get() : AT_FDCWD, held ? child.name : source, source, place.depth + 1, child.type},
              child_name);
  }
}

// Copies the file's data regions (holes are skipped on disk and in the archive) and returns the
// defect, if any: "unreadable" on a read error, "changed" when the file changed while read. The
// member always gets its full size, so the archive stays whole either way.
std::string ArchiveWriter::write_file_content(int fd, archive_entry* entry, const struct stat& before,
                                              const std::string& name) {
  const auto size = static_cast<std::uint64_t>(before.st_size);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> regions;
  la_int64_t offset = 0;
  la_int64_t length = 0;
  if (archive_entry_sparse_reset(entry) > 0) {
    while (archive_entry_sparse_next(entry, &offset, &length) == ARCHIVE_OK) regions.emplace_back(offset, length);
  } else {
    regions.emplace_back(0, size);
  }
  const std::size_t file = manifest_.entries.size();  // the number its manifest entry gets
  std::uint64_t position = 0;
  std::string defect;
  for (const auto& [start, count] : regions) {
    if (!defect.empty()) break;
    const std::uint64_t end = std::min(start + count, size);
    if (start > position) {
      write_zeros(start - position);
      digests_.add_zeros(file, start - position);
      position = start;
    }
    while (position < end) {
      // Read straight into the digest stage's block, which many small files share.
      Block& block = digests_.space();
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end - position, block.room()));
      const ssize_t got = ::pread(fd, block.end(), want, static_cast<off_t>(position));
      if (got < 0 && errno == EINTR) {
        stop_if_terminated();
        continue;
      }
      if (got <= 0) {
        defect = got == 0 ? "changed" : "unreadable";
        break;
      }
      write_data(block.end(), static_cast<std::size_t>(got));
      digests_.grow(file, static_cast<std::size_t>(got));
      position += static_cast<std::uint64_t>(got);
      progress_.advance(name, static_cast<std::uint64_t>(got));
    }
  }
  if (position < size) {
    write_zeros(size - position);
    digests_.add_zeros(file, size - position);
  }
  struct stat after {};
  if (defect.empty() && (::fstat(fd, &after) != 0 || after.st_size != before.st_size ||
                         after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                         after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)) {
    defect = "changed";
  }
  digests_.end(file);
  return defect;
}

void ArchiveWriter::copy_member(ArchiveReader& source, archive_entry* entry) {
  ManifestEntry described = describe_entry(entry);
  write_header(entry);
  Sha256 digest;
  std::uint64_t position = 0;
  const void* block = nullptr;
  std::size_t size = 0;
  std::uint64_t offset = 0;
  while (source.next_block(&block, &size, &offset)) {
    if (offset > position) {
      write_zeros(offset - position);
      digest.update_zeros(offset - position, stop_if_terminated);
    }
    write_data(block, size);
    digest.update(block, size);
    position = offset + size;
    progress_.advance(described.name, size);
  }
  if (described.type == "file") {
    if (position < described.size) {
      write_zeros(described.size - position);
      digest.update_zeros(described.size - position, stop_if_terminated);
    }
    described.sha256 = to_hex(digest.finish());
  }
  add_entry(std::move(described));
}

// The manifest's list starts with room for a tree of tens of thousands of files and grows
// four-fold at a time rather than two-fold: each growth moves every entry into memory touched for
// the first time, which costs far more than room reserved and never touched (address space only).
void ArchiveWriter::add_entry(ManifestEntry entry) {
  auto& entries = manifest_.entries;
  if (entries.size() == entries.capacity()) {
    constexpr std::size_t first_capacity = std::size_t{1} << 16;
    constexpr std::size_t growth = 4;
    std::vector<ManifestEntry> grown;
    grown.reserve(std::max(first_capacity, entries.size() * growth));
    prefer_huge_pages(grown.data(), grown.capacity() * sizeof(ManifestEntry));
    std::move(entries.begin(), entries.end(), std::back_inserter(grown));
    entries.swap(grown);
  }
  entries.push_back(std::move(entry));
}

// The content digests of packed files come from their own stage, all of them before the manifest.
void ArchiveWriter::fill_in_digests() {
  for (auto& [file, digest] : digests_.results()) manifest_.entries.at(file).sha256 = std::move(digest);
}

void ArchiveWriter::finish() {
  fill_in_digests();
  manifest_text_ = manifest_to_json(manifest_);
  const std::string& text = manifest_text_;
  EntryPtr entry(archive_entry_new());
  archive_entry_copy_pathname(entry.get(), manifest_member);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(text.size()));
  archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
  write_header(entry.get());
  write_data(text.data(), text.size());
  if (archive_write_close(archive_.get()) != ARCHIVE_OK) fail("cannot end the archive");
  tar_output_.close();
  pipeline_.finish();
}

}  // namespace krfd
