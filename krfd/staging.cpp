#include "staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "console.h"
#include "digest.h"
#include "krfd_error.h"

namespace krfd {
namespace {

namespace fs = std::filesystem;

constexpr const char* staging_prefix = ".krfd-restore.";
constexpr std::size_t token_bytes = 8;
constexpr std::size_t marker_limit = 256;
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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

FileIdentity identity_of(const struct stat& status) { return {status.st_dev, status.st_ino}; }

// What has the name in the open directory (never following a link), or nothing.
std::optional<FileIdentity> identity_at(int directory, const char* name) noexcept {
  struct stat status {};
  if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return identity_of(status);
}

// What the marker of a staging directory holds: the identity of that very directory (device,
// inode and, where the file system keeps it, the time of its birth to the nanosecond), which a
// copy (restored from an archive, or copied by any tool) does not share.
std::optional<std::string> marker_text(int directory) {
  struct statx status {};
  if (::statx(directory, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &status) != 0 ||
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

// The content of a small plain file in an open directory, or nothing: a FIFO, a link or a large
// file in its place is no marker.
std::optional<std::string> small_file_in(int directory, const std::string& name) {
  const FileDescriptor file(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size > static_cast<off_t>(marker_limit)) {
    return std::nullopt;
  }
  std::string content(marker_limit + 1, '\0');
  const ssize_t got = ::read(file.get(), content.data(), content.size());
  if (got < 0) return std::nullopt;
  content.resize(static_cast<std::size_t>(got));
  return content;
}

// True when the open directory holds the marker a staging run wrote into it, naming it.
bool carries_own_marker(int directory, const std::string& name) {
  const auto expected = marker_text(directory);
  return expected && small_file_in(directory, name) == expected;
}

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

// Gives the directory open at `path` (O_PATH: its user may not read it) the mode, through that
// descriptor. Kernels before 6.6 have no fchmodat2; there the name in `parent` is used, which is
// sound only because emptying happens inside the run's own directories, where no other user can
// put anything in its place, and what is opened next is checked to be the same directory.
int change_mode_of(int parent, const char* name, int path, mode_t mode) noexcept {
  if (::syscall(SYS_fchmodat2, path, "", mode, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOSYS) return -1;
  return ::fchmodat(parent, name, mode, 0);
}

// Opens the directory `name` in `parent` to empty it (never through a link), readable, searchable
// and writable by its owner: a restored directory may have any mode (0555, 0000), and the run that
// made it may not be root. Its mode is changed through the descriptor, never by name.
FileDescriptor open_to_empty(int parent, const char* name) noexcept {
  FileDescriptor opened(::openat(parent, name, directory_flags));
  if (!opened && errno == EACCES) {
    const FileDescriptor path(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat before {};
    if (!path || ::fstat(path.get(), &before) != 0 || change_mode_of(parent, name, path.get(), S_IRWXU) != 0) {
      return FileDescriptor();
    }
    opened.reset(::openat(path.get(), ".", directory_flags));
    struct stat after {};
    if (opened && (::fstat(opened.get(), &after) != 0 || identity_of(after) != identity_of(before))) {
      errno = ESTALE;
      return FileDescriptor();
    }
  }
  struct stat status {};
  if (!opened || ::fstat(opened.get(), &status) != 0) return FileDescriptor();
  if ((status.st_mode & S_IRWXU) != S_IRWXU && ::fchmod(opened.get(), S_IRWXU) != 0) {
    return FileDescriptor();
  }
  return opened;
}

// The entries of the open directory, read through a descriptor of their own; empty when it cannot
// be listed.
std::vector<DirectoryEntry> entries_in(int directory) noexcept {
  const FileDescriptor listed(::openat(directory, ".", directory_flags));
  std::optional<std::vector<DirectoryEntry>> entries;
  if (listed) entries = read_directory_entries(listed.get());
  return entries ? std::move(*entries) : std::vector<DirectoryEntry>{};
}

// Whether the entry is a directory, as its listing tells or, where it does not, as it is.
std::optional<bool> is_directory_entry(int directory, const DirectoryEntry& entry) noexcept {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  struct stat status {};
  if (::fstatat(directory, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return S_ISDIR(status.st_mode);
}

// Removes everything below the open directory, one of the run's own, which no other user can
// enter (so what its listing calls a directory is one). 0, or the errno of the first call that
// failed.
int empty_directory(int directory) noexcept {
  int failure = 0;
  const auto note = [&failure](int error) {
    if (failure == 0) failure = error;
  };
  for (const auto& entry : entries_in(directory)) {
    const char* name = entry.name.c_str();
    const std::optional<bool> is_directory = is_directory_entry(directory, entry);
    if (!is_directory) {
      note(errno);
      continue;
    }
    if (*is_directory) {
      const FileDescriptor inner = open_to_empty(directory, name);
      if (!inner) {
        note(errno);
        continue;
      }
      if (const int error = empty_directory(inner.get()); error != 0) note(error);
    }
    if (::unlinkat(directory, name, *is_directory ? AT_REMOVEDIR : 0) != 0) note(errno);
  }
  return failure;
}

// True when the open directory is as a staging run makes it: its user's, and no one else's to
// enter. Any other (one that another user made and marked) is not the run's to empty.
bool is_own_private_directory(int directory) {
  struct stat status {};
  return ::fstat(directory, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
         (status.st_mode & 07777) == S_IRWXU;
}

// Staging directories of restores that were killed outright and whose process is gone.
void remove_stale_staging(int parent, const std::string& own_name) {
  for (const auto& name : names_in(parent)) {
    if (name == own_name) continue;
    const auto pid = staging_pid(name);
    if (!pid || !process_is_gone(*pid)) continue;
    const FileDescriptor stale(::openat(parent, name.c_str(), directory_flags));
    if (!stale || !is_own_private_directory(stale.get()) || !carries_own_marker(stale.get(), name)) continue;
    if (empty_directory(stale.get()) == 0) ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }
}

void write_marker(int directory, const std::string& name, const std::string& shown) {
  const std::string what = "the mark of the staging directory '" + printable(shown) + "'";
  const auto text = marker_text(directory);
  if (!text) throw Error("cannot look at the staging directory '" + printable(shown) + "': " + std::strerror(errno));
  FileDescriptor marker(::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker) throw Error("cannot write " + what + ": " + std::strerror(errno));
  write_all(marker.get(), text->data(), text->size(), what);
  if (::close(marker.release()) != 0) throw Error("cannot write " + what + ": " + std::strerror(errno));
}

// Gives `name` in `from` the same name in `to` unless something has that name there. File systems
// without RENAME_NOREPLACE (NFS) answer EINVAL: there a plain rename does it when the name is
// free. False, with errno set, when nothing was renamed.
bool rename_to_free_name(int from, int to, const char* name) noexcept {
  if (::renameat2(from, name, to, name, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  struct stat status {};
  if (::fstatat(to, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EINVAL;
    return false;
  }
  return errno == ENOENT && ::renameat(from, name, to, name) == 0;
}

// Moves what has the name in `from` to `to` the way a final name was given: to a free name, or by
// an exchange. False, with errno set, when nothing moved.
bool move_as_given(bool exchange, int from, int to, const char* base) noexcept {
  return exchange ? ::renameat2(from, base, to, base, RENAME_EXCHANGE) == 0 : rename_to_free_name(from, to, base);
}

[[noreturn]] void cannot_put_in_place(const std::string& to, int error) {
  throw Error("cannot put '" + printable(to) + "' in place: " + std::strerror(error));
}

// A name relative to the target (in full at `target`): what a note about something left behind shows.
std::string full_path_of(const std::string& target, const std::string& name) {
  return name == "." ? target : target + "/" + name;
}

FileDescriptor open_target() {
  FileDescriptor target(::open(".", directory_flags));
  if (!target) throw Error(std::string("cannot open the target directory: ") + std::strerror(errno));
  return target;
}

std::string current_directory() {
  std::error_code error;
  const fs::path current = fs::current_path(error);
  if (error) throw Error("cannot tell the path of the target directory: " + error.message());
  return current.string();
}

// A directory below an open one, by its name there, without following a link: searching it is
// all the run does with it.
FileDescriptor open_on_the_way(int parent, const std::string& name) {
  return FileDescriptor(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Why a directory the run found on a member's way does not count any more: what has its name now
// (`now`, or nothing) is not what the run restored into.
[[noreturn]] void way_changed(const std::string& directory, const struct stat* now) {
  const std::string shown = "'" + printable(directory) + "'";
  const std::string moved = "moved or replaced while the run went on, so nothing is restored";
  if (now != nullptr && !S_ISDIR(now->st_mode)) {
    throw Error(shown + " is in the way, it is not a directory: the directory that was restored into was " + moved);
  }
  throw Error(shown + " is no longer the directory that was restored into: it was " + moved);
}

// `rest` (empty, or starting with '/') below a placement.
Placement below(Placement placement, const std::string& rest) {
  placement.path += rest;
  return placement;
}

// How many threads remove staging directories at once.
constexpr std::size_t removing_threads = 8;

// Calls body(0), ..., body(count - 1) on up to removing_threads threads, this one among them. Each
// thread takes every so many indices from its own first on, so which thread does what is the same
// in every run; the share of a thread that cannot be started is done on this one.
template <typename Body>
void for_each_index(std::size_t count, Body&& body) noexcept {
  const std::size_t threads = std::max<std::size_t>(1, std::min(count, removing_threads));
  const auto share = [&](std::size_t first) noexcept {
    for (std::size_t index = first; index < count; index += threads) body(index);
  };
  std::vector<std::thread> helpers;
  for (std::size_t first = 1; first < threads; ++first) {
    try {
      helpers.emplace_back(share, first);
    } catch (...) {
      share(first);
    }
  }
  share(0);
  for (auto& helper : helpers) helper.join();
}

}  // namespace

Staging::Staging()
    : target_(open_target()),
      target_path_(current_directory()),
      staging_name_(staging_prefix + std::to_string(::getpid()) + "." + random_hex_token(token_bytes)) {}

Staging::~Staging() { clean_up(); }

int Staging::held(const std::string& directory) const {
  return directory == "." ? target_.get() : way_.at(directory).directory.get();
}

// What has the name in the target, its parent held already; a directory is held from now on.
Staging::Kind Staging::look_at(const std::string& name) {
  if (way_.count(name) != 0) return Kind::directory;
  FileDescriptor opened = open_on_the_way(held(parent_directory_of(name)), file_name_of(name));
  struct stat status {};
  if (opened && ::fstat(opened.get(), &status) == 0) {
    way_.emplace(name, HeldDirectory{std::move(opened), identity_of(status)});
    return Kind::directory;
  }
  if (errno == ENOENT) return Kind::missing;
  // A link is not followed: O_DIRECTORY refuses it as it refuses a file.
  if (errno == ENOTDIR || errno == ELOOP) return Kind::other;
  throw Error("cannot look at '" + printable(name) + "': " + std::strerror(errno));
}

FileIdentity Staging::kept_directory(const std::string& name) const { return way_.at(name).identity; }

// Each held directory on the way to a staging directory must still have its name in the one
// before it: then the staging directories, checked at their names, lie where the run found them.
void Staging::check_way() const {
  std::set<std::string> checked;
  for (const auto& made : staging_order_) {
    for (std::string directory = made.parent; directory != "." && checked.insert(directory).second;
         directory = parent_directory_of(directory)) {
      check_held(directory);
    }
  }
}

void Staging::check_held(const std::string& directory) const {
  struct stat now {};
  if (::fstatat(held(parent_directory_of(directory)), file_name_of(directory).c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    way_changed(directory, nullptr);
  }
  if (identity_of(now) != way_.at(directory).identity) way_changed(directory, &now);
}

std::optional<Placement> Staging::place(const std::string& name, bool is_directory) {
  // The staging directory's name, and those of what it holds privately (see hold_for()).
  for (std::size_t start = 0;;) {
    if (name.compare(start, staging_name_.size(), staging_name_) == 0) {
      throw Error("refusing to restore '" + printable(name) + "': its name is that of krfd's staging directory");
    }
    const auto slash = name.find('/', start);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The deepest directory on the way that the run knows: a new one (the member goes inside it) or
  // one of the target that it holds; the walk goes on from there.
  std::size_t known = 0;
  for (auto slash = name.rfind('/'); slash != std::string::npos && slash > 0; slash = name.rfind('/', slash - 1)) {
    const std::string prefix = name.substr(0, slash);
    if (const auto staged = staged_.find(prefix); staged != staged_.end()) {  // inside a new directory
      return Placement{staged->second.directory, staged->second.base + name.substr(slash)};
    }
    if (way_.count(prefix) != 0) {
      known = slash + 1;
      break;
    }
  }
  for (auto slash = name.find('/', known); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    const std::string prefix = name.substr(0, slash);
    const Kind kind = look_at(prefix);
    if (kind == Kind::missing) return below(stage_directory(prefix), name.substr(prefix.size()));
    if (kind == Kind::other) {
      throw Error("cannot restore '" + printable(name) + "': '" + printable(prefix) + "' is in the way, it is not a directory");
    }
  }
  if (const auto staged = staged_.find(name); staged != staged_.end()) {  // a name held twice
    return Placement{staged->second.directory, staged->second.base};
  }
  const Kind kind = look_at(name);
  if (kind == Kind::directory) {
    if (is_directory) return std::nullopt;
    throw Error("cannot restore '" + printable(name) + "': a directory of that name is in the way");
  }
  return stage(name, kind == Kind::other);
}

Placement Staging::written_at(const std::string& name) const {
  std::string prefix;
  const auto parts = components_of(name);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix += (i == 0 ? "" : "/") + parts[i];
    if (const auto staged = staged_.find(prefix); staged != staged_.end()) {
      return Placement{staged->second.directory, staged->second.base + name.substr(prefix.size())};
    }
  }
  throw Error("'" + printable(name) + "' is not restored by this run");
}

// The staging directory place() puts `first_link` (or the new directory it lies in) into: that of
// the first new directory on its way, else that of the directory the first missing component
// goes into, else that of its own parent.
Placement Staging::hold_for(const std::string& first_link) {
  const auto parts = components_of(first_link);
  std::string parent = ".";
  std::string prefix;
  std::optional<std::size_t> directory;
  for (std::size_t i = 0; i + 1 < parts.size() && !directory; ++i) {
    prefix += (i == 0 ? "" : "/") + parts[i];
    if (const auto staged = staged_.find(prefix); staged != staged_.end()) {
      directory = staged->second.directory;
    } else if (look_at(prefix) != Kind::directory) {
      break;
    } else {
      parent = prefix;
    }
  }
  if (!directory) directory = staging_directory_in(parent);
  return Placement{*directory, staging_name_ + ".held." + std::to_string(++held_)};
}

int Staging::directory_of(const Placement& placement) const { return staging_order_.at(placement.directory).directory.get(); }

void Staging::link(const Placement& data, const Placement& link, const std::string& name) const {
  const FileDescriptor from = open_parent_of(data);
  // The directories on the way that -f left out (the writer makes those of other members).
  const FileDescriptor to =
      from ? open_directory_beneath(directory_of(link), parent_directory_of(link.path), O_RDONLY, Missing::make) : FileDescriptor();
  const std::string from_base = file_name_of(data.path);
  const std::string to_base = file_name_of(link.path);
  const auto make = [&] { return from && to && ::linkat(from.get(), from_base.c_str(), to.get(), to_base.c_str(), 0) == 0; };
  if (make()) return;
  // A name the archive holds twice: the later member takes it, as for any other member.
  if (errno == EEXIST && ::unlinkat(to.get(), to_base.c_str(), 0) == 0 && make()) return;
  throw Error("cannot restore the hard link '" + printable(name) + "': " + std::strerror(errno));
}

FileDescriptor Staging::open_new_directory(const std::string& name) const {
  const auto parts = components_of(name);
  std::string prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix += (i == 0 ? "" : "/") + parts[i];
    const auto staged = staged_.find(prefix);
    if (staged == staged_.end()) continue;
    const int directory = staging_order_.at(staged->second.directory).directory.get();
    return open_directory_beneath(directory, staged->second.base + name.substr(prefix.size()), O_RDONLY);
  }
  errno = ENOENT;
  return FileDescriptor();
}

FileDescriptor Staging::open_parent_of(const Placement& placement) const {
  return open_directory_beneath(directory_of(placement), parent_directory_of(placement.path), O_RDONLY);
}

WriterSpot Staging::writer_spot(const Placement& placement) {
  WriterWay& way = writer_way_;
  const std::string& path = placement.path;
  const bool same_staging = way.staging == placement.directory;
  // The directories that the member's way shares with the way before.
  std::size_t shared = 0;
  std::size_t start = 0;
  for (; same_staging && shared < way.names.size(); ++shared) {
    const auto slash = path.find('/', start);
    if (slash == std::string::npos || path.compare(start, slash - start, way.names[shared]) != 0) break;
    start = slash + 1;
  }
  bool moved = !same_staging || shared < way.names.size();
  way.staging = placement.directory;
  way.names.erase(way.names.begin() + static_cast<std::ptrdiff_t>(shared), way.names.end());
  way.directories.erase(way.directories.begin() + static_cast<std::ptrdiff_t>(shared), way.directories.end());
  // A directory on the way that neither the target nor a member of this run holds (-f of a deep
  // member) is made here, with 0777 less the umask. The disk writer would make it with a mode that
  // it fixes when it closes, by name, once the run is back in the target, where the name may lead
  // through another user's directory (to a FIFO that never opens).
  for (auto slash = path.find('/', start); slash != std::string::npos; slash = path.find('/', start)) {
    std::string name = path.substr(start, slash - start);
    const int parent = way.directories.empty() ? directory_of(placement) : way.directories.back().get();
    FileDescriptor next = open_on_the_way(parent, name);
    if (!next && errno == ENOENT && ::mkdirat(parent, name.c_str(), 0777) == 0) next = open_on_the_way(parent, name);
    if (!next) break;
    way.directories.push_back(std::move(next));
    way.names.push_back(std::move(name));
    start = slash + 1;
    moved = true;
  }
  const int directory = way.directories.empty() ? directory_of(placement) : way.directories.back().get();
  return WriterSpot{directory, path.substr(start), moved};
}

Placement Staging::stage(const std::string& name, bool name_taken) {
  const std::size_t directory = staging_directory_in(parent_directory_of(name));
  const std::string base = file_name_of(name);
  staged_[name] = Staged{directory, base, name_taken};
  order_.push_back(name);
  return Placement{directory, base};
}

// A directory the member's path needs and the archive did not hold before it.
Placement Staging::stage_directory(const std::string& name) {
  const Placement placement = stage(name);
  if (::mkdirat(directory_of(placement), placement.path.c_str(), 0777) != 0) {
    throw Error("cannot make the directory '" + printable(name) + "': " + std::strerror(errno));
  }
  return placement;
}

std::size_t Staging::staging_directory_in(const std::string& parent) {
  if (const auto found = staging_dirs_.find(parent); found != staging_dirs_.end()) return found->second;
  const std::string path = parent == "." ? staging_name_ : parent + "/" + staging_name_;
  StagingDirectory made{path, parent, FileDescriptor(::openat(held(parent), ".", directory_flags)), {}, {}, {}, false};
  if (!made.parent_directory) throw Error("cannot open '" + printable(parent) + "': " + std::strerror(errno));
  const int parent_directory = made.parent_directory.get();
  remove_stale_staging(parent_directory, staging_name_);
  struct stat before {};
  if (::fstat(parent_directory, &before) != 0) {
    throw Error("cannot look at '" + printable(parent) + "': " + std::strerror(errno));
  }
  made.parent_times[0] = before.st_atim;
  made.parent_times[1] = before.st_mtim;
  watch_device_of(made);
  // The directory and its mark get the very modes a run gives them, whatever the umask (0277
  // would leave the directory unwritable, 0477 the mark unreadable to a later run).
  const UmaskCleared exact_modes;
  if (::mkdirat(parent_directory, staging_name_.c_str(), 0700) != 0) {
    throw Error("cannot make the staging directory '" + printable(path) + "': " + std::strerror(errno));
  }
  made.directory.reset(::openat(parent_directory, staging_name_.c_str(), directory_flags));
  struct stat status {};
  if (!made.directory || ::fstat(made.directory.get(), &status) != 0) {
    const int error = errno;
    ::unlinkat(parent_directory, staging_name_.c_str(), AT_REMOVEDIR);
    throw Error("cannot open the staging directory '" + printable(path) + "': " + std::strerror(error));
  }
  // What was opened must be the empty directory of this user just made, not one put in its place.
  if (status.st_uid != ::geteuid() || !names_in(made.directory.get()).empty()) {
    throw Error("the staging directory '" + printable(full_path_of(target_path_, path)) + "' was replaced as it was made");
  }
  made.identity = identity_of(status);
  staging_order_.push_back(std::move(made));
  const std::size_t index = staging_order_.size() - 1;
  staging_dirs_[parent] = index;
  write_marker(staging_order_.back().directory.get(), staging_name_, path);
  return index;
}

// A staging directory lies on the file system of the directory it is made in.
void Staging::watch_device_of(const StagingDirectory& made) {
  struct stat status {};
  if (::fstat(made.parent_directory.get(), &status) != 0) {
    throw Error("cannot look at '" + printable(made.parent) + "': " + std::strerror(errno));
  }
  if (devices_.count(status.st_dev) != 0) return;
  FileDescriptor opened(::fcntl(made.parent_directory.get(), F_DUPFD_CLOEXEC, 0));
  if (!opened) throw Error("cannot open '" + printable(made.parent) + "': " + std::strerror(errno));
  devices_.emplace(status.st_dev, WatchedDevice{std::move(opened), full_path_of(target_path_, made.parent)});
}

void Staging::flush_to_disk() {
  for (const auto& [device, watched] : devices_) {
    if (::syncfs(watched.directory.get()) != 0) {
      throw Error("cannot write the restored files to the disk that holds '" + printable(watched.shown) +
                  "': " + std::strerror(errno));
    }
  }
}

// Each staging directory must still lie where the run made it: one that somebody moved away (and
// perhaps put something else in its place) is no longer where the final names are given.
void Staging::check_in_place() const {
  for (const auto& made : staging_order_) {
    struct stat status {};
    if (::fstatat(made.parent_directory.get(), staging_name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        identity_of(status) != made.identity) {
      throw Error("the staging directory '" + printable(full_path_of(target_path_, made.path)) +
                  "' is no longer where this run made it: it was moved or replaced, so nothing is restored");
    }
  }
}

// A new name never replaces anything; a file or link in the way is swapped with the new object,
// so that it can be put back. A directory in the way is never replaced, and nothing but what the
// run saw at the name is: what an exchange brings into the staging directory is checked.
Staging::Committed Staging::put_in_place(const Staged& staged, const std::string& name) {
  const StagingDirectory& made = staging_order_.at(staged.directory);
  const int from = made.directory.get();
  const int to = made.parent_directory.get();
  const char* base = staged.base.c_str();
  // In the run's own staging directory, what has the name is what the run wrote.
  const auto object = identity_at(from, base);
  if (!object) cannot_put_in_place(name, errno);
  // What stands at the name. One that was taken when the run looked is most likely taken still:
  // it is looked at first, rather than found taken by a rename that fails.
  struct stat existing {};
  bool taken = false;
  if (staged.name_taken) {
    taken = ::fstatat(to, base, &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!taken && errno != ENOENT) cannot_put_in_place(name, errno);
  }
  if (!taken) {
    if (rename_to_free_name(from, to, base)) return {&staged, &name, Placed::new_name, *object, {}};
    const int refused = errno;
    if ((refused != EEXIST && refused != EINVAL) || ::fstatat(to, base, &existing, AT_SYMLINK_NOFOLLOW) != 0) {
      cannot_put_in_place(name, refused);
    }
  }
  if (S_ISDIR(existing.st_mode)) cannot_put_in_place(name, EISDIR);
  const FileIdentity replaced = identity_of(existing);
  if (::renameat2(from, base, to, base, RENAME_EXCHANGE) == 0) {
    if (identity_at(from, base) != replaced) exchange_back(staged, name, *object);
    return {&staged, &name, Placed::exchanged, *object, replaced};
  }
  if (errno != EINVAL) cannot_put_in_place(name, errno);
  // No exchange on this file system: what is replaced cannot be put back.
  if (::renameat(from, base, to, base) != 0) cannot_put_in_place(name, errno);
  return {&staged, &name, Placed::replaced_for_good, *object, replaced};
}

// Another user put something at the name just before the exchange: it goes back, and the run
// stops. Should the run's own object not come back with it, the staging directory stays as it is,
// so that nothing of that user's is removed.
void Staging::exchange_back(const Staged& staged, const std::string& name, const FileIdentity& object) {
  const StagingDirectory& made = staging_order_.at(staged.directory);
  const char* base = staged.base.c_str();
  std::string why = "cannot put '" + printable(name) + "' in place: something else was put at its name while the run went on";
  if (!move_as_given(true, made.directory.get(), made.parent_directory.get(), base) ||
      identity_at(made.directory.get(), base) != object) {
    why += "; it is kept in '" + printable(keep_staging_directory_of(staged)) + "'";
  }
  throw Error(why);
}

std::size_t Staging::commit(const std::function<void()>& announce) {
  check_in_place();
  check_way();
  std::vector<Committed> done;
  try {
    for (const auto& name : order_) done.push_back(put_in_place(staged_.at(name), name));
    // A directory on the way moved while the names were given: they are taken back.
    check_way();
    announce();
  } catch (...) {
    roll_back(done);
    throw;
  }
  return remove_staging_directories(false);
}

// Takes a final name back, moving only the run's own object (and, for an exchange, putting back
// what it replaced). "" when done, else why not: what another user put at the name stays there.
std::string Staging::take_back(const Committed& done) noexcept {
  const StagingDirectory& made = staging_order_.at(done.staged->directory);
  const int staging = made.directory.get();
  const int parent = made.parent_directory.get();
  const char* base = done.staged->base.c_str();
  const bool exchange = done.how == Placed::exchanged;
  const std::string taken = "something else was put at its name while the run went on, and keeps it";
  if (identity_at(parent, base) != done.object) return taken;
  if (!move_as_given(exchange, parent, staging, base)) return std::strerror(errno);
  if (identity_at(staging, base) == done.object) return "";
  // It was swapped in the moment between: what came instead goes back, leaving the staging
  // directory as it was before (holding what the object replaced, or nothing of that name).
  const std::optional<FileIdentity> before = exchange ? std::optional(done.replaced) : std::nullopt;
  if (move_as_given(exchange, staging, parent, base) && identity_at(staging, base) == before) return taken;
  return taken + "; what came into the staging directory instead is kept in '" +
         printable(keep_staging_directory_of(*done.staged)) + "'";
}

// Takes back the final names given so far, newest first, and puts back what they replaced.
void Staging::roll_back(const std::vector<Committed>& done) noexcept {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    if (it->how == Placed::replaced_for_good) {
      print_note("'" + printable(*it->name) + "' was replaced and cannot be put back on this file system");
      continue;
    }
    const std::string why = take_back(*it);
    if (why.empty()) continue;
    std::string note = "cannot take back '" + printable(*it->name) + "': " + why;
    if (it->how == Placed::exchanged) {
      note += "; what it replaced is kept in '" + printable(keep_staging_directory_of(*it->staged)) + "'";
    }
    print_note(note);
  }
}

// What the new object of `staged` replaced lies at its staged path now: its staging directory
// stays, unmarked, so that no later restore removes it either. Returns the path in full.
std::string Staging::keep_staging_directory_of(const Staged& staged) noexcept {
  StagingDirectory& made = staging_order_.at(staged.directory);
  made.keep = true;
  return full_path_of(target_path_, made.path + "/" + staged.base);
}

// Empties the staging directory and removes it, through its descriptors: its name is removed only
// while it still names that directory. The note that names it when it stays; nothing when it went.
std::optional<std::string> Staging::remove(StagingDirectory& made, bool restore_parent_times) noexcept {
  if (made.keep) {
    ::unlinkat(made.directory.get(), staging_name_.c_str(), 0);
    return std::nullopt;
  }
  int error = empty_directory(made.directory.get());
  struct stat status {};
  bool moved = false;
  if (error == 0 && ::fstatat(made.parent_directory.get(), staging_name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno;
  } else if (error == 0 && identity_of(status) != made.identity) {
    moved = true;
  } else if (error == 0 && ::unlinkat(made.parent_directory.get(), staging_name_.c_str(), AT_REMOVEDIR) != 0) {
    error = errno;
  }
  const std::string shown = printable(full_path_of(target_path_, made.path));
  if (moved) return "the staging directory '" + shown + "' was moved or replaced while the run went on: it stays where it was put";
  if (error != 0) {
    return "cannot remove the staging directory '" + shown + "' (" + std::strerror(error) +
           "): it stays, with whatever it still holds";
  }
  if (restore_parent_times) ::futimens(made.parent_directory.get(), made.parent_times);
  return std::nullopt;
}

// The staging directories are removed side by side: each lies in a directory of its own, and
// removing what a restore over a tree replaced waits on the disk for every file (a file system
// mounted with "discard" trims each file's blocks as it goes). The notes still come newest first,
// as when the directories were removed one by one. After a successful commit the parents keep
// their new times; after a failure they get their old ones back.
std::size_t Staging::remove_staging_directories(bool restore_parent_times) noexcept {
  std::vector<std::optional<std::string>> notes(staging_order_.size());
  for_each_index(staging_order_.size(), [&](std::size_t index) noexcept {
    notes[index] = remove(staging_order_[index], restore_parent_times);
  });
  std::size_t left = 0;
  for (auto note = notes.rbegin(); note != notes.rend(); ++note) {
    if (!*note) continue;
    print_note(**note);
    ++left;
  }
  writer_way_ = WriterWay{};
  staging_order_.clear();
  staging_dirs_.clear();
  staged_.clear();
  order_.clear();
  return left;
}

std::size_t Staging::clean_up() noexcept { return remove_staging_directories(true); }

}  // namespace krfd
