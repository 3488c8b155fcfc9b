// Making names inside a directory that other users may be able to write to (the work directory
// a client gives with -d) without ever following a symbolic link found at that name. The path up
// to the parent directory is taken as the caller gives it; only the last component is looked at,
// made or replaced in place, with the *at calls on the opened parent. A link found there is
// either replaced itself or refused, never written through.
#pragma once

#include <string>
#include <sys/types.h>

namespace korvane::nofollow {

// What one call did. `error` is empty on success; otherwise it says why, for the caller's
// Error record.
struct Result {
  std::string error;
  bool existed = false;  // something was at the name before: replaced, or reused as it was
  bool opened = false;   // write_file: the file was opened, so a failure came while writing
  bool ok() const { return error.empty(); }
};

// Makes `path` a new, empty directory. Whatever is at its last component first goes: a
// directory with its content, a file, or a symbolic link itself (never what it points to).
// `mode` is filtered by the umask, as mkdir does.
Result make_fresh_directory(const std::string& path, mode_t mode = 0777);

// Makes `path` a directory, or keeps the directory already there with its content. A symbolic
// link or any other kind of file at that name is refused and left as it is.
Result make_or_reuse_directory(const std::string& path);

// Checks that `path` is an existing directory itself, not a symbolic link to one.
Result existing_directory(const std::string& path);

// Writes `content` into the file `path` (emptied first, or appended to), creating it when it is
// missing; a symbolic link at that name is refused.
Result write_file(const std::string& path, const std::string& content, bool append);

// Makes a new directory, readable by its owner only, named `path_template` with its last six
// characters ("XXXXXX") replaced by a unique text; `path_template` then holds its name.
Result make_unique_directory(std::string& path_template);

}  // namespace korvane::nofollow
