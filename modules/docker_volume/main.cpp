// Entry point of kr_module_docker_volume.
#include <string>

#include "kr_module_docker_volume.h"
#include "kr_module_main.h"
#include "kr_paths.h"

// Declares the module's abilities and hands the run to kr_module_main with KrModuleDockerVolume.
int main(int argc, char** argv) {
  KrModuleDeclarations declarations;
  declarations.supports_incremental = true;
  declarations.supports_differential = true;
  declarations.supports_dedup = true;
  // close_backup removes the volume in archiving mode only after a backup not marked inconsistent.
  declarations.supports_archiving = true;
  // Without autonomous mode, use_local_directory_storage refuses a client-defined local directory
  // storage.
  declarations.supports_autonomous = false;
  declarations.single_data_source = true;
  declarations.restriction_list_path = std::string(korvane::paths::restriction_list_docker_volume);
  return kr_module_main<KrModuleDockerVolume>(argc, argv, declarations);
}
