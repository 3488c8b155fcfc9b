#include "kr_module_docker.h"

#include <exception>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "kr_logger.h"
#include "kr_quoting.h"
#include "kr_version.h"

namespace {

// A host check that could not finish has not shown a usable host.
constexpr int check_exception_result = 2;

}  // namespace

KrModuleDocker::KrModuleDocker(const KrModuleOptions& options, Description description)
    : KrModuleUniversal(options), docker_work_(description.program_name), description_(std::move(description)) {}

// The handlers go first: a shutdown signal during the destruction would otherwise undo the run's
// Docker work through members that are already gone.
KrModuleDocker::~KrModuleDocker() { signal_handler_.reset(); }

std::string KrModuleDocker::signature(const std::string& hook) const {
  return "virtual int " + description_.class_name + "::" + hook;
}

std::string KrModuleDocker::deployment_hook_signature() const {
  return "virtual bool " + description_.class_name + "::deployment(const bool&)";
}

int KrModuleDocker::check_client(const bool& verbose) {
  return kr_docker::check_client(signature("check_client(const bool&)"), verbose, check_exception_result);
}

std::string KrModuleDocker::get_full_module_version() {
  return korvane::version_current_string + "." + description_.build_id;
}

int KrModuleDocker::print_listing(const std::string& hook, kr_docker::Listing listing) {
  const std::string& format =
      listing == kr_docker::Listing::resources ? description_.resources_format : description_.table_format;
  return kr_docker::print_listing(signature(hook), check_client(false),
                                  kr_docker::listing_command(description_.listing_subcommand, format, listing),
                                  listing);
}

int KrModuleDocker::list_header_labels() {
  return print_listing("list_header_labels()", kr_docker::Listing::header_labels);
}

int KrModuleDocker::list_all_resources() {
  return print_listing("list_all_resources()", kr_docker::Listing::resources);
}

int KrModuleDocker::list_all_resources_with_header_labels() {
  return print_listing("list_all_resources_with_header_labels()", kr_docker::Listing::resources_with_header_labels);
}

void KrModuleDocker::usage_custom() {}

void KrModuleDocker::handle_shutdown_signal() {
  // Docker's clients have been ended by now; what the daemon still holds for this run goes first,
  // so that nothing writes into the export any more when the framework removes it.
  docker_work_.undo_all("virtual void " + description_.class_name + "::handle_shutdown_signal()");
  KrModuleUniversal::handle_shutdown_signal();
}

// ---------------------------------------------------------------------------------------------
// Restore of a saved image

std::optional<KrModuleDocker::ImageReference> KrModuleDocker::restore_reference() const { return std::nullopt; }

bool KrModuleDocker::reference_accepted(const std::string& signature, const ImageReference& reference) {
  return kr_docker::image_reference_accepted(signature, reference.name, reference.tag);
}

bool KrModuleDocker::deployment(const bool& is_replica) {
  try {
    const int check = check_client(false);
    if (check != 0) {
      KrLogStream(KrLogLvl::Error) << deployment_hook_signature() << ": " << kr_docker::unable_to_run << check << std::endl;
      return false;
    }
    return deploy_image();
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << deployment_hook_signature() << ": " << error.what() << std::endl;
    return false;
  }
}

bool KrModuleDocker::deploy_image() {
  const std::string signature = deployment_hook_signature();
  const auto file = kr_docker::restore_file_path(options_.tmp_operation_directory, options_.record_id);
  if (!file) {
    KrLogStream(KrLogLvl::Error) << signature << ": refused record id as a file name: "
                                 << korvane::double_quoted(options_.record_id) << std::endl;
    return false;
  }
  if (!boost::filesystem::exists(*file)) {
    KrLogStream(KrLogLvl::Error) << signature << "Resource doesn't exist: " << *file << std::endl;
    return false;
  }
  const auto reference = restore_reference();
  // A name that cannot be given is refused before the load, which deletes the only copy of the
  // image; Docker's "<none>" placeholder loads the image untagged.
  const bool placeholder = reference && (!kr_docker::is_usable_reference_part(reference->name) ||
                                         !kr_docker::is_usable_reference_part(reference->tag));
  if (reference && !placeholder && !reference_accepted(signature, *reference)) return false;

  const auto loaded = kr_docker::load_image_file(signature, *file, signature + ": Remove obsoleted file: ");
  if (!loaded) return false;
  if (!reference) return true;
  return kr_docker::tag_loaded_image(signature, *loaded, reference->name, reference->tag);
}
