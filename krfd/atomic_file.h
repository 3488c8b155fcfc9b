// Output files that appear whole or not at all. The content goes into an unnamed temporary file
// (O_TMPFILE) in the target's directory; commit() links it under a partial name and renames it
// over the target. A failed or killed run therefore never leaves a partial file under the target's
// name and never destroys an earlier good one. Where the file system has no O_TMPFILE, a named
// temporary file ".<target name>.krfd-partial.<pid>" is used instead: it is removed on every
// failure and on SIGTERM, SIGINT and SIGHUP; after SIGKILL the next run for the same target
// removes it once its process is gone.
#pragma once

#include <filesystem>
#include <string>

#include "file_util.h"

namespace krfd {

class AtomicFile {
 public:
  explicit AtomicFile(std::filesystem::path target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  int fd() const { return file_.get(); }
  const std::filesystem::path& target() const { return target_; }
  void write(const std::string& content);

  enum class Replace { allowed, never };

  // Flushes the data to disk; commit() does it too.
  void flush();

  // Flushes the data and puts the file in place of the target. With Replace::never a target
  // that exists already stays as it is and the commit fails, atomically: no second writer can
  // slip in between the test and the rename.
  void commit(Replace replace = Replace::allowed);

 private:
  void give_name();
  void put_in_place(Replace replace);
  void discard() noexcept;

  std::filesystem::path target_;
  std::filesystem::path partial_;  // named temporary file; empty while the file has no name
  FileDescriptor file_;
  bool committed_ = false;
};

// Installs the handlers that remove named temporary files when the run is terminated.
void install_cleanup_on_termination();

// Name of the partial file of a target for a given process id.
std::filesystem::path partial_name(const std::filesystem::path& target, long pid);

}  // namespace krfd
