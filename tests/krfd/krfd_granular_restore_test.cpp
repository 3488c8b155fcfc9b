// A granular restore (-f) restores exactly the members it names: a list that names nothing is
// refused rather than taken for "everything", and a hard link whose first name is left out still
// comes back with its data, from an archive file and from a directory store, with or without the
// backup's meta file.
#include <sys/stat.h>
#include <unistd.h>

#include "store_test_kit.h"

namespace {

using namespace krfd_store_test;
using krfd_test::describe;
using krfd_test::exists;
using krfd_test::lstat_of;
using krfd_test::snapshot;

// A backup of "t": t/first with two more names in t/sub, and t/other.
class GranularRestore : public BothSourcesTest {
 protected:
  void SetUp() override {
    BothSourcesTest::SetUp();
    fs::create_directories(dir / "src/t/sub");
    kr_test::write_file(dir / "src/t/first", "the linked data");
    fs::create_hard_link(dir / "src/t/first", dir / "src/t/sub/second");
    fs::create_hard_link(dir / "src/t/first", dir / "src/t/sub/third");
    kr_test::write_file(dir / "src/t/other", "other");
    krfd_test::write_list(dir / "list", {{dir / "src/t", "t"}});
    back_up_both();
    fs::create_directories(target);
    kr_test::write_file(target + "/earlier", "kept");
  }

  std::string target = dir / "target";
};

struct EmptySelection {
  std::string label;
  std::string list_file;  // content of a list file given to -f; unused when `value` is set
  std::optional<std::string> value;
  std::string message;
};

void PrintTo(const EmptySelection& c, std::ostream* os) { *os << c.label; }

class KrfdGranularListOfNothing : public GranularRestore,
                                  public ::testing::WithParamInterface<std::tuple<EmptySelection, Source>> {};

// Refused before anything is written, with a message that says why.
TEST_P(KrfdGranularListOfNothing, IsRefused) {
  const auto& [c, source] = GetParam();
  std::string value = c.value.value_or("");
  if (!c.value) {
    value = dir / "granular.list";
    kr_test::write_file(value, c.list_file);
  }
  const std::string before = snapshot(target);
  const auto restored = restore_from(source, target, " -f " + q(value));
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.out, "krfd: error: " + c.message)) << restored.out;
  EXPECT_FALSE(krfd_test::announces_unpacked(restored.out)) << restored.out;
  EXPECT_EQ(snapshot(target), before);
}

const std::string names_nothing = "the granular list (-f) names no member to restore";

INSTANTIATE_TEST_SUITE_P(
    Lists, KrfdGranularListOfNothing,
    ::testing::Combine(
        ::testing::Values(EmptySelection{"empty_value", "", "", "the granular list (-f) is empty"},
                          EmptySelection{"comma", "", ",", names_nothing},
                          EmptySelection{"commas", "", ",,,", names_nothing},
                          EmptySelection{"empty_list_file", "", std::nullopt, names_nothing},
                          EmptySelection{"list_file_of_empty_lines", "\n\n", std::nullopt, names_nothing}),
        ::testing::Values(Source::file, Source::store)),
    [](const auto& info) {
      return std::get<0>(info.param).label + "_" + source_name(std::get<1>(info.param));
    });

struct LinkSelection {
  std::string label;
  Source source;
  std::string selection;               // -f
  std::vector<std::string> restored;   // names of the one file, all linked together
  std::vector<std::string> left_out;
};

void PrintTo(const LinkSelection& c, std::ostream* os) { *os << c.label; }

class KrfdGranularHardLink : public GranularRestore, public ::testing::WithParamInterface<LinkSelection> {};

// The archive holds the data under t/first only; the names selected get it, as names of one file.
TEST_P(KrfdGranularHardLink, RestoresTheDataWithoutItsFirstName) {
  const auto& c = GetParam();
  const auto restored = restore_from(c.source, target, " -f " + q(c.selection));
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  EXPECT_TRUE(krfd_test::announces_unpacked(restored.out, "t")) << restored.out;
  for (const auto& name : c.restored) {
    EXPECT_EQ(kr_test::read_file(target + "/" + name), "the linked data") << name;
    EXPECT_EQ(lstat_of(target + "/" + name).st_ino, lstat_of(target + "/" + c.restored.front()).st_ino) << name;
    EXPECT_EQ(lstat_of(target + "/" + name).st_nlink, c.restored.size()) << name;
    EXPECT_EQ(lstat_of(target + "/" + name).st_mtim.tv_sec, lstat_of(dir / "src/t/first").st_mtim.tv_sec) << name;
  }
  for (const auto& name : c.left_out) EXPECT_FALSE(exists(target + "/" + name)) << name;
  EXPECT_EQ(kr_test::read_file(target + "/earlier"), "kept");
  EXPECT_FALSE(kr_test::contains(snapshot(target), ".krfd-restore.")) << snapshot(target);
}

const std::vector<std::string> both_links{"t/sub/second", "t/sub/third"};
const std::vector<std::string> all_but_the_links{"t/first", "t/other"};

INSTANTIATE_TEST_SUITE_P(
    Selections, KrfdGranularHardLink,
    ::testing::Values(LinkSelection{"file", Source::file, "t/sub", both_links, all_but_the_links},
                      LinkSelection{"file_with_meta", Source::file_with_meta, "t/sub", both_links, all_but_the_links},
                      LinkSelection{"store", Source::store, "t/sub", both_links, all_but_the_links},
                      LinkSelection{"store_without_meta", Source::store_without_meta, "t/sub", both_links,
                                    all_but_the_links},
                      LinkSelection{"file_one_link", Source::file, "t/sub/third", {"t/sub/third"},
                                    {"t/first", "t/other", "t/sub/second"}},
                      LinkSelection{"store_one_link_and_other", Source::store, "t/other,t/sub/second",
                                    {"t/sub/second"}, {"t/first", "t/sub/third"}}),
    [](const auto& info) { return info.param.label; });

// An archive that arrives through a pipe, without its meta file, cannot be read a second time
// for the data a link needs: the run refuses before anything reaches the target and says which
// name to add.
TEST_F(GranularRestore, AHardLinkFromAPipeIsRefusedNamingWhatToAdd) {
  const std::string pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string before = snapshot(target);
  const auto restored = krfd_test::run_line("cat " + q(archive) + " > " + q(pipe) + " &\n" + krfd_test::krfd_path +
                                                " -r " + q(pipe) + " -d " + q(target) +
                                                " -f t/sub 2>&1; status=$?; wait; exit $status",
                                            120);
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.out, "add 't/first' to -f")) << restored.out;
  EXPECT_EQ(snapshot(target), before);
}

}  // namespace
