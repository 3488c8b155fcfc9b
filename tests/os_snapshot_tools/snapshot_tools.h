// Test kit for block devices and OS snapshots: real loop devices with real file systems, mounts
// that go with their owner, and the stand-ins for the snapshot tools that cannot run here (LVM
// and dattobd need device-mapper and a kernel module, see snapshot_standin.sh), put at the tools'
// places inside the test program's private mount namespace only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "harness.h"

namespace kr_snapshot_test {

// Once per process, inside the sandbox only: a private layer over /dev (so that /dev/mapper and
// /dev/dattoN can be made), the stand-ins lvcreate, lvremove, lsmod and dbdctl over /usr/sbin
// (also /sbin here), and the lsblk and cat stand-ins over the machine's own, which they run for
// everything they do not stand in for.
void install_stand_ins();

// What the name of the folder under /tmp that holds the stand-ins' state begins with, in the
// process `pid`; the folder goes when the process ends.
std::string stand_ins_folder_prefix(pid_t pid);

// Runs a shell line; throws with its output when it fails.
std::string sh(const std::string& command_line);

// A sparse image file with a fresh file system ("ext4" or "xfs"), attached to a free loop device.
// The destructor unmounts whatever is still mounted from the device and detaches it, also when
// the test failed half-way.
class LoopDevice {
 public:
  LoopDevice(const std::string& fstype, unsigned size_mib);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& path() const { return path_; }
  std::string major_minor() const;

 private:
  kr_test::TempDir dir_;
  std::string path_;
};

// A device mounted at a directory (made when missing) for the lifetime of the object.
class Mount {
 public:
  Mount(const std::string& device, const std::string& directory, const std::string& options = "");
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  const std::string& directory() const { return directory_; }
  // Writes everything to the device, so that a copy of the device holds the files written so far.
  void settle() const;

 private:
  std::string directory_;
};

// A block-device node made on the private /dev layer (e.g. /dev/mapper/vg-lv) for the device
// of another node, removed by the destructor.
class DeviceNode {
 public:
  DeviceNode(const std::string& path, const std::string& same_device_as);
  ~DeviceNode();
  DeviceNode(const DeviceNode&) = delete;
  DeviceNode& operator=(const DeviceNode&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One empty state of the stand-ins for a test. The destructor takes back every snapshot the
// stand-ins still hold (unmounted, loop devices detached, nodes and images removed).
class StandIns {
 public:
  StandIns();
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // Every call of `tool` ("lvcreate", "dbdctl.setup-snapshot", "datto-info", ...) fails from now on.
  void fail(const std::string& tool, const std::string& message = "stand-in failure") const;
  // Calls of `tool` succeed again.
  void stop_failing(const std::string& tool) const;
  void lvm_snapshot_unreadable() const;
  void load_dattobd() const;
  // Served as /proc/datto-info instead of the stand-in's own state.
  void datto_info(const std::string& text) const;
  // lsblk reports `json_value` for `member` of `device` (an LVM volume's type and name).
  void lsblk_member(const std::string& device, const std::string& member, const std::string& json_value) const;
  // lsblk prints `document` for the options ("-bJ" or "-bfJ") and ends with `status`.
  void lsblk_document(const std::string& options, const std::string& document, int status = 0) const;

  // Every call recorded so far: the tool's name, then its arguments.
  std::vector<std::vector<std::string>> calls() const;
  // The calls of one tool.
  std::vector<std::vector<std::string>> calls_of(const std::string& tool) const;
  // Live snapshots: LVM snapshot paths, dattobd minors with their devices ("0 /dev/x").
  std::vector<std::string> lvm_volumes() const;
  std::vector<std::string> datto_snapshots() const;

 private:
  std::string dir_;
};

// True when /proc/mounts lists a mount at `directory` (compared after decoding its escapes).
bool is_mount_point(const std::string& directory);
// The files below a directory, relative to it, sorted.
std::vector<std::string> files_below(const std::string& directory);

}  // namespace kr_snapshot_test
