#include "staging.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "console.h"
#include "digest.h"
#include "krfd_error.h"

namespace krfd {
namespace {

namespace fs = std::filesystem;

constexpr const char* staging_prefix = ".krfd-restore.";
constexpr std::size_t token_bytes = 8;
constexpr std::size_t marker_limit = 256;

enum class Kind { missing, directory, other };

Kind kind_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return S_ISDIR(status.st_mode) ? Kind::directory : Kind::other;
  if (errno == ENOENT) return Kind::missing;
  throw Error("cannot look at '" + printable(path) + "': " + std::strerror(errno));
}

std::vector<std::string> components_of(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto slash = std::min(name.find('/', start), name.size());
    parts.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string parent_of(const std::string& name) {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? "." : name.substr(0, slash);
}

// What the marker of a staging directory holds: the identity of that very directory (device,
// inode and, where the file system keeps it, the time of its birth to the nanosecond), which a
// copy (restored from an archive, or copied by any tool) does not share.
std::optional<std::string> marker_text(const std::string& directory) {
  struct statx status {};
  if (::statx(AT_FDCWD, directory.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &status) != 0 ||
      !S_ISDIR(status.stx_mode)) {
    return std::nullopt;
  }
  std::string text = "krfd restore staging directory\ndevice " + std::to_string(status.stx_dev_major) + ":" +
                     std::to_string(status.stx_dev_minor) + " inode " + std::to_string(status.stx_ino) + " born ";
  if ((status.stx_mask & STATX_BTIME) != 0) {
    text += std::to_string(status.stx_btime.tv_sec) + "." + std::to_string(status.stx_btime.tv_nsec);
  } else {
    text += "unknown";
  }
  return text + "\n";
}

bool is_lower_hex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

// The process id in a name of the form ".krfd-restore.<pid>.<token>", or nothing.
std::optional<long> staging_pid(const std::string& name) {
  if (name.rfind(staging_prefix, 0) != 0) return std::nullopt;
  const std::string rest = name.substr(std::strlen(staging_prefix));
  const auto dot = rest.find('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string pid_text = rest.substr(0, dot);
  const std::string token = rest.substr(dot + 1);
  if (pid_text.empty() || pid_text.size() > 9 || pid_text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  if (token.size() != 2 * token_bytes || !is_lower_hex(token)) return std::nullopt;
  return std::stol(pid_text);
}

// True when the directory holds the marker a staging run wrote into it, naming it.
bool carries_own_marker(const std::string& path, const std::string& name) {
  const auto expected = marker_text(path);
  struct stat marker {};
  const std::string marker_path = path + "/" + name;
  // Only a plain small file is read: a fifo or a link in its place is no marker.
  if (!expected || ::lstat(marker_path.c_str(), &marker) != 0 || !S_ISREG(marker.st_mode) ||
      marker.st_size > static_cast<off_t>(marker_limit)) {
    return false;
  }
  try {
    return read_small_file(marker_path, marker_limit) == *expected;
  } catch (const Error&) {
    return false;
  }
}

// Staging directories of restores that were killed outright and whose process is gone.
void remove_stale_staging(const std::string& parent, const std::string& own_name) {
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name == own_name) continue;
    const auto pid = staging_pid(name);
    if (!pid || !process_is_gone(*pid)) continue;
    if (!carries_own_marker(it->path().string(), name)) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

void write_marker(const std::string& directory, const std::string& name) {
  const auto text = marker_text(directory);
  if (!text) throw Error("cannot look at the staging directory '" + printable(directory) + "': " + std::strerror(errno));
  const std::string path = directory + "/" + name;
  const std::string what = "the mark of the staging directory '" + printable(directory) + "'";
  FileDescriptor marker(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker) throw Error("cannot write " + what + ": " + std::strerror(errno));
  write_all(marker.get(), text->data(), text->size(), what);
  if (::close(marker.release()) != 0) throw Error("cannot write " + what + ": " + std::strerror(errno));
}

// Gives `from` the name `to` unless something has that name. File systems without
// RENAME_NOREPLACE (NFS) answer EINVAL: there a plain rename does it when `to` is free. False,
// with errno set, when nothing was renamed.
bool rename_to_free_name(const std::string& from, const std::string& to) noexcept {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  struct stat status {};
  if (::lstat(to.c_str(), &status) == 0) {
    errno = EINVAL;
    return false;
  }
  return errno == ENOENT && ::rename(from.c_str(), to.c_str()) == 0;
}

[[noreturn]] void cannot_put_in_place(const std::string& to, int error) {
  throw Error("cannot put '" + printable(to) + "' in place: " + std::strerror(error));
}

// A name relative to the target, in full: what a note about something left behind shows.
std::string full_path_of(const std::string& name) noexcept {
  std::error_code error;
  const fs::path full = fs::absolute(name, error);
  if (error) return name;
  return full.filename() == "." ? full.parent_path().string() : full.string();
}

}  // namespace

Staging::Staging() : staging_name_(staging_prefix + std::to_string(::getpid()) + "." + random_hex_token(token_bytes)) {}

Staging::~Staging() { remove_staging_directories(true); }

std::optional<std::string> Staging::place(const std::string& name, bool is_directory) {
  const auto parts = components_of(name);
  for (const auto& part : parts) {
    // The staging directory's name, and those of what it holds privately (see hold()).
    if (part.rfind(staging_name_, 0) == 0) {
      throw Error("refusing to restore '" + printable(name) + "': its name is that of krfd's staging directory");
    }
  }
  std::string prefix;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    prefix += (i == 0 ? "" : "/") + parts[i];
    if (const auto staged = staged_.find(prefix); staged != staged_.end()) {
      return staged->second + name.substr(prefix.size());  // inside a new directory
    }
    const Kind kind = kind_of(prefix);
    if (kind == Kind::missing) return stage_directory(prefix) + name.substr(prefix.size());
    if (kind == Kind::other) {
      throw Error("cannot restore '" + printable(name) + "': '" + printable(prefix) + "' is in the way, it is not a directory");
    }
  }
  if (const auto staged = staged_.find(name); staged != staged_.end()) return staged->second;  // a name held twice
  if (kind_of(name) == Kind::directory) {
    if (is_directory) return std::nullopt;
    throw Error("cannot restore '" + printable(name) + "': a directory of that name is in the way");
  }
  return stage(name);
}

std::string Staging::written_path(const std::string& name) const {
  std::string prefix;
  const auto parts = components_of(name);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix += (i == 0 ? "" : "/") + parts[i];
    if (const auto staged = staged_.find(prefix); staged != staged_.end()) {
      return staged->second + name.substr(prefix.size());
    }
  }
  throw Error("'" + printable(name) + "' is not restored by this run");
}

std::string Staging::hold() {
  return staging_directory_in(".") + "/" + staging_name_ + ".held." + std::to_string(++held_);
}

std::string Staging::stage(const std::string& name) {
  const std::string path = staging_directory_in(parent_of(name)) + "/" + file_name_of(name);
  staged_[name] = path;
  order_.push_back(name);
  return path;
}

// A directory the member's path needs and the archive did not hold before it.
std::string Staging::stage_directory(const std::string& name) {
  const std::string path = stage(name);
  if (::mkdir(path.c_str(), 0777) != 0) {
    throw Error("cannot make the directory '" + printable(name) + "': " + std::strerror(errno));
  }
  return path;
}

std::string Staging::staging_directory_in(const std::string& parent) {
  if (const auto found = staging_dirs_.find(parent); found != staging_dirs_.end()) return found->second;
  remove_stale_staging(parent, staging_name_);
  struct stat before {};
  if (::lstat(parent.c_str(), &before) != 0) {
    throw Error("cannot look at '" + printable(parent) + "': " + std::strerror(errno));
  }
  watch_device_of(parent, before.st_dev);
  const std::string path = parent == "." ? staging_name_ : parent + "/" + staging_name_;
  if (::mkdir(path.c_str(), 0700) != 0) {
    throw Error("cannot make the staging directory '" + printable(path) + "': " + std::strerror(errno));
  }
  staging_dirs_[parent] = path;
  staging_order_.push_back({path, parent, {before.st_atim, before.st_mtim}});
  write_marker(path, staging_name_);
  return path;
}

// A staging directory lies on the file system of the directory it is made in.
void Staging::watch_device_of(const std::string& parent, dev_t device) {
  if (devices_.count(device) != 0) return;
  FileDescriptor opened(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) throw Error("cannot open '" + printable(parent) + "': " + std::strerror(errno));
  devices_.emplace(device, WatchedDevice{std::move(opened), full_path_of(parent)});
}

void Staging::flush_to_disk() {
  for (const auto& [device, watched] : devices_) {
    if (::syncfs(watched.directory.get()) != 0) {
      throw Error("cannot write the restored files to the disk that holds '" + printable(watched.shown) +
                  "': " + std::strerror(errno));
    }
  }
}

// A new name never replaces anything; a file or link in the way is swapped with the new object,
// so that it can be put back. A directory in the way is never replaced.
Staging::Placed Staging::put_in_place(const std::string& staged, const std::string& name) {
  if (rename_to_free_name(staged, name)) return Placed::new_name;
  const int refused = errno;
  const Kind existing = kind_of(name);
  if ((refused != EEXIST && refused != EINVAL) || existing == Kind::missing) cannot_put_in_place(name, refused);
  if (existing == Kind::directory) cannot_put_in_place(name, EISDIR);
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) == 0) return Placed::exchanged;
  if (errno != EINVAL) cannot_put_in_place(name, errno);
  // No exchange on this file system: what is replaced cannot be put back.
  if (::rename(staged.c_str(), name.c_str()) != 0) cannot_put_in_place(name, errno);
  return Placed::replaced_for_good;
}

std::size_t Staging::commit(const std::function<void()>& announce) {
  std::vector<Committed> done;
  try {
    for (const auto& name : order_) {
      const std::string& staged = staged_.at(name);
      done.push_back({staged, name, put_in_place(staged, name)});
    }
    announce();
  } catch (...) {
    roll_back(done);
    throw;
  }
  return remove_staging_directories(false);
}

// Takes back the final names given so far, newest first, and puts back what they replaced.
void Staging::roll_back(const std::vector<Committed>& done) noexcept {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    int result = 0;
    switch (it->how) {
      case Placed::new_name:
        result = rename_to_free_name(it->final_name, it->staged) ? 0 : -1;
        break;
      case Placed::exchanged:
        result = ::renameat2(AT_FDCWD, it->staged.c_str(), AT_FDCWD, it->final_name.c_str(), RENAME_EXCHANGE);
        break;
      case Placed::replaced_for_good:
        print_note("'" + printable(it->final_name) + "' was replaced and cannot be put back on this file system");
        continue;
    }
    if (result == 0) continue;
    const int error = errno;
    std::string note = "cannot take back '" + printable(it->final_name) + "': " + std::strerror(error);
    if (it->how == Placed::exchanged) {
      note += "; what it replaced is kept in '" + printable(keep_staging_directory_of(it->staged)) + "'";
    }
    print_note(note);
  }
}

// What the new object of `staged` replaced lies at its staged path now: its staging directory
// stays, unmarked, so that no later restore removes it either. Returns the path in full.
std::string Staging::keep_staging_directory_of(const std::string& staged) noexcept {
  const std::string directory = parent_of(staged);
  for (auto& made : staging_order_) {
    if (made.path == directory) made.keep = true;
  }
  return full_path_of(staged);
}

std::size_t Staging::remove_staging_directories(bool restore_parent_times) noexcept {
  std::size_t left = 0;
  for (auto it = staging_order_.rbegin(); it != staging_order_.rend(); ++it) {
    if (it->keep) {
      ::unlink((it->path + "/" + staging_name_).c_str());
      continue;
    }
    std::error_code error;
    fs::remove_all(it->path, error);
    if (error) {
      print_note("cannot remove the staging directory '" + printable(full_path_of(it->path)) + "' (" + error.message() +
                 "): it stays, with whatever it still holds");
      ++left;
    } else if (restore_parent_times) {
      ::utimensat(AT_FDCWD, it->parent.c_str(), it->parent_times, AT_SYMLINK_NOFOLLOW);
    }
  }
  staging_order_.clear();
  staging_dirs_.clear();
  return left;
}

}  // namespace krfd
