// Writing a plain file member without libarchive's disk writer. A restore of many small files is
// mostly such members: a regular file with nothing but its data, owner, mode and times. For one
// of them the disk writer spends a dozen system calls (it reads the umask afresh, reopens the
// directory to look for links on the way, checks the close-on-exec flag of every descriptor it
// opens); this writer spends five, and gives the file exactly what the disk writer would:
// - created with O_EXCL in the directory it is handed, never through a link, with the archived
//   permission bits less the umask;
// - after its data: its owner (by name, as the disk writer looks names up, or by id; only when
//   the run restores owners), its mode where the umask took bits from it, then its times (a time
//   the header lacks is the time the run began, as the disk writer has it; none at all: left).
// A member with anything more (extended attributes, ACLs, file flags, holes, set-id or sticky
// bits, a link) stays with the disk writer, and so does one whose name is taken already.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "archive_handles.h"
#include "file_util.h"

namespace krfd {

// A call that could not set what the file was to get: the system's error and the disk writer's
// words for it.
struct MetadataFailure {
  int error = 0;
  std::string what;
};

class PlainFileWriter {
 public:
  // `disk` is the disk writer of the restore, whose owner lookup (names or ids) this writer uses.
  PlainFileWriter(archive* disk, bool restores_owners);

  // True for a member this writer can write as the disk writer would.
  static bool can_write(archive_entry* entry);

  // Creates the member's file as `leaf` in `directory`; invalid, errno set, when it cannot (the
  // name is taken, say): the member is then left to the disk writer.
  FileDescriptor create(int directory, const std::string& leaf, archive_entry* entry) const;

  // Gives the file, whose data reaches up to `written` bytes, its whole length, then its owner,
  // mode and times, and closes it. What could not be set, in the order met; a failed close (the
  // data did not get to the file system) is one too.
  std::vector<MetadataFailure> finish(FileDescriptor file, archive_entry* entry, std::uint64_t written) const;

 private:
  mode_t created_mode(archive_entry* entry) const;

  archive* disk_;
  bool restores_owners_;
  mode_t umask_;
  std::time_t start_time_;
};

// Writes the whole block at its offset in the file; false, errno set, when it cannot.
bool write_block_at(int file, const void* data, std::size_t size, std::uint64_t offset);

}  // namespace krfd
