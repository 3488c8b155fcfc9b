// Output files that appear whole or not at all. The content goes into an unnamed temporary file
// (O_TMPFILE) in the target's directory; commit() links it under a partial name and renames it
// over the target. A failed or killed run therefore never leaves a partial file under the target's
// name and never destroys an earlier good one. Where the file system has no O_TMPFILE, a named
// temporary file ".<target name>.krfd-partial.<pid>" is used instead: it is removed on every
// failure and on SIGTERM, SIGINT and SIGHUP; after SIGKILL the next run for the same target
// removes it once its process is gone.
//
// Every name is made relative to a descriptor of the target's directory, opened once: what the
// file becomes, and where, cannot change with a link or a rename made while it is written.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "file_util.h"

namespace krfd {

// The mode of everything a run writes (archives, meta files, signatures, store records): an
// archive holds whole images and volumes, and its meta file every member's name and owner. The
// file is created with it, never widened later, so it never exists with more rights, whatever
// the caller's umask.
constexpr mode_t owner_only_mode = 0600;

class AtomicFile {
 public:
  // A file of a path; the directory is opened as the path names it (links included).
  explicit AtomicFile(std::filesystem::path target, mode_t mode = owner_only_mode);
  // The file `name` inside an open directory, which it keeps; `shown` names it in messages.
  AtomicFile(FileDescriptor directory, std::string name, std::string shown, mode_t mode);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  int fd() const { return file_.get(); }
  int directory_fd() const { return directory_.get(); }
  void write(const std::string& content);

  enum class Replace { allowed, never };

  // Flushes the data to disk; commit() does it too.
  void flush();

  // Flushes the data and puts the file in place of the target. With Replace::never a target
  // that exists already stays as it is and the commit fails, atomically: no second writer can
  // slip in between the test and the rename.
  void commit(Replace replace = Replace::allowed);

 private:
  void open_file(mode_t mode);
  void give_name();
  void put_in_place(Replace replace);
  void discard() noexcept;

  FileDescriptor directory_;
  std::string name_;                // the target's name inside directory_
  std::string shown_;               // the target as messages name it
  std::string partial_;             // named temporary file; empty while the file has no name
  FileDescriptor file_;
  bool committed_ = false;
};

// Installs the handlers that remove named temporary files when the run is terminated.
void install_cleanup_on_termination();

}  // namespace krfd
