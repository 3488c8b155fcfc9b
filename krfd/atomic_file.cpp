#include "atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "krfd_error.h"

namespace krfd {
namespace {

namespace fs = std::filesystem;

constexpr const char* partial_marker = ".krfd-partial.";

// Named temporary files that a terminating signal must remove; only async-signal-safe reads.
constexpr std::size_t cleanup_slots = 8;
std::array<char[PATH_MAX], cleanup_slots> cleanup_paths{};
std::array<volatile sig_atomic_t, cleanup_slots> cleanup_used{};

void register_cleanup(const fs::path& path) {
  const std::string text = path.string();
  if (text.size() >= PATH_MAX) return;
  for (std::size_t i = 0; i < cleanup_slots; ++i) {
    if (cleanup_used[i] == 0) {
      std::memcpy(cleanup_paths[i], text.c_str(), text.size() + 1);
      cleanup_used[i] = 1;
      return;
    }
  }
}

void unregister_cleanup(const fs::path& path) {
  const std::string text = path.string();
  for (std::size_t i = 0; i < cleanup_slots; ++i) {
    if (cleanup_used[i] != 0 && text == cleanup_paths[i]) cleanup_used[i] = 0;
  }
}

extern "C" void remove_partials_and_die(int signal_number) {
  for (std::size_t i = 0; i < cleanup_slots; ++i) {
    if (cleanup_used[i] != 0) ::unlink(cleanup_paths[i]);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

fs::path directory_of(const fs::path& target) {
  const auto parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Partial files of the same target left by a run that was killed outright.
void remove_stale_partials(const fs::path& target) {
  const std::string prefix = "." + target.filename().string() + partial_marker;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(directory_of(target), error)) {
    const std::string name = item.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string pid_text = name.substr(prefix.size());
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    if (process_is_gone(std::stol(pid_text))) fs::remove(item.path(), error);
  }
}

void sync_directory(const fs::path& directory) {
  const FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

}  // namespace

fs::path partial_name(const fs::path& target, long pid) {
  return directory_of(target) / ("." + target.filename().string() + partial_marker + std::to_string(pid));
}

void install_cleanup_on_termination() {
  struct sigaction action {};
  action.sa_handler = remove_partials_and_die;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
}

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target)) {
  if (target_.filename().empty()) throw Error("not a file name: " + target_.string());
  const fs::path directory = directory_of(target_);
  std::error_code error;
  if (!fs::is_directory(directory, error)) throw Error("directory does not exist: " + directory.string());
  if (fs::is_directory(target_, error)) throw Error("is a directory: " + target_.string());
  remove_stale_partials(target_);
  file_.reset(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (file_) return;
  // No unnamed files on this file system: fall back to a named one, removed on termination.
  partial_ = partial_name(target_, ::getpid());
  register_cleanup(partial_);
  file_.reset(::open(partial_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
  if (!file_) {
    const int saved = errno;
    unregister_cleanup(partial_);
    throw Error("cannot create a file in " + directory.string() + ": " + std::strerror(saved));
  }
}

AtomicFile::~AtomicFile() {
  if (!committed_) discard();
}

void AtomicFile::write(const std::string& content) { write_all(fd(), content.data(), content.size(), target_.string()); }

void AtomicFile::give_name() {
  if (!partial_.empty()) return;
  partial_ = partial_name(target_, ::getpid());
  register_cleanup(partial_);
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd());
  if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, partial_.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
  if (::linkat(fd(), "", AT_FDCWD, partial_.c_str(), AT_EMPTY_PATH) == 0) return;
  const int saved = errno;
  unregister_cleanup(partial_);
  partial_.clear();
  throw Error("cannot name the new " + target_.string() + ": " + std::strerror(saved));
}

void AtomicFile::flush() {
  if (::fsync(fd()) != 0) throw Error("cannot flush " + target_.string() + ": " + std::strerror(errno));
}

void AtomicFile::commit(Replace replace) {
  flush();
  put_in_place(replace);
  committed_ = true;
  file_.reset();
  sync_directory(directory_of(target_));
}

void AtomicFile::put_in_place(Replace replace) {
  const auto refuse = [&](int error) {
    if (error == EEXIST) throw Error("cannot put " + target_.string() + " in place: it exists already");
    throw Error("cannot put " + target_.string() + " in place: " + std::strerror(error));
  };
  if (replace == Replace::never && partial_.empty()) {
    // An unnamed file gets the target's name directly; link() never replaces anything.
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd());
    if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
    if (errno == EEXIST) refuse(errno);
    if (::linkat(fd(), "", AT_FDCWD, target_.c_str(), AT_EMPTY_PATH) == 0) return;
    refuse(errno);
  }
  give_name();
  if (replace == Replace::allowed) {
    if (::rename(partial_.c_str(), target_.c_str()) != 0) refuse(errno);
  } else if (::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
    // File systems without that flag (NFS) still refuse to link over an existing name.
    if (errno != EINVAL && errno != ENOSYS) refuse(errno);
    if (::link(partial_.c_str(), target_.c_str()) != 0) refuse(errno);
    ::unlink(partial_.c_str());
  }
  unregister_cleanup(partial_);
  partial_.clear();
}

void AtomicFile::discard() noexcept {
  file_.reset();
  if (partial_.empty()) return;
  ::unlink(partial_.c_str());
  unregister_cleanup(partial_);
}

}  // namespace krfd
