// The base class of the three Docker modules: what they do alike. The host check, the module
// version and the three listings differ between the modules only in the texts a module gives
// its base: its class name (the signature of its records), its build identifier and the Docker
// listing with its columns.
#pragma once

#include <string>

#include "kr_docker_common.h"
#include "kr_modules_common.h"

class KrModuleDocker : public KrModuleUniversal {
 public:
  // What sets one Docker module apart in the hooks of this class.
  struct Description {
    std::string class_name;          // as the signatures of its records name it: "KrModuleDockerImage"
    std::string build_id;            // the version is korvane::version_current_string + "." + build_id
    std::string listing_subcommand;  // "images", "ps -a", "volume ls"
    std::string table_format;        // the columns of the table listings, joined by "|"
    std::string resources_format;    // the columns of the plain listing
  };

  KrModuleDocker(const KrModuleOptions& options, Description description);
  ~KrModuleDocker() override;

  // 0 when the Docker client is installed and its daemon answers, 2 otherwise (also when the
  // check could not finish).
  int check_client(const bool& verbose) override;
  std::string get_full_module_version() override;
  int list_header_labels() override;
  int list_all_resources() override;
  int list_all_resources_with_header_labels() override;
  // The Docker modules add nothing to the usage text.
  void usage_custom() override;

 private:
  // "virtual int " + class name + "::" + hook: the signature of a hook's records.
  std::string signature(const std::string& hook) const;
  int print_listing(const std::string& hook, kr_docker::Listing listing);

  const Description description_;
};
