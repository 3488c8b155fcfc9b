// Small file-system helpers with RAII ownership.
#pragma once

#include <string>

namespace krfd {

// Owns one open file descriptor.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes everything or throws krfd::Error naming what.
void write_all(int fd, const void* data, std::size_t size, const std::string& what);

// Reads a whole small file (meta, keys, manifests); refuses one larger than limit bytes.
std::string read_small_file(const std::string& path, std::size_t limit);

// True when no process of that id exists any more (what a dead run left may then be removed).
bool process_is_gone(long pid);

}  // namespace krfd
