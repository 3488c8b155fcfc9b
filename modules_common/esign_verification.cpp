// Electronic-signature verification of an archive in a local-directory client-defined storage
// (operation 20): the client hands over the signatures of the archive and of the snapshot file in
// JSON; the archive is checked with krfd, the snapshot file with openssl, and the answer is one
// result line on standard output.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "kr_exit_codes.h"
#include "kr_file_io.h"
#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_paths.h"
#include "kr_quoting.h"
#include "kr_utils_common.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* verify_signature = "virtual bool KrModuleUniversal::verify_in_client_defined_storage()";
constexpr const char* write_signature = "bool KrModuleUniversal::write_esign(const string&, const string&)";
constexpr const char* check_signature =
    "bool KrModuleUniversal::check_filename_by_esing(const string&, const string&, const string&, const string&, "
    "bool)";

constexpr std::string_view openssl = "/usr/bin/openssl";
constexpr const char* result_prefix = "VERIFICATION RESULT:";

// JSON text of a value with every double quote removed (a plain string gives itself).
std::string unquoted_text(const json::value& value) {
  std::string text = json::serialize(value);
  std::erase(text, '"');
  return text;
}

// A digest name goes into the openssl command as the option "-<name>": only letters, digits,
// '-' and '_' (sha256, sha3-512, md_gost12_256), and not beginning with '-'.
bool is_valid_hash_name(const std::string& hash) {
  if (hash.empty() || hash.front() == '-') return false;
  return std::all_of(hash.begin(), hash.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// The bytes a hexadecimal text spells: pairs read the way a formatted stream read reads them; a
// pair that holds no number is skipped and a single last character ignored.
std::string decode_hex_pairs(const std::string& hex) {
  std::string bytes;
  for (std::size_t at = 0; at + 2 <= hex.size(); at += 2) {
    std::istringstream pair(hex.substr(at, 2));
    int value = 0;
    if (pair >> std::hex >> value) bytes += static_cast<char>(value & 0xff);
  }
  return bytes;
}

std::string esign_path(const std::string& task_id, const char* kind) {
  return std::string(korvane::paths::tasks_dir) + "/task_" + task_id + kind;
}

// A signature file of this verification: removed, with its record, when the verification is over,
// whichever way it ends.
class EsignFile {
 public:
  explicit EsignFile(std::string path) : path_(std::move(path)) {}
  ~EsignFile() {
    std::error_code error;
    fs::remove(path_, error);
    KrLogStream(KrLogLvl::Debug) << "Remove obsoleted e-sign " << path_ << std::endl;
  }
  EsignFile(const EsignFile&) = delete;
  EsignFile& operator=(const EsignFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A private directory for unpacking the snapshot file; operation 20 has no work directory.
class PrivateDirectory {
 public:
  PrivateDirectory() {
    std::string pattern = (fs::temp_directory_path() / "kr_esign_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("can't create a temporary directory: " + pattern);
    path_ = pattern;
  }
  ~PrivateDirectory() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Restores a value when the scope ends.
template <typename T>
class ScopedValue {
 public:
  ScopedValue(T& target, T value) : target_(target), previous_(std::move(target)) { target_ = std::move(value); }
  ~ScopedValue() { target_ = std::move(previous_); }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  T& target_;
  T previous_;
};

}  // namespace

bool KrModuleUniversal::parse_esign_json(const std::string& json_text, std::string& archive_name,
                                         std::string& archive_sign, std::string& snapshot_sign) {
  const char* signature = __PRETTY_FUNCTION__;
  try {
    const json::value parsed = json::parse(json_text);
    const json::object* object = parsed.if_object();
    if (object == nullptr) {
      KrLogStream(KrLogLvl::Error) << signature << ": json value is not an object" << std::endl;
      return false;
    }
    if (object->empty()) {
      KrLogStream(KrLogLvl::Error) << signature << ": json object value is empty" << std::endl;
      return false;
    }
    for (const auto& member : *object) {
      std::string key(member.key());
      std::erase(key, '"');
      if (key == "archive_name") archive_name = unquoted_text(member.value());
      if (key == "archive_sign") archive_sign = unquoted_text(member.value());
      if (key == "snapshot_sign") snapshot_sign = unquoted_text(member.value());
    }
    return true;
  } catch (const std::bad_alloc&) {
    KrLogStream(KrLogLvl::Error) << signature << ": json parsing failed: " << json_text << std::endl;
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << signature << ": " << error.what() << std::endl;
  }
  return false;
}

// The file is opened without following a symbolic link: a link placed beforehand in the tasks
// directory must not make this process write somewhere else.
bool KrModuleUniversal::write_esign(const std::string& hex, const std::string& path) {
  try {
    const std::string bytes = decode_hex_pairs(hex);
    korvane::UniqueFd descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!descriptor) {
      KrLogStream(KrLogLvl::Error) << write_signature << ": can't create: " << path << std::endl;
      return false;
    }
    const bool written = korvane::write_all(descriptor.get(), bytes) == 0;
    const bool closed = descriptor.close() == 0;
    if (!written || !closed) {
      ::unlink(path.c_str());  // a cut signature is no signature
      KrLogStream(KrLogLvl::Error) << write_signature << ": write error: " << path << std::endl;
      return false;
    }
    return true;
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << write_signature << ": " << error.what() << std::endl;
    return false;
  }
}

// Every outside word is quoted for the shell; only the exit status counts, and a command ended by
// a signal or whose status cannot be collected is a failed check.
bool KrModuleUniversal::check_filename_by_esing(const std::string& public_key, const std::string& hash,
                                                const std::string& sign_file, const std::string& file,
                                                bool use_openssl) {
  using korvane::shell_quoted;
  try {
    KrLogStream(KrLogLvl::Debug) << "Verify the file: " << file << " by e-sing located in " << sign_file
                                 << ", public key: " << public_key << std::endl;
    std::string command;
    if (use_openssl) {
      if (!is_valid_hash_name(hash)) {
        KrLogStream(KrLogLvl::Error) << check_signature << ": invalid sign hash name: " << korvane::double_quoted(hash)
                                     << std::endl;
        KrLogStream(KrLogLvl::Error) << ": Verification of: '" << file << "': [ failed ]" << std::endl;
        return false;
      }
      command = std::string(openssl) + " dgst -signature " + shell_quoted(sign_file) + " -" + hash + " -verify " +
                shell_quoted(public_key) + " " + shell_quoted(file);
    } else {
      command = std::string(korvane::paths::krfd) + " -n " + shell_quoted(file) + " -g " + shell_quoted(sign_file) +
                " --verify --public-key " + shell_quoted(public_key);
    }
    std::string output;
    if (kr_utils_common::execute_command(command, output) == 0) {
      KrLogStream(KrLogLvl::Info) << "Verification of: '" << file << "': [ ok ]" << std::endl;
      return true;
    }
    KrLogStream(KrLogLvl::Error) << ": Verification of: '" << file << "': [ failed ]" << std::endl;
    return false;
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << check_signature << ": " << error.what() << std::endl;
    return false;
  }
}

bool KrModuleUniversal::verify_in_client_defined_storage() {
  std::string archive_name;
  std::string archive_sign;
  std::string snapshot_sign;
  if (!parse_esign_json(options_.esign_json, archive_name, archive_sign, snapshot_sign)) {
    KrLogStream(KrLogLvl::Error) << verify_signature << ": can't parse json: " << options_.esign_json << std::endl;
    return false;
  }
  ClientDefinedArchiveInfo archive;
  if (!split_client_defined_archive_name(archive_name, archive) || archive.type != client_storage_type::local_directory) {
    KrLogStream(KrLogLvl::Error) << verify_signature << ": unsupported client defined storage here: " << archive_name
                                 << std::endl;
    return false;
  }
  // The task id names the signature files: it must stay one name inside the tasks directory.
  if (!options_.task_id.empty() && !is_safe_name_component(options_.task_id)) {
    KrLogStream(KrLogLvl::Error) << verify_signature << ": task ID " << korvane::double_quoted(options_.task_id)
                                 << " can't be part of a file name" << std::endl;
    return false;
  }
  if (!is_valid_hash_name(options_.sign_hash)) {
    KrLogStream(KrLogLvl::Error) << verify_signature << ": invalid sign hash name: "
                                 << korvane::double_quoted(options_.sign_hash) << std::endl;
    return false;
  }

  std::optional<EsignFile> archive_esign;
  if (!write_esign(archive_sign, esign_path(options_.task_id, ".archive.sign"))) return false;
  archive_esign.emplace(esign_path(options_.task_id, ".archive.sign"));
  KrLogStream(KrLogLvl::Debug) << "Create e-sign " << archive_esign->path() << std::endl;

  std::optional<EsignFile> snapshot_esign;
  if (!write_esign(snapshot_sign, esign_path(options_.task_id, ".snapshot.sign"))) return false;
  snapshot_esign.emplace(esign_path(options_.task_id, ".snapshot.sign"));
  KrLogStream(KrLogLvl::Debug) << "Create e-sign " << snapshot_esign->path() << std::endl;

  const bool archive_good =
      check_filename_by_esing(options_.key_file, options_.sign_hash, archive_esign->path(), archive.name, false);
  const bool snapshot_good =
      check_filename_by_esing(options_.key_file, options_.sign_hash, snapshot_esign->path(), options_.meta_file, true);
  archive_esign.reset();
  snapshot_esign.reset();

  std::cout << result_prefix << (archive_good && snapshot_good ? "Trusted" : "Wrong status") << std::endl;
  return true;
}

// The snapshot file is unpacked into a private directory and kept: it is the very file whose
// signature is checked afterwards, and the client still owns it.
unsigned int KrModuleUniversal::run_verify_in_client_defined_storage() {
  std::optional<PrivateDirectory> unpack_directory;
  if (!options_.meta_file.empty()) {
    unpack_directory.emplace();
    options_.tmp_operation_directory = unpack_directory->path();
    int unpacked = 0;
    {
      const ScopedValue<bool> keep_snapshot_file(options_.autonomous, true);
      unpacked = unpack_snapshot_file(options_.meta_file);
    }
    if (unpacked != 0) {
      KrLogStream(KrLogLvl::Error) << "Unable to unpack snapshot file: " << korvane::double_quoted(options_.meta_file)
                                   << "." << std::endl;
      return kr_exit::not_available;
    }
  }
  return verify_in_client_defined_storage() ? kr_exit::success : kr_exit::storage_operation_failed;
}
