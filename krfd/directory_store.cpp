// The media store in a directory of this host (a local disk or a mount made by the
// administrator). New files are AtomicFiles: unnamed until complete where the file system
// allows it, else hidden partial files that every failure and termination removes.
//
// The store's root is reached from "/" one component at a time, links and ".." resolved as the
// kernel would, and every directory on the way must be one that no other user can change: owned by
// root or the login user and writable by neither group nor others, or sticky (as /tmp) with the
// next component owned by root or the login user. Otherwise another user could put a link to one
// of root's directories in the store's place. The root itself may be a symbolic link (an
// administrator's mount point); below it nothing is followed: every name is reached from a descriptor of the root, one component at a time, with
// O_NOFOLLOW, and a link met on the way is refused. A record is read only when it is a regular
// file, opened without blocking (a FIFO planted as a record would wait for a writer forever).
// Task directories are made 0700 and records 0600: an unencrypted archive holds whole images
// and volumes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "atomic_file.h"
#include "byte_sink.h"
#include "krfd_error.h"
#include "media_store.h"

namespace krfd {
namespace {

constexpr mode_t task_directory_mode = 0700;

// As many links as the kernel follows in one path.
constexpr int link_limit = 40;

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode)) return "a regular file";
  return "not a regular file";
}

bool owned_by_us(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// A directory on the way to the store leads safely to its entry `next` (not followed) when only
// root or the login user can change that entry.
bool leads_safely(const struct stat& directory, const struct stat& next) {
  if (!owned_by_us(directory.st_uid)) return false;
  if ((directory.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (directory.st_mode & S_ISVTX) != 0 && owned_by_us(next.st_uid);
}

// The target of the link `name` in an open directory, "" when it cannot be read.
std::string link_target(int directory, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(directory, name.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return "";
  target.resize(static_cast<std::size_t>(length));
  return target;
}

bool same_file(int left, int right) {
  struct stat a {};
  struct stat b {};
  return ::fstat(left, &a) == 0 && ::fstat(right, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class DirectoryFile : public StoreFile {
 public:
  DirectoryFile(std::string path, FileDescriptor directory, const std::string& shown)
      : StoreFile(std::move(path)),
        file_(std::move(directory), file_name_of(this->path()), shown, owner_only_mode),
        sink_(file_.fd(), shown) {}

  // Through an FdSink: written ranges go to the disk while packing goes on, so the flush that
  // completes the record finds little left to do.
  void write(const void* data, std::size_t size) override {
    sink_.write(data, size);
    size_ += size;
  }
  void finish() override { file_.flush(); }
  void publish(Existing existing) {
    file_.commit(existing == Existing::refuse ? AtomicFile::Replace::never : AtomicFile::Replace::allowed);
  }
  int directory_fd() const { return file_.directory_fd(); }

 private:
  AtomicFile file_;
  FdSink sink_;
};

class FileStream : public StoreStream {
 public:
  FileStream(FileDescriptor file, std::uint64_t size) : file_(std::move(file)) { size_ = size; }
  FileDescriptor data() override { return std::move(file_); }
  std::string transfer_failure() override { return ""; }

 private:
  FileDescriptor file_;
};

class DirectoryStore : public MediaStore {
 public:
  explicit DirectoryStore(std::string root) : root_(std::move(root)) {}

  std::string location(const std::string& path) const override { return full(path); }

  void prepare(const std::string& path, Existing existing) override {
    const FileDescriptor directory = make_parent(path);
    if (::faccessat(directory.get(), ".", W_OK, 0) != 0) {
      throw Error("the media store " + root_ + " is not writable: " + full(parent_of(path)) + ": " +
                  std::strerror(errno));
    }
    struct stat status {};
    if (existing == Existing::refuse &&
        ::fstatat(directory.get(), file_name_of(path).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      throw exists_error(path);
    }
  }

  std::unique_ptr<StoreFile> create(const std::string& path) override {
    try {
      auto directory = find_parent(path);
      if (!directory) throw Error("the directory " + full(parent_of(path)) + " is gone");
      return std::make_unique<DirectoryFile>(path, std::move(*directory), full(path));
    } catch (const Error& error) {
      throw Error("cannot write into the media store " + root_ + ": " + error.what());
    }
  }

  void publish(const std::vector<StoreFile*>& files, Existing first) override {
    Existing rule = first;
    for (auto* file : files) {
      auto& pending = dynamic_cast<DirectoryFile&>(*file);
      try {
        check_still_in_place(pending);
        pending.publish(rule);
      } catch (const Error& error) {
        struct stat status {};
        if (rule == Existing::refuse &&
            ::fstatat(pending.directory_fd(), file_name_of(file->path()).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
          throw exists_error(file->path());
        }
        // An archive that this run has just given its name goes again with its companions.
        if (file != files.front() && first == Existing::refuse) {
          unlink_or_say(pending.directory_fd(), files.front()->path());
        }
        throw Error("cannot publish " + file->path() + " in the media store " + root_ + ": " + error.what());
      }
      rule = Existing::replace;
    }
  }

  void remove(const std::vector<std::string>& paths) noexcept override {
    for (const auto& path : paths) {
      try {
        if (const auto directory = find_parent(path)) unlink_or_say(directory->get(), path);
      } catch (const std::exception& error) {
        print_note("cannot remove " + full(path) + " from the media store: " + error.what());
      }
    }
  }

  std::unique_ptr<StoreStream> read(const std::string& path) override {
    const auto directory = find_parent(path);
    if (!directory) throw no_record(path);
    const std::string name = file_name_of(path);
    struct stat status {};
    if (::fstatat(directory->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) throw no_record(path);
      throw Error("cannot read " + full(path) + " from the media store: " + std::strerror(errno));
    }
    refuse_unless_regular(status, path);
    FileDescriptor file(
        ::openat(directory->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
      const int saved = errno;
      if (saved == ENOENT) throw no_record(path);
      if (saved == ELOOP) refuse_unless_regular(status_of(*directory, name), path);
      throw Error("cannot read " + full(path) + " from the media store: " + std::strerror(saved));
    }
    // Swapped between the look and the open: the descriptor tells what was opened.
    if (::fstat(file.get(), &status) != 0) throw Error("cannot read " + full(path) + ": " + std::strerror(errno));
    refuse_unless_regular(status, path);
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return std::make_unique<FileStream>(std::move(file), static_cast<std::uint64_t>(status.st_size));
  }

  std::size_t name_limit() override {
    // A store that cannot be opened is reported by the step that needs it.
    const FileDescriptor directory(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return name_limit_of(directory.get());
  }

 private:
  std::string full(const std::string& path) const { return path.empty() ? root_ : root_ + "/" + path; }

  // A file this run put into the store cannot stay unsaid when it cannot be taken out again.
  void unlink_or_say(int directory, const std::string& path) const noexcept {
    if (::unlinkat(directory, file_name_of(path).c_str(), 0) != 0 && errno != ENOENT) {
      const int error = errno;
      print_note("cannot remove " + full(path) + " from the media store: " + std::strerror(error));
    }
  }

  Error exists_error(const std::string& path) const {
    return Error("the media store " + root_ + " already holds " + printable(path) + "; an archive is never replaced");
  }

  Error no_record(const std::string& path) const {
    return Error("the media store " + root_ + " holds no record " + printable(path));
  }

  Error link_error(const std::string& path) const {
    return Error("the media store " + root_ + " holds a symbolic link at " + printable(path) +
                 "; links below the store's directory are refused");
  }

  void refuse_unless_regular(const struct stat& status, const std::string& path) const {
    if (S_ISREG(status.st_mode)) return;
    if (S_ISLNK(status.st_mode)) throw link_error(path);
    throw Error("the record " + printable(path) + " of the media store " + root_ + " is " + kind_of(status.st_mode) +
                ", not a regular file; refused");
  }

  static struct stat status_of(const FileDescriptor& directory, const std::string& name) {
    struct stat status {};
    ::fstatat(directory.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
    return status;
  }

  Error no_store() const { return Error("the media store " + root_ + " does not exist or is not a directory"); }

  // The root as given, reached from "/" through directories that only root or the login user can
  // change; it may be a link, the administrator's choice.
  FileDescriptor open_root() const {
    FileDescriptor at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string at_path;  // where `at` is, resolved ("" for "/")
    std::string rest = root_;
    int links = 0;
    while (true) {
      const auto start = rest.find_first_not_of('/');
      if (start == std::string::npos) break;
      const auto end = std::min(rest.find('/', start), rest.size());
      const std::string name = rest.substr(start, end - start);
      rest.erase(0, end);
      if (name == ".") continue;
      struct stat directory {};
      struct stat next {};
      if (!at || ::fstat(at.get(), &directory) != 0 ||
          ::fstatat(at.get(), name.c_str(), &next, AT_SYMLINK_NOFOLLOW) != 0) {
        throw no_store();
      }
      if (!leads_safely(directory, next)) {
        throw unsafe_way_error(root_, (at_path.empty() ? "/" : at_path) + " (mode " + mode_text('d', directory.st_mode) +
                                          ", owner uid " + std::to_string(directory.st_uid) + "; the login user is uid " +
                                          std::to_string(::geteuid()) + ")");
      }
      if (S_ISLNK(next.st_mode)) {
        const std::string target = link_target(at.get(), name);
        if (target.empty() || ++links > link_limit) throw no_store();
        if (target.front() == '/') {
          at = FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
          at_path.clear();
        }
        rest = target + rest;
        continue;
      }
      at = FileDescriptor(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!at) throw no_store();
      at_path = name == ".." ? at_path.substr(0, at_path.rfind('/')) : at_path + "/" + name;
    }
    FileDescriptor root(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) throw no_store();
    return root;
  }

  // One component below an open directory, never through a link; made (0700) when missing and
  // `make` is set, else nothing when missing.
  std::optional<FileDescriptor> enter(const FileDescriptor& from, const std::string& component,
                                      const std::string& shown, bool make) const {
    for (int attempt = 0; attempt < 2; ++attempt) {
      FileDescriptor next(::openat(from.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next) return next;
      const int saved = errno;
      if (saved == ENOENT && !make) return std::nullopt;
      if (saved == ENOENT && attempt == 0) {
        if (::mkdirat(from.get(), component.c_str(), task_directory_mode) != 0 && errno != EEXIST) {
          throw Error("cannot make the directory " + full(shown) + " in the media store: " + std::strerror(errno));
        }
        continue;
      }
      const struct stat status = status_of(from, component);
      if (S_ISLNK(status.st_mode)) throw link_error(shown);
      if (saved == ENOTDIR && status.st_mode != 0) {
        throw not_a_directory_error(root_, kind_of(status.st_mode) + " at " + printable(shown));
      }
      throw Error("cannot enter " + full(shown) + " in the media store: " + std::strerror(saved));
    }
    throw Error("cannot enter " + full(shown) + " in the media store: it keeps changing");
  }

  std::optional<FileDescriptor> walk(const std::string& directory, bool make) const {
    std::optional<FileDescriptor> current = open_root();
    std::size_t start = 0;
    while (current && start < directory.size()) {
      const auto slash = std::min(directory.find('/', start), directory.size());
      current = enter(*current, directory.substr(start, slash - start), directory.substr(0, slash), make);
      start = slash + 1;
    }
    return current;
  }

  // The directory of a record, the task's directories made when missing.
  FileDescriptor make_parent(const std::string& path) const { return std::move(*walk(parent_of(path), true)); }

  // The directory of a record, or nothing when a part of it is missing.
  std::optional<FileDescriptor> find_parent(const std::string& path) const { return walk(parent_of(path), false); }

  // The directory a file was written into must still be the record's: one that was moved away
  // (or replaced by a link) while the file was written gets nothing published.
  void check_still_in_place(const DirectoryFile& file) const {
    const auto directory = find_parent(file.path());
    if (!directory || !same_file(directory->get(), file.directory_fd())) {
      throw Error("the directory " + full(parent_of(file.path())) +
                  " was moved or replaced while the record was written");
    }
  }

  std::string root_;
};

}  // namespace

std::unique_ptr<MediaStore> make_directory_store(const DirectoryLocation& location) {
  std::string root = location.directory;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return std::make_unique<DirectoryStore>(root);
}

}  // namespace krfd
