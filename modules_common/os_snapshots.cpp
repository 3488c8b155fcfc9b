// OS snapshots of a module: find the device that holds a resource, take an LVM or dattobd
// snapshot of it sized as a share of the device, run the hook scripts around it, mount it
// read-only, and later unmount and destroy it.
//
// The snapshot's mount directory and the back-ends' names are made from the task id, so a
// snapshot is only taken with a task id that is one safe file name (with an empty one the
// snapshot would be mounted over the work directory itself). A snapshot stays reachable until it
// is removed: a creation that fails after the back-end made it removes it at once, a second
// snapshot of the resource is refused while the first is held, and removal names the device the
// snapshot was taken of.
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <boost/filesystem.hpp>

#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_quoting.h"
#include "kr_utils_common.h"

namespace {

namespace fs = boost::filesystem;

constexpr const char* create_signature =
    "bool KrModuleUniversal::create_OS_snapshot(std::string&, bool, std::string&, std::string&)";
constexpr const char* create_multiple_signature =
    "bool KrModuleUniversal::create_OS_snapshot_multiple(const string&, std::string&, bool, std::string&, "
    "std::string&)";
constexpr const char* mount_signature =
    "bool KrModuleUniversal::mount_OS_snapshot(const string&, std::string&, const string&) const";
constexpr const char* mount_multiple_signature =
    "bool KrModuleUniversal::mount_OS_snapshot_multiple(const string&, std::string&, const string&) const";
constexpr const char* umount_signature = "bool KrModuleUniversal::umount_OS_snapshot() const";
constexpr const char* umount_multiple_signature =
    "bool KrModuleUniversal::umount_OS_snapshot_multiple(const string&) const";

std::string q(const std::string& word) { return korvane::shell_quoted(word); }

// The directory as /proc/mounts writes it: absolute, without links or dot elements.
std::string as_mounts_lists_it(const std::string& directory) {
  boost::system::error_code error;
  const fs::path canonical = fs::weakly_canonical(directory, error);
  return error ? directory : canonical.string();
}

// A mount directory this run made for a mount that then failed goes again (when still empty).
void remove_made_directory(bool made, const std::string& directory) {
  boost::system::error_code ignored;
  if (made) fs::remove(directory, ignored);
}

// The mount directory of a "multiple" snapshot must be new: an existing one may hold other data or
// be another mount. False after an Error record when nothing was made.
bool made_new_mount_directory(const std::string& directory) {
  if (fs::create_directories(directory)) return true;
  KrLogStream(KrLogLvl::Error) << mount_multiple_signature << ": Create directory failed: " << directory << std::endl;
  return false;
}

bool mounted_in_new_directory(const std::string& device, const std::string& directory, const std::string& options) {
  const std::string command = "mount " + options + " " + q(device) + " " + q(directory);
  std::string output;
  if (kr_utils_common::execute_command(command, output) != 0) {
    KrLogStream(KrLogLvl::Error) << mount_multiple_signature << ": command: " << command << "; result: " << output
                                 << std::endl;
    remove_made_directory(true, directory);
    return false;
  }
  KrLogStream(KrLogLvl::Info) << "Mount: " << directory << ", block device: " << device << std::endl;
  return true;
}

}  // namespace

std::uint64_t KrModuleUniversal::calculate_OS_snapshot_size(std::uint64_t device_size) const {
  const double share = std::round(static_cast<double>(snapshot_size_) * static_cast<double>(device_size) / 100.0);
  const double blocks = std::round(share / 512.0);
  return static_cast<std::uint64_t>(blocks) * 512;
}

bool KrModuleUniversal::os_snapshot_task_id_usable(const char* signature) const {
  if (is_safe_name_component(options_.task_id)) return true;
  KrLogStream(KrLogLvl::Error) << signature << ": an OS snapshot needs a task id that is one file name, not "
                               << korvane::double_quoted(options_.task_id) << std::endl;
  return false;
}

bool KrModuleUniversal::create_OS_snapshot(std::string& device, bool mount, std::string& mount_directory,
                                           std::string& mount_point) {
  return take_OS_snapshot(options_.resource, device, mount, mount_directory, mount_point, false);
}

bool KrModuleUniversal::create_OS_snapshot_multiple(const std::string& path, std::string& device, bool mount,
                                                    std::string& mount_directory, std::string& mount_point) {
  return take_OS_snapshot(path, device, mount, mount_directory, mount_point, true);
}

bool KrModuleUniversal::take_OS_snapshot(const std::string& path, std::string& device, bool mount,
                                         std::string& mount_directory, std::string& mount_point, bool multiple) {
  const char* signature = multiple ? create_multiple_signature : create_signature;
  if (!use_snapshot_) {
    KrLogStream(KrLogLvl::Info) << "Snapshots are not used " << std::endl;
    return false;
  }
  defect_ = true;
  if (!os_snapshot_task_id_usable(signature)) return false;
  if (!multiple && os_snapshot_) {
    KrLogStream(KrLogLvl::Error) << signature
                                 << ": the OS snapshot of the resource is taken already; remove it before taking another"
                                 << std::endl;
    return false;
  }

  const std::string used_mount_point = device.empty() ? get_mountpoint(path) : mount_point;
  const std::string block_device = device.empty() ? get_block_device(used_mount_point, true) : device;
  KrLogStream(KrLogLvl::Info) << "Resource mountpoint: " << used_mount_point << std::endl;
  KrLogStream(KrLogLvl::Info) << "Resource is located at the block device: " << block_device << std::endl;

  block_device_info info;
  if (!get_block_device_info(block_device, info)) {
    KrLogStream(KrLogLvl::Error) << "Can't get block device info: " << block_device << std::endl;
    return false;
  }
  const std::uint64_t size = calculate_OS_snapshot_size(info.size);
  KrLogStream(KrLogLvl::Info) << "Block device " << block_device << ", name: " << info.name << ", size: " << info.size
                              << " bytes" << std::endl;
  KrLogStream(KrLogLvl::Info) << "Expected OS snapshot size: " << size << " bytes" << std::endl;
  KrLogStream(KrLogLvl::Info) << "Try to use snapshot to make a backup: " << snapshot_type_ << std::endl;
  if (size == 0) {
    KrLogStream(KrLogLvl::Error) << signature << ": unable to create a snapshot with a size of zero" << std::endl;
    return false;
  }

  std::unique_ptr<Snapshot> back_end = SnapshotFactory().createSnapshot(info.type, snapshot_type_);
  if (!back_end || !back_end->check(block_device)) return false;
  if (!script_before_snapshot_.empty()) {
    KrLogStream(KrLogLvl::Info) << "Run script '" << script_before_snapshot_ << "' before snapshot creation"
                                << std::endl;
    if (!run_script(script_before_snapshot_, "before")) return false;
  }

  // Published before it is made, so that a shutdown from here on removes it.
  Snapshot* const snapshot = back_end.get();
  {
    const KrShutdownSignalsHeld held;
    if (multiple) {
      os_snapshot_pending_ = OsSnapshot{std::move(back_end), mount_directory, block_device, false};
    } else {
      os_snapshot_ = std::move(back_end);
      os_snapshot_device_ = block_device;
    }
  }
  std::string snapshot_device;
  if (!snapshot->create(block_device, info.name, used_mount_point, options_.task_id, size, snapshot_device)) {
    {
      const KrShutdownSignalsHeld held;
      if (multiple) {
        os_snapshot_pending_ = OsSnapshot();
      } else {
        os_snapshot_.reset();
      }
    }
    run_error_script();
    return false;
  }
  device = snapshot_device;

  bool mounted = false;
  try {
    if (mount) {
      const std::string options = std::string("-o ro,norecovery") + (info.fstype == "xfs" ? ",nouuid" : "");
      mounted = multiple ? mount_pending_OS_snapshot(snapshot_device, mount_directory, options)
                         : mount_OS_snapshot(snapshot_device, mount_directory, options);
      if (!mounted) {
        roll_back_OS_snapshot(multiple, false, mount_directory);
        return false;
      }
    }
    if (!script_after_snapshot_.empty()) {
      KrLogStream(KrLogLvl::Info) << "Run script '" << script_after_snapshot_ << "' after snapshot creation"
                                  << std::endl;
      if (!run_script(script_after_snapshot_, "after")) {
        roll_back_OS_snapshot(multiple, mounted, mount_directory);
        return false;
      }
    }
  } catch (...) {
    roll_back_OS_snapshot(multiple, mounted, mount_directory);
    throw;
  }

  mount_point = used_mount_point;
  if (multiple) {
    const KrShutdownSignalsHeld held;
    os_snapshot_pending_.mount_path = mount_directory;
    os_snapshot_pending_.mounted = mounted;
    os_snapshots_.push_back(std::move(os_snapshot_pending_));
    os_snapshot_pending_ = OsSnapshot();
  }
  defect_ = false;
  return true;
}

// The error script undoes what the before script did (an application paused for the snapshot, say),
// whichever step after it failed.
void KrModuleUniversal::run_error_script() {
  if (script_error_snapshot_.empty()) return;
  KrLogStream(KrLogLvl::Info) << "Run script '" << script_error_snapshot_ << "' after snapshot creation failed"
                              << std::endl;
  run_script(script_error_snapshot_, "error");
}

void KrModuleUniversal::roll_back_OS_snapshot(bool multiple, bool mounted, const std::string& mount_directory) {
  KrLogStream(KrLogLvl::Warning) << "The OS snapshot is removed again, since its creation did not finish"
                                 << std::endl;
  run_error_script();
  if (!multiple) {
    if (mounted) umount_OS_snapshot();
    if (os_snapshot_->remove(os_snapshot_device_)) {
      const KrShutdownSignalsHeld held;
      os_snapshot_.reset();
    }
    return;
  }
  const bool still_mounted = mounted && !umount_OS_snapshot_multiple(mount_directory);
  const bool removed = os_snapshot_pending_.snapshot->remove(os_snapshot_pending_.block_device);
  const KrShutdownSignalsHeld held;
  // A snapshot that is still there keeps its record, so that its removal can be tried again.
  if (!removed) {
    os_snapshot_pending_.mount_path = mount_directory;
    os_snapshot_pending_.mounted = still_mounted;
    os_snapshots_.push_back(std::move(os_snapshot_pending_));
  }
  os_snapshot_pending_ = OsSnapshot();
}

bool KrModuleUniversal::mount_OS_snapshot(const std::string& device, std::string& mount_directory,
                                          const std::string& options) const {
  mount_directory = options_.tmp_operation_directory + "/" + options_.task_id;
  const bool made = fs::create_directory(mount_directory);
  const std::string command = "mount " + options + " " + q(device) + " " + q(mount_directory);
  std::string output;
  if (kr_utils_common::execute_command(command, output) != 0) {
    KrLogStream(KrLogLvl::Error) << mount_signature << ": command: " << command << std::endl;
    KrLogStream(KrLogLvl::Error) << output << std::endl;
    remove_made_directory(made, mount_directory);
    return false;
  }
  KrLogStream(KrLogLvl::Info) << "Mount: " << mount_directory << ", block device: " << device << std::endl;
  return true;
}

bool KrModuleUniversal::mount_OS_snapshot_multiple(const std::string& device, std::string& mount_directory,
                                                   const std::string& options) const {
  if (mount_directory.empty()) mount_directory = options_.tmp_operation_directory + "/" + options_.task_id;
  return made_new_mount_directory(mount_directory) && mounted_in_new_directory(device, mount_directory, options);
}

// As mount_OS_snapshot_multiple, for the snapshot being created: its record names the mount from
// before the mount command starts, so that a shutdown at any later moment unmounts it (the unmount
// takes only a mount that is there) and can then remove the snapshot.
bool KrModuleUniversal::mount_pending_OS_snapshot(const std::string& device, std::string& mount_directory,
                                                  const std::string& options) {
  if (mount_directory.empty()) mount_directory = options_.tmp_operation_directory + "/" + options_.task_id;
  if (!made_new_mount_directory(mount_directory)) return false;
  {
    const KrShutdownSignalsHeld held;
    os_snapshot_pending_.mount_path = mount_directory;
    os_snapshot_pending_.mounted = true;
  }
  if (mounted_in_new_directory(device, mount_directory, options)) return true;
  const KrShutdownSignalsHeld held;
  os_snapshot_pending_.mounted = false;
  return false;
}

namespace {

// Unmounts the snapshot mounted at `directory` and removes the then empty directory. A directory
// that is missing, or no mount point, is left as it is.
bool unmount_snapshot_directory(const KrModuleUniversal& module, const std::string& directory, const char* signature) {
  try {
    if (!fs::exists(directory)) return true;
    const std::string listed = as_mounts_lists_it(directory);
    const std::string device = module.get_block_device(listed, true);
    if (device.empty()) return true;
    // By the directory: the snapshot's device may be mounted elsewhere too.
    const std::string command = "umount -lf " + q(listed);
    std::string output;
    if (kr_utils_common::execute_command(command, output) != 0) {
      KrLogStream(KrLogLvl::Error) << signature << ": command: " << command << "; result: " << output << std::endl;
      return false;
    }
    // Only the directory the mount left; anything in it is not the snapshot's and stays.
    fs::remove(directory);
    KrLogStream(KrLogLvl::Info) << "Unmount successful: " << directory << ", block device: " << device
                                << "; remove obsoleted: " << directory << std::endl;
    return true;
  } catch (const fs::filesystem_error& error) {
    KrLogStream(KrLogLvl::Error) << signature << ": " << error.what() << std::endl;
    return false;
  }
}

}  // namespace

bool KrModuleUniversal::umount_OS_snapshot() const {
  return unmount_snapshot_directory(*this, options_.tmp_operation_directory + "/" + options_.task_id,
                                    umount_signature);
}

bool KrModuleUniversal::umount_OS_snapshot_multiple(const std::string& mount_directory) const {
  return unmount_snapshot_directory(*this, mount_directory, umount_multiple_signature);
}

bool KrModuleUniversal::remove_OS_snapshot() {
  if (!use_snapshot_) return true;
  // Without a usable task id no snapshot was taken, and the directory would be the work directory.
  if (is_safe_name_component(options_.task_id)) umount_OS_snapshot();
  if (!os_snapshot_) return true;
  if (!os_snapshot_->remove(os_snapshot_device_)) return false;
  const KrShutdownSignalsHeld held;
  os_snapshot_.reset();
  return true;
}

bool KrModuleUniversal::remove_all_OS_snapshots() {
  bool result = true;
  if (os_snapshot_ && !remove_OS_snapshot()) result = false;
  if (!use_snapshot_) return result;
  for (auto& record : os_snapshots_) {
    if (!record.snapshot) continue;
    if (record.mounted && !umount_OS_snapshot_multiple(record.mount_path)) result = false;
    if (!record.snapshot->remove(record.block_device)) {
      result = false;
      continue;
    }
    const KrShutdownSignalsHeld held;
    record.snapshot.reset();
  }
  return result;
}
