// Construction of the module base class and its small operations with framework bodies.
#include "kr_modules_common.h"

KrModuleUniversal::KrModuleUniversal(const KrModuleOptions& options) : options_(options) {
  init_krfd_flags();
}

KrModuleUniversal::~KrModuleUniversal() {
  // First of all: no handler may act on a module that is being taken apart.
  signal_handler_.reset();
}

// The module-parameter keys that go to krfd unchanged, in the order of its command line.
void KrModuleUniversal::init_krfd_flags() {
  for (const char* name :
       {"worker_parallelism", "network_parallelism", "enable_multithreading", "enable_flexible_dedup"}) {
    krfd_flag_names_.emplace_back(name);
  }
}

bool KrModuleUniversal::find_special_param(const std::string& name, std::string& value) const {
  const auto found = special_params_.find(name);
  if (found == special_params_.end()) return false;
  value = found->second;
  return !value.empty();
}

bool KrModuleUniversal::has_special_param_passed_from_client(const std::string& name) const {
  return special_params_.contains(name);
}

void KrModuleUniversal::list_restore_parameters() {}

void KrModuleUniversal::load_custom_module_parameters() {}

// Only the verification of an archive in client-defined storage checks an e-signature.
bool KrModuleUniversal::need_esign_for_operation(KrModuleOperations operation) {
  return operation == KrModuleOperations::verify_in_client_defined_storage;
}

// 0: every variable of the new configuration is mandatory.
int KrModuleUniversal::get_config_option_presence_type(const std::string& name) { return 0; }

std::string KrModuleUniversal::resolve_config_option_merge_conflict(const std::string& name,
                                                                    const std::string& old_value) {
  return old_value;
}
