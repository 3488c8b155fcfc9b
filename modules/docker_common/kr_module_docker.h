// The base class of the three Docker modules: what they do alike. The host check, the module
// version and the three listings differ between the modules only in the texts a module gives
// its base: its class name (the signature of its records), its build identifier and the Docker
// listing with its columns. The restore of a saved image (the image and container modules)
// differs only in where the image's name and tag come from. Every module undoes its run's Docker
// work and removes its export when a shutdown signal ends a backup.
#pragma once

#include <optional>
#include <string>

#include "kr_docker_common.h"
#include "kr_docker_run_objects.h"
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
    std::string program_name;        // in the names of the Docker objects a run makes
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
  // The restore of a saved image: the file the restore unpacked for the record is loaded into
  // Docker, deleted whatever the load's outcome, and the loaded image gets the name and tag of
  // restore_reference(). The volume module, whose archive holds no image, has its own.
  bool deployment(const bool& is_replica) override;
  // Removes what this run made in Docker and its export, then does the framework's clean-up.
  void handle_shutdown_signal() override;

 protected:
  // The repository and tag a restored image gets.
  struct ImageReference {
    std::string name;
    std::string tag;
  };
  // Where a module's restored image takes its name from; nothing leaves it untagged.
  virtual std::optional<ImageReference> restore_reference() const;
  // False after an Error record of `signature` when the reference cannot name an image.
  static bool reference_accepted(const std::string& signature, const ImageReference& reference);
  // What this run makes in Docker: the helper containers, a committed image, a restored volume.
  kr_docker::RunObjects docker_work_;

 private:
  // "virtual int " + class name + "::" + hook: the signature of a hook's records.
  std::string signature(const std::string& hook) const;
  int print_listing(const std::string& hook, kr_docker::Listing listing);
  // "virtual bool " + class name + "::deployment(const bool&)".
  std::string deployment_hook_signature() const;
  bool deploy_image();

  const Description description_;
};
