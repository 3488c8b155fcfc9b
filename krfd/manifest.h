// What an archive holds, written twice: as the archive's last member (the manifest, so that an
// archive restores and checks itself without its meta file) and, with the archive's own digest
// and location, as the meta file. Both are JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace krfd {

struct ManifestEntry {
  std::string name;
  std::string type;  // "file", "directory", "symlink", "hardlink", "fifo", "char", "block"
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::string uname;
  std::string gname;
  std::int64_t mtime = 0;
  std::string sha256;  // content digest, regular files only
  std::string target;  // link target
  bool sparse = false;
  std::string defect;  // non-empty when the content was not taken whole ("changed", "unreadable")
};

// Whether bytes are UTF-8 text: a name that is not goes into the manifest as hexadecimal.
bool is_valid_utf8(const std::string& text);

// A listed record that could not be packed or was not packed whole.
struct Defect {
  std::string source;
  std::string name;
  std::string reason;  // "missing", "unreadable", "changed"
};

struct Manifest {
  std::string created;      // UTC, ISO 8601
  std::string compression;  // None, fast, optimal, best
  std::vector<ManifestEntry> entries;
  std::vector<Defect> defects;
};

// Where the archive lies and what it was made from; only in the meta file.
struct ArchiveFacts {
  std::string path;       // the archive file, or its location in the media store
  std::string record_id;  // in the media store: the archive's path relative to the store root
  std::uint64_t size = 0;
  std::string sha256;
  std::string signature;  // path of the signature file, empty without one
  std::string cipher;     // the cipher the archive is encrypted with, empty when it is not
  boost::json::object settings;
  std::optional<std::string> reference_meta;
};

struct MetaFile {
  Manifest manifest;
  ArchiveFacts archive;
};

inline constexpr const char* manifest_format = "krfd-manifest";
inline constexpr const char* meta_format = "krfd-meta";
inline constexpr int format_version = 1;

std::string manifest_to_json(const Manifest& manifest);
// `manifest_text`, when given, is manifest_to_json(meta.manifest), already written for the
// archive: its entries are taken over as they are, a tree of many files is not written out twice.
std::string meta_to_json(const MetaFile& meta, const std::string* manifest_text = nullptr);

// Throws krfd::Error on text that is not a manifest or a meta file of this format. Both are read
// by one set of rules: a key given twice in an object, a required field missing, a field of another
// kind (a number where a string is due, 1.0 where a whole number is) or a NAME_hex that is not
// pairs of hexadecimal digits refuses the text, naming the fault; fields not known are left alone.
Manifest manifest_from_json(const std::string& text);
MetaFile meta_from_json(const std::string& text);
MetaFile read_meta_file(const std::string& path);

std::string utc_now_iso();

}  // namespace krfd
