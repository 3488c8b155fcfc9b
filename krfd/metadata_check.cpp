#include "metadata_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "console.h"
#include "extended_attributes.h"

namespace krfd {
namespace {

std::string octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

std::string utc_text(std::int64_t seconds) { return utc_time_text(seconds, "%Y-%m-%d %H:%M:%S UTC"); }

std::string owner_text(std::int64_t uid, std::int64_t gid) { return std::to_string(uid) + ":" + std::to_string(gid); }

bool is_own_group(gid_t group) {
  if (group == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == group) return true;
  }
  return false;
}

// The mode bits a restore can be held to: the kernel drops the set-group-id bit, without an
// error, when a user who is not root (a restore that gives no owners) sets it on a file of a
// group not among the user's.
unsigned comparable_bits(const MemberMetadata& expected, const struct stat& status) {
  unsigned bits = 07777;
  if (!expected.gid && !is_own_group(status.st_gid)) bits &= ~static_cast<unsigned>(S_ISGID);
  return bits;
}

void add(std::string& text, const std::string& difference) { text += (text.empty() ? "" : "; ") + difference; }

void add_all(std::string& text, const std::string& differences) {
  if (!differences.empty()) add(text, differences);
}

// What differs between a file on the disk and what it was to get.
struct Comparison {
  bool link = false;  // a symbolic link, which has no mode of its own
  bool mode = false;
  bool mtime = false;
  bool owner = false;
  std::string text;  // "" when nothing differs
};

Comparison compare(const MemberMetadata& expected, const struct stat& status) {
  Comparison found;
  found.link = S_ISLNK(status.st_mode);
  const unsigned bits = comparable_bits(expected, status);
  const unsigned mode = static_cast<unsigned>(status.st_mode) & 07777;
  found.mode = !found.link && (mode & bits) != (expected.mode & bits);
  if (found.mode) add(found.text, "its mode is " + octal(mode) + ", the archive holds " + octal(expected.mode));
  found.mtime = expected.mtime && status.st_mtim.tv_sec != expected.mtime->seconds;
  if (found.mtime) {
    add(found.text, "its modification time is " + utc_text(status.st_mtim.tv_sec) + ", the archive holds " +
                        utc_text(expected.mtime->seconds));
  }
  found.owner = expected.uid && expected.gid && (status.st_uid != *expected.uid || status.st_gid != *expected.gid);
  if (found.owner) {
    add(found.text, "its owner is " + owner_text(status.st_uid, status.st_gid) + ", the archive holds " +
                        owner_text(*expected.uid, *expected.gid));
  }
  return found;
}

// The file's status, or why there is none to compare: "" when `status` was filled in.
std::string look_at(const std::string& path, struct stat& status) {
  if (::lstat(path.c_str(), &status) == 0) return "";
  return std::string("it cannot be looked at: ") + std::strerror(errno);
}

struct timespec timespec_of(const std::optional<EntryTime>& time) {
  if (!time) return {0, UTIME_OMIT};
  return {static_cast<time_t>(time->seconds), time->nanoseconds};
}

// Sets what differs, never through a symbolic link: the owner first (a new owner may clear the
// set-id bits, so the mode follows it), the times last. The errno of the first call that failed,
// 0 when none did.
int set_differing(const MemberMetadata& expected, const std::string& where, const Comparison& found) {
  const char* path = where.c_str();
  int error = 0;
  const auto note = [&error](int result) {
    if (result != 0 && error == 0) error = errno;
  };
  if (found.owner) {
    note(::lchown(path, static_cast<uid_t>(*expected.uid), static_cast<gid_t>(*expected.gid)));
  }
  // Not a link, as just looked at: the file lies in the run's own staging directory, where no
  // other user can put one in its place (and no /proc is needed to refuse one).
  if ((found.mode || found.owner) && !found.link) note(::fchmodat(AT_FDCWD, path, expected.mode, 0));
  if (found.mtime) {
    const struct timespec times[2] = {timespec_of(expected.atime), timespec_of(expected.mtime)};
    note(::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW));
  }
  return error;
}

std::optional<EntryTime> entry_time(bool is_set, std::int64_t seconds, long nanoseconds) {
  if (!is_set) return std::nullopt;
  return EntryTime{seconds, nanoseconds};
}

// The value of an attribute of the open file, "" when it has none (or it cannot be read).
std::string attribute_of(int file, const char* name) {
  std::string value(256, '\0');
  while (true) {
    const ssize_t got = ::fgetxattr(file, name, value.data(), value.size());
    if (got >= 0) return value.substr(0, static_cast<std::size_t>(got));
    if (errno != ERANGE || value.size() > (1U << 20)) return "";
    value.resize(value.size() * 4);
  }
}

// The ACLs that differ from what they are to be, "" when none does.
std::string differing_acls(int directory, const DirectoryExtras& extras) {
  std::string text;
  if (!extras.access_acl.empty() && attribute_of(directory, access_acl_attribute) != extras.access_acl) {
    add(text, "its access ACL is not the archived one");
  }
  if (!extras.default_acl.empty() && attribute_of(directory, default_acl_attribute) != extras.default_acl) {
    add(text, "its default ACL is not the archived one");
  }
  return text;
}

int set_attribute(int file, const char* name, const std::string& value) {
  if (value.empty() || attribute_of(file, name) == value) return 0;
  return ::fsetxattr(file, name, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

bool same_time(const struct timespec& time, const std::optional<EntryTime>& expected) {
  return !expected || (time.tv_sec == expected->seconds && time.tv_nsec == expected->nanoseconds);
}

}  // namespace

MemberMetadata member_metadata(archive* disk, archive_entry* entry, const std::string& name, bool restores_owners) {
  MemberMetadata expected;
  expected.name = name;
  expected.mode = mode_with_acl(entry, archive_entry_perm(entry));
  expected.mtime = entry_time(archive_entry_mtime_is_set(entry) != 0, archive_entry_mtime(entry),
                              archive_entry_mtime_nsec(entry));
  expected.atime = entry_time(archive_entry_atime_is_set(entry) != 0, archive_entry_atime(entry),
                              archive_entry_atime_nsec(entry));
  if (restores_owners) {
    expected.uid = archive_write_disk_uid(disk, archive_entry_uname(entry), archive_entry_uid(entry));
    expected.gid = archive_write_disk_gid(disk, archive_entry_gname(entry), archive_entry_gid(entry));
  }
  return expected;
}

std::string settle_metadata(const MemberMetadata& expected, const std::string& path) {
  struct stat status {};
  if (const std::string why = look_at(path, status); !why.empty()) return why;
  const Comparison found = compare(expected, status);
  if (found.text.empty()) return "";
  const int error = set_differing(expected, path, found);
  if (const std::string why = look_at(path, status); !why.empty()) return why;
  const std::string after = compare(expected, status).text;
  if (after.empty() || error == 0) return after;
  return after + "; it could not be set: " + std::strerror(error);
}

std::string settle_directory(int directory, const MemberMetadata& expected, const DirectoryExtras& extras) {
  struct stat status {};
  if (::fstat(directory, &status) != 0) return std::string("it cannot be looked at: ") + std::strerror(errno);
  if (!S_ISDIR(status.st_mode)) return "it is no longer a directory";
  const Comparison found = compare(expected, status);
  int error = 0;
  const auto note = [&error](int result) {
    if (result != 0 && error == 0) error = errno;
  };
  const auto note_error = [&error](int failure) {
    if (failure != 0 && error == 0) error = failure;
  };
  if (found.owner) note(::fchown(directory, static_cast<uid_t>(*expected.uid), static_cast<gid_t>(*expected.gid)));
  if (found.mode || found.owner) note(::fchmod(directory, expected.mode));
  note_error(set_attribute(directory, access_acl_attribute, extras.access_acl));
  note_error(set_attribute(directory, default_acl_attribute, extras.default_acl));
  std::string attributes;
  if (extras.attributes != nullptr) {
    const AttributeOutcome outcome = set_attributes_at(extras.attributes, directory);
    attributes = outcome.defect;
  }
  if (!same_time(status.st_mtim, expected.mtime)) {
    const struct timespec times[2] = {timespec_of(expected.atime), timespec_of(expected.mtime)};
    note(::futimens(directory, times));
  }
  if (::fstat(directory, &status) != 0) return std::string("it cannot be looked at: ") + std::strerror(errno);
  std::string after = compare(expected, status).text;
  add_all(after, differing_acls(directory, extras));
  if (!after.empty() && error != 0) after += std::string("; it could not be set: ") + std::strerror(error);
  add_all(after, attributes);
  return after;
}

}  // namespace krfd
