// Binding the module's resource lock to the pair of a run and taking it.
#include <exception>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>

#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_quoting.h"

namespace {


}  // namespace

bool KrModuleUniversal::reassign_resource_locker(const std::string& resource) {
  try {
    const std::string module_name = boost::filesystem::path(options_.program_path).filename().generic_string();
    const std::string& old_module = resource_lock_.module_name();
    const std::string& old_resource = resource_lock_.resource_name();

    // Already bound to this very pair: keep the open lock. A fresh object would open the same
    // file, and destroying the old one would delete that file and drop this process's lock on it.
    if (old_module == module_name && old_resource == resource && !resource_lock_.resource_lock_file_path().empty()) {
      return true;
    }
    if (!old_module.empty() && !old_resource.empty() && old_module != module_name && old_resource != resource) {
      KrLogStream(KrLogLvl::Warning)
          << boost::format("lock resource changes for [ module, resource ] pair { %1%, %2% } -> { %3%, %4% }!") %
                 korvane::double_quoted(old_module) % korvane::double_quoted(old_resource) % korvane::double_quoted(module_name) % korvane::double_quoted(resource)
          << std::endl;
    }

    korvane::module::resource_file_lock fresh(module_name, resource);
    resource_lock_.swap(fresh);
    // `fresh` now holds the previous lock; its destructor may delete the previous pair's file.
    return true;
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << "bool KrModuleUniversal::reassign_resource_locker(const string&)" << ": "
                                 << boost::format("%1% resource locking failed (%2%)!") % korvane::double_quoted(resource) %
                                        error.what()
                                 << std::endl;
    return false;
  }
}

bool KrModuleUniversal::take_resource_lock(const std::string& key,
                                           std::optional<korvane::module::resource_file_scoped_lock>& guard) {
  if (!options_.single_data_source) return true;
  if (!reassign_resource_locker(key)) return false;

  const std::string name = korvane::double_quoted(resource_lock_.resource_name());
  // A failure other than a held lock throws out of here, to the run's own exception handling.
  if (!resource_lock_.try_lock()) {
    KrLogStream(KrLogLvl::Error) << "resource " << name << " is busy by another process!" << std::endl;
    return false;
  }
  guard.emplace(resource_lock_, boost::interprocess::accept_ownership);
  KrLogStream(KrLogLvl::Debug) << "resource" << name << " locked." << std::endl;
  return true;
}
