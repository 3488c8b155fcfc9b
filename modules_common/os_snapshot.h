// OS snapshot back-ends: a point-in-time copy of the block device that holds a resource, made
// with the LVM2 tools (SnapshotLVM, logical volumes only) or with the dattobd kernel module and
// its control tool dbdctl (SnapshotDattobd, any block device). SnapshotFactory picks one.
//
// Callers call check before create, and create only after check returned true on the same
// object. Destroying a back-end object never removes the snapshot on the system: remove does.
// No operation throws for a failing tool; failures are logged and give false.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class Snapshot {
 public:
  Snapshot() = default;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  virtual ~Snapshot() = default;

  // Can a snapshot of this device be made now.
  virtual bool check(const std::string& device) = 0;
  // Makes the snapshot of `device` (`name`: its lsblk name, `mount_point`: where it is mounted,
  // `suffix`: a file-name-safe word that tells this run's snapshot apart) of `size` bytes and
  // stores the snapshot's device in `snapshot_device`.
  virtual bool create(const std::string& device, const std::string& name, const std::string& mount_point,
                      const std::string& suffix, const std::uint64_t& size, std::string& snapshot_device) = 0;
  // Destroys the snapshot made for the device.
  virtual bool remove(const std::string& device) = 0;
};

class SnapshotLVM : public Snapshot {
 public:
  bool check(const std::string& device) override;
  bool create(const std::string& device, const std::string& name, const std::string& mount_point,
              const std::string& suffix, const std::uint64_t& size, std::string& snapshot_device) override;
  bool remove(const std::string& device) override;

 private:
  // The snapshot volume's device path; empty until create names it.
  std::string snapshot_path_;
};

class SnapshotDattobd : public Snapshot {
 public:
  bool check(const std::string& device) override;
  bool create(const std::string& device, const std::string& name, const std::string& mount_point,
              const std::string& suffix, const std::uint64_t& size, std::string& snapshot_device) override;
  bool remove(const std::string& device) override;

  // The dattobd kernel module is loaded.
  bool is_dattobd_ready() const;
  // Looks the device up among the active dattobd snapshots; false only when that state cannot be
  // read. `minor` receives the snapshot's minor when one exists.
  bool is_dattobd_snapshot_exists(const std::string& device, bool& exists, std::string& minor) const;
  // The minor after the largest one in use ("0" when none is); false when it cannot be told.
  bool get_dattobd_free_minor(std::string& minor);

 private:
  // The dattobd minor that check chose, in decimal; the snapshot device is "/dev/datto" + minor.
  std::string minor_;
};

class SnapshotFactory {
 public:
  // The back-end for a block device of lsblk type `block_type` and the snapshot type asked for
  // ("lvm" or "dattobd"); null, after a record, when none fits.
  std::unique_ptr<Snapshot> createSnapshot(const std::string& block_type, const std::string& snapshot_type);
};
