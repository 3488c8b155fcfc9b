// Descriptor ownership and a complete write, shared by every program of the suite.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <map>
#include <optional>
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
// that readers see the old or the new content, never a part. Removed unless committed. A step
// that fails says why in failure(). A symbolic link at the target is written through: the file it
// names is replaced, beside that file, and the link stays.
class ReplacingFile {
 public:
  // `create_mode` is the mode the temporary file is made with (the umask applies). Whoever opens
  // the file before set_mode keeps that access: make it private and widen it before writing.
  ReplacingFile(const std::string& target, mode_t create_mode);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  bool is_open() const noexcept { return file_.valid(); }
  bool write(std::string_view content);
  // Gives the new file this owner and group; false unless it has them afterwards. Call it
  // before set_mode: a change of owner clears the set-id bits.
  bool set_owner(uid_t owner, gid_t group);
  bool set_mode(mode_t mode);
  // Gives the new file the owner and group, then the extended attributes (the access ACL among
  // them) and last the permission bits (set-id bits included) of the target it replaces, and
  // checks that it has exactly those; with no target yet, the saver stays the owner and the new
  // file gets `new_file_mode`. The ACL goes on before the mode, so the mode never opens the file
  // to the group without the ACL's restrictions. False when any of it cannot be kept: a file of
  // the saver in place of another user's would lock that user (or its group) out and turn its
  // set-id bits into the saver's, and a file without the old one's ACL opens or closes it to
  // other users; the caller then fails the save and the old file stays whole. The kernel shows
  // `trusted.*` attributes to root only: a saver who is not root cannot see them, so the new file
  // goes without them.
  bool take_over_owner_attributes_and_mode(mode_t new_file_mode);
  // Gives back what a write after the take-over cleared (file capabilities; the set-id bits of a
  // saver who is not root), flushes the data to the disk, closes (checked), renames over the
  // target and flushes the target's directory, so that a crash afterwards cannot bring the old
  // content back. False when any step fails; after a failed directory flush the target may
  // already hold the new content.
  bool commit();
  // Why the first step that failed did, said of the target ("cannot give it ...: reason"); empty
  // while none failed.
  const std::string& failure() const noexcept { return failure_; }

 private:
  // The state of the file being replaced that the new one takes over.
  struct Replaced {
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::map<std::string, std::string> attributes;  // extended attributes, by name
  };

  bool fail(std::string reason);
  bool fail(const std::string& what, int error);
  bool read_replaced_file();
  bool give_replaced_attributes();
  bool has_replaced_state();
  bool give_back_what_writes_cleared();

  std::string target_;
  std::string path_;
  UniqueFd file_;
  bool created_ = false;
  bool renamed_ = false;
  std::optional<Replaced> replaced_;
  std::string failure_;
};

}  // namespace korvane
