// The backup run: the krfd backup command line built from the options and module parameters,
// its run on the local host, and the closing steps that report the files made to the client.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_paths.h"
#include "kr_quoting.h"
#include "kr_utils_common.h"

namespace {

constexpr const char* common_signature = "bool KrModuleUniversal::make_backup_cmd_common(std::string&)";
constexpr const char* locally_signature = "bool KrModuleUniversal::make_backup_locally()";
constexpr const char* close_signature = "bool KrModuleUniversal::close_backup(const bool&)";
constexpr const char* arguments_signature = "bool KrModuleUniversal::krfd_backup_arguments_usable() const";

std::string q(const std::string& word) { return korvane::shell_quoted(word); }

std::string key_files() {
  return std::string(korvane::paths::master_key) + "," + std::string(korvane::paths::secret_key);
}

std::string joined(const std::vector<std::string>& entries, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += separator;
    text += entries[i];
  }
  return text;
}

// krfd runs with the usual mask 022 (it makes its archive, meta and signature files 0600 itself);
// everything the module writes later is private again. The mask is process-wide, so it is widened
// only around the one child run.
class KrfdFileMask {
 public:
  KrfdFileMask() { ::umask(022); }
  ~KrfdFileMask() { ::umask(077); }
  KrfdFileMask(const KrfdFileMask&) = delete;
  KrfdFileMask& operator=(const KrfdFileMask&) = delete;
};

std::string backup_kind(int backup_type) {
  switch (backup_type) {
    case 1:
      return "a full";
    case 2:
      return "an incremental";
    case 3:
      return "a differential";
    default:
      return "an unknown";
  }
}

// What krfd checks at its start, with the texts it refuses them with; each gives "" when krfd
// takes the value. The checks only go as far as the form: whether the store answers, or the key
// file holds a key, krfd finds out itself.

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}


// The media store (-M): an absolute directory, or ssh:// with a host before the directory.
std::string krfd_refusal_of_media_store(const std::string& store) {
  constexpr std::string_view ssh_scheme = "ssh://";
  std::string why;
  if (std::any_of(store.begin(), store.end(), is_control)) {
    why = "it holds control characters";
  } else if (store.starts_with(ssh_scheme)) {
    const auto slash = store.find('/', ssh_scheme.size());
    if (slash == std::string::npos) {
      why = "no absolute directory after the host";
    } else if (slash == ssh_scheme.size()) {
      why = "not a host name: ''";
    }
  } else if (store.find("://") != std::string::npos) {
    why = "only ssh:// reaches another host";
  } else if (!store.starts_with('/')) {
    why = "not an absolute directory";
  }
  if (why.empty()) return {};
  return "unsupported media store '" + korvane::with_controls_escaped(store) + "' (" + why +
         "): give an absolute directory or ssh://[user@]host[:port]/absolute/directory";
}

// The task id (-T) names the task's directory in the store.
std::string krfd_refusal_of_task_id(const std::string& task_id) {
  if (task_id.empty()) return "the media store needs -T (the task id)";
  if (is_safe_name_component(task_id)) return {};
  return "the task id (-T) '" + korvane::with_controls_escaped(task_id) +
         "' cannot name a directory of the media store";
}

// The cipher (-C) is one krfd knows, and its key file (-k, given and present by now) is a
// regular file that only its owner may use.
std::string krfd_refusal_of_cipher(const std::string& cipher, const std::string& key_file) {
  constexpr std::array<std::string_view, 3> known = {"nocrypt", "aes256", "kuznyechik"};
  if (std::find(known.begin(), known.end(), cipher) == known.end()) {
    return "unknown cipher '" + cipher + "' (-C takes one of: nocrypt, aes256, kuznyechik); nothing was written";
  }
  if (cipher == "nocrypt") return {};
  struct stat status {};
  if (::stat(key_file.c_str(), &status) != 0) return {};
  if (!S_ISREG(status.st_mode)) return "the key file " + key_file + " is not a regular file";
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return "the key file " + key_file + " may be read or written by other users; allow its owner alone (chmod 600)";
  }
  return {};
}

// Runs `action` and turns a file-system error into an Error record of `signature` and false.
template <typename Action>
bool guarded_filesystem(const char* signature, Action&& action) {
  try {
    action();
    return true;
  } catch (const boost::filesystem::filesystem_error& error) {
    KrLogStream(KrLogLvl::Error) << signature << ": filesystem error: " << error.what() << std::endl;
  } catch (const std::filesystem::filesystem_error& error) {
    KrLogStream(KrLogLvl::Error) << signature << ": filesystem error: " << error.what() << std::endl;
  }
  return false;
}

// The files a backup made, as the client is told about them.
struct BackupResult {
  bool autonomous = false;
  std::int64_t storage_type = 0;
  std::int64_t storage_id = 0;
  std::string archive;
  std::string snapshot;
  std::string signature;
};

// Each line is flushed: the client reads them while the module still runs.
void print_result_lines(const BackupResult& result) {
  if (result.autonomous) {
    if (result.storage_type == client_storage_type::local_directory) {
      std::cout << "CLIENT DEFINED STORAGE:" << "local-directory" << "@" << result.storage_id << std::endl;
    } else if (result.storage_type == client_storage_type::default_storage) {
      std::cout << "CLIENT DEFINED STORAGE:" << "default" << "@" << result.storage_id << std::endl;
    }
  }
  std::cout << "MAIN ARCHIVE FILENAME:" << result.archive << std::endl;
  std::cout << "MAIN SNAPSHOT FILENAME:" << result.snapshot << std::endl;
  std::cout << "MAIN ARCHIVE SIGN FILENAME:" << result.signature << std::endl;
}

// krfd's listing of the archive that `meta` describes, passed to the client unchanged.
bool print_file_listing(const std::string& meta) {
  const std::string command = std::string(korvane::paths::krfd) + " -l " + q(meta) + " -v 1";
  std::string output;
  const int status = kr_utils_common::execute_command(command, output);
  if (status != 0) {
    KrLogStream(KrLogLvl::Error) << close_signature << ": command produced error: " << command << std::endl;
    KrLogStream(KrLogLvl::Error) << "Command output start: ---------------------------------------------- "
                                 << std::endl;
    KrLogStream(KrLogLvl::Error) << output << std::endl;
    KrLogStream(KrLogLvl::Error) << "Command output end ------------------------------------------------- "
                                 << std::endl;
    return false;
  }
  std::cout << "FILE LISTING START:" << std::endl;
  std::cout << output;
  std::cout << "FILE LISTING END" << std::endl;
  return true;
}

}  // namespace

void KrModuleUniversal::add_krfd_options_to_command(std::string& command) const {
  std::string flags;
  for (const auto& name : krfd_flag_names_) {
    const auto found = krfd_flags_.find(name);
    if (found != krfd_flags_.end()) flags += name + ":" + found->second + ",";
  }
  if (flags.empty()) return;
  flags.pop_back();
  command += " -e " + q(flags);
}

bool KrModuleUniversal::make_backup_cmd_common(std::string& command) {
  command = "cd / && " + std::string(korvane::paths::krfd) + " -a " + q(hash_algorithm_);
  command += hash_length_ == 256 ? " -2 " : " -5 ";

  const std::string block_size = std::to_string(block_size_);
  const std::string& list_file = options_.resource_list_file;
  if (list_file.empty()) {
    if (boost::filesystem::is_directory(options_.resource)) {
      command += " -b " + block_size + " -c . ";
    } else {
      command += " -b " + block_size + " -c " + q(options_.resource);
    }
  } else {
    if (!boost::filesystem::exists(list_file)) {
      KrLogStream(KrLogLvl::Error) << common_signature << ": resource list file doesn't exist: " << list_file
                                   << std::endl;
      return false;
    }
    if (!boost::filesystem::is_regular_file(list_file)) {
      KrLogStream(KrLogLvl::Error) << common_signature << ": resource list file is not a regular file: "
                                   << list_file << std::endl;
      return false;
    }
    command += " -b " + block_size + " -c " + q(list_file);
  }

  if (options_.parallelism != 1) command += " -p " + std::to_string(options_.parallelism);
  add_krfd_options_to_command(command);

  if (options_.local_restrictions) {
    const auto entries = read_local_restrictions();
    if (!entries) {
      // Never back up past a restriction list that exists but cannot be read.
      KrLogStream(KrLogLvl::Error) << common_signature << ": unable to read the local restriction list: "
                                   << options_.restriction_list_path << std::endl;
      return false;
    }
    command += " -x " + q(key_files() + "," + joined(*entries, ","));
  } else {
    command += " -x " + key_files();
  }

  if (numeric_owner_) command += " --numeric-owner";

  const int backup_type = options_.backup_type;
  if (backup_type != 1 && backup_type != 2 && backup_type != 3) {
    KrLogStream(KrLogLvl::Error) << common_signature << ": wrong backup type: " << backup_type << std::endl;
    return false;
  }
  if (!reference_meta_file_given()) return false;
  if (backup_needs_reference()) command += " -S " + q(options_.reference_meta_file);

  if (options_.compress != 0) command += " -z " + compress_mode_str(static_cast<unsigned int>(options_.compress));
  if (options_.memory_threshold != 0) command += " --memory-threshold " + std::to_string(options_.memory_threshold);
  return true;
}

bool KrModuleUniversal::reference_meta_file_given() const {
  if (!backup_needs_reference() || !options_.reference_meta_file.empty()) return true;
  KrLogStream(KrLogLvl::Error) << common_signature << ": you must define reference snapshot name (-s option)"
                               << std::endl;
  return false;
}

bool KrModuleUniversal::krfd_backup_arguments_usable() const {
  if (!reference_meta_file_given() || !cipher_key_file_present("")) return false;
  std::string problem;
  if (!options_.autonomous) {
    problem = krfd_refusal_of_media_store(options_.media_server);
    if (problem.empty()) problem = krfd_refusal_of_task_id(options_.task_id);
  }
  // A backup on a remote host refuses every cipher itself (make_backup_remotely).
  if (problem.empty() && options_.remote_backup_host.empty()) {
    problem = krfd_refusal_of_cipher(options_.crypto_algorithm, options_.key_file);
  }
  if (problem.empty()) return true;
  KrLogStream(KrLogLvl::Error) << arguments_signature << ": " << problem << std::endl;
  return false;
}

bool KrModuleUniversal::backup_needs_reference() const {
  const int backup_type = options_.backup_type;
  return backup_type == 3 || (backup_type == 2 && !allow_incremental_without_reference_);
}

// krfd's status 100 sets the same flag: close_backup and the operation sequence treat both alike.
void KrModuleUniversal::mark_export_inconsistent() { defect_ = true; }

bool KrModuleUniversal::make_backup() {
  if (!options_.remote_backup_host.empty()) return make_backup_remotely();
  return make_backup_locally();
}

bool KrModuleUniversal::make_backup_locally() {
  backup_done_ = false;
  // The command runs from "/": a relative work directory would name another place there.
  if (!options_.tmp_operation_directory.starts_with('/')) {
    KrLogStream(KrLogLvl::Error) << locally_signature << ": the work directory is not an absolute path: "
                                 << options_.tmp_operation_directory << std::endl;
    return false;
  }

  std::string command;
  try {
    if (!make_backup_cmd_common(command)) return false;

    if (options_.autonomous) {
      command += " -n " + q(archive_filename());
      command += " -m " + q(meta_filename());
    } else {
      command += " -M " + q(options_.media_server) + " -N " + q(options_.archive_name) + " -T " + q(options_.task_id);
      command += " -s " + q(get_task_secret());
      command += " -m " + q(meta_filename());
    }

    if (options_.dgst) {
      command += " -g " + q(archive_sign_filename());
      command += " --passin " + std::string(korvane::paths::master_key);
      command += " --sign " + std::string(korvane::paths::secret_key);
    }

    if (options_.local_restrictions && boost::filesystem::exists(options_.restriction_list_path)) {
      command += " -X " + q(options_.restriction_list_path);
    }

    if (!append_cipher_options(command, "")) return false;

    command += " 2>&1";
  } catch (const boost::filesystem::filesystem_error& error) {
    KrLogStream(KrLogLvl::Error) << locally_signature << ": filesystem error: " << error.what() << std::endl;
    return false;
  } catch (const std::filesystem::filesystem_error& error) {
    KrLogStream(KrLogLvl::Error) << locally_signature << ": filesystem error: " << error.what() << std::endl;
    return false;
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << locally_signature << ": exception: " << error.what() << std::endl;
    return false;
  }

  std::string output, result;
  bool succeeded = false;
  {
    const KrfdFileMask mask;
    succeeded = run_krfd_command(command, output, krfd_pid_, result);
  }
  if (!succeeded) {
    KrLogStream(KrLogLvl::Error) << locally_signature << ": " << command << std::endl;
    KrLogStream(KrLogLvl::Error) << "krfd out: " << output << std::endl;
  }
  backup_done_ = succeeded;
  return succeeded;
}

bool KrModuleUniversal::close_backup(const bool& is_replica) {
  if (!guarded_filesystem(close_signature, [this] { boost::filesystem::remove_all(leveldb_directory_path()); })) {
    return false;
  }
  if (pack_snapshot_file() != 0) {
    KrLogStream(KrLogLvl::Error) << close_signature << ": can't create the main snapshot file: " << std::endl;
    return false;
  }

  const std::string main_archive = options_.autonomous ? archive_filename() : snapshot_filename();
  print_result_lines(BackupResult{options_.autonomous, current_cds_type_, current_cds_id_, main_archive,
                                  snapshot_filename(), archive_sign_filename()});

  if (!is_replica && file_list_ && boost::filesystem::exists(main_archive)) {
    if (!print_file_listing(meta_filename())) return false;
  }

  const bool removed = guarded_filesystem(close_signature, [this] {
    boost::filesystem::remove_all(snapshot_directory_path());
    const std::string reference = reference_snapshot_directory_path();
    if (!reference.empty() && boost::filesystem::exists(reference)) {
      KrLogStream(KrLogLvl::Info) << "Remove obsolete file: " << reference << std::endl;
      boost::filesystem::remove_all(reference);
    }
  });
  if (!removed) return false;

  if (options_.supports_archiving && options_.archiving) {
    if (defect_) {
      // The archive may lack part of the resource: removing the resource would lose that part.
      KrLogStream(KrLogLvl::Warning) << close_signature << ": the resource '" << options_.resource
                                     << "' is kept in archiving mode because the backup is not complete"
                                     << std::endl;
    } else {
      make_archiving();
      // A resource that should have gone but is still there is a failed task, not a success.
      if (archiving_failed_) {
        KrLogStream(KrLogLvl::Error) << close_signature << ": the resource '" << options_.resource
                                     << "' could not be removed in archiving mode" << std::endl;
        return false;
      }
    }
  }

  KrLogStream(KrLogLvl::Info) << "The task to make " << backup_kind(options_.backup_type) << " backup of resource '"
                              << options_.resource << "' completed successfully" << std::endl
                              << std::endl;
  return true;
}
