// An OpenNebula lock on one virtual machine for the lifetime of an object.
#pragma once

#include <string>

namespace kr_opennebula_common {

// Locks a VM's manage actions when constructed with a VM and releases the lock when destroyed.
// The object releases only a lock it took itself: a VM that is locked already (OpenNebula would
// let the lock command take the lock over) is not locked again, and a failed lock command takes
// nothing. Failures are Warning records; the outcome is is_locked().
class VM_lock {
 public:
  VM_lock() = default;
  explicit VM_lock(const std::string& vm);
  ~VM_lock();
  // One object, one release: a copy would unlock the VM a second time.
  VM_lock(const VM_lock&) = delete;
  VM_lock& operator=(const VM_lock&) = delete;

  // Takes the lock for manage actions and checks it in the VM's description; a lock that cannot
  // be confirmed is released again. A lock the object held before is released first.
  void lock_manage_actions(const std::string& vm);
  // Takes a plain lock without a check; returns is_locked(). A lock the object held before is
  // released first.
  bool lock(const std::string& vm);
  // Releases the lock the object holds; returns is_locked() afterwards (true when the release
  // failed, false otherwise).
  bool unlock();
  bool is_locked() const { return locked_; }

 private:
  // Releases a lock held before another is taken; false when it is still held.
  bool release_previous();

  std::string vm_;
  bool locked_ = false;
};

}  // namespace kr_opennebula_common
