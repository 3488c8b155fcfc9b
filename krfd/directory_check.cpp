/*
 * Records what a restore should give a directory, then checks the directory on disk against it.
 * directory_metadata takes the permission bits, the mtime when the header has one, and owners
 * (only when `restores_owners`) as the disk writer maps them. directory_difference lstats the
 * restored path and joins each mismatch with "; ". It returns "" when mode, time and owner all
 * agree.
 */
#include "directory_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "console.h"

namespace krfd {
namespace {

std::string octal(unsigned mode) {
  char text[16];
  // Padded to four octal digits: 0755 gives "0755", 01777 gives "1777".
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

std::string utc_text(std::int64_t seconds) { return utc_time_text(seconds, "%Y-%m-%d %H:%M:%S UTC"); }

std::string owner_text(std::int64_t uid, std::int64_t gid) { return std::to_string(uid) + ":" + std::to_string(gid); }

bool is_own_group(gid_t group) {
  if (group == ::getegid()) return true;
  // The first call only counts the supplementary groups. A count of zero or an error means the
  // group is not one of ours.
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // Only `got` entries are scanned, since the list may change between the two calls.
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == group) return true;
  }
  return false;
}

// The mode bits a restore can be held to: the kernel drops the set-group-id bit, without an
// error, when a user who is not root (a restore that gives no owners) sets it on a directory of
// a group not among the user's.
unsigned comparable_bits(const DirectoryMetadata& expected, const struct stat& status) {
  unsigned bits = 07777;
  // Example: expected 02775 with no gid, on a directory of a foreign group that holds 0775. The
  // mask hides 02000, so the two modes match.
  if (!expected.gid && !is_own_group(status.st_gid)) bits &= ~static_cast<unsigned>(S_ISGID);
  return bits;
}

void add(std::string& text, const std::string& difference) { text += (text.empty() ? "" : "; ") + difference; }

}  // namespace

DirectoryMetadata directory_metadata(archive* disk, archive_entry* entry, const std::string& name,
                                     bool restores_owners) {
  DirectoryMetadata expected;
  expected.name = name;
  expected.mode = archive_entry_perm(entry);
  // With no time in the header, mtime stays empty and is never compared.
  if (archive_entry_mtime_is_set(entry)) expected.mtime = archive_entry_mtime(entry);
  if (restores_owners) {
    expected.uid = archive_write_disk_uid(disk, archive_entry_uname(entry), archive_entry_uid(entry));
    expected.gid = archive_write_disk_gid(disk, archive_entry_gname(entry), archive_entry_gid(entry));
  }
  return expected;
}

std::string directory_difference(const DirectoryMetadata& expected) {
  struct stat status {};
  // lstat, so a link left in the directory's place is reported as no longer a directory.
  if (::lstat(expected.name.c_str(), &status) != 0) return std::string("it cannot be looked at: ") + std::strerror(errno);
  if (!S_ISDIR(status.st_mode)) return "it is no longer a directory";
  std::string text;
  const unsigned bits = comparable_bits(expected, status);
  // 07777 keeps the permission bits plus set-user-id, set-group-id and sticky.
  const unsigned mode = static_cast<unsigned>(status.st_mode) & 07777;
  if ((mode & bits) != (expected.mode & bits)) add(text, "its mode is " + octal(mode) + ", the archive holds " + octal(expected.mode));
  // Only whole seconds are compared; nanoseconds are ignored.
  if (expected.mtime && status.st_mtim.tv_sec != *expected.mtime) {
    add(text, "its modification time is " + utc_text(status.st_mtim.tv_sec) + ", the archive holds " +
                  utc_text(*expected.mtime));
  }
  // Owners are compared only when both ids were recorded, that is, by a restore that sets owners.
  if (expected.uid && expected.gid && (status.st_uid != *expected.uid || status.st_gid != *expected.gid)) {
    add(text, "its owner is " + owner_text(status.st_uid, status.st_gid) + ", the archive holds " +
                  owner_text(*expected.uid, *expected.gid));
  }
  return text;
}

}  // namespace krfd
