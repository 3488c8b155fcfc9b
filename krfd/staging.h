// Where a restore writes before it knows that the archive is sound. Each member goes into a
// private directory ".krfd-restore.<pid>.<token>" (the token random, new for every run), made
// with mkdir (never through a link, never over anything) in the directory that is to hold the
// member; a new directory takes its whole subtree along. Only when the whole archive has checked
// out and is on the disk does commit() give each new object its final name, so no final name
// changes before that; a commit that fails half-way puts back what it had replaced, and
// clean_up() (or the destructor) removes whatever the run wrote and did not commit. A replaced
// object that cannot be put back keeps its staging directory (without its marker, see below), and
// the run says where. A staging directory that cannot be removed stays, with its marker, and is
// named in full: the caller counts it as a defect of the restore.
// Directories that exist already are kept and restored into.
//
// Other users may own directories in the target and rename what lies in them while the run goes
// on. So the run reaches each staging directory and the directory it lies in one component at a
// time from the target without following a link, checks that each directory on the way is the one
// it recorded there, and commits, takes back and removes through those descriptors: a name that
// somebody swapped for a link leads nowhere else. A staging directory that is no longer at its
// place when the commit comes stops the run.
//
// The number of descriptors does not grow with the tree: the run holds the directories of the
// target down to where it works now (one per level), the staging directories it used last (a
// number set by the open-file limit, 64 at most), and a reserve that it gives up only for the removal of its staging directories, so that a run
// that failed for want of descriptors can still clean up. Any other directory it reaches again
// from one it holds, one name at a time, and one that is no longer the directory recorded at its
// name stops the run as the check before the commit would.
//
// A run killed outright leaves its staging directories behind; a later restore that stages into
// the same directory removes those whose process is gone and that carry the marker only a
// staging run writes: a file named like the directory itself (a name no member may take) whose
// content names the very directory it lies in (device and inode). A copy of a staging directory
// that came out of an archive is another directory and is kept as restored data.
//
// Each directory of the target on a member's way is looked at once in a run, opened from the
// directory before it without following a link, and recorded (device and inode): members that
// share a directory cost no second look. Before the commit gives a final name, and once more
// before it reports success, every recorded directory on the way to a staging directory must still
// be at its name: one that its owner moved (out of the target, say) or replaced stops the run.
//
// The disk writer works inside the staging directory that is to hold the member, in the
// directory of it that holds the member, reached from the staging directory without following a
// link: it is handed the member's path from there (a WriterSpot), never a path from the target,
// so no name it resolves lies in a directory another user can change. Plain files the run writes
// itself the same way, from that directory's descriptor. Hard links are made by the run itself,
// between staging directories it holds open. The commit and its roll-back move only the
// objects they identified; whatever else another user puts at a name is left where it was.
//
// Names of members are relative to the target, which is the current directory when the run
// begins.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "file_util.h"

namespace krfd {

// Which object a descriptor or a name refers to.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Where the disk writer puts a member: a path below one of the run's staging directories.
struct Placement {
  std::size_t directory = 0;  // which staging directory, as the run made them
  std::string path;           // relative to it
};

// Where the disk writer creates what lies at a placement: a directory of the run's staging area,
// held open, and the path from it (the last component alone once the directories on the way are
// there; the writer makes those that are not).
struct WriterSpot {
  int directory = -1;
  std::string path;
  bool moved = false;  // another directory than that of the spot before
};

class Staging {
 public:
  Staging();
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Where to write the member now. Nothing for a directory that exists under the member's name:
  // it is kept, and the caller sets its metadata after commit(). Throws when something that is
  // not a directory stands where the member's path needs one, or a directory where a file goes.
  std::optional<Placement> place(const std::string& name, bool is_directory);

  // The directory of the target at `name`, which place() kept: what it was when the run found it.
  FileIdentity kept_directory(const std::string& name) const;

  // Where the disk writer is to create what lies at the placement. The directories on its way are
  // held from one call to the next: a member beside or below the one before costs no lookup.
  WriterSpot writer_spot(const Placement& placement);

  // Where this run wrote the member of that name, for a hard link to it; throws when it wrote none.
  Placement written_at(const std::string& name) const;

  // A private name for a member that is not restored under its own name, only for the hard links
  // to it; it goes with its staging directory. It lies in the staging directory that the first of
  // those links, `first_link`, will be written into (or beside), so on its file system and where
  // the run may write.
  Placement hold_for(const std::string& first_link);

  // The target itself, opened when the run began.
  int target() const { return target_.get(); }

  // The staging directory a placement lies in: the disk writer works inside it. The descriptor
  // stays open until a few other staging directories have been used.
  int directory_of(const Placement& placement);

  // Gives the data at `data` the name `link` too (a hard link to it, for the member `name`);
  // throws naming the member when it cannot.
  void link(const Placement& data, const Placement& link, const std::string& name);

  // Opens a directory this run made (by its member name), from its staging directory down.
  FileDescriptor open_new_directory(const std::string& name);

  // Opens the directory that holds what this run wrote at `placement`, from its staging directory
  // down: no component before it can lead elsewhere.
  FileDescriptor open_parent_of(const Placement& placement);

  // Writes everything staged so far to the disk; throws when a file system reports that some of
  // it did not get there (a full disk, an I/O error).
  void flush_to_disk();

  // Gives every new object its final name, replacing a file or link of that name, then calls
  // `announce` (which reports what was restored). Throws, giving no name, when a staging directory
  // is no longer where the run made it. When a name cannot be given (also when what an exchange
  // brought into a staging directory is not what the run saw at the name: it goes back first), or
  // `announce` throws because nobody hears the report, the names given so far are taken back (and
  // what they replaced put back) before the error is thrown. Returns the number of staging directories that could not be
  // removed afterwards (each named in a note).
  [[nodiscard]] std::size_t commit(const std::function<void()>& announce);

  // Removes every staging directory with what it still holds; returns how many stay (each named).
  std::size_t clean_up() noexcept;

 private:
  // How a staged object got its final name, so that a failed commit can take it back.
  enum class Placed { new_name, exchanged, replaced_for_good };

  // A staging directory: where it is, what it is, and the times of its parent from before it was
  // made (a run that fails gives them back, so that the parent looks untouched).
  struct StagingDirectory {
    std::string path;    // relative to the target
    std::string parent;  // relative to the target
    FileIdentity identity;
    struct timespec parent_times[2];
    bool keep = false;  // it holds what a failed commit could not put back
  };

  // A new object: in which staging directory, under which name (its final name's last component),
  // and whether something stood at its final name when the run looked.
  struct Staged {
    std::size_t directory;
    std::string base;
    bool name_taken = false;
  };

  // A final name given: which object got it and, where it replaced one, which.
  struct Committed {
    const Staged* staged;
    const std::string* name;  // its final name
    Placed how;
    FileIdentity object;
    FileIdentity replaced;  // for Placed::exchanged
  };

  // The directories of the target from the target down to one of them (not the target itself),
  // each opened from the one before (O_PATH) and checked to be the one recorded at its name.
  struct OpenWay {
    std::vector<std::string> names;  // relative to the target
    std::vector<FileDescriptor> directories;
  };

  // A staging directory and the directory it lies in, open.
  struct OpenStaging {
    std::size_t index = 0;
    FileDescriptor parent;
    FileDescriptor directory;
  };

  // The directories of a staging directory from its top down to where the disk writer last worked.
  struct WriterWay {
    std::size_t staging = 0;
    FileDescriptor top;  // the staging directory itself
    std::vector<std::string> names;
    std::vector<FileDescriptor> directories;  // O_PATH, each opened from the one before
  };

  // Why a directory could not be reached: `changed` when it (or one on its way) is not the one
  // the run recorded at its name any more.
  struct Unreached {
    std::string why;
    bool changed = false;
  };

  enum class Kind { missing, directory, other };
  Kind look_at(const std::string& name);
  int reach(OpenWay& way, const std::string& directory, Unreached& failure) const noexcept;
  int reach(const std::string& directory);
  std::vector<std::size_t> in_order_of_places() const;
  void check_way();
  Placement stage(const std::string& name, bool name_taken = false);
  Placement stage_directory(const std::string& name);
  std::size_t staging_directory_in(const std::string& parent);
  void watch_device_of(int parent, const std::string& name);
  std::optional<OpenStaging> reopen(OpenWay& way, std::size_t index, Unreached& failure) const noexcept;
  const OpenStaging* cached(std::size_t index) const noexcept;
  const OpenStaging* open_staging(std::size_t index, Unreached& failure) noexcept;
  const OpenStaging& open_staging(std::size_t index);
  void keep_open(OpenStaging opened);
  void check_in_place();
  Committed put_in_place(const Staged& staged, const std::string& name);
  void exchange_back(const Staged& staged, const std::string& name, const FileIdentity& object);
  std::string take_back(const Committed& done) noexcept;
  void roll_back(const std::vector<Committed>& done) noexcept;
  std::string keep_staging_directory_of(const Staged& staged) noexcept;
  std::optional<std::string> remove(std::size_t index, OpenWay& way, bool restore_parent_times) noexcept;
  std::size_t remove_staging_directories(bool restore_parent_times) noexcept;

  FileDescriptor target_;
  std::string target_path_;                     // in full, for what notes and errors show
  std::map<std::string, FileIdentity> way_;     // by name, as found; the target itself is target_
  OpenWay open_way_;                            // down to the directory the run reached last
  std::vector<OpenStaging> open_staging_;       // those used last, the latest at the back
  std::size_t open_staging_limit_;              // how many of them
  std::vector<FileDescriptor> reserve_;         // given up for the removal of the staging directories
  WriterWay writer_way_;
  std::string staging_name_;                      // ".krfd-restore.<pid>.<token>"
  std::map<std::string, std::size_t> staging_dirs_;  // parent directory -> its staging directory
  std::vector<StagingDirectory> staging_order_;      // in the order made
  std::map<std::string, Staged> staged_;             // final name -> the new object
  std::vector<std::string> order_;                   // the names of staged_, as placed
  std::size_t held_ = 0;                             // private names given by hold_for()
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
