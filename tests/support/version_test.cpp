// The release version: its text forms and the rule for a version that may follow another.
#include <sstream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "kr_version.h"

namespace {

using korvane::Version;

static_assert(std::is_aggregate_v<Version>);
static_assert(std::is_same_v<decltype(Version::major), std::uint32_t>);

TEST(Version, TextForms) {
  EXPECT_EQ(korvane::version_current_string, "2.1.0");
  EXPECT_EQ(korvane::version_current_wstring, L"2.1.0");
  EXPECT_EQ(korvane::version_unknown.to_string(), "0.0.0");
  const Version large{4294967295U, 10, 300};
  EXPECT_EQ(large.to_string(), "4294967295.10.300");
  EXPECT_EQ(large.to_wstring(), L"4294967295.10.300");
}

TEST(Version, StreamsIntoNarrowAndWideStreams) {
  std::ostringstream narrow;
  narrow << "version " << korvane::version_current << " build";
  EXPECT_EQ(narrow.str(), "version 2.1.0 build");
  std::wostringstream wide;
  wide << L"v" << Version{7, 0, 12};
  EXPECT_EQ(wide.str(), L"v7.0.12");
}

struct AccessCase {
  Version version;
  Version from;
  bool accessible;
};

std::string text(const AccessCase& c) { return c.version.to_string() + " from " + c.from.to_string(); }

TEST(Version, IsAccessibleFrom) {
  const AccessCase cases[] = {
      // Same major and minor: the same patch or the next one.
      {{2, 1, 0}, {2, 1, 0}, true},
      {{2, 1, 1}, {2, 1, 0}, true},
      {{2, 1, 2}, {2, 1, 0}, false},
      {{2, 1, 0}, {2, 1, 1}, false},
      // Next minor: only its first patch, whatever the patch it follows.
      {{2, 2, 0}, {2, 1, 7}, true},
      {{2, 2, 0}, {2, 1, 0}, true},
      {{2, 2, 1}, {2, 1, 7}, false},
      {{2, 3, 0}, {2, 1, 0}, false},
      {{2, 0, 9}, {2, 1, 0}, false},
      // Next major: only its first release.
      {{3, 0, 0}, {2, 5, 4}, true},
      {{3, 0, 1}, {2, 5, 4}, false},
      {{3, 1, 0}, {2, 5, 4}, false},
      {{4, 0, 0}, {2, 1, 0}, false},
      {{1, 0, 0}, {2, 0, 0}, false},
      {{0, 0, 0}, {0, 0, 0}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.version.is_accessible_from(c.from), c.accessible) << text(c);
  }
}

}  // namespace
