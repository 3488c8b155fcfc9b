/*
 * Writes a file so that it appears under its target name only once complete. The constructor
 * checks the name, makes sure the name and its partial name fit the file system's limit, removes
 * partials left by processes that are gone, then opens an unnamed O_TMPFILE file in the target's
 * directory or, where that fails, a named partial file. commit() syncs the data, links or renames
 * it into place and syncs the directory; a file never committed is discarded by the destructor.
 * Named partials are recorded in a fixed table of slots that the handler set by
 * install_cleanup_on_termination reads, so a terminating signal removes them.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "console.h"
#include "krfd_error.h"

namespace krfd {
namespace {

namespace fs = std::filesystem;


// Named temporary files that a terminating signal must remove, each by the descriptor of its
// directory and its name; only async-signal-safe reads.
constexpr std::size_t cleanup_slots = 8;
// Each slot holds up to NAME_MAX characters plus the terminating NUL; the handler only reads them.
std::array<char[NAME_MAX + 1], cleanup_slots> cleanup_names{};
std::array<volatile sig_atomic_t, cleanup_slots> cleanup_directories{};
std::array<volatile sig_atomic_t, cleanup_slots> cleanup_used{};

void register_cleanup(int directory, const std::string& name) {
  // A name that is too long, or one that arrives when all eight slots are used, is not recorded,
  // and a signal then leaves that file in place.
  if (name.size() > NAME_MAX) return;
  for (std::size_t i = 0; i < cleanup_slots; ++i) {
    if (cleanup_used[i] == 0) {
      std::memcpy(cleanup_names[i], name.c_str(), name.size() + 1);
      cleanup_directories[i] = directory;
      // The used flag is set last, so a handler running in between never sees a slot without its
      // name and directory.
      cleanup_used[i] = 1;
      return;
    }
  }
}

void unregister_cleanup(int directory, const std::string& name) {
  for (std::size_t i = 0; i < cleanup_slots; ++i) {
    // Every matching slot is cleared, so a name registered twice is dropped in both.
    if (cleanup_used[i] != 0 && cleanup_directories[i] == directory && name == cleanup_names[i]) cleanup_used[i] = 0;
  }
}

// After the removals the default action is restored and the signal raised again, so the process
// ends as that signal would end it.
extern "C" void remove_partials_and_die(int signal_number) {
  for (std::size_t i = 0; i < cleanup_slots; ++i) {
    if (cleanup_used[i] != 0) ::unlinkat(cleanup_directories[i], cleanup_names[i], 0);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// The partial name this process gives a target.
std::string own_partial_name(const std::string& name) { return partial_name(name, std::to_string(::getpid())); }

// Throws krfd::Error unless every name the file `name` may take in the directory (its own and
// its partial one) fits the file system's limit there.
void check_name_fits(int directory, const std::string& name, const std::string& shown) {
  const std::size_t limit = name_limit_of(directory);
  // Example: with a limit of 255 and a partial name 20 characters longer than the name, a
  // 240-character name fails, and the message gives 235 as the longest usable name.
  const std::size_t partial = own_partial_name(name).size();
  if (partial <= limit) return;
  throw Error("the name of " + shown + " is too long for its file system: " + std::to_string(name.size()) +
              " characters, and its file system takes names of at most " + std::to_string(limit) + " (" +
              std::to_string(limit - (partial - name.size())) + " with the temporary name it needs first)");
}

std::string directory_of(const fs::path& target) {
  const auto parent = target.parent_path();
  // A bare file name has an empty parent, which stands for the current directory.
  return parent.empty() ? std::string(".") : parent.string();
}

FileDescriptor open_directory_of(const fs::path& target) {
  const std::string directory = directory_of(target);
  FileDescriptor opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) throw Error("directory does not exist: " + directory + ": " + std::strerror(errno));
  return opened;
}

// Partial files of the same target left by a run that was killed outright.
void remove_stale_partials(int directory, const std::string& name) {
  // With an empty process id, the partial name serves as the prefix that the partials of every
  // process for this target share.
  const std::string prefix = partial_name(name, "");
  for (const auto& found : names_in(directory)) {
    if (found.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string pid_text = found.substr(prefix.size());
    // Only a suffix of 1 to 18 decimal digits counts, so std::stol cannot overflow a 64-bit long;
    // other names with the prefix are left alone.
    const bool is_pid = !pid_text.empty() && pid_text.size() <= 18 &&
                        pid_text.find_first_not_of("0123456789") == std::string::npos;
    if (!is_pid) continue;
    // A partial whose process still runs is kept, as it may be a concurrent run's.
    if (process_is_gone(std::stol(pid_text))) ::unlinkat(directory, found.c_str(), 0);
  }
}

std::string proc_path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

void install_cleanup_on_termination() {
  struct sigaction action {};
  action.sa_handler = remove_partials_and_die;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
}

AtomicFile::AtomicFile(fs::path target, mode_t mode)
    : AtomicFile(open_directory_of(target), target.filename().string(), target.string(), mode) {}

AtomicFile::AtomicFile(FileDescriptor directory, std::string name, std::string shown, mode_t mode)
    : directory_(std::move(directory)), name_(std::move(name)), shown_(std::move(shown)) {
  if (name_.empty() || name_ == "." || name_ == ".." || name_.find('/') != std::string::npos) {
    throw Error("not a file name: " + shown_);
  }
  struct stat status {};
  // AT_SYMLINK_NOFOLLOW means a symbolic link to a directory is not refused here.
  if (::fstatat(directory_.get(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
    throw Error("is a directory: " + shown_);
  }
  check_name_fits(directory_.get(), name_, shown_);
  remove_stale_partials(directory_.get(), name_);
  open_file(mode);
}

void AtomicFile::open_file(mode_t mode) {
  // An unnamed file vanishes by itself if the process dies, so nothing needs registering.
  file_.reset(::openat(directory_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (file_) return;
  // No unnamed files on this file system: fall back to a named one, removed on termination.
  partial_ = own_partial_name(name_);
  // Registering before the file exists means a signal right after creation still removes it.
  register_cleanup(directory_.get(), partial_);
  // O_EXCL and O_NOFOLLOW make creation fail rather than reuse or follow an existing name.
  file_.reset(::openat(directory_.get(), partial_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file_) {
    // errno is kept before the cleanup and the message building can change it.
    const int saved = errno;
    unregister_cleanup(directory_.get(), partial_);
    partial_.clear();
    throw Error("cannot create a file in " + directory_of(shown_) + ": " + std::strerror(saved));
  }
}

AtomicFile::~AtomicFile() {
  if (!committed_) discard();
}

void AtomicFile::write(const std::string& content) { write_all(fd(), content.data(), content.size(), shown_); }

void AtomicFile::give_name() {
  // A file that is already named (the fallback partial or an earlier call) needs nothing.
  if (!partial_.empty()) return;
  const std::string partial = own_partial_name(name_);
  register_cleanup(directory_.get(), partial);
  // The /proc link comes first; AT_EMPTY_PATH is the fallback for when it fails.
  if (::linkat(AT_FDCWD, proc_path_of(fd()).c_str(), directory_.get(), partial.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
      ::linkat(fd(), "", directory_.get(), partial.c_str(), AT_EMPTY_PATH) == 0) {
    partial_ = partial;
    return;
  }
  const int saved = errno;
  unregister_cleanup(directory_.get(), partial);
  throw Error("cannot name the new " + shown_ + ": " + std::strerror(saved));
}

void AtomicFile::flush() {
  if (::fsync(fd()) != 0) throw Error("cannot flush " + shown_ + ": " + std::strerror(errno));
}

void AtomicFile::commit(Replace replace) {
  // Syncing before naming keeps the target name from pointing at data not yet on disk.
  flush();
  put_in_place(replace);
  // Marked committed before the directory sync, whose result is ignored, so the destructor never
  // discards a file already in place.
  committed_ = true;
  file_.reset();
  ::fsync(directory_.get());
}

void AtomicFile::put_in_place(Replace replace) {
  const int dir = directory_.get();
  const auto refuse = [&](int error) {
    if (error == EEXIST) throw Error("cannot put " + shown_ + " in place: it exists already");
    throw Error("cannot put " + shown_ + " in place: " + std::strerror(error));
  };
  if (replace == Replace::never && partial_.empty()) {
    // An unnamed file gets the target's name directly; link() never replaces anything.
    if (::linkat(AT_FDCWD, proc_path_of(fd()).c_str(), dir, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
    // An existing target is refused at once; other failures retry through AT_EMPTY_PATH.
    if (errno == EEXIST) refuse(errno);
    if (::linkat(fd(), "", dir, name_.c_str(), AT_EMPTY_PATH) == 0) return;
    refuse(errno);
  }
  give_name();
  if (replace == Replace::allowed) {
    if (::renameat(dir, partial_.c_str(), dir, name_.c_str()) != 0) refuse(errno);
  } else if (::renameat2(dir, partial_.c_str(), dir, name_.c_str(), RENAME_NOREPLACE) != 0) {
    // File systems without that flag (NFS) still refuse to link over an existing name.
    if (errno != EINVAL && errno != ENOSYS) refuse(errno);
    // With the flag unsupported, linking fails with EEXIST on an existing target, and the partial
    // name is removed only after the link succeeds.
    if (::linkat(dir, partial_.c_str(), dir, name_.c_str(), 0) != 0) refuse(errno);
    ::unlinkat(dir, partial_.c_str(), 0);
  }
  // The partial name is gone after the rename or link, so its slot is freed and nothing is left
  // for discard().
  unregister_cleanup(dir, partial_);
  partial_.clear();
}

// A partial file that cannot be removed is named: only a later run for the same target removes it.
void AtomicFile::discard() noexcept {
  file_.reset();
  if (partial_.empty()) return;
  // ENOENT counts as removed, and a failure is only reported, as this must not throw.
  if (::unlinkat(directory_.get(), partial_.c_str(), 0) != 0 && errno != ENOENT) {
    const int error = errno;
    print_note("cannot remove the partial file " + directory_of(shown_) + "/" + partial_ + ": " + std::strerror(error));
  }
  unregister_cleanup(directory_.get(), partial_);
}

}  // namespace krfd
