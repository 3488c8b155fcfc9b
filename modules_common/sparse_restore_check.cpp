// Check of a restored file before it is deployed: a sparse file usually means that unpacking ran
// out of space and the file lacks data.
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <cstdint>
#include <string>
#include <system_error>

#include "kr_exit_codes.h"
#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_quoting.h"
#include "kr_utils_common.h"

namespace {

constexpr const char* check_signature =
    "int KrModuleUniversal::check_file_to_restore_for_sparse(const string&) const";

std::string in_double_quotes(const std::string& text) { return "\"" + text + "\""; }

// "25.000000%" style share of free bytes, computed in single precision; "Unknown" when the
// capacity is not known (zero, or the space query failed).
std::string free_space_figure(const std::filesystem::space_info& space, bool known) {
  if (!known || space.capacity == 0) return "Unknown";
  const float share = static_cast<float>(space.free) / static_cast<float>(space.capacity) * 100.0f;
  std::ostringstream text;
  text << std::fixed << std::setprecision(6) << share << "%";
  return text.str();
}

}  // namespace

std::int32_t KrModuleUniversal::check_file_to_restore_for_sparse(const std::string& file) const {
  bool sparse = false;
  std::string error;
  if (!kr_utils_common::is_sparse_file(file, sparse, error)) {
    KrLogStream(KrLogLvl::Warning) << check_signature << ": unable to check sparse status of "
                                   << korvane::double_quoted(file) << " file, error: " << error << std::endl;
    return 0;
  }
  if (!sparse) return 0;

  const std::string& directory = options_.tmp_operation_directory;
  std::error_code space_error;
  const std::filesystem::space_info space = std::filesystem::space(directory, space_error);
  if (space_error) {
    KrLogStream(KrLogLvl::Warning) << check_signature << ": unable to get space info of "
                                   << in_double_quotes(directory) << ", error: " << space_error << std::endl;
  }
  KrLogStream(KrLogLvl::Error) << check_signature << ": file " << korvane::double_quoted(file)
                               << " is a sparse file, i.e. it doesn't contain all the data required for restore."
                               << " Probably it is not enough free space in a " << in_double_quotes(directory)
                               << " folder. Free space is: " << free_space_figure(space, !space_error) << std::endl;
  return static_cast<std::int32_t>(kr_exit::restore_failed);
}
