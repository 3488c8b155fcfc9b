// Lock files of (module program, resource) pairs.
#include "module_resource_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/exceptions.hpp>

#include "kr_logger.h"
#include "kr_paths.h"
#include "kr_quoting.h"

namespace korvane::module {

namespace {

// Every lock file name starts with this prefix, followed by the truncated hash of its module and
// resource names.
constexpr const char* lock_file_prefix = "Korvane_MOD_mutex_";


// Errors from the raw fcntl, open and stat calls are raised as boost interprocess exceptions that
// carry the errno value.
[[noreturn]] void throw_system_error(int error) {
  throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(error));
}

// A write lock from offset 0 over the whole length, however long the file grows.
struct flock write_lock_on_whole_file() {
  // Zero-initialised first. An l_len of 0 with l_start 0 covers from the start to whatever end the
  // file ever reaches.
  struct flock whole_file {};
  whole_file.l_type = F_WRLCK;
  whole_file.l_whence = SEEK_SET;
  whole_file.l_start = 0;
  whole_file.l_len = 0;
  return whole_file;
}

// Two stat results describe one file when device and inode agree.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// ---- resource_lock_file_handler -----------------------------------------------------------

std::string resource_lock_file_handler::make_lock_file_name(const std::string& module_name,
                                                            const std::string& resource_name) {
  // The name depends only on the hash of the two names joined without a separator, so identical
  // pairs from different processes always reach the same file.
  const std::string hash_text = hash::to_string(hash::sha::make_hash(module_name + resource_name));
  KrLogStream(KrLogLvl::Debug) << "module " << korvane::double_quoted(module_name) << " resource " << korvane::double_quoted(resource_name)
                               << " hash string is " << hash_text << "." << " will be truncated to "
                               << hash::hash_substr_length << " characters at begin." << std::endl;
  // Only the first hash_substr_length characters are kept. substr just returns the whole hash if
  // it is shorter.
  return lock_file_prefix + hash_text.substr(0, hash::hash_substr_length);
}

boost::filesystem::path resource_lock_file_handler::make_lock_files_dir_path() {
  return boost::filesystem::path(std::string(korvane::paths::lock_dir));
}

boost::filesystem::path resource_lock_file_handler::make_lock_file_path(const std::string& lock_file_name) {
  return make_lock_files_dir_path() / lock_file_name;
}

resource_lock_file_handler::resource_lock_file_handler(std::string module_name, std::string resource_name)
    : module_name_(std::move(module_name)),
      resource_name_(std::move(resource_name)),
      lock_file_path_(make_lock_file_path(make_lock_file_name(module_name_, resource_name_))) {
  // The file is made at construction, so it exists on disk before any lock is tried.
  create();
}

void resource_lock_file_handler::create() const {
  // An existing file is left as it is and not truncated, so a file another process has open and
  // locked is not touched.
  if (boost::filesystem::exists(lock_file_path_)) return;

  const boost::filesystem::path directory = lock_file_path_.parent_path();
  if (!boost::filesystem::exists(directory)) {
    // Another process may create the directory at the same moment; then nothing is created
    // here, which is no failure as long as the directory is there now.
    if (!boost::filesystem::create_directories(directory) && !boost::filesystem::is_directory(directory)) {
      KrLogStream(KrLogLvl::Error) << "lock file parent directories creation at " << directory << " fails!"
                                   << std::endl;
      throw std::runtime_error("unable to prepare resources lock file parent directories");
    }
  }

  // The content is never read; only the file's identity matters to the locks.
  boost::filesystem::ofstream file(lock_file_path_, std::ios::out | std::ios::trunc);
  if (!file.is_open()) {
    KrLogStream(KrLogLvl::Error) << "lock file " << lock_file_path_ << " for module " << korvane::double_quoted(module_name_)
                                 << " with resource " << korvane::double_quoted(resource_name_) << " creation fails!" << std::endl;
    throw std::runtime_error("unable to create lock file");
  }
}

bool resource_lock_file_handler::remove() const noexcept {
  // An empty path is what a default-constructed or swapped-out handler has, so there is nothing to
  // delete.
  if (lock_file_path_.empty()) return true;
  try {
    boost::system::error_code error;
    // boost returns false for a file that is already gone, so that case also logs and answers
    // false.
    if (boost::filesystem::remove(lock_file_path_, error)) return true;
    KrLogStream(KrLogLvl::Error) << "unable to remove lock file " << lock_file_path_ << " for module "
                                 << korvane::double_quoted(module_name_) << " with resource " << korvane::double_quoted(resource_name_) << " ("
                                 << error << ")!" << std::endl;
  } catch (...) {
    // Only the record itself can throw (out of memory); the answer stays "not removed".
  }
  return false;
}

// The move operations of both lock classes use this, which leaves the other side with this
// object's previous names and path.
void resource_lock_file_handler::swap(resource_lock_file_handler& other) noexcept {
  module_name_.swap(other.module_name_);
  resource_name_.swap(other.resource_name_);
  lock_file_path_.swap(other.lock_file_path_);
}

// ---- resource_file_lock -------------------------------------------------------------------

bool detail::file_record_lock::try_lock() {
  // F_SETLK does not wait. EAGAIN or EACCES means another process holds the record lock; any other
  // errno throws.
  struct flock whole_file = write_lock_on_whole_file();
  if (::fcntl(descriptor_.get(), F_SETLK, &whole_file) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  throw_system_error(errno);
}

void detail::file_record_lock::lock() {
  struct flock whole_file = write_lock_on_whole_file();
  // F_SETLKW blocks until the lock is granted, and a wait interrupted by a signal (EINTR) is
  // simply retried.
  while (::fcntl(descriptor_.get(), F_SETLKW, &whole_file) != 0) {
    if (errno != EINTR) throw_system_error(errno);
  }
}

void detail::file_record_lock::unlock() {
  struct flock whole_file = write_lock_on_whole_file();
  whole_file.l_type = F_UNLCK;
  if (::fcntl(descriptor_.get(), F_SETLK, &whole_file) != 0) throw_system_error(errno);
}

resource_file_lock::resource_file_lock(std::string module_name, std::string resource_name)
    : resource_lock_file_handler(std::move(module_name), std::move(resource_name)) {
  open_lock_file();
}

// Delegating to the default constructor leaves the moved-from object with empty names, so its
// destructor skips the delete step.
resource_file_lock::resource_file_lock(resource_file_lock&& other) noexcept : resource_file_lock() { swap(other); }

resource_file_lock& resource_file_lock::operator=(resource_file_lock&& other) noexcept {
  // After the swap, this object's former state lives in other and is released when other is
  // destroyed.
  swap(other);
  return *this;
}

void resource_file_lock::swap(resource_file_lock& other) noexcept {
  resource_lock_file_handler::swap(other);
  file_lock_.swap(other.file_lock_);
}

void resource_file_lock::open_lock_file() {
  // The file is created when another process deleted it after create(): it stays an empty lock
  // file. Close-on-exec: no program the module starts gets the descriptor.
  korvane::UniqueFd descriptor(
      ::open(resource_lock_file_path().generic_string().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!descriptor.valid()) throw_system_error(errno);
  // The record lock takes ownership of the descriptor.
  detail::file_record_lock opened(std::move(descriptor));
  // The previous descriptor is closed here; it held no lock that is still wanted.
  file_lock_.swap(opened);
}

bool resource_file_lock::path_names_open_file() const {
  struct stat open_file {};
  // A failing fstat on the held descriptor throws rather than answering false.
  if (::fstat(file_lock_.descriptor(), &open_file) != 0) throw_system_error(errno);
  struct stat named_file {};
  if (::stat(resource_lock_file_path().generic_string().c_str(), &named_file) != 0) {
    // ENOENT means the path no longer names any file, so the open file cannot be the current one.
    if (errno == ENOENT) return false;
    throw_system_error(errno);
  }
  // A file that was deleted and then recreated under the same path has a new inode, so it counts
  // as a different file.
  return same_file(open_file, named_file);
}

bool resource_file_lock::try_lock() {
  // Bounded: if the lock keeps landing on stale files, for example max_relock_attempts deletions
  // in a row, the call answers false as if the lock were contended.
  for (int attempt = 0; attempt < max_relock_attempts; ++attempt) {
    if (!file_lock_.try_lock()) return false;
    if (path_names_open_file()) return true;
    // Locked a file that the last holder has deleted (or that was replaced): that lock
    // excludes nobody. Let it go and lock the file the path names now.
    file_lock_.unlock();
    open_lock_file();
  }
  return false;
}

// Unlike try_lock, this keeps reopening and relocking until the lock sits on the file the path
// names.
void resource_file_lock::lock() {
  for (;;) {
    file_lock_.lock();
    if (path_names_open_file()) return;
    file_lock_.unlock();
    open_lock_file();
  }
}

// Only the record lock is released; the descriptor and the file stay, so the object can lock
// again.
void resource_file_lock::unlock() { file_lock_.unlock(); }

resource_file_lock::~resource_file_lock() {
  try {
    // try_lock does not block, so while another process holds the lock this destructor deletes
    // nothing and leaves the file to that holder.
    if (!resource_name().empty() && !module_name().empty() && !resource_lock_file_path().empty() &&
        file_lock_.try_lock()) {
      // Only the file the path still names is ours to delete; a deleted or replaced one is left
      // to whoever holds the current file.
      if (path_names_open_file()) {
        KrLogStream(KrLogLvl::Debug) << "resource_file_lock dtor:" << " module " << korvane::double_quoted(module_name())
                                     << ", resource " << korvane::double_quoted(resource_name()) << ", file lock path "
                                     << resource_lock_file_path() << " -> try remove..." << std::endl;
        // The file is deleted while still locked. A process already waiting on it gets the lock on
        // a file with no path, fails the check in lock or try_lock, and reopens.
        remove();
      }
      // The unlock comes after remove, so no other process can take the lock on this file while
      // its path still names it.
      unlock();
    }
  } catch (const std::exception& error) {
    // The record itself may throw, so it is wrapped and any exception from it is swallowed.
    try {
      KrLogStream(KrLogLvl::Error) << "file lock releasing fails (" << error.what() << ")!" << std::endl;
    } catch (...) {
    }
  } catch (...) {
  }
  // The members close the descriptors (which drops any lock left) and release the names.
}

// ---- resource_file_scoped_lock ------------------------------------------------------------

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock)
    : scoped_lock_(lock.file_lock_, boost::interprocess::defer_lock), lock_(&lock) {
  // resource_file_lock::lock runs the relock loop. Letting scoped_lock_ lock directly would call
  // file_record_lock::lock and skip the path check.
  lock.lock();
  // Accepting ownership marks the lock that is already held, so scoped_lock_ releases it when it
  // is destroyed.
  boost::interprocess::scoped_lock<detail::file_record_lock> owning(lock.file_lock_,
                                                                   boost::interprocess::accept_ownership);
  scoped_lock_.swap(owning);
}

// Nothing is locked here; the caller decides later.
resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::defer_lock_type)
    : scoped_lock_(lock.file_lock_, boost::interprocess::defer_lock), lock_(&lock) {}

// The caller must already hold the lock on this resource_file_lock.
resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock,
                                                     boost::interprocess::accept_ownership_type)
    : scoped_lock_(lock.file_lock_, boost::interprocess::accept_ownership), lock_(&lock) {}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::try_to_lock_type)
    : scoped_lock_(lock.file_lock_, boost::interprocess::defer_lock), lock_(&lock) {
  // On failure scoped_lock_ stays deferred and owns nothing.
  if (lock.try_lock()) {
    boost::interprocess::scoped_lock<detail::file_record_lock> owning(lock.file_lock_,
                                                                     boost::interprocess::accept_ownership);
    scoped_lock_.swap(owning);
  }
}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_scoped_lock&& other) noexcept
    : resource_file_scoped_lock() {
  // The moved-from object ends up with the default state.
  swap(other);
}

resource_file_scoped_lock& resource_file_scoped_lock::operator=(resource_file_scoped_lock&& other) noexcept {
  swap(other);
  return *this;
}

void resource_file_scoped_lock::swap(resource_file_scoped_lock& other) noexcept {
  scoped_lock_.swap(other.scoped_lock_);
  // The lock pointer swaps together with scoped_lock_, so each object still points at the
  // resource_file_lock whose file_lock_ its scoped lock manages.
  std::swap(lock_, other.lock_);
}

}  // namespace korvane::module
