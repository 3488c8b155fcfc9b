#include "kr_module_docker.h"

#include <utility>

#include "kr_version.h"

namespace {

// A host check that could not finish has not shown a usable host.
constexpr int check_exception_result = 2;

}  // namespace

KrModuleDocker::KrModuleDocker(const KrModuleOptions& options, Description description)
    : KrModuleUniversal(options), description_(std::move(description)) {}

KrModuleDocker::~KrModuleDocker() = default;

std::string KrModuleDocker::signature(const std::string& hook) const {
  return "virtual int " + description_.class_name + "::" + hook;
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
