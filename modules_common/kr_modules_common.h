// The abstract module class: owns the options and the run-time state of the one operation a
// module program performs, implements the operation flow and calls the module through the
// virtual operations below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "kr_module_options.h"
#include "module_resource_lock.h"
#include "module_signal_handler.h"
#include "os_snapshot.h"

namespace kr_config {
class ConfigFile;
}

// Escapes the shell-special characters of a text in place with backslashes.
void shield_string_for_command(std::string& text);
// Splits a dotted version text into "major.minor", the third and the fourth part.
int split_full_version(const std::string& full, std::string& main_version, std::string& third,
                       std::string& fourth);
// True when a name (archive name, record id) can become one path component or one list-file
// line: not empty, not "." or "..", no '/' and no control character.
bool is_safe_name_component(const std::string& name);
// The most bytes that the names a backup forms from its archive name add to it: ".krfd.signature"
// and the temporary name under which krfd writes that file first.
inline constexpr std::size_t archive_name_room = 40;
// True when `name` with `room` more bytes still fits in one file name.
bool fits_file_name(const std::string& name, std::size_t room);
// Why `directory` cannot serve as a work directory whose names reach `room` bytes below it (the
// root directory, a name in it too long for a file name, or paths too long), empty when it can.
std::string unusable_work_directory(const std::string& directory, std::size_t room);

// The kinds of client-defined storage, numbered as the backup client numbers them.
namespace client_storage_type {
inline constexpr int local_directory = 1;
inline constexpr int s3 = 2;
inline constexpr int default_storage = 3;
}  // namespace client_storage_type

class KrModuleUniversal {
  // The signal handlers act on the module's pause state.
  friend class KrModuleSignalHandler;

 public:
  // One client-defined storage of the task.
  struct ClientDefinedStorageInfo {
    std::int32_t type = 0;
    std::int64_t id = 0;  // the client's id at its full width; never cut to 32 bits
    std::string path;
  };
  // The parts of an archive name in client-defined storage.
  struct ClientDefinedArchiveInfo {
    std::int32_t type = 0;
    std::int64_t id = 0;
    std::string name;
  };

  // A block device as lsblk describes it; filled in place by get_block_device_info.
  struct block_device_info {
    std::string name;
    std::uint64_t size = 0;  // bytes
    bool ro = false;
    std::string type;  // "lvm" for an LVM logical volume
    std::vector<std::string> mountpoints;  // each as lsblk's JSON text: a path keeps its quotes
    std::string fstype;
    std::string fsver;
    std::string label;
    std::string uuid;
    std::uint64_t fsavail = 0;  // bytes
  };

  // One OS snapshot of the "multiple" family.
  struct OsSnapshot {
    std::unique_ptr<Snapshot> snapshot;  // null once the snapshot was removed
    std::string mount_path;    // where it was mounted, or what the caller passed without a mount
    std::string block_device;  // the device that was snapshotted; what its removal names
    bool mounted = false;      // this run mounts or mounted it at mount_path, a directory it made
  };

  explicit KrModuleUniversal(const KrModuleOptions& options);
  virtual ~KrModuleUniversal();

  KrModuleUniversal(const KrModuleUniversal&) = delete;
  KrModuleUniversal& operator=(const KrModuleUniversal&) = delete;

  // Prepares the one run of the process; false when the command line is refused.
  bool init(int argc, char** argv);
  // Performs the selected operation; the result is the process exit code. Throws nothing.
  unsigned int run();

  bool find_special_param(const std::string& name, std::string& value) const;
  bool has_special_param_passed_from_client(const std::string& name) const;

  const KrModuleOptions& options() const { return options_; }

  const std::string& get_OS_snapshot_type() const { return snapshot_type_; }
  bool is_OS_snapshot_using() const { return use_snapshot_; }
  const std::string& script_before_snapshot() const { return script_before_snapshot_; }
  const std::string& script_after_snapshot() const { return script_after_snapshot_; }
  const std::string& script_error_snapshot() const { return script_error_snapshot_; }

  // Block devices and mount points; each failure is logged and gives "" or false.
  // The mount point of the file system that holds `path`.
  std::string get_mountpoint(const std::string& path) const;
  // The device that /proc/mounts names for the visible mount at `mount_point`, or with `resolve`
  // its canonical path.
  std::string get_block_device(const std::string& mount_point, bool resolve) const;
  // Fills `info` from two lsblk queries; fields the output does not name keep their values.
  bool get_block_device_info(const std::string& device, block_device_info& info) const;

  // Configuration upgrade ("-u old:new:update"): merges the three files and writes the result
  // over the new one; true when the merged file was written.
  bool upgrade_config();
  // The merged content: the new file's lines as descriptions, then its variables with the values
  // taken over from the update and old files. Touches no file.
  kr_config::ConfigFile get_merged_config(const kr_config::ConfigFile& old_config,
                                          const kr_config::ConfigFile& new_config,
                                          const kr_config::ConfigFile& update_config);

  // Hooks every module implements.
  virtual bool prepare_resource_before_backup(const bool& is_replica) = 0;
  virtual bool release_resource_after_backup() = 0;
  virtual bool load_module_config() = 0;
  virtual void usage_custom() = 0;
  virtual int check_client(const bool& verbose) = 0;
  virtual std::string get_full_module_version() = 0;
  virtual int list_header_labels() = 0;
  virtual int list_all_resources() = 0;
  virtual int list_all_resources_with_header_labels() = 0;
  virtual bool resource_exists() = 0;
  virtual bool before_restore() = 0;
  virtual bool after_restore() = 0;
  virtual bool after_restore_last_file() = 0;
  virtual bool deployment(const bool& is_replica) = 0;
  virtual void autonomous_options() = 0;
  virtual void make_archiving() = 0;

  // Operations with framework bodies that a module may override.
  virtual void list_restore_parameters();
  virtual void load_custom_module_parameters();
  virtual bool need_esign_for_operation(KrModuleOperations operation);
  // Verifies the signatures of --esign over the archive in client-defined storage and over the
  // -M snapshot file and prints the result line; true when the verification ran, whatever it found.
  virtual bool verify_in_client_defined_storage();
  virtual bool parse_esign_json(const std::string& json, std::string& archive_name, std::string& archive_sign,
                                std::string& snapshot_sign);
  virtual int get_config_option_presence_type(const std::string& name);
  virtual std::string resolve_config_option_merge_conflict(const std::string& name,
                                                           const std::string& old_value);
  virtual bool check_supported_client_defined_storage(int type);
  virtual std::string archive_sign_filename();
  virtual int define_restore_directory();
  virtual bool delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> storages);
  virtual bool apply_replica();
  virtual void close_restore();
  // The operation's clean-up when a shutdown signal ends the process.
  virtual void handle_shutdown_signal();

  // Pause and continue, driven by SIGTSTP and SIGCONT.
  void send_signal_to_krfd(int sig);
  // Marks the module paused, logs it and holds the caller until the pause ends.
  void set_to_pause();
  bool is_paused();
  void continue_working();

  // The backup's release step: runs release_resource_after_backup at most once per backup and
  // only after the preparation succeeded (both the backup sequence and the shutdown use it).
  // True when the step was not due or the hook succeeded.
  bool release_resource_once();
  // Called by the backup sequence right after prepare_resource_before_backup succeeded.
  void mark_backup_prepared();

 protected:
  // Command line and module parameters.
  bool parse_module_options(int argc, char** argv, KrModuleOptions& options);
  void parce_param_string();
  void usage(const std::string& program_path);
  void module_properties();
  std::string compress_mode_str(unsigned int mode);

  // Local restrictions. The list is read afresh on every call; no value means that the list
  // exists but could not be read, which must never pass for "nothing is restricted".
  std::optional<std::vector<std::string>> read_local_restrictions() const;
  // False when the resource of the run is on the list, or when the list cannot be read.
  bool check_local_restrictions() const;

  void init_krfd_flags();

  // Work-directory layout and snapshot files.
  std::string archive_filename() const;
  std::string meta_filename() const;
  std::string snapshot_filename() const;
  std::string snapshot_directory_path() const;
  std::string leveldb_directory_path() const;
  std::string reference_snapshot_directory_path() const;
  int unpack_snapshot_file(const std::string& file);
  int pack_snapshot_file() const;
  // Makes T and a new snapshot directory with its leveldb directory; false after an Error record.
  bool make_snapshot_directories();
  // Removes the snapshot directory of a backup that did not finish; logs instead of throwing.
  void remove_snapshot_directory() noexcept;
  // T/N, where a module exports the resource for krfd and writes its list file.
  std::string module_work_directory_path() const;
  // Removes T/N once the module's preparation has begun in this run, whatever the backup's
  // outcome: the archive is the backup, and the export beside it is a plain copy of the resource
  // (of an encrypted backup too). Logs instead of throwing; later calls do nothing.
  void remove_module_work_directory() noexcept;
  // The name of the restore directory without ".rest"; nothing after an Error record when the
  // name would not stay one name inside the work directory.
  std::optional<std::string> restore_name() const;

  // krfd list file and special records.
  bool add_to_krfd_list_file(const std::string& path, const std::map<std::string, std::string>& records,
                             bool append);
  bool append_some_special();

  // krfd runs.
  bool run_krfd_command(const std::string& command, std::string& output, pid_t& pid, std::string& result);
  void add_krfd_options_to_command(std::string& command) const;
  // Appends " -C <cipher> -k <key file>" when a cipher was asked; false, after an Error record
  // that begins with `error_prefix`, when the key file is not given or does not exist.
  bool append_cipher_options(std::string& command, const std::string& error_prefix) const;
  // True when no cipher was asked, or the key file is given and exists; otherwise false after an
  // Error record that begins with `error_prefix`. A key file without a cipher is refused too
  // (key_file_has_cipher).
  bool cipher_key_file_present(const std::string& error_prefix) const;
  // False, after an Error record that begins with `error_prefix`, when a key file (-k) was given
  // without a cipher (-C): krfd would write or read the archive unencrypted, and the client would
  // take it for an encrypted one. "-C nocrypt" with a key file says that on purpose. Only the runs
  // that hand the cipher to krfd ask this: the signature check reads -k as its public key.
  bool key_file_has_cipher(const std::string& error_prefix) const;
  // True when the backup has the reference meta file that its type passes to krfd (-S); false
  // after an Error record otherwise.
  bool reference_meta_file_given() const;
  // Refuses, before the module exports anything, what krfd would refuse in the backup command:
  // the framework's own checks of the command line (reference meta file, key file), then the
  // ones krfd makes at its start (media store form, task id, cipher name, a key file only its
  // owner may use), with the messages krfd gives. False after an Error record.
  bool krfd_backup_arguments_usable() const;
  bool make_backup_cmd_common(std::string& command);
  // True when a backup of the run's type passes a reference snapshot to krfd (-S); without one
  // (-s) krfd is not started, so a module may refuse before it exports anything.
  bool backup_needs_reference() const;
  // A module's export that is complete but not consistent (the resource changed while it was
  // read): the backup goes on and ends as after krfd's status 100, with exit code 100, the result
  // lines printed and the resource kept in archiving mode.
  void mark_export_inconsistent();
  bool make_backup();
  bool make_backup_locally();
  // The backup run on options_.remote_backup_host through ssh; true when krfd succeeded there and
  // the meta file came back.
  bool make_backup_remotely();
  // Removes what a remote backup copied to the remote host and its snapshot directory there;
  // `ssh_prefix` is the ssh command line up to the remote command. True when both removals worked.
  bool cleanup_remote_host(const std::string& ssh_prefix);
  // The shutdown's part of it: when the remote backup may have left anything on the remote host,
  // removes it in one ssh session with a short time-out. Logs instead of failing.
  void cleanup_remote_host_at_shutdown();
  // The remote commands that remove the copies and the directories a remote backup made; with
  // `missing_files_expected` a copy that is not there is no failure.
  std::vector<std::string> remote_cleanup_commands(bool missing_files_expected);
  // The reference meta file that a remote backup copies to the remote host; empty when the run
  // names none to krfd.
  std::string remote_reference_meta_file() const;
  bool close_backup(const bool& is_replica);

  // Restore and replica runs.
  bool make_restore(const bool& is_replica);
  void remove_reference_snapshot_directory();

  // Resource lock. reassign_resource_locker binds resource_lock_ to (this program, resource),
  // creating and opening its lock file; false after an Error record when that fails.
  bool reassign_resource_locker(const std::string& resource);
  // Takes the resource lock of the run for `key` without waiting, when the module declares
  // single_data_source (otherwise nothing is locked and the result is true). On success `guard`
  // holds the lock until it is destroyed; false, after the records, when the lock cannot be set
  // up or another process holds it.
  bool take_resource_lock(const std::string& key, std::optional<korvane::module::resource_file_scoped_lock>& guard);

  // Client-defined storage.
  bool load_client_defined_storages();
  bool client_defined_storage_prepare();
  std::string get_task_secret();
  static bool split_client_defined_storage_record(const std::string& json, ClientDefinedStorageInfo& out);
  static bool split_client_defined_archive_name(const std::string& name, ClientDefinedArchiveInfo& out);
  bool parse_json_of_client_defined_storage(const std::string& json,
                                            std::vector<std::pair<int, std::string>>& out);
  // Operation 19 after the module configuration has loaded; the result is the exit code.
  unsigned int run_delete_from_client_defined_storage();
  // Steps of client_defined_storage_prepare for a usable local directory.
  bool use_local_directory_storage(const std::string& directory);
  bool strip_storage_prefix(std::string& name, const char* rename_message);

  // Hook scripts. Runs the script of that name in the scripts directory with `argument`; true
  // when it ran and exited with status 0. File-system errors are thrown to the caller.
  bool run_script(const std::string& script, const std::string& argument);
  // Restore: 7 when a restored file is sparse (its data is probably incomplete), else 0.
  std::int32_t check_file_to_restore_for_sparse(const std::string& file) const;

  // OS snapshots. The single one of the resource: taken of the device that holds `resource` (or
  // of `device` when given), mounted read-only at tmp_operation_directory/task_id; the "multiple"
  // ones: of any path, each mounted where the caller says. A creation that fails after the
  // snapshot was made removes it again. A shutdown removes every snapshot of the run.
  bool create_OS_snapshot(std::string& device, bool mount, std::string& mount_directory, std::string& mount_point);
  bool mount_OS_snapshot(const std::string& device, std::string& mount_directory, const std::string& options) const;
  bool umount_OS_snapshot() const;
  bool remove_OS_snapshot();
  bool create_OS_snapshot_multiple(const std::string& path, std::string& device, bool mount,
                                   std::string& mount_directory, std::string& mount_point);
  bool mount_OS_snapshot_multiple(const std::string& device, std::string& mount_directory,
                                  const std::string& options) const;
  bool umount_OS_snapshot_multiple(const std::string& mount_directory) const;
  bool remove_all_OS_snapshots();
  std::uint64_t calculate_OS_snapshot_size(std::uint64_t device_size) const;

  // Electronic-signature verification.
  // Operation 20 after the module configuration has loaded; the result is the exit code.
  unsigned int run_verify_in_client_defined_storage();
  // Writes the bytes a hexadecimal text spells into a new or emptied file.
  bool write_esign(const std::string& hex, const std::string& path);
  // Checks one file against one signature file with krfd, or with openssl when use_openssl.
  bool check_filename_by_esing(const std::string& public_key, const std::string& hash, const std::string& sign_file,
                               const std::string& file, bool use_openssl);

 private:
  // The task checks of init for a backup that loads no client-defined storage.
  bool task_usable_at_start();
  // Steps of run().
  unsigned int dispatch_operation();
  unsigned int answer_backup_type_query() const;
  // Loads the module configuration; false after the Error record when it does not load.
  bool module_config_loaded();
  // The sequences of the operations that work on one resource or record; each result is the
  // exit code of the run.
  unsigned int run_backup_operation();
  unsigned int run_restore_operation();
  unsigned int run_apply_replica_operation();
  bool resource_passes_local_restrictions();
  // Steps of the OS snapshot creation shared by both families (see os_snapshots.cpp).
  bool take_OS_snapshot(const std::string& path, std::string& device, bool mount, std::string& mount_directory,
                        std::string& mount_point, bool multiple);
  bool os_snapshot_task_id_usable(const char* signature) const;
  bool mount_pending_OS_snapshot(const std::string& device, std::string& mount_directory, const std::string& options);
  // Undoes a creation that failed after the back-end made the snapshot.
  void roll_back_OS_snapshot(bool multiple, bool mounted, const std::string& mount_directory);
  void run_error_script();
  bool restore_work_directory_given() const;

 protected:

  KrModuleOptions options_;
  std::map<std::string, std::string> special_records_;
  bool allow_incremental_without_reference_ = false;
  bool remove_tmp_directory_ = true;
  std::string hash_algorithm_ = "sha2";
  std::int32_t hash_length_ = 256;
  std::uint32_t block_size_ = 16384;
  bool file_list_ = false;
  bool numeric_owner_ = false;
  bool ignore_errors_snapshot_ = true;
  std::vector<std::string> krfd_flag_names_;
  std::map<std::string, std::string> krfd_flags_;
  bool last_file_ = false;
  std::string tmp_catalog_;
  bool without_deployment_restore_ = false;
  pid_t krfd_pid_ = 0;
  // Written by the pause and continue handlers while the pause loop reads it.
  std::atomic<bool> paused_{false};
  // The inter-process lock of the pair (this program, resource of the run); bound by
  // reassign_resource_locker.
  korvane::module::resource_file_lock resource_lock_;
  std::string reference_snapshot_directory_;
  // Set once define_restore_directory has moved the work directory into a restore directory that
  // the task itself made (not one the client gave with the archive-to-patch option); only such a
  // directory may be removed after the last run.
  bool restore_directory_owned_ = false;
  // Set once define_restore_directory has found the archive-to-patch directory: the restore
  // directory an earlier run of the same chain made below the work directory. The last run of the
  // chain removes it; a shutdown of one of its runs leaves it to the chain.
  bool patched_restore_directory_own_ = false;
  // Set once a backup has made its snapshot directory; a shutdown then takes the directory along.
  bool snapshot_directory_made_ = false;
  // The directories a remote backup made on the remote host for the reference meta file, the
  // deepest first (none when they were there already); its clean-up takes them away again.
  std::vector<std::string> remote_reference_directories_made_;
  // Set when a remote backup starts making its directories on the remote host, cleared when its
  // clean-up ran; read by the shutdown handler, which cleans the remote host while it is set.
  std::atomic<bool> remote_host_holds_copies_{false};
  // Set right before the module's preparation starts: T/N is this run's export from then on.
  // Read by a shutdown handler.
  std::atomic<bool> module_work_directory_claimed_{false};
  // Installed by init; destroyed first of all, which gives the signals their default handling back.
  std::unique_ptr<KrModuleSignalHandler> signal_handler_;
  // The backup's preparation ran / its release step ran; read by the shutdown handler.
  std::atomic<bool> backup_prepared_{false};
  std::atomic<bool> backup_released_{false};
  std::map<std::string, std::string> special_params_;
  bool shutdown_requested_ = false;
  bool backup_done_ = false;
  bool defect_ = false;
  // Set by make_archiving when the resource could not be removed in archiving mode; close_backup
  // then ends the backup as a failure (the hook itself returns nothing).
  bool archiving_failed_ = false;
  std::vector<ClientDefinedStorageInfo> client_defined_storages_;
  std::int32_t current_cds_type_ = 0;
  std::int64_t current_cds_id_ = 0;
  bool use_snapshot_ = false;
  std::string snapshot_type_;
  std::int32_t snapshot_size_ = 10;
  std::string script_before_snapshot_;
  std::string script_after_snapshot_;
  std::string script_error_snapshot_;
  // OS snapshots. The main flow changes these only while the shutdown signals are held back,
  // so the shutdown handler always finds them whole.
  std::unique_ptr<Snapshot> os_snapshot_;
  std::string os_snapshot_device_;  // the device os_snapshot_ was taken of
  std::vector<OsSnapshot> os_snapshots_;
  OsSnapshot os_snapshot_pending_;  // a "multiple" snapshot between its creation and its record
};
