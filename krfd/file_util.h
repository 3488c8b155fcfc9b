// Small file-system helpers with RAII ownership.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kr_file_io.h"

namespace krfd {

// Owns one open file descriptor.
using FileDescriptor = korvane::UniqueFd;

// Writes everything or throws krfd::Error naming what.
void write_all(int fd, const void* data, std::size_t size, const std::string& what);

// Reads a whole small file (meta, keys, manifests); refuses one larger than limit bytes.
std::string read_small_file(const std::string& path, std::size_t limit);

// The last component of a path: what follows its last slash, or the whole path.
std::string file_name_of(const std::string& path);

// A path without its last component: "." for a path of one component.
std::string parent_directory_of(const std::string& path);

// The hidden name a file has while krfd writes it beside its final name `name`:
// ".<name>.krfd-partial.<suffix>".
std::string partial_name(const std::string& name, const std::string& suffix);

// A file's type letter and its permission bits as `ls -l` shows them ("drwxr-xr-x").
std::string mode_text(char type_letter, unsigned mode);

// The longest file name the file system of an open directory takes; 255 where it does not tell
// or the directory could not be opened (-1).
std::size_t name_limit_of(int directory);

// The names a directory open at `directory` holds, "." and ".." left out; nothing when it cannot
// be listed (errno set).
std::optional<std::vector<std::string>> directory_names(int directory);
// The same, empty when it cannot be listed (errno set).
std::vector<std::string> names_in(int directory);

// A name a directory holds and its type as the listing gives it: DT_REG, DT_DIR, ..., or
// DT_UNKNOWN where the file system does not tell. The type is a hint: the file may change after.
struct DirectoryEntry {
  std::string name;
  unsigned char type;
};
// The entries of an open directory, "." and ".." left out, read through the descriptor itself
// from where it stands (all of them from a descriptor just opened), without a second open;
// nothing when it cannot be listed (errno set).
std::optional<std::vector<DirectoryEntry>> read_directory_entries(int directory);

inline constexpr std::size_t huge_page_size = std::size_t{2} << 20;  // x86-64's, with 4 KiB pages

// Asks the kernel to back the whole huge pages (2 MiB) within [data, data + size) with huge pages
// when they are first touched: a large buffer filled once then costs a few page faults instead of
// one for every 4 KiB, each of which a virtual machine may trap. Only a hint: where the kernel gives
// none, nothing changes. The memory must be the caller's own (an allocation of its own).
void prefer_huge_pages(const void* data, std::size_t size);

// Opens the directory `relative` (components separated by '/', "." for `base` itself) below the
// open directory `base`, one component at a time and never through a symbolic link, so that no
// name another user can swap on the way leads anywhere else. The components on the way are
// opened with O_PATH (searching them is all it takes); the last one with `flags` (O_RDONLY or
// O_PATH), O_DIRECTORY and O_NOFOLLOW added. Invalid, errno set, when a component is missing, not
// a directory or a link (ENOTDIR), or cannot be opened. With `Missing::make`, a missing component
// is made first (mode 0777 less the umask, as a tool that extracts makes the parents a member needs).
enum class Missing { fail, make };
FileDescriptor open_directory_beneath(int base, const std::string& relative, int flags, Missing missing = Missing::fail);

// Works in the open directory `inside` while it lives, then goes back to `back`: names relative to
// the current directory are then looked up from a directory reached by descriptor, for the calls
// that have no form taking one (lsetxattr). Throws krfd::Error when it cannot enter.
class WorkingDirectory {
 public:
  WorkingDirectory(int inside, int back);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  int back_;
};

// Clears the umask while it lives, so that what is made gets the very mode asked for, then gives
// the caller's back. The umask is the whole process's: no other thread makes anything meanwhile.
class UmaskCleared {
 public:
  UmaskCleared() : caller_(::umask(0)) {}
  ~UmaskCleared() { ::umask(caller_); }
  UmaskCleared(const UmaskCleared&) = delete;
  UmaskCleared& operator=(const UmaskCleared&) = delete;

 private:
  mode_t caller_;
};

// True when no process of that id exists any more (what a dead run left may then be removed).
bool process_is_gone(long pid);

}  // namespace krfd
