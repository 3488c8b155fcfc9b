// Descriptor ownership and a complete write, shared by every program of the suite.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <string>
#include <string_view>

namespace korvane {

// Owns one open file descriptor; closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it.
  int release() noexcept;
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and returns what close returned, errno kept, so that a failed close after
  // writes can be seen; 0 when nothing was held.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Writes all `size` bytes, retrying interrupted and short writes. Returns 0, or the errno of the
// write that failed (EIO for a write that took nothing). Async-signal-safe: no allocation, no
// exception, so a signal handler may log through it.
int write_all(int fd, const void* data, std::size_t size) noexcept;
int write_all(int fd, std::string_view text) noexcept;

// A new content for a file, written beside it under "TARGET.tmp.PID.N" and renamed over it, so
// that readers see the old or the new content, never a part. Removed unless committed.
class ReplacingFile {
 public:
  // `create_mode` is the mode the temporary file is made with (the umask applies). Whoever opens
  // the file before set_mode keeps that access: make it private and widen it before writing.
  ReplacingFile(std::string target, mode_t create_mode);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  bool is_open() const noexcept { return file_.valid(); }
  bool write(std::string_view content) noexcept;
  // Gives the new file this owner and group; false unless it has them afterwards. Call it
  // before set_mode: a change of owner clears the set-id bits.
  bool set_owner(uid_t owner, gid_t group) noexcept;
  bool set_mode(mode_t mode) noexcept;
  // Gives the new file the owner, group and permission bits (set-id bits included) of the target
  // it replaces, the owner first; with no target yet, the saver stays the owner and the new file
  // gets `new_file_mode`. False when the owner cannot be kept: a file of the saver in place of
  // another user's would lock that user (or its group) out and turn its set-id bits into the
  // saver's, so the caller fails the save and the old file stays whole.
  bool take_over_owner_and_mode(mode_t new_file_mode) noexcept;
  // Flushes the data to the disk, closes (checked), renames over the target and flushes the
  // target's directory, so that a crash afterwards cannot bring the old content back. False when
  // any step fails; after a failed directory flush the target may already hold the new content.
  bool commit();

 private:
  std::string target_;
  std::string path_;
  UniqueFd file_;
  bool created_ = false;
  bool renamed_ = false;
};

}  // namespace korvane
