// Inter-process locks on (module program, resource) pairs and the digests that name their files.
//
// Each pair has one empty lock file in the lock directory, named "Korvane_MOD_mutex_" followed by
// eight hexadecimal digits of HMAC-SHA256(module name + resource name). A process holds the pair
// while it holds a whole-file POSIX record lock on that file; nobody waits for it. The last
// holder deletes the file when its lock object goes away.
//
// A lock taken on a file that has meanwhile been deleted or replaced under the same name
// excludes nobody, so every successful lock is checked against the file the path names now
// (device and inode) and, when they differ, taken again on the current file.
//
// The lock is the same whole-file write record lock that boost::interprocess::file_lock takes,
// but on a descriptor of our own opened close-on-exec: Boost's descriptor would be inherited by
// every program the module starts (krfd, docker, hook scripts), and it cannot be changed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <boost/interprocess/sync/lock_options.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include "kr_crypto.h"
#include "kr_file_io.h"

namespace korvane::hash {

// How many leading characters of a digest's hexadecimal text a lock file name keeps.
inline constexpr std::size_t hash_substr_length = 8;

using sha256_digest = std::array<std::uint8_t, 32>;

namespace sha {

// HMAC-SHA256 under the system's built-in key.
template <typename Digest = sha256_digest>
struct Hasher {
  static_assert(sizeof(typename Digest::value_type) == 1 && std::tuple_size_v<Digest> == 32,
                "an HMAC-SHA256 digest is 32 bytes");

  Digest operator()(std::string data) && {
    const crypto::Sha256Digest mac = crypto::hmac_sha256(crypto::default_hmac_key, data);
    Digest digest{};
    for (std::size_t i = 0; i < mac.size(); ++i) digest[i] = static_cast<typename Digest::value_type>(mac[i]);
    return digest;
  }
};

template <typename Digest = sha256_digest>
Digest make_hash(std::string data) {
  return Hasher<Digest>{}(std::move(data));
}

}  // namespace sha

// The digest's bytes from the last to the first, two lower-case hexadecimal digits each.
template <typename Digest>
std::string to_string(const Digest& digest) {
  return crypto::to_hex_reversed(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()));
}

}  // namespace korvane::hash

namespace korvane::module {

// Names of one pair and the path of its lock file; creates and deletes the file.
class resource_lock_file_handler {
 public:
  static std::string make_lock_file_name(const std::string& module_name, const std::string& resource_name);
  static boost::filesystem::path make_lock_files_dir_path();
  static boost::filesystem::path make_lock_file_path(const std::string& lock_file_name);

  resource_lock_file_handler() = default;
  // Creates the lock file when it is missing; throws std::runtime_error when that fails.
  resource_lock_file_handler(std::string module_name, std::string resource_name);

  const std::string& module_name() const { return module_name_; }
  const std::string& resource_name() const { return resource_name_; }
  const boost::filesystem::path& resource_lock_file_path() const { return lock_file_path_; }

  // Makes sure the lock file exists (an existing file is left untouched).
  void create() const;
  // Deletes the lock file; true when it was deleted or there is no path. Never throws.
  bool remove() const noexcept;

 protected:
  void swap(resource_lock_file_handler& other) noexcept;

 private:
  std::string module_name_;
  std::string resource_name_;
  boost::filesystem::path lock_file_path_;
};

namespace detail {

// A whole-file POSIX write record lock through one descriptor, which it owns. Record locks
// belong to the process: any other descriptor of the same file that the process closes drops
// them too, so the file is opened once only.
class file_record_lock {
 public:
  file_record_lock() = default;
  explicit file_record_lock(korvane::UniqueFd descriptor) : descriptor_(std::move(descriptor)) {}

  // One attempt without waiting: false when another process holds a lock on the file. Other
  // failures throw interprocess_exception.
  bool try_lock();
  // Waits until the lock is taken.
  void lock();
  void unlock();

  void swap(file_record_lock& other) noexcept { std::swap(descriptor_, other.descriptor_); }
  int descriptor() const { return descriptor_.get(); }

 private:
  korvane::UniqueFd descriptor_;
};

}  // namespace detail

class resource_file_scoped_lock;

// The lock of one pair. Record locks belong to the process: a holder that locks again succeeds.
class resource_file_lock : public resource_lock_file_handler {
 public:
  resource_file_lock() = default;
  // Creates the lock file when missing and opens it; nothing is locked yet. Throws
  // std::runtime_error (file or directory cannot be made) or interprocess_exception (cannot be
  // opened for reading and writing).
  resource_file_lock(std::string module_name, std::string resource_name);
  ~resource_file_lock();

  resource_file_lock(resource_file_lock&& other) noexcept;
  resource_file_lock& operator=(resource_file_lock&& other) noexcept;
  resource_file_lock(const resource_file_lock&) = delete;
  resource_file_lock& operator=(const resource_file_lock&) = delete;

  void swap(resource_file_lock& other) noexcept;

  // One attempt without waiting: true when this process now holds the lock on the file the path
  // names, false when another process holds it. Other failures throw interprocess_exception.
  bool try_lock();
  // Waits until the lock on the file the path names is taken.
  void lock();
  void unlock();

 private:
  friend class resource_file_scoped_lock;

  // How often a lock that turned out to sit on a deleted or replaced file is taken again before
  // the pair counts as busy (another process keeps replacing the file).
  static constexpr int max_relock_attempts = 64;

  // Opens (creating when missing) the file the path names now, for reading and writing.
  void open_lock_file();
  // True when the path still names the file this object has open.
  bool path_names_open_file() const;

  detail::file_record_lock file_lock_;
};

// Holds a resource_file_lock's lock for its own lifetime; never deletes the file.
class resource_file_scoped_lock {
 public:
  resource_file_scoped_lock() = default;
  // Waits until the lock is taken.
  explicit resource_file_scoped_lock(resource_file_lock& lock);
  // Bound, not locked.
  resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::defer_lock_type);
  // Bound and owning the lock that the caller has already taken.
  resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::accept_ownership_type);
  // One attempt without waiting; owns the lock when it was taken.
  resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::try_to_lock_type);

  resource_file_scoped_lock(resource_file_scoped_lock&& other) noexcept;
  resource_file_scoped_lock& operator=(resource_file_scoped_lock&& other) noexcept;
  resource_file_scoped_lock(const resource_file_scoped_lock&) = delete;
  resource_file_scoped_lock& operator=(const resource_file_scoped_lock&) = delete;

  void swap(resource_file_scoped_lock& other) noexcept;

  bool owns() const { return scoped_lock_.owns(); }
  resource_file_lock* lock() const { return lock_; }

 private:
  boost::interprocess::scoped_lock<detail::file_record_lock> scoped_lock_;
  resource_file_lock* lock_ = nullptr;
};

}  // namespace korvane::module
