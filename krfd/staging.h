// Where a restore writes before it knows that the archive is sound. Each member goes into a
// private directory ".krfd-restore.<pid>", made with mkdir (never through a link, never over
// anything) in the directory that is to hold the member; a new directory takes its whole subtree
// along. Only when the whole archive has checked out does commit() rename each new object to its
// final name, so no final name changes before that, and the destructor removes whatever the run
// wrote and did not commit. Directories that exist already are kept and restored into.
// A run killed outright leaves its staging directories behind; a later restore that stages into
// the same directory removes those whose process is gone.
//
// Names are relative to the current directory, which is the restore target.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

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

  // Gives every new object its final name, replacing a file or link of that name.
  void commit();

 private:
  std::string stage(const std::string& name);
  std::string stage_directory(const std::string& name);
  std::string staging_directory_in(const std::string& parent);
  void remove_staging_directories(bool restore_parent_times) noexcept;

  // A staging directory, and the times of its parent from before it was made: a run that fails
  // gives them back, so that the parent looks untouched.
  struct StagingDirectory {
    std::string path;
    std::string parent;
    struct timespec parent_times[2];
  };

  std::string staging_name_;                         // ".krfd-restore.<pid>"
  std::map<std::string, std::string> staging_dirs_;  // parent directory -> its staging directory
  std::vector<StagingDirectory> staging_order_;      // in the order made
  std::map<std::string, std::string> staged_;        // final name -> the new object's staged path
  std::vector<std::string> order_;                   // the names of staged_, as placed
};

}  // namespace krfd
