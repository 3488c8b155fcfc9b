// The release version shared by every program, and the rule that tells whether one version may
// directly follow another.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace korvane {

struct Version {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t patch;

  std::string to_string() const;
  std::wstring to_wstring() const;

  // True when this version equals `other` or directly follows it: the next patch, the first
  // patch of the next minor, or the first release of the next major.
  bool is_accessible_from(const Version& other) const;
};

inline constexpr Version version_current{2, 1, 0};
inline constexpr Version version_unknown{0, 0, 0};

// The text form of version_current, built during static initialisation: do not read them from
// another translation unit's static initialisers.
extern const std::string version_current_string;
extern const std::wstring version_current_wstring;

// Writes "major.minor.patch".
template <typename Stream>
Stream& operator<<(Stream& stream, const Version& version) {
  stream << version.major << '.' << version.minor << '.' << version.patch;
  return stream;
}

template <typename CharT, typename Traits = std::char_traits<CharT>, typename Alloc = std::allocator<CharT>>
std::basic_string<CharT, Traits, Alloc> std_string_from(const Version& version) {
  std::basic_ostringstream<CharT, Traits, Alloc> stream;
  stream << version;
  return stream.str();
}

}  // namespace korvane
