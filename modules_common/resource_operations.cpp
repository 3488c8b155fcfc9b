// The sequences of the operations that work on one resource or one archived record: backup,
// backup list and create replica; restore and apply replica. Each step either goes on or ends
// the run with its exit code; the resource lock, when taken, is held until the sequence returns.
#include <optional>
#include <string>
#include <utility>

#include <boost/filesystem.hpp>

#include "kr_exit_codes.h"
#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_quoting.h"

namespace {

namespace fs = boost::filesystem;
using Op = KrModuleOperations;
using LockGuard = std::optional<korvane::module::resource_file_scoped_lock>;

constexpr const char* defect_warning =
    "The work of the module is completed without a guarantee of completeness and consistency of the data";


// Runs a callable when the scope ends, on every path.
template <typename Action>
class AtScopeExit {
 public:
  explicit AtScopeExit(Action action) : action_(std::move(action)) {}
  ~AtScopeExit() { action_(); }
  AtScopeExit(const AtScopeExit&) = delete;
  AtScopeExit& operator=(const AtScopeExit&) = delete;

 private:
  Action action_;
};

// Commands start with "cd /" and the Docker engine resolves bind mounts on its own, so every
// later step must see the work directory as an absolute path.
void make_absolute(std::string& directory) {
  if (!directory.empty()) directory = fs::absolute(directory).string();
}

unsigned int completed(bool defect) {
  if (!defect) return kr_exit::success;
  KrLogStream(KrLogLvl::Warning) << defect_warning << std::endl;
  return kr_exit::defect;
}

}  // namespace

bool KrModuleUniversal::resource_passes_local_restrictions() {
  switch (options_.operation) {
    case Op::backup:
      if (check_local_restrictions()) return true;
      KrLogStream(KrLogLvl::Error) << "Backup module:" << " Unable to backup this resource "
                                   << korvane::double_quoted(options_.resource) << "." << " Local restriction." << std::endl;
      return false;
    case Op::backup_list: {
      // A list that exists but cannot be read restricts everything (its reader says why).
      const auto restrictions = read_local_restrictions();
      return restrictions && options_.resource_list.check_local_restrictions(*restrictions);
    }
    default:
      if (check_local_restrictions()) return true;
      KrLogStream(KrLogLvl::Error) << "Backup module: " << "Unable to backup this resource "
                                   << korvane::double_quoted(options_.resource) << " due to the local restriction." << std::endl;
      return false;
  }
}

// Without a work directory a restore or replica would unpack at the file-system root.
bool KrModuleUniversal::restore_work_directory_given() const {
  if (!options_.tmp_operation_directory.empty()) return true;
  KrLogStream(KrLogLvl::Error) << "Restore module: you must define tmp_operation_directory directory." << std::endl;
  return false;
}

unsigned int KrModuleUniversal::run_backup_operation() {
  const bool is_replica = options_.operation == Op::create_replica;
  LockGuard lock;
  if (!take_resource_lock(options_.resource, lock)) return kr_exit::not_available;
  if (!module_config_loaded()) return kr_exit::not_available;

  if (options_.tmp_operation_directory.empty()) {
    KrLogStream(KrLogLvl::Error) << "Backup module: you must define tmp_operation_directory directory." << std::endl;
    return kr_exit::no_work_directory;
  }
  if (options_.archive_name.empty()) {
    KrLogStream(KrLogLvl::Error) << "Backup module: you must define archive name." << std::endl;
    return kr_exit::no_archive_name;
  }
  // The archive name becomes file names and a list-file line inside the work directory.
  if (!is_safe_name_component(options_.archive_name)) {
    KrLogStream(KrLogLvl::Error) << "Backup module: the archive name " << korvane::double_quoted(options_.archive_name)
                                 << " can't be used as a file name in the work directory." << std::endl;
    return kr_exit::no_archive_name;
  }
  if (!fits_file_name(options_.archive_name, archive_name_room)) {
    KrLogStream(KrLogLvl::Error) << "Backup module: the archive name " << korvane::double_quoted(options_.archive_name)
                                 << " is too long for the file names of a backup." << std::endl;
    return kr_exit::no_archive_name;
  }
  if (!key_file_has_cipher("Backup module: ")) return kr_exit::backup_failed;
  make_absolute(options_.tmp_operation_directory);
  // The deepest names: N.snap_dir/N.meta and the temporary names its writers use.
  const std::string unusable =
      unusable_work_directory(options_.tmp_operation_directory, 2 * (options_.archive_name.size() + archive_name_room));
  if (!unusable.empty()) {
    KrLogStream(KrLogLvl::Error) << "Backup module: the work directory "
                                 << korvane::double_quoted(options_.tmp_operation_directory)
                                 << " can't hold the files of a backup: " << unusable << "." << std::endl;
    return kr_exit::no_work_directory;
  }
  if (!make_snapshot_directories()) return kr_exit::no_work_directory;
  // A backup that does not finish takes its snapshot directory with it; one that finishes has
  // packed it into the snapshot file and removed it already.
  bool finished = false;
  const AtScopeExit remove_unfinished([this, &finished] {
    if (!finished) remove_snapshot_directory();
  });

  if (options_.local_restrictions && !resource_passes_local_restrictions()) return kr_exit::local_restriction;

  if (!resource_exists()) {
    KrLogStream(KrLogLvl::Error) << "Backup module:" << " Unable to backup this resource " << korvane::double_quoted(options_.resource)
                                 << "." << " Resource doesn't exist." << std::endl;
    return kr_exit::not_available;
  }

  if (!options_.reference_snapshot.empty()) {
    // A reference named like this backup would unpack into the backup's own snapshot directory.
    if (fs::path(options_.reference_snapshot).stem().string() == options_.archive_name) {
      KrLogStream(KrLogLvl::Error) << "Backup module:" << " The reference snapshot file "
                                   << korvane::double_quoted(options_.reference_snapshot)
                                   << " has the name of the archive being created." << std::endl;
      return kr_exit::not_available;
    }
    if (unpack_snapshot_file(options_.reference_snapshot) != 0) {
      KrLogStream(KrLogLvl::Error) << "Backup module:" << " Unable to unpack reference snapshot file: "
                                   << korvane::double_quoted(options_.reference_snapshot) << "." << std::endl;
      return kr_exit::not_available;
    }
  }

  if (!krfd_backup_arguments_usable()) return kr_exit::backup_failed;

  // From here on T/N is this run's export, removed however the backup ends. (A backup on a remote
  // host packs the remote host's files; the remote run's clean-up deals with what it copied.)
  module_work_directory_claimed_ = options_.remote_backup_host.empty();
  const AtScopeExit remove_export([this] { remove_module_work_directory(); });
  if (!prepare_resource_before_backup(is_replica)) return kr_exit::backup_failed;
  mark_backup_prepared();
  const bool backed_up = make_backup();
  // Whatever the outcome of the krfd run; the shutdown handling shares this one-time step.
  if (!release_resource_once()) return kr_exit::backup_failed;
  if (!backed_up || !close_backup(is_replica)) return kr_exit::backup_failed;
  finished = true;
  return completed(defect_);
}

unsigned int KrModuleUniversal::run_restore_operation() {
  LockGuard lock;
  if (!take_resource_lock(options_.record_id, lock)) return kr_exit::not_available;
  if (!module_config_loaded()) return kr_exit::not_available;

  if (!restore_work_directory_given()) return kr_exit::restore_failed;
  // Before the restore directory is made: nothing of the run may happen.
  if (!key_file_has_cipher("Restore module: ")) return kr_exit::restore_failed;
  make_absolute(options_.tmp_operation_directory);
  if (define_restore_directory() != 0) return kr_exit::restore_failed;

  if (!options_.meta_file.empty() && unpack_snapshot_file(options_.meta_file) != 0) {
    KrLogStream(KrLogLvl::Error) << "Unable to unpack snapshot file: " << korvane::double_quoted(options_.meta_file) << "."
                                 << std::endl;
    return kr_exit::not_available;
  }

  // A failed step makes this run the last one of its task, so that its clean-up runs now.
  const auto fail_as_last_run = [this] {
    last_file_ = true;
    close_restore();
    return kr_exit::restore_failed;
  };
  if (!before_restore()) return fail_as_last_run();
  const bool restored = make_restore(false);
  const bool after_restore_succeeded = after_restore();
  if (!restored || !after_restore_succeeded) return fail_as_last_run();

  if (last_file_) {
    const bool deployed =
        after_restore_last_file() && (without_deployment_restore_ || deployment(false));
    if (!deployed) {
      close_restore();
      return kr_exit::restore_failed;
    }
  }
  if (without_deployment_restore_) {
    remove_reference_snapshot_directory();
  } else {
    close_restore();
  }
  return completed(defect_);
}

unsigned int KrModuleUniversal::run_apply_replica_operation() {
  LockGuard lock;
  if (!take_resource_lock(options_.record_id, lock)) return kr_exit::not_available;
  if (!module_config_loaded()) return kr_exit::not_available;

  if (!restore_work_directory_given()) return kr_exit::restore_failed;
  if (!key_file_has_cipher("Restore module: ")) return kr_exit::restore_failed;
  // From here on the reference snapshot directory goes on every exit.
  const AtScopeExit remove_reference([this] { remove_reference_snapshot_directory(); });
  make_absolute(options_.tmp_operation_directory);
  if (unpack_snapshot_file(options_.meta_file) != 0) {
    KrLogStream(KrLogLvl::Error) << "Unable to unpack snapshot file: " << korvane::double_quoted(options_.meta_file) << "."
                                 << std::endl;
    return kr_exit::not_available;
  }
  if (!before_restore()) return kr_exit::restore_failed;
  const bool applied = apply_replica();
  const bool after_restore_succeeded = after_restore();
  if (!applied || !after_restore_succeeded) return kr_exit::restore_failed;
  if (!after_restore_last_file() || !deployment(true)) return kr_exit::restore_failed;
  return completed(defect_);
}
