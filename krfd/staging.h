// Where a restore writes before it knows that the archive is sound. Each member goes into a
// private directory ".krfd-restore.<pid>.<token>" (the token random, new for every run), made
// with mkdir (never through a link, never over anything) in the directory that is to hold the
// member; a new directory takes its whole subtree along. Only when the whole archive has checked
// out and is on the disk does commit() give each new object its final name, so no final name
// changes before that; a commit that fails half-way puts back what it had replaced, and the
// destructor removes whatever the run wrote and did not commit. A replaced object that cannot be
// put back keeps its staging directory (without its marker, see below), and the run says where.
// A staging directory that cannot be removed after a commit stays, with its marker, and is named
// in full: the caller counts it as a defect of the restore.
// Directories that exist already are kept and restored into.
//
// A run killed outright leaves its staging directories behind; a later restore that stages into
// the same directory removes those whose process is gone and that carry the marker only a
// staging run writes: a file named like the directory itself (a name no member may take) whose
// content names the very directory it lies in (device and inode). A copy of a staging directory
// that came out of an archive is another directory and is kept as restored data.
//
// Names are relative to the current directory, which is the restore target.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "file_util.h"

namespace krfd {

class Staging {
 public:
  Staging();
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Where to write the member now. Nothing for a directory that exists under the member's name:
  // it is kept, and the caller sets its metadata after commit(). Throws when something that is
  // not a directory stands where the member's path needs one, or a directory where a file goes.
  std::optional<std::string> place(const std::string& name, bool is_directory);

  // Where this run wrote the member of that name, for a hard link to it; throws when it wrote none.
  std::string written_path(const std::string& name) const;

  // A private name in the target's own staging directory for a member that is not restored under
  // its own name, only for the hard links to it; it goes with the staging directory.
  std::string hold();

  // Writes everything staged so far to the disk; throws when a file system reports that some of
  // it did not get there (a full disk, an I/O error).
  void flush_to_disk();

  // Gives every new object its final name, replacing a file or link of that name, then calls
  // `announce` (which reports what was restored). When a name cannot be given, or `announce`
  // throws because nobody hears the report, the names given so far are taken back (and what they
  // replaced put back) before the error is thrown. Returns the number of staging directories that
  // could not be removed afterwards (each named in a note).
  [[nodiscard]] std::size_t commit(const std::function<void()>& announce);

 private:
  // How a staged object got its final name, so that a failed commit can take it back.
  enum class Placed { new_name, exchanged, replaced_for_good };
  struct Committed {
    std::string staged;
    std::string final_name;
    Placed how;
  };

  std::string stage(const std::string& name);
  std::string stage_directory(const std::string& name);
  std::string staging_directory_in(const std::string& parent);
  void watch_device_of(const std::string& parent, dev_t device);
  Placed put_in_place(const std::string& staged, const std::string& name);
  void roll_back(const std::vector<Committed>& done) noexcept;
  std::string keep_staging_directory_of(const std::string& staged) noexcept;
  std::size_t remove_staging_directories(bool restore_parent_times) noexcept;

  // A staging directory, and the times of its parent from before it was made: a run that fails
  // gives them back, so that the parent looks untouched.
  struct StagingDirectory {
    std::string path;
    std::string parent;
    struct timespec parent_times[2];
    bool keep = false;  // it holds what a failed commit could not put back
  };

  std::string staging_name_;                         // ".krfd-restore.<pid>.<token>"
  std::map<std::string, std::string> staging_dirs_;  // parent directory -> its staging directory
  std::vector<StagingDirectory> staging_order_;      // in the order made
  std::map<std::string, std::string> staged_;        // final name -> the new object's staged path
  std::vector<std::string> order_;                   // the names of staged_, as placed
  std::size_t held_ = 0;                             // private names given by hold()
  // One open directory per file system written to, opened before the first write there: its
  // syncfs() reports every write-back failure on that file system since. A failure names that
  // directory (in full), the one of the target that the first staging directory there went into.
  struct WatchedDevice {
    FileDescriptor directory;
    std::string shown;
  };
  std::map<dev_t, WatchedDevice> devices_;
};

}  // namespace krfd
