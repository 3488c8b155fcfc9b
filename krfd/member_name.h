// Names of archive members: what may be stored and restored.
#pragma once

#include <string>

namespace krfd {

// Reserved directory of krfd's own members; its manifest is the archive's last member.
inline constexpr const char* reserved_directory = ".krfd";
inline constexpr const char* manifest_member = ".krfd/manifest.json";

// A relative name that stays inside its directory: not empty, not absolute, no "." or ".."
// component, no empty component (double slash).
bool is_safe_member_name(const std::string& name);

// A record name of a list file: one safe component, not the reserved directory.
bool is_valid_record_name(const std::string& name);

// True when name is top or lies below it ("top/...").
bool is_at_or_below(const std::string& name, const std::string& top);

}  // namespace krfd
