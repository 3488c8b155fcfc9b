// The module's local restriction list: reading it line by line and testing the run's resource.
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "command_line_probe.h"
#include "harness.h"

namespace {

using Entries = std::vector<std::string>;

// Sets the list path and resource in options_ and lifts the two restriction methods to public so
// the tests can call them directly.
class RestrictionProbe : public kr_cmdline_test::ProbeModule {
 public:
  RestrictionProbe(const std::string& list_path, const std::string& resource) {
    options_.restriction_list_path = list_path;
    options_.resource = resource;
  }
  using KrModuleUniversal::check_local_restrictions;
  using KrModuleUniversal::read_local_restrictions;
};

struct RestrictionCase {
  std::string name;
  std::optional<std::string> list;  // file content; no value: no file
  std::string resource;
  Entries entries;
  bool allowed;
};

void PrintTo(const RestrictionCase& c, std::ostream* os) { *os << c.name; }

class LocalRestrictions : public ::testing::TestWithParam<RestrictionCase> {};

// The file is written only when the case has content, so a path with no file can be tested. None
// of these cases may leave any record.
TEST_P(LocalRestrictions, TakesEachLineExactlyAsAnEntry) {
  const auto& c = GetParam();
  const kr_test::TempDir dir;
  const std::string path = dir / "restriction.list";
  if (c.list) kr_test::write_file(path, *c.list);
  const kr_cmdline_test::RecordSink sink;
  const RestrictionProbe module(path, c.resource);

  // A missing file still yields a value, an empty list, not the no-value result kept for
  // unreadable files.
  const auto entries = module.read_local_restrictions();
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(*entries, c.entries);
  EXPECT_EQ(module.check_local_restrictions(), c.allowed);
  EXPECT_TRUE(sink.records().empty());
}

// Each line becomes one entry exactly as written: no trimming, no comment syntax, and a trailing
// \r is kept. A resource is refused only when it equals a whole entry. An empty line therefore
// refuses the empty name, while "db " or "database" does not refuse "db".
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalRestrictions,
    ::testing::Values(
        RestrictionCase{"missing_list_restricts_nothing", std::nullopt, "db", {}, true},
        RestrictionCase{"empty_list", "", "db", {}, true},
        RestrictionCase{"listed", "web\ndb\n", "db", {"web", "db"}, false},
        RestrictionCase{"not_listed", "web\ndb\n", "cache", {"web", "db"}, true},
        RestrictionCase{"last_line_without_line_end", "web\ndb", "db", {"web", "db"}, false},
        RestrictionCase{"whole_names_only", "database\n", "db", {"database"}, true},
        RestrictionCase{"case_sensitive", "DB\n", "db", {"DB"}, true},
        RestrictionCase{"trailing_blank_stays", "db \n", "db", {"db "}, true},
        RestrictionCase{"carriage_return_stays", "db\r\n", "db", {"db\r"}, true},
        RestrictionCase{"leading_blank_stays", " db\n", "db", {" db"}, true},
        RestrictionCase{"empty_line_matches_empty_name", "web\n\ndb\n", "", {"web", "", "db"}, false},
        RestrictionCase{"empty_name_not_listed", "web\n", "", {"web"}, true},
        RestrictionCase{"hash_is_no_comment", "#db\n", "#db", {"#db"}, false}),
    [](const auto& info) { return info.param.name; });

// A list that exists but cannot be read must not pass for an empty one: that would let every
// restricted resource through.
TEST(LocalRestrictionsUnreadable, RefusesEveryResourceAndSaysWhy) {
  const kr_test::TempDir dir;
  const std::string path = dir / "restriction.list";
  // A directory at the list path exists but cannot be read as a file, which gives the unreadable
  // case.
  boost::filesystem::create_directory(path);
  const kr_cmdline_test::RecordSink sink;
  const RestrictionProbe module(path, "db");

  EXPECT_FALSE(module.read_local_restrictions().has_value());
  // Refusal follows from the missing value: an unreadable list refuses every resource, and one
  // Error record names the path.
  EXPECT_FALSE(module.check_local_restrictions());
  const auto errors = sink.of_level("Error");
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(kr_cmdline_test::any_contains(errors, "read_local_restrictions() const: unable to read " + path));
}

}  // namespace
