/*
 * Writes one plain regular-file member straight through system calls. can_write admits only a
 * member with nothing beyond data, owner, mode and times. create opens the file exclusively under
 * a directory descriptor, the caller then puts each data block at its offset with write_block_at,
 * and finish gives the file its length, owner, mode and times and closes it, collecting each
 * failure instead of stopping at the first. The umask and the run's start time are read once, at
 * construction, and serve every member.
 */
#include "plain_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace krfd {
namespace {

mode_t current_umask() {
  // The umask can only be read by setting it, so it is set back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

bool has_file_flags(archive_entry* entry) {
  unsigned long set = 0;
  unsigned long clear = 0;
  archive_entry_fflags(entry, &set, &clear);
  // A flag either set or cleared counts.
  return set != 0 || clear != 0;
}

bool has_mac_metadata(archive_entry* entry) {
  std::size_t size = 0;
  return archive_entry_mac_metadata(entry, &size) != nullptr && size > 0;
}

std::string owner_failure_text(la_int64_t uid, la_int64_t gid) {
  char text[96];
  std::snprintf(text, sizeof text, "Can't set user=%" PRId64 "/group=%" PRId64, static_cast<std::int64_t>(uid),
                static_cast<std::int64_t>(gid));
  return text;
}

std::string mode_failure_text(mode_t mode) {
  char text[48];
  std::snprintf(text, sizeof text, "Can't set permissions to 0%o", static_cast<unsigned>(mode));
  return text;
}

// The access and modification times as the disk writer gives them: a time the header lacks is
// the time the run began.
void archived_times(archive_entry* entry, std::time_t start, struct timespec times[2]) {
  // Both start as the run's start time; only a time the header holds replaces its default.
  times[0] = {start, 0};
  times[1] = {start, 0};
  if (archive_entry_atime_is_set(entry)) times[0] = {archive_entry_atime(entry), archive_entry_atime_nsec(entry)};
  if (archive_entry_mtime_is_set(entry)) times[1] = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
}

}  // namespace

PlainFileWriter::PlainFileWriter(archive* disk, bool restores_owners)
    : disk_(disk), restores_owners_(restores_owners), umask_(current_umask()), start_time_(std::time(nullptr)) {}

bool PlainFileWriter::can_write(archive_entry* entry) {
  // 07000 covers the set-user-id, set-group-id and sticky bits.
  return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
         archive_entry_symlink(entry) == nullptr && (archive_entry_perm(entry) & 07000) == 0 &&
         archive_entry_xattr_count(entry) == 0 &&
         archive_entry_acl_count(entry, ARCHIVE_ENTRY_ACL_TYPE_POSIX1E | ARCHIVE_ENTRY_ACL_TYPE_NFS4) == 0 &&
         archive_entry_sparse_count(entry) == 0 && !has_file_flags(entry) && !has_mac_metadata(entry);
}

mode_t PlainFileWriter::created_mode(archive_entry* entry) const {
  // For example, archived 0664 under umask 022 is created 0644.
  return archive_entry_perm(entry) & 0777 & ~umask_;
}

FileDescriptor PlainFileWriter::create(int directory, const std::string& leaf, archive_entry* entry) const {
  return FileDescriptor(::openat(directory, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                 created_mode(entry)));
}

std::vector<MetadataFailure> PlainFileWriter::finish(FileDescriptor file, archive_entry* entry,
                                                     std::uint64_t written) const {
  std::vector<MetadataFailure> failures;
  const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
  // written is where the last data block ended; a file whose data stops short, say 4096 of 10000
  // bytes, is grown to 10000 with zeros.
  if (written < size && ::ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
    failures.push_back({errno, "Can't extend the file to its size"});
  }
  if (restores_owners_) {
    const la_int64_t uid = archive_write_disk_uid(disk_, archive_entry_uname(entry), archive_entry_uid(entry));
    const la_int64_t gid = archive_write_disk_gid(disk_, archive_entry_gname(entry), archive_entry_gid(entry));
    if (::fchown(file.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
      failures.push_back({errno, owner_failure_text(uid, gid)});
    }
  }
  const mode_t mode = archive_entry_perm(entry);
  // can_write left only the 0777 bits, so a mode equal to the created one means the umask took
  // nothing and fchmod is skipped; 0664 created as 0644 gets 0664 back.
  if (mode != created_mode(entry) && ::fchmod(file.get(), mode) != 0) failures.push_back({errno, mode_failure_text(mode)});
  if (archive_entry_atime_is_set(entry) || archive_entry_mtime_is_set(entry)) {
    struct timespec times[2];
    archived_times(entry, start_time_, times);
    if (::futimens(file.get(), times) != 0) failures.push_back({errno, "Can't restore time"});
  }
  // release hands the descriptor over, so the FileDescriptor does not close it a second time.
  if (::close(file.release()) != 0) failures.push_back({errno, "Can't write the file"});
  return failures;
}

bool write_block_at(int file, const void* data, std::size_t size, std::uint64_t offset) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t done = ::pwrite(file, bytes, size, static_cast<off_t>(offset));
    // An interrupted call wrote nothing and is tried again.
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      // pwrite returning 0 sets no errno, so EIO gives the caller a reason.
      if (done == 0) errno = EIO;
      return false;
    }
    bytes += done;
    size -= static_cast<std::size_t>(done);
    offset += static_cast<std::uint64_t>(done);
  }
  return true;
}

}  // namespace krfd
