/*
 * Renders a manifest's entries as text in manifest order: run_list reads the meta file named by
 * -l, takes the level from -v and writes the text to stdout.
 */
#include "listing.h"

#include <cstdio>

#include "console.h"
#include "file_util.h"

namespace krfd {
namespace {

char type_letter(const std::string& type) {
  if (type == "directory") return 'd';
  if (type == "symlink") return 'l';
  if (type == "hardlink") return 'h';
  if (type == "fifo") return 'p';
  if (type == "char") return 'c';
  if (type == "block") return 'b';
  // Regular files and any type not named above show as '-'.
  return '-';
}

std::string owner_text(const std::string& name, std::int64_t id) {
  // An entry with no stored name shows its numeric id instead.
  return name.empty() ? std::to_string(id) : printable(name);
}

std::string long_line(const ManifestEntry& entry) {
  std::string line = mode_text(type_letter(entry.type), entry.mode) + " " + owner_text(entry.uname, entry.uid) + "/" +
                     owner_text(entry.gname, entry.gid) + " " + std::to_string(entry.size) + " " +
                     utc_time_text(entry.mtime, "%Y-%m-%d %H:%M") + " " + printable(entry.name);
  if (entry.type == "symlink") line += " -> " + printable(entry.target);
  if (entry.type == "hardlink") line += " link to " + printable(entry.target);
  return line;
}

}  // namespace

std::string listing_text(const Manifest& manifest, unsigned level) {
  std::string text;
  for (const auto& entry : manifest.entries) {
    text += level == 0 ? printable(entry.name) : long_line(entry);
    text += '\n';
  }
  return text;
}

int run_list(const Options& options) {
  // Without -v the level is 0; every level from 1 on gives the same long lines.
  const unsigned level = options.verbosity ? static_cast<unsigned>(parse_number(*options.verbosity, "-v")) : 0;
  const auto meta = read_meta_file(*options.list_meta);
  const std::string text = listing_text(meta.manifest, level);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // A flush that fails, as on a closed pipe or a full disk, makes the exit status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace krfd
