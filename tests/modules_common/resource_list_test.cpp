// The resource list of a list backup: read from a JSON file and tested against restrictions.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_probe.h"
#include "harness.h"
#include "resource_list.h"

namespace {

using kr_cmdline_test::any_contains;
using Names = std::vector<std::string>;

// Each record from parse_json_file starts with this signature and ": ", which the test puts before
// each case's expected piece.
constexpr const char* parse_signature = "bool ResourceList::parse_json_file(const std::string&)";

// One file handed to parse_json_file, with the result it must return, the resources it must hold
// afterwards, in order, and a piece of the record it must leave.
struct JsonCase {
  std::string name;
  std::optional<std::string> json;  // no value: no file
  bool parsed;
  Names resources;
  std::string record;  // piece of the Error or Warning record, "" for none
};

void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class ResourceListJson : public ::testing::TestWithParam<JsonCase> {};

// The file is written only when the case has JSON. The test checks that is_empty agrees with the
// resources, so a parse that yields nothing counts as empty even when it succeeds.
TEST_P(ResourceListJson, TakesThePathsOfTheTopLevelMembers) {
  const auto& c = GetParam();
  const kr_test::TempDir dir;
  const std::string path = dir / "resources.json";
  if (c.json) kr_test::write_file(path, *c.json);
  const kr_cmdline_test::RecordSink sink;

  ResourceList list;
  EXPECT_EQ(list.parse_json_file(path), c.parsed);
  EXPECT_EQ(list.resources(), c.resources);
  EXPECT_EQ(list.is_empty(), c.resources.empty());
  // An empty record means records go unchecked, not that none may come; on failure the message
  // shows the last record, or nothing when there was none.
  if (!c.record.empty()) {
    EXPECT_TRUE(any_contains(sink.records(), std::string(parse_signature) + ": " + c.record))
        << (sink.records().empty() ? "" : sink.records().back());
  }
}

// A resource comes only from a "path" member of an object one level below the top, whether the top
// is an array or an object. For object_of_objects, "two" has no path, so the result is {web, db}.
// A number gives its text and an object gives "". A "path" deeper down or at the top level gives
// nothing, yet the parse still succeeds with the "no any resource" record.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceListJson,
    ::testing::Values(
        JsonCase{"array_of_objects", R"([{"path":"web"},{"path":"db","size":3}])", true, {"web", "db"}, ""},
        JsonCase{"object_of_objects", R"({"one":{"path":"web"},"two":{"name":"x"},"three":{"path":"db"}})", true,
                 {"web", "db"}, ""},
        JsonCase{"two_paths_in_one_object", R"([{"path":"web","path":"db"}])", true, {"web", "db"}, ""},
        JsonCase{"number_is_its_text", R"([{"path":5}])", true, {"5"}, ""},
        JsonCase{"object_under_path_is_empty_text", R"([{"path":{"a":"b"}}])", true, {""}, ""},
        JsonCase{"empty_path_is_a_resource", R"([{"path":""}])", true, {""}, ""},
        JsonCase{"deeper_levels_ignored", R"([{"inner":{"path":"deep"}}])", true, {},
                 "there is no any resource in json file: "},
        JsonCase{"path_at_top_level_ignored", R"({"path":"web"})", true, {},
                 "there is no any resource in json file: "},
        JsonCase{"syntax_error", R"([{"path":"web"},)", false, {}, "json parser error: "},
        JsonCase{"missing_file", std::nullopt, false, {}, "resource list file does not exist: "}),
    [](const auto& info) { return info.param.name; });

// Each parse replaces the list. After first and second only "cache" is left, and a failed parse
// leaves the list empty rather than keeping "cache"; clear() empties it as well.
TEST(ResourceList, ParsingReplacesTheEarlierContent) {
  const kr_test::TempDir dir;
  const kr_cmdline_test::RecordSink sink;
  kr_test::write_file(dir / "first.json", R"([{"path":"web"},{"path":"db"}])");
  kr_test::write_file(dir / "second.json", R"([{"path":"cache"}])");
  kr_test::write_file(dir / "broken.json", "[");
  ResourceList list;
  ASSERT_TRUE(list.parse_json_file(dir / "first.json"));
  ASSERT_TRUE(list.parse_json_file(dir / "second.json"));
  EXPECT_EQ(list.resources(), Names{"cache"});
  EXPECT_FALSE(list.parse_json_file(dir / "broken.json"));
  EXPECT_TRUE(list.is_empty());
  ASSERT_TRUE(list.parse_json_file(dir / "first.json"));
  list.clear();
  EXPECT_TRUE(list.is_empty());
}

// The entries are the names tested against the parsed resources; named_entry is the one the single
// Error must name when the list is refused.
struct ListRestrictionCase {
  std::string name;
  std::string json;
  Names entries;
  bool allowed;
  std::string named_entry;  // the entry the Error names
};

void PrintTo(const ListRestrictionCase& c, std::ostream* os) { *os << c.name; }

class ResourceListRestrictions : public ::testing::TestWithParam<ListRestrictionCase> {};

// A refusal leaves exactly one Error, naming one entry, and an allowed list leaves none.
TEST_P(ResourceListRestrictions, RefusesTheListWhenAnyResourceIsListed) {
  const auto& c = GetParam();
  const kr_test::TempDir dir;
  kr_test::write_file(dir / "list.json", c.json);
  const kr_cmdline_test::RecordSink sink;
  ResourceList list;
  ASSERT_TRUE(list.parse_json_file(dir / "list.json"));

  EXPECT_EQ(list.check_local_restrictions(c.entries), c.allowed);
  const auto errors = sink.of_level("Error");
  if (c.allowed) {
    EXPECT_TRUE(errors.empty());
  } else {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(kr_cmdline_test::contains(
        errors[0], "bool ResourceList::check_local_restrictions(const std::vector<std::string>&) const: "
                   "Unable to backup this resource from ResourceList: " +
                       c.named_entry + ". Local restriction"))
        << errors[0];
  }
}

// Matching is exact: "web " does not match "web", while an empty entry matches an empty path. With
// resources b, a and entries a, b, the Error names "a", the first match in the order of the
// entries.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceListRestrictions,
    ::testing::Values(
        ListRestrictionCase{"first_matching_entry_is_named", R"([{"path":"b"},{"path":"a"}])", {"a", "b"}, false, "a"},
        ListRestrictionCase{"one_of_many", R"([{"path":"web"},{"path":"db"}])", {"x", "db", "y"}, false, "db"},
        ListRestrictionCase{"none_listed", R"([{"path":"web"}])", {"db", "web "}, true, ""},
        ListRestrictionCase{"no_entries", R"([{"path":"web"}])", {}, true, ""},
        ListRestrictionCase{"empty_list", "[]", {"web", ""}, true, ""},
        ListRestrictionCase{"empty_name_and_empty_entry", R"([{"path":""}])", {""}, false, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
