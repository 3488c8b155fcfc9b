// Client-defined storages of a task: the task secret, the encrypted list of storages the backup
// client leaves beside it, the selection of the storage a run uses, archive names inside such a
// storage and the deletion request (operation 19).
//
// The decrypted storage records can carry credentials (the s3 settings), so no record text ever
// goes into a log record: a record that is refused is described by its line and by what is wrong
// with it.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "kr_crypto.h"
#include "kr_exit_codes.h"
#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_paths.h"
#include "kr_quoting.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Op = KrModuleOperations;

constexpr const char* load_signature = "bool KrModuleUniversal::load_client_defined_storages()";
constexpr const char* prepare_signature = "bool KrModuleUniversal::client_defined_storage_prepare()";
constexpr const char* record_signature =
    "static bool KrModuleUniversal::split_client_defined_storage_record(const string&, "
    "KrModuleUniversal::ClientDefinedStorageInfo&)";
constexpr const char* run_signature = "unsigned int KrModuleUniversal::run()";

constexpr std::string_view word_local_directory = "local-directory";
constexpr std::string_view word_s3 = "s3";
constexpr std::string_view word_default = "default";

// Storage files are a few records long; anything far larger is not one.
constexpr std::uintmax_t max_storage_file_size = 16u << 20;


// The value of a JSON member as JSON text with every double quote removed.
std::string unquoted_text(const json::value& value) {
  std::string text = json::serialize(value);
  std::erase(text, '"');
  return text;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The text after a method word and the one separator character that follows it; empty when
// nothing follows them.
std::string after_method_word(const std::string& text, std::string_view word) {
  const std::size_t start = word.size() + 1;
  return text.size() > start ? text.substr(start) : std::string();
}

// Where a refused record came from, for the messages: "line 3" while loading, "record" otherwise.
std::string record_place(std::optional<std::size_t> line) {
  return line ? "line " + std::to_string(*line) : std::string("record");
}

void log_record_error(const std::string& what) {
  KrLogStream(KrLogLvl::Error) << record_signature << ": " << what << std::endl;
}

// Fills `out` from one storage record; every refusal is logged without the record's content.
bool parse_storage_record(const std::string& text, KrModuleUniversal::ClientDefinedStorageInfo& out,
                          std::optional<std::size_t> line) {
  const std::string place = record_place(line);
  try {
    json::error_code error;
    const json::value parsed = json::parse(text, error);
    if (error) {
      log_record_error("boost::json: " + error.message() + ": " + place + " is not valid JSON");
      return false;
    }
    const json::object* record = parsed.if_object();
    if (record == nullptr) {
      log_record_error("json value is not an object (" + place + ")");
      return false;
    }
    const json::value* id = record->if_contains("id");
    const json::value* method = record->if_contains("method");
    if (id == nullptr || method == nullptr) {
      log_record_error("storage record format is invalid: " + place + " has no member \"" +
                       (id == nullptr ? "id" : "method") + "\"");
      return false;
    }
    if (!id->is_int64()) {
      log_record_error("id is not a number: member \"id\" of " + place +
                       " is not an integer in the signed 64-bit range");
      return false;
    }
    const json::object* methods = method->if_object();
    if (methods == nullptr) {
      log_record_error("method is not an object (" + place + ")");
      return false;
    }
    if (methods->empty()) {
      out.id = id->as_int64();
      out.type = client_storage_type::default_storage;
      out.path.clear();
      return true;
    }
    for (const auto& member : *methods) {
      if (member.key() == word_local_directory) {
        out.id = id->as_int64();
        out.type = client_storage_type::local_directory;
        out.path = unquoted_text(member.value());
        return true;
      }
      if (member.key() == word_s3) {
        out.id = id->as_int64();
        out.type = client_storage_type::s3;
        out.path = json::serialize(member.value());
        return true;
      }
    }
    log_record_error("can't parse client defined storage json string: member \"method\" of " + place +
                     " names no known storage method");
  } catch (const std::bad_alloc&) {
    log_record_error("json parsing failed: out of memory (" + place + ")");
  } catch (const std::exception& exception) {
    log_record_error(std::string(exception.what()) + " (" + place + ")");
  }
  return false;
}

// The first line of the secret file, up to and without the first "\n" (a "\r" before it stays).
// No value when the file cannot be opened.
std::optional<std::string> read_first_line(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return std::nullopt;
  std::string line;
  std::getline(file, line);
  return line;
}

// The whole file in one read; no value on a failed or short read.
std::optional<std::string> read_whole(std::ifstream& file, std::uintmax_t size) {
  std::string data(static_cast<std::size_t>(size), '\0');
  file.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (static_cast<std::uintmax_t>(file.gcount()) != size) return std::nullopt;
  return data;
}

// The plaintext of a storage file: deciphered, and cut at its first zero byte.
std::string decipher_storage_file(const std::string& secret, const std::string& data) {
  namespace crypto = korvane::crypto;
  std::string plain = crypto::ctr_transform(crypto::key_from_text(secret),
                                            crypto::counter_from_iv_text(crypto::default_iv_text), data);
  const auto zero = plain.find('\0');
  if (zero != std::string::npos) plain.resize(zero);
  return plain;
}

// The non-empty lines of a text with their line numbers (counted from 1).
std::vector<std::pair<std::size_t, std::string>> numbered_lines(const std::string& text) {
  std::vector<std::pair<std::size_t, std::string>> lines;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    ++number;
    if (end > start) lines.emplace_back(number, text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}


}  // namespace

bool KrModuleUniversal::check_supported_client_defined_storage(int) { return false; }

// A module that cannot delete says so and fails: reporting the entries as deleted would let the
// client forget archives that are still there.
bool KrModuleUniversal::delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> storages) {
  KrLogStream(KrLogLvl::Warning) << "The module doesn't support deletion from client defined storage" << std::endl;
  for (const auto& [type, location] : storages) {
    KrLogStream(KrLogLvl::Warning) << "Type: " << type << " " << location << std::endl;
  }
  return false;
}

std::string KrModuleUniversal::get_task_secret() {
  const std::string& task_id = options_.task_id;
  if (task_id.empty()) {
    KrLogStream(KrLogLvl::Error) << "Task ID is empty" << std::endl;
  } else if (!is_safe_name_component(task_id)) {
    // Such an id would name a file outside the tasks directory: no path at all.
    KrLogStream(KrLogLvl::Error) << "Task ID " << korvane::double_quoted(task_id)
                                 << " can't be part of a file name: no task secret file" << std::endl;
    return {};
  }
  return std::string(korvane::paths::tasks_dir) + "//task_secret_" + task_id;
}

bool KrModuleUniversal::load_client_defined_storages() {
  const std::string& task_id = options_.task_id;
  if (task_id.empty()) {
    KrLogStream(KrLogLvl::Debug) << "No task id -  client defined storages loading skipped" << std::endl;
    return true;
  }
  try {
    const std::string secret_path = get_task_secret();
    if (secret_path.empty()) return false;  // the task id was refused, with its record
    KrLogStream(KrLogLvl::Debug) << "Check method of access to client defined storage" << std::endl;
    if (!fs::exists(secret_path)) {
      KrLogStream(KrLogLvl::Error) << load_signature << ": task secret file doesn't exist: " << secret_path
                                   << std::endl;
      return false;
    }
    const std::optional<std::string> secret = read_first_line(secret_path);
    if (!secret) {
      KrLogStream(KrLogLvl::Error) << load_signature << ": can't open task secret file: " << secret_path
                                   << std::endl;
      return true;
    }
    if (secret->empty()) {
      KrLogStream(KrLogLvl::Error) << load_signature << ": task secret is empty" << std::endl;
      return true;
    }

    const std::string storage_path = std::string(korvane::paths::tasks_dir) + "/" + task_id + ".client_defined_storages";
    if (!fs::exists(storage_path)) return true;
    const std::uintmax_t size = fs::file_size(storage_path);
    KrLogStream(KrLogLvl::Debug) << "Found the file of methods: " << storage_path << ", size: " << size << std::endl;
    std::ifstream file(storage_path, std::ios::binary);
    if (!file.is_open()) {
      KrLogStream(KrLogLvl::Error) << load_signature << ": can't open: " << storage_path << std::endl;
      return true;
    }
    if (size > max_storage_file_size) {
      KrLogStream(KrLogLvl::Error) << load_signature << ": " << storage_path << " is too large (" << size
                                   << " bytes) to be a list of client defined storages" << std::endl;
      return false;
    }
    const std::optional<std::string> data = read_whole(file, size);
    if (!data) {
      KrLogStream(KrLogLvl::Error) << load_signature << ": read error from " << storage_path << std::endl;
      return false;
    }

    for (const auto& [number, line] : numbered_lines(decipher_storage_file(*secret, *data))) {
      ClientDefinedStorageInfo storage;
      if (parse_storage_record(line, storage, number)) client_defined_storages_.push_back(std::move(storage));
    }
    if (!client_defined_storages_.empty()) {
      KrLogStream(KrLogLvl::Debug) << "CLient defined methods of access to the storage: "
                                   << client_defined_storages_.size() << std::endl;
    } else {
      KrLogStream(KrLogLvl::Debug) << client_defined_storages_.size()
                                   << " methods of access to client defined storage loaded" << std::endl;
    }
    return true;
  } catch (const std::exception& exception) {
    KrLogStream(KrLogLvl::Error) << load_signature << ": " << exception.what() << std::endl;
    return false;
  }
}

bool KrModuleUniversal::client_defined_storage_prepare() {
  if (client_defined_storages_.empty()) {
    KrLogStream(KrLogLvl::Warning) << prepare_signature << "No client defined storage" << std::endl;
    return true;
  }
  // Each storage is examined on a copy: the module's hook may change the list.
  for (std::size_t index = 0; index < client_defined_storages_.size(); ++index) {
    const ClientDefinedStorageInfo storage = client_defined_storages_[index];
    if (!check_supported_client_defined_storage(storage.type)) {
      KrLogStream(KrLogLvl::Info) << "The module doesn't support client defined storage type: " << storage.type
                                  << std::endl;
      return false;
    }
    current_cds_id_ = storage.id;
    current_cds_type_ = storage.type;

    if (storage.type == client_storage_type::default_storage) {
      KrLogStream(KrLogLvl::Info) << prepare_signature << " Using module default storage." << std::endl;
      options_.autonomous = true;
      return true;
    }
    if (storage.type != client_storage_type::local_directory) {
      KrLogStream(KrLogLvl::Error) << prepare_signature << ": unsupported client defined storage type: "
                                   << storage.type << std::endl;
      return false;
    }

    KrLogStream(KrLogLvl::Info) << "Use client defined storage '" << word_local_directory << "'@" << storage.path
                                << std::endl;
    std::error_code error;
    if (!fs::exists(storage.path, error)) {
      KrLogStream(KrLogLvl::Error) << storage.path << " doen't exist" << std::endl;
      continue;
    }
    if (!fs::is_directory(storage.path, error)) {
      KrLogStream(KrLogLvl::Error) << storage.path << " is not a directory" << std::endl;
      continue;
    }
    return use_local_directory_storage(storage.path);
  }
  KrLogStream(KrLogLvl::Error) << "There is no good client defined storage" << std::endl;
  return false;
}

// The selected storage is a usable local directory: the run works there in autonomous mode, and
// the names of the reference snapshot and of the meta file lose their storage prefix.
bool KrModuleUniversal::use_local_directory_storage(const std::string& directory) {
  if (options_.operation != Op::restore) options_.tmp_operation_directory = directory;
  if (!options_.supports_autonomous) {
    KrLogStream(KrLogLvl::Error) << "To use client defined storage the module MUST support autonomous mode"
                                 << std::endl;
    return false;
  }
  options_.autonomous = true;
  switch (options_.operation) {
    case Op::backup:
      if (!options_.remote_backup_host.empty()) {
        KrLogStream(KrLogLvl::Info) << "Unable to use remote backup host while you use client defined storage"
                                    << std::endl;
        options_.remote_backup_host.clear();
      }
      return strip_storage_prefix(options_.reference_snapshot, "Rename reference snapshot to: ");
    case Op::restore:
      return strip_storage_prefix(options_.meta_file, "Rename snapshot to: ");
    case Op::delete_from_client_defined_storage:
    case Op::verify_in_client_defined_storage:
      return true;
    default:
      KrLogStream(KrLogLvl::Info) << prepare_signature << ", line: " << 960
                                  << ": unsupported operation: " << static_cast<int>(options_.operation) << std::endl;
      return false;
  }
}

// A name in client-defined-storage form becomes the archive's own name, which later names a file
// in the storage directory: a name that would leave it is refused.
bool KrModuleUniversal::strip_storage_prefix(std::string& name, const char* rename_message) {
  ClientDefinedArchiveInfo archive;
  if (name.empty() || !split_client_defined_archive_name(name, archive)) return true;
  if (!is_safe_name_component(archive.name)) {
    KrLogStream(KrLogLvl::Error) << prepare_signature << ": the archive name in " << korvane::double_quoted(name)
                                 << " can't be a file name in the storage directory" << std::endl;
    return false;
  }
  name = archive.name;
  KrLogStream(KrLogLvl::Info) << rename_message << name << std::endl;
  return true;
}

bool KrModuleUniversal::split_client_defined_storage_record(const std::string& json, ClientDefinedStorageInfo& out) {
  return parse_storage_record(json, out, std::nullopt);
}

bool KrModuleUniversal::split_client_defined_archive_name(const std::string& name, ClientDefinedArchiveInfo& out) {
  static const std::pair<std::string_view, int> methods[] = {
      {word_local_directory, client_storage_type::local_directory}, {word_default, client_storage_type::default_storage}, {word_s3, client_storage_type::s3}};
  std::size_t word_length = 0;
  for (const auto& [word, type] : methods) {
    if (starts_with(name, word)) {
      out.type = type;
      word_length = word.size();
      break;
    }
  }
  if (word_length == 0) return false;
  // The one separator character after the method word is skipped, whatever it is.
  const std::size_t id_start = word_length + 1;
  if (id_start >= name.size()) return false;

  std::istringstream id_stream(name.substr(id_start));
  std::int64_t id = 0;
  if (!(id_stream >> id)) return false;
  out.id = id;

  const std::size_t at = name.find('@', id_start);
  if (at == std::string::npos || at + 1 >= name.size()) return false;
  out.name = name.substr(at + 1);
  return true;
}

bool KrModuleUniversal::parse_json_of_client_defined_storage(const std::string& json,
                                                             std::vector<std::pair<int, std::string>>& out) {
  const char* signature = __PRETTY_FUNCTION__;
  try {
    json::error_code error;
    const json::value parsed = json::parse(json, error);
    if (error) {
      KrLogStream(KrLogLvl::Error) << signature << ": exception: " << error.message() << std::endl;
      return false;
    }
    const json::object* request = parsed.if_object();
    if (request == nullptr) {
      KrLogStream(KrLogLvl::Error) << signature << ": json value is not an object" << std::endl;
      return false;
    }
    if (request->empty()) {
      out.emplace_back(client_storage_type::default_storage, std::string());
      return true;
    }
    for (const auto& member : *request) {
      std::string key(member.key());
      std::erase(key, '"');
      const std::string value = unquoted_text(member.value());
      KrLogStream(KrLogLvl::Debug) << "Key: " << key << ", value: " << value << std::endl;
      if (value.empty()) continue;
      if (starts_with(value, word_local_directory)) {
        out.emplace_back(client_storage_type::local_directory, after_method_word(value, word_local_directory));
      } else if (starts_with(value, word_s3)) {
        out.emplace_back(client_storage_type::s3, after_method_word(value, word_s3));
      } else {
        KrLogStream(KrLogLvl::Error) << signature << ": wrong client defined storage type here: " << value
                                     << std::endl;
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    KrLogStream(KrLogLvl::Error) << signature << ": json parsing failed: out of memory" << std::endl;
  } catch (const std::exception& exception) {
    KrLogStream(KrLogLvl::Error) << signature << ": " << exception.what() << std::endl;
  }
  return false;
}

unsigned int KrModuleUniversal::run_delete_from_client_defined_storage() {
  const std::string& request = options_.client_defined_storage_json;
  if (request.empty()) {
    KrLogStream(KrLogLvl::Error) << "Empty json content" << std::endl;
    return kr_exit::no;
  }
  std::vector<std::pair<int, std::string>> entries;
  if (!parse_json_of_client_defined_storage(request, entries)) {
    KrLogStream(KrLogLvl::Error) << run_signature << ": can't parse json" << std::endl;
    return kr_exit::storage_operation_failed;
  }
  if (!options_.meta_file.empty() && unpack_snapshot_file(options_.meta_file) != 0) {
    KrLogStream(KrLogLvl::Error) << "Unable to unpack snapshot file: " << korvane::double_quoted(options_.meta_file)
                                 << "." << std::endl;
    return kr_exit::not_available;
  }
  if (delete_from_client_defined_storage(entries)) return kr_exit::success;
  KrLogStream(KrLogLvl::Error) << run_signature << ": deletion from client defined storage failed" << std::endl;
  return kr_exit::storage_operation_failed;
}
