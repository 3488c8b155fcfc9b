/*
 * Reads the declarations from KR_TEST_MODULE and runs the framework's main with KrTestModule.
 */
#include "kr_module_main.h"
#include "kr_test_module.h"

int main(int argc, char** argv) {
  const auto declarations = kr_test_module::declarations_from(kr_test_module::settings_from_environment());
  return kr_module_main<KrTestModule>(argc, argv, declarations);
}
