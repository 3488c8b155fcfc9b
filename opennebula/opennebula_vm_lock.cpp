// VM_lock: an OpenNebula lock on a VM's manage actions for the lifetime of an object.
#include "opennebula_vm_lock.h"

#include "kr_logger.h"
#include "opennebula_commands.h"
#include "opennebula_xml.h"

namespace kr_opennebula_common {

namespace {

std::string onevm_command(const std::string& action, const std::string& vm, const std::string& option) {
  return std::string(commands::onevm) + " " + action + " " + commands::quoted(vm) + option;
}

void warn_failed_command(const std::string& signature, const std::string& message, const commands::Run& run) {
  KrLogStream(KrLogLvl::Warning) << signature << message << std::endl;
  KrLogStream(KrLogLvl::Warning) << "The following command failed: " << run.command << std::endl;
  KrLogStream(KrLogLvl::Warning) << "Command output: " << run.shown() << std::endl;
}

enum class LockView { locked, free, unknown };

// Whether the VM's description shows a lock (any LOCKED value; only the first LOCK is looked at).
// When it cannot tell, writes why, each record ending in `unsure`.
LockView read_lock(const std::string& signature, const std::string& vm, const std::string& unsure) {
  const commands::Run result = commands::run(onevm_command("show", vm, " -x"));
  if (!result.ok()) {
    warn_failed_command(signature, ": " + unsure, result);
    return LockView::unknown;
  }
  const xml::Document doc = xml::parse_text(result.out);
  if (!doc) {
    KrLogStream(KrLogLvl::Warning) << signature << ": XML document not parsed successfully, " << unsure << std::endl;
    return LockView::unknown;
  }
  const xmlNode* root = xml::root_of(doc);
  if (root == nullptr) {
    KrLogStream(KrLogLvl::Warning) << signature << ": empty XML document, " << unsure << std::endl;
    return LockView::unknown;
  }
  if (!xml::is_element(root, "VM")) {
    KrLogStream(KrLogLvl::Warning) << signature << ": document of the wrong type, root node != VM, " << " " << unsure
                                   << std::endl;
    return LockView::unknown;
  }
  const xmlNode* lock = xml::first_child_named(root, "LOCK");
  return lock != nullptr && xml::first_child_named(lock, "LOCKED") != nullptr ? LockView::locked : LockView::free;
}

// OpenNebula takes a lock over from whoever held it, so a VM that is locked already is left
// alone: the object would otherwise release a lock it did not take.
bool lock_is_free(const std::string& signature, const std::string& vm) {
  switch (read_lock(signature, vm, "unable to make sure that VM '" + vm + "' is not locked by someone else")) {
    case LockView::free: return true;
    case LockView::locked:
      KrLogStream(KrLogLvl::Warning) << signature << ": VM '" << vm << "' is locked already, unable to lock VM: " << vm
                                     << std::endl;
      return false;
    case LockView::unknown: return false;
  }
  return false;
}

bool lock_confirmed(const std::string& signature, const std::string& vm) {
  switch (read_lock(signature, vm, "unable to make sure that VM '" + vm + "' is locked")) {
    case LockView::locked: return true;
    case LockView::free:
      KrLogStream(KrLogLvl::Warning) << signature << ": unable to lock VM: " << vm << std::endl;
      return false;
    case LockView::unknown: return false;
  }
  return false;
}

// The texts that begin this class's records.
constexpr const char* lock_manage_actions_signature =
    "void kr_opennebula_common::VM_lock::lock_manage_actions(const string&)";
constexpr const char* lock_signature = "bool kr_opennebula_common::VM_lock::lock(const string&)";
constexpr const char* unlock_signature = "bool kr_opennebula_common::VM_lock::unlock()";

}  // namespace

VM_lock::VM_lock(const std::string& vm) { lock_manage_actions(vm); }

VM_lock::~VM_lock() { unlock(); }

void VM_lock::lock_manage_actions(const std::string& vm) {
  const std::string signature = lock_manage_actions_signature;
  if (!release_previous()) {
    KrLogStream(KrLogLvl::Warning) << signature << ": still holding the lock of VM: " << vm_
                                   << ", unable to lock VM: " << vm << std::endl;
    return;
  }
  vm_ = vm;
  locked_ = false;
  if (!lock_is_free(signature, vm)) return;
  const commands::Run result = commands::run(onevm_command("lock", vm, " --manage"));
  if (!result.ok()) {
    warn_failed_command(signature, ": unable to lock VM: " + vm, result);
    return;
  }
  // From here on the lock is ours: one that cannot be confirmed is released again, or the VM
  // would stay locked with nobody to unlock it.
  locked_ = true;
  if (!lock_confirmed(signature, vm)) {
    KrLogStream(KrLogLvl::Info) << "Releasing the lock of VM '" << vm << "' that could not be confirmed" << std::endl;
    unlock();
    return;
  }
  KrLogStream(KrLogLvl::Info) << "VM '" << vm << "' has been locked" << std::endl;
}

bool VM_lock::lock(const std::string& vm) {
  if (!release_previous()) return locked_;
  vm_ = vm;
  locked_ = lock_is_free(lock_signature, vm) && commands::run(onevm_command("lock", vm, "")).ok();
  if (locked_) KrLogStream(KrLogLvl::Info) << "VM " << vm << " has been locked" << std::endl;
  return locked_;
}

bool VM_lock::unlock() {
  if (!locked_) return false;
  if (commands::run(onevm_command("unlock", vm_, "")).ok()) {
    KrLogStream(KrLogLvl::Info) << "VM '" << vm_ << "' has been unlocked" << std::endl;
    locked_ = false;
  } else {
    KrLogStream(KrLogLvl::Warning) << unlock_signature << ": can't unlock VM: " << vm_ << std::endl;
  }
  return locked_;
}

bool VM_lock::release_previous() { return !locked_ || !unlock(); }

}  // namespace kr_opennebula_common
