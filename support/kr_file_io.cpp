#include "kr_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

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

std::string unique_name(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  return target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename is durable only once the directory that holds the names is on the disk too.
bool sync_directory(const std::string& directory) noexcept {
  const UniqueFd handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return handle.valid() && ::fsync(handle.get()) == 0;
}

}  // namespace

ReplacingFile::ReplacingFile(std::string target, mode_t create_mode)
    : target_(std::move(target)),
      path_(unique_name(target_)),
      file_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode)),
      created_(file_.valid()) {}

ReplacingFile::~ReplacingFile() {
  file_.reset();
  if (created_ && !renamed_) ::unlink(path_.c_str());
}

bool ReplacingFile::write(std::string_view content) noexcept {
  return file_.valid() && write_all(file_.get(), content) == 0;
}

bool ReplacingFile::set_owner(uid_t owner, gid_t group) noexcept {
  if (!file_.valid() || ::fchown(file_.get(), owner, group) != 0) return false;
  // Some file systems take a change of owner without making it: only what the file shows counts.
  struct stat status {};
  return ::fstat(file_.get(), &status) == 0 && status.st_uid == owner && status.st_gid == group;
}

bool ReplacingFile::set_mode(mode_t mode) noexcept { return file_.valid() && ::fchmod(file_.get(), mode) == 0; }

bool ReplacingFile::take_over_owner_and_mode(mode_t new_file_mode) noexcept {
  struct stat existing {};
  if (::stat(target_.c_str(), &existing) != 0) return errno == ENOENT && set_mode(new_file_mode);
  return set_owner(existing.st_uid, existing.st_gid) && set_mode(existing.st_mode & 07777);
}

bool ReplacingFile::commit() {
  if (!file_.valid()) return false;
  const bool synced = ::fsync(file_.get()) == 0;
  if (file_.close() != 0 || !synced) return false;
  renamed_ = std::rename(path_.c_str(), target_.c_str()) == 0;
  return renamed_ && sync_directory(directory_of(target_));
}

}  // namespace korvane
