#include "staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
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

// The entries of the open directory, read through a descriptor of their own; nothing, errno set,
// when it cannot be listed.
std::optional<std::vector<DirectoryEntry>> entries_in(int directory) noexcept {
  const FileDescriptor listed(::openat(directory, ".", directory_flags));
  if (!listed) return std::nullopt;
  return read_directory_entries(listed.get());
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
// failed: a directory that cannot be listed is not an empty one.
int empty_directory(int directory) noexcept {
  const auto entries = entries_in(directory);
  if (!entries) return errno != 0 ? errno : EIO;
  int failure = 0;
  const auto note = [&failure](int error) {
    if (failure == 0) failure = error;
  };
  for (const auto& entry : *entries) {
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
std::string way_changed(const std::string& directory, const struct stat* now) {
  const std::string shown = "'" + printable(directory) + "'";
  const std::string moved = "moved or replaced while the run went on, so nothing is restored";
  if (now != nullptr && !S_ISDIR(now->st_mode)) {
    return shown + " is in the way, it is not a directory: the directory that was restored into was " + moved;
  }
  return shown + " is no longer the directory that was restored into: it was " + moved;
}

// Why a staging directory does not count any more (`shown` in full).
std::string staging_moved(const std::string& shown) {
  return "the staging directory '" + printable(shown) +
         "' is no longer where this run made it: it was moved or replaced, so nothing is restored";
}

// True when `directory` is `ancestor` or lies below it (both relative to the target).
bool is_within(const std::string& directory, const std::string& ancestor) {
  return directory.compare(0, ancestor.size(), ancestor) == 0 &&
         (directory.size() == ancestor.size() || directory[ancestor.size()] == '/');
}

// The order of a walk through the tree: each directory followed by what lies below it, so that
// the directories held on the way to one name are mostly those the next one needs.
bool in_walk_order(const std::string& left, const std::string& right) {
  const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                      [&rank](char a, char b) { return rank(a) < rank(b); });
}

// `rest` (empty, or starting with '/') below a placement.
Placement below(Placement placement, const std::string& rest) {
  placement.path += rest;
  return placement;
}

// How many threads remove staging directories at most.
constexpr std::size_t removing_threads = 8;

// Descriptors the run holds from its start and gives up for the removal of its staging
// directories, so that a run that failed for want of them can still clean up: the directories on
// the way to one and a few levels of what it empties.
constexpr std::size_t reserved_descriptors = 8;

// What one thread that removes staging directories may take at once, at most.
constexpr std::size_t descriptors_per_removing_thread = 16;

// How many staging directories (each with the directory it lies in) stay open once used: a
// sixteenth of the open-file limit, within these bounds. A failed run removes those it holds even
// where another user moved them (out of the target, say); the others it reaches again by name.
constexpr std::size_t fewest_open_staging_directories = 4;
constexpr std::size_t most_open_staging_directories = 64;

std::size_t open_staging_directories() noexcept {
  rlimit limit{};
  const std::size_t open_files = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
  return std::clamp<std::size_t>(open_files / 16, fewest_open_staging_directories, most_open_staging_directories);
}

// Up to `count` descriptors more, as many as the process may open now.
std::vector<FileDescriptor> spare_descriptors(int like, std::size_t count) noexcept {
  std::vector<FileDescriptor> spare;
  try {
    spare.reserve(count);
  } catch (...) {
    return spare;
  }
  while (spare.size() < count) {
    FileDescriptor duplicate(::fcntl(like, F_DUPFD_CLOEXEC, 0));
    if (!duplicate) break;
    spare.push_back(std::move(duplicate));
  }
  return spare;
}

// As many threads for `count` removals as there are descriptors free for each, one at least.
std::size_t removing_threads_for(int like, std::size_t count) noexcept {
  const std::size_t free = spare_descriptors(like, removing_threads * descriptors_per_removing_thread).size();
  return std::max<std::size_t>(1, std::min({count, removing_threads, free / descriptors_per_removing_thread}));
}

// Calls body(thread, position) for each position below `count`, on `threads` threads, this one
// among them. Each thread takes a run of consecutive positions, so which thread does what is the same in every
// run; the share of a thread that cannot be started is done on this one.
template <typename Body>
void for_each_position(std::size_t count, std::size_t threads, Body&& body) noexcept {
  const auto share = [&](std::size_t thread) noexcept {
    for (std::size_t position = count * thread / threads; position < count * (thread + 1) / threads; ++position) {
      body(thread, position);
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t thread = 1; thread < threads; ++thread) {
    try {
      helpers.emplace_back(share, thread);
    } catch (...) {
      share(thread);
    }
  }
  share(0);
  for (auto& helper : helpers) helper.join();
}

}  // namespace

Staging::Staging()
    : target_(open_target()),
      target_path_(current_directory()),
      open_staging_limit_(open_staging_directories()),
      reserve_(spare_descriptors(target_.get(), reserved_descriptors)),
      staging_name_(staging_prefix + std::to_string(::getpid()) + "." + random_hex_token(token_bytes)) {}

Staging::~Staging() { clean_up(); }

// What has the name in the target, its parent recorded already; a directory is recorded from now
// on, and held as the end of the way.
Staging::Kind Staging::look_at(const std::string& name) {
  if (way_.count(name) != 0) return Kind::directory;
  FileDescriptor opened = open_on_the_way(reach(parent_directory_of(name)), file_name_of(name));
  struct stat status {};
  if (opened && ::fstat(opened.get(), &status) == 0) {
    way_.emplace(name, identity_of(status));
    open_way_.names.push_back(name);
    open_way_.directories.push_back(std::move(opened));
    return Kind::directory;
  }
  if (errno == ENOENT) return Kind::missing;
  // A link is not followed: O_DIRECTORY refuses it as it refuses a file.
  if (errno == ENOTDIR || errno == ELOOP) return Kind::other;
  throw Error("cannot look at '" + printable(name) + "': " + std::strerror(errno));
}

FileIdentity Staging::kept_directory(const std::string& name) const { return way_.at(name); }

// The recorded directory `directory` of the target (or the target, "."), reached through `way`:
// what it holds of the way is kept, the rest is opened one name at a time, each directory checked
// to be the one recorded at its name. -1, and why in `failure`, when one is not (or cannot be opened).
int Staging::reach(OpenWay& way, const std::string& directory, Unreached& failure) const noexcept {
  while (!way.names.empty() && !is_within(directory, way.names.back())) {
    way.names.pop_back();
    way.directories.pop_back();
  }
  if (directory == ".") return target_.get();
  for (std::size_t start = way.names.empty() ? 0 : way.names.back().size() + 1; start <= directory.size();) {
    const std::size_t end = std::min(directory.find('/', start), directory.size());
    const int parent = way.directories.empty() ? target_.get() : way.directories.back().get();
    const std::string base = directory.substr(start, end - start);
    std::string name = directory.substr(0, end);
    FileDescriptor next = open_on_the_way(parent, base);
    if (!next && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      failure = {"cannot open '" + printable(name) + "': " + std::strerror(errno), false};
      return -1;
    }
    struct stat status {};
    const auto recorded = way_.find(name);
    if (!next || ::fstat(next.get(), &status) != 0 || recorded == way_.end() || identity_of(status) != recorded->second) {
      struct stat now {};
      failure = {way_changed(name, ::fstatat(parent, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 ? &now : nullptr), true};
      return -1;
    }
    way.names.push_back(std::move(name));
    way.directories.push_back(std::move(next));
    start = end + 1;
  }
  return way.directories.back().get();
}

int Staging::reach(const std::string& directory) {
  Unreached failure;
  const int reached = reach(open_way_, directory, failure);
  if (reached < 0) throw Error(failure.why);
  return reached;
}

// The staging directories, by the order of a walk through the directories they lie in.
std::vector<std::size_t> Staging::in_order_of_places() const {
  std::vector<std::size_t> order(staging_order_.size());
  for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
  std::sort(order.begin(), order.end(), [this](std::size_t left, std::size_t right) {
    return in_walk_order(staging_order_[left].parent, staging_order_[right].parent);
  });
  return order;
}

// Each recorded directory on the way to a staging directory must still have its name in the one
// before it: then the staging directories, checked at their names, lie where the run found them.
// The way is opened anew from the target, so that no directory held from before counts; the
// directory a staging directory lies in is only looked at.
void Staging::check_way() {
  open_way_ = OpenWay{};
  for (const std::size_t index : in_order_of_places()) {
    const std::string& directory = staging_order_[index].parent;
    if (directory == ".") continue;
    const int above = reach(parent_directory_of(directory));
    struct stat now {};
    if (::fstatat(above, file_name_of(directory).c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      throw Error(way_changed(directory, nullptr));
    }
    if (identity_of(now) != way_.at(directory)) throw Error(way_changed(directory, &now));
  }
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

int Staging::directory_of(const Placement& placement) { return open_staging(placement.directory).directory.get(); }

void Staging::link(const Placement& data, const Placement& link, const std::string& name) {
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

FileDescriptor Staging::open_new_directory(const std::string& name) {
  const auto parts = components_of(name);
  std::string prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix += (i == 0 ? "" : "/") + parts[i];
    const auto staged = staged_.find(prefix);
    if (staged == staged_.end()) continue;
    const int directory = open_staging(staged->second.directory).directory.get();
    return open_directory_beneath(directory, staged->second.base + name.substr(prefix.size()), O_RDONLY);
  }
  errno = ENOENT;
  return FileDescriptor();
}

FileDescriptor Staging::open_parent_of(const Placement& placement) {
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
  bool moved = !same_staging || shared < way.names.size() || !way.top;
  if (!same_staging || !way.top) {
    way.top.reset(::fcntl(directory_of(placement), F_DUPFD_CLOEXEC, 0));
    if (!way.top) {
      throw Error("cannot open the staging directory '" +
                  printable(full_path_of(target_path_, staging_order_.at(placement.directory).path)) +
                  "': " + std::strerror(errno));
    }
  }
  way.staging = placement.directory;
  way.names.erase(way.names.begin() + static_cast<std::ptrdiff_t>(shared), way.names.end());
  way.directories.erase(way.directories.begin() + static_cast<std::ptrdiff_t>(shared), way.directories.end());
  // A directory on the way that neither the target nor a member of this run holds (-f of a deep
  // member) is made here, with 0777 less the umask. The disk writer would make it with a mode that
  // it fixes when it closes, by name, once the run is back in the target, where the name may lead
  // through another user's directory (to a FIFO that never opens).
  for (auto slash = path.find('/', start); slash != std::string::npos; slash = path.find('/', start)) {
    std::string name = path.substr(start, slash - start);
    const int parent = way.directories.empty() ? way.top.get() : way.directories.back().get();
    FileDescriptor next = open_on_the_way(parent, name);
    if (!next && errno == ENOENT && ::mkdirat(parent, name.c_str(), 0777) == 0) next = open_on_the_way(parent, name);
    if (!next) break;
    way.directories.push_back(std::move(next));
    way.names.push_back(std::move(name));
    start = slash + 1;
    moved = true;
  }
  const int directory = way.directories.empty() ? way.top.get() : way.directories.back().get();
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
  OpenStaging made{staging_order_.size(), FileDescriptor(::openat(reach(parent), ".", directory_flags)), {}};
  if (!made.parent) throw Error("cannot open '" + printable(parent) + "': " + std::strerror(errno));
  const int parent_directory = made.parent.get();
  remove_stale_staging(parent_directory, staging_name_);
  struct stat before {};
  if (::fstat(parent_directory, &before) != 0) {
    throw Error("cannot look at '" + printable(parent) + "': " + std::strerror(errno));
  }
  watch_device_of(parent_directory, parent);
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
  const std::size_t index = made.index;
  const int directory = made.directory.get();
  staging_order_.push_back(StagingDirectory{path, parent, identity_of(status), {before.st_atim, before.st_mtim}, false});
  keep_open(std::move(made));
  staging_dirs_[parent] = index;
  write_marker(directory, staging_name_, path);
  return index;
}

// A staging directory lies on the file system of the directory it is made in.
void Staging::watch_device_of(int parent, const std::string& name) {
  struct stat status {};
  if (::fstat(parent, &status) != 0) throw Error("cannot look at '" + printable(name) + "': " + std::strerror(errno));
  if (devices_.count(status.st_dev) != 0) return;
  FileDescriptor opened(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  if (!opened) throw Error("cannot open '" + printable(name) + "': " + std::strerror(errno));
  devices_.emplace(status.st_dev, WatchedDevice{std::move(opened), full_path_of(target_path_, name)});
}

// The staging directory of that index, opened anew through `way`: the directory it lies in must
// be reached on the recorded way, and the staging directory must be the one the run made there.
std::optional<Staging::OpenStaging> Staging::reopen(OpenWay& way, std::size_t index, Unreached& failure) const noexcept {
  const StagingDirectory& made = staging_order_[index];
  const int above = reach(way, made.parent, failure);
  if (above < 0) return std::nullopt;
  OpenStaging opened{index, FileDescriptor(::openat(above, ".", directory_flags)), {}};
  if (opened.parent) opened.directory.reset(::openat(opened.parent.get(), staging_name_.c_str(), directory_flags));
  struct stat status {};
  const std::string shown = full_path_of(target_path_, made.path);
  if (!opened.directory || ::fstat(opened.directory.get(), &status) != 0) {
    const bool gone = opened.parent && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP);
    failure = {gone ? staging_moved(shown)
                    : "cannot open the staging directory '" + printable(shown) + "': " + std::strerror(errno),
               gone};
    return std::nullopt;
  }
  if (identity_of(status) != made.identity) {
    failure = {staging_moved(shown), true};
    return std::nullopt;
  }
  return opened;
}

// The staging directory of that index if it is open still.
const Staging::OpenStaging* Staging::cached(std::size_t index) const noexcept {
  const auto found = std::find_if(open_staging_.begin(), open_staging_.end(),
                                  [index](const OpenStaging& opened) { return opened.index == index; });
  return found == open_staging_.end() ? nullptr : &*found;
}

// The staging directory of that index, open: kept open from before or opened anew from the way the
// run holds. Nothing, and why, when it cannot be. Valid until another one is opened.
const Staging::OpenStaging* Staging::open_staging(std::size_t index, Unreached& failure) noexcept {
  const auto found = std::find_if(open_staging_.begin(), open_staging_.end(),
                                  [index](const OpenStaging& opened) { return opened.index == index; });
  if (found != open_staging_.end()) {
    std::rotate(found, found + 1, open_staging_.end());
    return &open_staging_.back();
  }
  auto opened = reopen(open_way_, index, failure);
  if (!opened) return nullptr;
  keep_open(std::move(*opened));
  return &open_staging_.back();
}

const Staging::OpenStaging& Staging::open_staging(std::size_t index) {
  Unreached failure;
  const OpenStaging* opened = open_staging(index, failure);
  if (opened == nullptr) throw Error(failure.why);
  return *opened;
}

// The latest staging directory used stays open, and the few before it.
void Staging::keep_open(OpenStaging opened) {
  if (open_staging_.size() >= open_staging_limit_) open_staging_.erase(open_staging_.begin());
  open_staging_.push_back(std::move(opened));
}

void Staging::flush_to_disk() {
  for (const auto& [device, watched] : devices_) {
    if (::syncfs(watched.directory.get()) != 0) {
      throw Error("cannot write the restored files to the disk that holds '" + printable(watched.shown) +
                  "': " + std::strerror(errno));
    }
  }
}

// Each staging directory must still lie where the run made it, reached on the recorded way from the
// target: one that somebody moved away (and perhaps put something else in its place), or a
// directory on its way, is no longer where the final names are given.
void Staging::check_in_place() {
  open_way_ = OpenWay{};
  for (const std::size_t index : in_order_of_places()) {
    const StagingDirectory& made = staging_order_[index];
    if (identity_at(reach(made.parent), staging_name_.c_str()) != made.identity) {
      throw Error(staging_moved(full_path_of(target_path_, made.path)));
    }
  }
}

// A new name never replaces anything; a file or link in the way is swapped with the new object,
// so that it can be put back. A directory in the way is never replaced, and nothing but what the
// run saw at the name is: what an exchange brings into the staging directory is checked.
Staging::Committed Staging::put_in_place(const Staged& staged, const std::string& name) {
  const OpenStaging& made = open_staging(staged.directory);
  const int from = made.directory.get();
  const int to = made.parent.get();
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
  const OpenStaging& made = open_staging(staged.directory);
  const char* base = staged.base.c_str();
  std::string why = "cannot put '" + printable(name) + "' in place: something else was put at its name while the run went on";
  if (!move_as_given(true, made.directory.get(), made.parent.get(), base) ||
      identity_at(made.directory.get(), base) != object) {
    why += "; it is kept in '" + printable(keep_staging_directory_of(staged)) + "'";
  }
  throw Error(why);
}

std::size_t Staging::commit(const std::function<void()>& announce) {
  check_in_place();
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
  Unreached unreached;
  const OpenStaging* made = open_staging(done.staged->directory, unreached);
  if (made == nullptr) return unreached.why;
  const int staging = made->directory.get();
  const int parent = made->parent.get();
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

// Empties the staging directory and removes it, through its descriptors (those kept open, else
// opened anew through `way`): its name is removed only while it still names that directory. The
// note that names it when it stays; nothing when it went.
std::optional<std::string> Staging::remove(std::size_t index, OpenWay& way, bool restore_parent_times) noexcept {
  const StagingDirectory& made = staging_order_[index];
  const std::string shown = printable(full_path_of(target_path_, made.path));
  const std::string moved_away =
      "the staging directory '" + shown + "' was moved or replaced while the run went on: it stays where it was put";
  Unreached failure;
  std::optional<OpenStaging> reopened;
  const OpenStaging* opened = cached(index);
  if (opened == nullptr && (reopened = reopen(way, index, failure))) opened = &*reopened;
  if (opened == nullptr && failure.changed) return moved_away;
  if (opened == nullptr) {
    return "cannot remove the staging directory '" + shown + "' (" + failure.why + "): it stays, with whatever it still holds";
  }
  if (made.keep) {
    ::unlinkat(opened->directory.get(), staging_name_.c_str(), 0);
    return std::nullopt;
  }
  int error = empty_directory(opened->directory.get());
  struct stat status {};
  bool moved = false;
  if (error == 0 && ::fstatat(opened->parent.get(), staging_name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno;
  } else if (error == 0 && identity_of(status) != made.identity) {
    moved = true;
  } else if (error == 0 && ::unlinkat(opened->parent.get(), staging_name_.c_str(), AT_REMOVEDIR) != 0) {
    error = errno;
  }
  if (moved) return moved_away;
  if (error != 0) {
    return "cannot remove the staging directory '" + shown + "' (" + std::strerror(error) +
           "): it stays, with whatever it still holds";
  }
  if (restore_parent_times) ::futimens(opened->parent.get(), made.parent_times);
  return std::nullopt;
}

// The staging directories are removed side by side: each lies in a directory of its own, and
// removing what a restore over a tree replaced waits on the disk for every file (a file system
// mounted with "discard" trims each file's blocks as it goes). Each thread takes the directories
// of one part of the tree, reaching them from the target on a way of its own, and as many threads
// work as the descriptors free once the reserve is given up allow. The notes still come newest
// first, as when the directories were removed one by one. After a successful commit the parents
// keep their new times; after a failure they get their old ones back.
std::size_t Staging::remove_staging_directories(bool restore_parent_times) noexcept {
  reserve_.clear();
  open_way_ = OpenWay{};
  writer_way_ = WriterWay{};
  const std::vector<std::size_t> order = in_order_of_places();
  const std::size_t threads = removing_threads_for(target_.get(), order.size());
  std::vector<std::optional<std::string>> notes(staging_order_.size());
  std::vector<OpenWay> ways(threads);
  for_each_position(order.size(), threads, [&](std::size_t thread, std::size_t position) noexcept {
    notes[order[position]] = remove(order[position], ways[thread], restore_parent_times);
  });
  ways.clear();
  open_staging_.clear();
  std::size_t left = 0;
  for (auto note = notes.rbegin(); note != notes.rend(); ++note) {
    if (!*note) continue;
    print_note(**note);
    ++left;
  }
  staging_order_.clear();
  staging_dirs_.clear();
  staged_.clear();
  order_.clear();
  reserve_ = spare_descriptors(target_.get(), reserved_descriptors);
  return left;
}

std::size_t Staging::clean_up() noexcept { return remove_staging_directories(true); }

}  // namespace krfd
