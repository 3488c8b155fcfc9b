// Entry point of kr_module_docker_container.
#include <string>

#include "kr_module_docker_container.h"
#include "kr_module_main.h"
#include "kr_paths.h"

int main(int argc, char** argv) {
  KrModuleDeclarations declarations;
  declarations.supports_incremental = false;
  declarations.supports_differential = false;
  declarations.supports_dedup = true;
  declarations.supports_archiving = true;
  declarations.supports_autonomous = false;
  declarations.single_data_source = true;
  declarations.restriction_list_path = std::string(korvane::paths::restriction_list_docker_container);
  return kr_module_main<KrModuleDockerContainer>(argc, argv, declarations);
}
