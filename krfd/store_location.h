// The media-server value (-M) and the record ids of a media store.
//
// A store is an absolute directory (a local disk, or an NFS or SMB mount the administrator
// made) or "ssh://[user@]host[:port]/absolute/directory", the same layout on another machine.
// Inside it every task has its own directory: the archive of backup N of task T is the record
// "T/N.krfd", with "T/N.krfd.meta" and "T/N.krfd.signature" beside it. A record id is the
// archive's path relative to the store root.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace krfd {

struct DirectoryLocation {
  std::string directory;
};

struct SshLocation {
  std::string user;       // empty: ssh's own default
  std::string host;       // name or address; an IPv6 address without its brackets
  std::string port;       // empty: ssh's own default
  std::string directory;  // absolute, on that host
  std::string text;       // the value as given, for messages and the meta file
};

using StoreLocation = std::variant<DirectoryLocation, SshLocation>;

// Throws krfd::Error for anything that is neither form.
StoreLocation parse_store_location(const std::string& value);

// A path inside the store: relative, made of components that are not empty, ".", ".." and
// hold no control characters.
bool is_valid_record_id(const std::string& id);

// One such component (a task id, an archive name).
bool is_valid_store_component(const std::string& word);

// "T/N.krfd" for task T and archive name N; throws krfd::Error naming the option at fault.
std::string record_id_for(const std::string& task_id, const std::string& archive_name);

// Throws krfd::Error unless the id is a valid record id.
void check_record_id(const std::string& id);

std::string meta_path_of(const std::string& record_id);       // record + ".meta"
std::string signature_path_of(const std::string& record_id);  // record + ".signature"

}  // namespace krfd
