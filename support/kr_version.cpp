/*
 * Gives Version its narrow and wide text forms through the header's stream template, decides
 * whether one version may directly follow another, and builds both texts of version_current once.
 */
#include "kr_version.h"

namespace korvane {

std::string Version::to_string() const { return std_string_from<char>(*this); }

std::wstring Version::to_wstring() const { return std_string_from<wchar_t>(*this); }

bool Version::is_accessible_from(const Version& other) const {
  if (major == other.major) {
    if (minor == other.minor) return patch == other.patch || patch == other.patch + 1;
    // A new minor must restart at patch 0: 2.2.0 follows 2.1.7, but 2.2.1 follows no 2.1 release.
    return minor == other.minor + 1 && patch == 0;
  }
  return major == other.major + 1 && minor == 0 && patch == 0;
}

const std::string version_current_string = version_current.to_string();
const std::wstring version_current_wstring = version_current.to_wstring();

}  // namespace korvane
