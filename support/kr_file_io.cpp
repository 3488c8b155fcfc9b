#include "kr_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kr_quoting.h"

namespace korvane {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  return ::close(release());
}

int write_all(int fd, const void* data, std::size_t size) noexcept {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t done = ::write(fd, bytes, size);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return errno;
    if (done == 0) return EIO;
    bytes += done;
    size -= static_cast<std::size_t>(done);
  }
  return 0;
}

int write_all(int fd, std::string_view text) noexcept { return write_all(fd, text.data(), text.size()); }

namespace {

using Attributes = std::map<std::string, std::string>;

// The file a symbolic link at `path` names, so that the replacement goes to that file, in its own
// directory, and the link stays; any other path as it is.
std::string file_named_by(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return path;
  const std::filesystem::path target = std::filesystem::weakly_canonical(path, error);
  return error ? path : target.string();
}

std::string unique_name(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  return target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename is durable only once the directory that holds the names is on the disk too. 0, or the
// errno of the step that failed.
int sync_directory(const std::string& directory) noexcept {
  const UniqueFd handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle.valid() || ::fsync(handle.get()) != 0) return errno;
  return 0;
}

std::string in_quotes(const std::string& text) { return as_quoted_single(text); }

std::string with_reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// The names of the extended attributes of the open file `fd`, or its errno. A file system without
// extended attributes gives none.
int attribute_names(int fd, std::vector<std::string>& names) {
  std::string list;
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? 0 : errno;
    list.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::flistxattr(fd, list.data(), list.size());
    if (got >= 0) {
      list.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return errno;  // the list grew in between: ask again
  }
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t end = std::min(list.find('\0', start), list.size());
    if (end > start) names.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}

// The value of one extended attribute of the open file `fd`, or its errno.
int attribute_value(int fd, const std::string& name, std::string& value) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return errno;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;  // the value grew in between: ask again
  }
}

// Reads every extended attribute of the open file `fd` (called `whose` in the reason); empty, or
// why they cannot be read.
std::string read_attributes(int fd, const std::string& whose, Attributes& attributes) {
  std::vector<std::string> names;
  if (const int error = attribute_names(fd, names)) {
    return with_reason("cannot list the extended attributes of " + whose, error);
  }
  for (const std::string& name : names) {
    std::string value;
    const int error = attribute_value(fd, name, value);
    if (error == ENODATA) continue;  // removed since the listing
    if (error != 0) return with_reason("cannot read the extended attribute " + in_quotes(name) + " of " + whose, error);
    attributes.emplace(name, std::move(value));
  }
  return {};
}

// Makes the extended attributes of the open file `fd` exactly `wanted`, setting only those that
// differ; empty, or why not. Those it has that `wanted` lacks (an access ACL inherited from the
// directory's default ACL) go first.
std::string give_attributes(int fd, const Attributes& wanted) {
  Attributes present;
  if (std::string why = read_attributes(fd, "its temporary file", present); !why.empty()) return why;
  for (const auto& [name, value] : present) {
    if (wanted.count(name) == 0 && ::fremovexattr(fd, name.c_str()) != 0) {
      return with_reason("cannot take from it the extended attribute " + in_quotes(name) +
                             ", which the file it replaces does not have",
                         errno);
    }
  }
  for (const auto& [name, value] : wanted) {
    const auto found = present.find(name);
    if (found != present.end() && found->second == value) continue;
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      return with_reason("cannot give it the extended attribute " + in_quotes(name) + " of the file it replaces",
                         errno);
    }
  }
  return {};
}

// The first name whose attribute `present` lacks, holds with another value or holds beyond `wanted`.
std::optional<std::string> first_difference(const Attributes& present, const Attributes& wanted) {
  for (const auto& [name, value] : wanted) {
    const auto found = present.find(name);
    if (found == present.end() || found->second != value) return name;
  }
  for (const auto& [name, value] : present) {
    if (wanted.count(name) == 0) return name;
  }
  return std::nullopt;
}

}  // namespace

ReplacingFile::ReplacingFile(const std::string& target, mode_t create_mode)
    : target_(file_named_by(target)),
      path_(unique_name(target_)),
      file_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode)),
      created_(file_.valid()) {
  if (!created_) fail("cannot create the temporary file " + in_quotes(path_) + " beside it", errno);
}

ReplacingFile::~ReplacingFile() {
  file_.reset();
  if (created_ && !renamed_) ::unlink(path_.c_str());
}

bool ReplacingFile::fail(std::string reason) {
  if (failure_.empty()) failure_ = std::move(reason);
  return false;
}

bool ReplacingFile::fail(const std::string& what, int error) { return fail(with_reason(what, error)); }

bool ReplacingFile::write(std::string_view content) {
  if (!file_.valid()) return false;
  const int error = write_all(file_.get(), content);
  return error == 0 || fail("cannot write the temporary file " + in_quotes(path_), error);
}

bool ReplacingFile::set_owner(uid_t owner, gid_t group) {
  if (!file_.valid()) return false;
  const std::string what = "cannot give it the owner " + std::to_string(owner) + " and group " + std::to_string(group);
  if (::fchown(file_.get(), owner, group) != 0) return fail(what, errno);
  // Some file systems take a change of owner without making it: only what the file shows counts.
  struct stat status {};
  if (::fstat(file_.get(), &status) != 0) return fail(what, errno);
  return (status.st_uid == owner && status.st_gid == group) || fail(what + ": the file system kept another");
}

bool ReplacingFile::set_mode(mode_t mode) {
  if (!file_.valid()) return false;
  return ::fchmod(file_.get(), mode) == 0 || fail("cannot give it the mode " + octal(mode), errno);
}

bool ReplacingFile::take_over_owner_attributes_and_mode(mode_t new_file_mode) {
  if (!file_.valid() || !read_replaced_file()) return false;
  if (!replaced_) return set_mode(new_file_mode);
  // Setting an ACL sets the group bits from its mask, and the mode set afterwards sets the mask
  // again from the group bits: the old mode, whose group bits are the old mask, keeps the ACL.
  return set_owner(replaced_->owner, replaced_->group) && give_replaced_attributes() && set_mode(replaced_->mode) &&
         has_replaced_state();
}

// Read through one descriptor, so that the owner, the mode and the attributes are of one file.
bool ReplacingFile::read_replaced_file() {
  const UniqueFd old(::open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!old.valid()) return errno == ENOENT || fail("cannot open the file it replaces", errno);
  struct stat status {};
  if (::fstat(old.get(), &status) != 0) return fail("cannot look at the file it replaces", errno);
  Replaced replaced{status.st_uid, status.st_gid, static_cast<mode_t>(status.st_mode & 07777), {}};
  if (std::string why = read_attributes(old.get(), "the file it replaces", replaced.attributes); !why.empty()) {
    return fail(std::move(why));
  }
  replaced_ = std::move(replaced);
  return true;
}

bool ReplacingFile::give_replaced_attributes() {
  std::string why = give_attributes(file_.get(), replaced_->attributes);
  return why.empty() || fail(std::move(why));
}

bool ReplacingFile::has_replaced_state() {
  struct stat status {};
  if (::fstat(file_.get(), &status) != 0) return fail("cannot look at the temporary file " + in_quotes(path_), errno);
  const mode_t mode = status.st_mode & 07777;
  if (mode != replaced_->mode) {
    return fail("its mode came out as " + octal(mode) + ", not the " + octal(replaced_->mode) +
                " of the file it replaces");
  }
  Attributes present;
  if (std::string why = read_attributes(file_.get(), "its temporary file", present); !why.empty()) {
    return fail(std::move(why));
  }
  const auto differing = first_difference(present, replaced_->attributes);
  return !differing ||
         fail("its extended attribute " + in_quotes(*differing) + " did not come out as the file it replaces has it");
}

// A write clears the file capabilities, and a write by a user who is not root the set-id bits.
bool ReplacingFile::give_back_what_writes_cleared() {
  struct stat status {};
  if (::fstat(file_.get(), &status) != 0) return fail("cannot look at the temporary file " + in_quotes(path_), errno);
  const bool mode_kept = (status.st_mode & 07777) == replaced_->mode;
  return give_replaced_attributes() && (mode_kept || set_mode(replaced_->mode)) && has_replaced_state();
}

bool ReplacingFile::commit() {
  if (!file_.valid()) return false;
  if (replaced_ && !give_back_what_writes_cleared()) return false;
  const int synced = ::fsync(file_.get()) == 0 ? 0 : errno;
  const int closed = file_.close() == 0 ? 0 : errno;
  if (synced != 0) return fail("cannot flush the temporary file " + in_quotes(path_) + " to the disk", synced);
  if (closed != 0) return fail("cannot close the temporary file " + in_quotes(path_), closed);
  renamed_ = std::rename(path_.c_str(), target_.c_str()) == 0;
  if (!renamed_) return fail("cannot rename the temporary file " + in_quotes(path_) + " over it", errno);
  const std::string directory = directory_of(target_);
  const int error = sync_directory(directory);
  return error == 0 || fail("cannot flush its directory " + in_quotes(directory) +
                                " to the disk, so that a crash may still bring the old content back",
                            error);
}

}  // namespace korvane
