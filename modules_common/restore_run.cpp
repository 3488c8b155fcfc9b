// Restore and replica runs: the krfd command that unpacks an archive into the work directory, and
// the clean-up of the restore side.
//
// Every word that comes from outside the program (names, ids, paths, the cipher) goes into the
// command line through korvane::shell_quoted, so krfd receives it as one argument whatever it
// holds; the pieces, their order and their blanks are those of the command krfd expects.
#include <exception>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_paths.h"
#include "kr_quoting.h"

namespace {

constexpr const char* make_restore_signature = "bool KrModuleUniversal::make_restore(const bool&)";
constexpr const char* close_restore_signature = "virtual void KrModuleUniversal::close_restore()";
constexpr const char* remove_reference_signature = "void KrModuleUniversal::remove_reference_snapshot_directory()";

using korvane::shell_quoted;

// Removes a directory tree, logging instead of throwing; used only by the clean-up operations.
void remove_tree_logged(const std::string& directory, const char* signature) {
  try {
    boost::filesystem::remove_all(directory);
  } catch (const boost::filesystem::filesystem_error& error) {
    KrLogStream(KrLogLvl::Error) << signature << ": boost::filesystem: " << error.what() << std::endl;
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << signature << ": exception: " << error.what() << std::endl;
  }
}

}  // namespace

bool KrModuleUniversal::make_restore(const bool& is_replica) {
  try {
    // An archive kept in client-defined storage is named method@id@name.
    if (options_.autonomous && !client_defined_storages_.empty()) {
      ClientDefinedArchiveInfo archive;
      const bool split = split_client_defined_archive_name(options_.archive_name, archive);
      if (!split || (archive.type != client_storage_type::local_directory && archive.type != client_storage_type::default_storage)) {
        KrLogStream(KrLogLvl::Error) << make_restore_signature
                                     << ": unsupported client defined storage here: " << options_.archive_name
                                     << std::endl;
        return false;
      }
      if (archive.type == client_storage_type::default_storage) {
        KrLogStream(KrLogLvl::Info) << "Module default storage. Skipping krfd run." << std::endl;
        return true;
      }
      // The own name of an archive in a storage directory is one file name there.
      if (!is_safe_name_component(archive.name)) {
        KrLogStream(KrLogLvl::Error) << make_restore_signature << ": archive name in client defined storage is "
                                     << "not a plain file name: "
                                     << korvane::double_quoted(archive.name) << std::endl;
        return false;
      }
      options_.archive_name = archive.name;
      KrLogStream(KrLogLvl::Info) << "Rename restored object to: " << options_.archive_name << std::endl;
    }

    std::string command = std::string(korvane::paths::krfd) + " -a " + shell_quoted(hash_algorithm_) +
                          (hash_length_ == 256 ? " -2 " : " -5 ") + " -b " + std::to_string(block_size_);
    if (options_.autonomous) {
      command += " -r " + shell_quoted(options_.archive_name);
    } else {
      command += " -R " + shell_quoted(options_.record_id);
      command += " -M " + shell_quoted(options_.media_server) + " -T " + shell_quoted(options_.task_id);
      // A task id that cannot name a file gives no secret path (its record is written already).
      const std::string task_secret = get_task_secret();
      if (task_secret.empty()) {
        KrLogStream(KrLogLvl::Error) << make_restore_signature << ": no task secret file for the task id "
                                     << korvane::double_quoted(options_.task_id) << std::endl;
        return false;
      }
      command += " -s " + shell_quoted(task_secret);
      // Without -M there is no reference meta file: krfd then takes the record as the store has it
      // (an empty -m would name a file it cannot open).
      if (!options_.reference_meta_file.empty()) command += " -m " + shell_quoted(options_.reference_meta_file);
    }
    command += " -d " + shell_quoted(options_.tmp_operation_directory);

    if (!append_cipher_options(command, std::string(make_restore_signature) + ": ")) return false;
    if (is_replica) command += " -E ";
    if (options_.parallelism != 1) command += " -p " + std::to_string(options_.parallelism);
    if (!options_.granular_list.empty()) command += " -f " + shell_quoted(options_.granular_list);
    if (options_.set_to_numeric) command += " --set-to-numeric";
    add_krfd_options_to_command(command);
    command += " 2>&1";

    std::string output;
    std::string result;
    const bool unpacked = run_krfd_command(command, output, krfd_pid_, result);
    if (!unpacked) {
      KrLogStream(KrLogLvl::Error) << make_restore_signature << ": " << command << std::endl;
      KrLogStream(KrLogLvl::Error) << "krfd out: " << output << std::endl;
    } else if (!is_replica) {
      KrLogStream(KrLogLvl::Info) << "The archive '" << options_.record_id << "' has been unpacked successfully"
                                  << std::endl;
    }
    return unpacked;
  } catch (const boost::filesystem::filesystem_error& error) {
    KrLogStream(KrLogLvl::Error) << make_restore_signature << ": filesystem error: " << error.what() << std::endl;
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << make_restore_signature << ": std exception: " << error.what() << std::endl;
    KrLogStream(KrLogLvl::Error) << make_restore_signature << ": " << error.what() << std::endl;
  }
  return false;
}

bool KrModuleUniversal::apply_replica() { return make_restore(true); }

void KrModuleUniversal::close_restore() {
  remove_reference_snapshot_directory();

  const bool after_last_run = options_.operation == KrModuleOperations::restore && last_file_ && remove_tmp_directory_;
  if (!after_last_run) return;
  const std::string& directory = options_.tmp_operation_directory;
  // The client's -d is never removed, whatever failed: only the chain's own restore directory
  // (made from the task's names, or the archive-to-patch directory an earlier run made) goes
  // after its last run.
  if (!restore_directory_owned_ && !patched_restore_directory_own_) {
    KrLogStream(KrLogLvl::Info) << "Keep operation directory that this task did not create: " << directory
                                << std::endl;
    return;
  }
  KrLogStream(KrLogLvl::Info) << "Remove temporary operation directory: " << directory << std::endl;
  remove_tree_logged(directory, close_restore_signature);
}

void KrModuleUniversal::remove_reference_snapshot_directory() {
  try {
    const std::string directory = reference_snapshot_directory_path();
    // Nothing was unpacked in this run: there is nothing of ours to remove.
    if (reference_snapshot_directory_.empty() || directory.empty()) return;
    if (!boost::filesystem::exists(directory)) return;
    KrLogStream(KrLogLvl::Info) << "Remove obsolete snapshot directory: " << directory << std::endl;
    remove_tree_logged(directory, remove_reference_signature);
  } catch (const boost::filesystem::filesystem_error& error) {
    KrLogStream(KrLogLvl::Error) << remove_reference_signature << ": boost::filesystem: " << error.what() << std::endl;
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << remove_reference_signature << ": exception: " << error.what() << std::endl;
  } catch (...) {
    // Called from the shutdown path as well: nothing may leave it.
  }
}
