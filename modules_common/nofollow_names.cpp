/*
 * Splits each path into its parent directory, opened once, and its last component, then looks at,
 * removes, creates or opens only that component through the *at calls on the parent descriptor,
 * with AT_SYMLINK_NOFOLLOW or O_NOFOLLOW, so that a link at the name is seen as a link. open_entry
 * is the first step of every public call except make_unique_directory. kind_at tells what is at
 * the name, and each caller decides from that kind whether to replace, reuse or refuse it. Errors
 * come back as text in Result::error, never as exceptions.
 */
#include "nofollow_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "kr_file_io.h"

namespace korvane::nofollow {

namespace {

// The errno text follows the action and the path, as in "cannot open the directory /w/a: No such
// file or directory".
std::string failure(const std::string& what, const std::string& path, int error_number) {
  return what + " " + path + ": " + std::strerror(error_number);
}

// The parent directory of a path, opened for the *at calls, and the last component.
struct Entry {
  // Optional so that a refused name returns before anything is opened; when set, it may still hold
  // a negative descriptor, and then error is set as well.
  std::optional<UniqueFd> parent;
  std::string name;
  // Non-empty means the entry must not be used: every caller checks it before it touches parent.
  std::string error;
};

Entry open_entry(const std::string& path) {
  Entry entry;
  // For "/work/job" the slash is at 5, giving the name "job" and the parent "/work"; for "job"
  // there is no slash, so the parent is "."; for "/job" the slash is at 0, so the parent is "/".
  const auto slash = path.find_last_of('/');
  entry.name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A trailing slash leaves an empty name, and "." or ".." would name a directory itself rather
  // than an entry inside one, so such paths are refused before anything is opened.
  if (entry.name.empty() || entry.name == "." || entry.name == "..") {
    entry.error = "not a name inside a directory: " + path;
    return entry;
  }
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // O_PATH opens the directory only as an anchor for the *at calls, with no read permission
  // needed; O_DIRECTORY makes the open fail when the parent is not a directory.
  entry.parent.emplace(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (entry.parent->get() < 0) entry.error = failure("cannot open the directory", parent, errno);
  return entry;
}

// The kind of what is at the entry, not following a link; nullopt when nothing is there.
std::optional<mode_t> kind_at(const Entry& entry, const std::string& path, std::string& error) {
  struct stat status {};
  // AT_SYMLINK_NOFOLLOW reports a link as S_IFLNK instead of the kind of its target; masking with
  // S_IFMT drops the permission bits, so callers can compare against S_IFDIR and S_IFLNK directly.
  if (::fstatat(entry.parent->get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return status.st_mode & S_IFMT;
  }
  // ENOENT is the ordinary "nothing there" answer and leaves error empty; any other errno is an
  // error, so callers must check error before they trust a nullopt.
  if (errno != ENOENT) error = failure("cannot look at", path, errno);
  return std::nullopt;
}

std::string refusal(const std::string& path, mode_t kind) {
  return kind == S_IFLNK ? path + " is a symbolic link" : path + " exists and is not a directory";
}

// Removes what is at the entry: a directory with its content, anything else by its own name.
std::string remove_entry(const Entry& entry, const std::string& path, mode_t kind) {
  if (kind == S_IFDIR) {
    // Boost removes a tree with the *at calls as well, never through a link inside it.
    boost::system::error_code error;
    boost::filesystem::remove_all(path, error);
    return error ? "cannot remove " + path + ": " + error.message() : std::string();
  }
  // Flag 0 removes a non-directory entry; a link is unlinked itself and its target stays.
  if (::unlinkat(entry.parent->get(), entry.name.c_str(), 0) != 0) return failure("cannot remove", path, errno);
  return {};
}

}  // namespace

Result make_fresh_directory(const std::string& path, mode_t mode) {
  Result result;
  const Entry entry = open_entry(path);
  if (!entry.error.empty()) return {entry.error};
  const auto kind = kind_at(entry, path, result.error);
  if (!result.error.empty()) return result;
  if (kind) {
    result.existed = true;
    // existed stays true even when the removal fails, so the caller can tell a failed replacement
    // from a failed creation.
    result.error = remove_entry(entry, path, *kind);
    if (!result.ok()) return result;
  }
  // mkdir never follows a link: one that appeared meanwhile makes it fail instead.
  if (::mkdirat(entry.parent->get(), entry.name.c_str(), mode) != 0) {
    result.error = failure("cannot create the directory", path, errno);
  }
  return result;
}

Result make_or_reuse_directory(const std::string& path) {
  Result result;
  const Entry entry = open_entry(path);
  if (!entry.error.empty()) return {entry.error};
  // mkdirat is tried first: success means the name was free, and a name that is taken gives
  // EEXIST, which only then leads to a look at it.
  if (::mkdirat(entry.parent->get(), entry.name.c_str(), 0777) == 0) return result;
  if (errno != EEXIST) return {failure("cannot create the directory", path, errno)};
  result.existed = true;
  const auto kind = kind_at(entry, path, result.error);
  if (!result.error.empty()) return result;
  // EEXIST followed by ENOENT means the entry vanished between mkdirat and fstatat.
  if (!kind) return {path + " was removed while it was being created"};
  if (*kind != S_IFDIR) result.error = refusal(path, *kind);
  return result;
}

Result existing_directory(const std::string& path) {
  Result result;
  const Entry entry = open_entry(path);
  if (!entry.error.empty()) return {entry.error};
  const auto kind = kind_at(entry, path, result.error);
  if (!result.error.empty()) return result;
  if (!kind) return {path + " does not exist"};
  result.existed = true;
  if (*kind != S_IFDIR) result.error = refusal(path, *kind);
  return result;
}

Result write_file(const std::string& path, const std::string& content, bool append) {
  const Entry entry = open_entry(path);
  if (!entry.error.empty()) return {entry.error};
  // O_NOFOLLOW makes openat fail with ELOOP when the last component is a link; O_TRUNC empties an
  // existing file, O_APPEND writes after its end.
  const int mode = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  UniqueFd file(::openat(entry.parent->get(), entry.name.c_str(), mode, 0666));
  if (file.get() < 0) {
    return {errno == ELOOP ? path + " is a symbolic link" : failure("cannot open", path, errno)};
  }
  Result result;
  // Set before writing, so that the caller can tell a failure while writing from one while
  // opening.
  result.opened = true;
  // write_all returns the error number itself, which is passed to strerror as it is.
  if (const int error = write_all(file.get(), content); error != 0) {
    result.error = failure("cannot write", path, error);
  } else if (file.close() != 0) {
    result.error = failure("cannot write", path, errno);
  }
  return result;
}

Result make_unique_directory(std::string& path_template) {
  // mkdtemp rewrites its argument in place, so it gets a writable, NUL-terminated copy; the
  // caller's string changes only on success.
  std::vector<char> name(path_template.begin(), path_template.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) return {failure("cannot create a directory like", path_template, errno)};
  path_template.assign(name.data());
  return {};
}

}  // namespace korvane::nofollow
