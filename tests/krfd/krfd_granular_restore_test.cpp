// A granular restore (-f) restores exactly the members it names: a list that names nothing is
// refused rather than taken for "everything", and a hard link whose first name is left out still
// comes back with its data, from an archive file and from a directory store, with or without the
// backup's meta file, on whatever file system and in whatever directory of the target its selected
// name goes. A restore that reads the archive twice for such links leaves nothing of its first
// reading (or says what stays) and names no member twice in its progress lines; one that cannot
// read it twice names every name to add.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "../modules_common/running_program.h"
#include "store_test_kit.h"

namespace {

using namespace krfd_store_test;
using namespace std::chrono_literals;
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

// krfd reads the archive from a FIFO that `cat` fills, as from a pipe: it cannot read it twice.
kr_test::ProcessResult restore_through_pipe(const std::string& pipe, const std::string& archive,
                                            const std::string& target, const std::string& selection) {
  EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << pipe;
  return krfd_test::run_line("cat " + q(archive) + " > " + q(pipe) + " &\n" + krfd_test::krfd_path + " -r " + q(pipe) +
                                 " -d " + q(target) + " -f " + q(selection) + " 2>&1; status=$?; wait; exit $status",
                             120);
}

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
  const std::string before = snapshot(target);
  const auto restored = restore_through_pipe(dir / "pipe", archive, target, "t/sub");
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.out, "add 't/first' to -f")) << restored.out;
  EXPECT_EQ(snapshot(target), before);
}

// ---- Hard links whose first name -f leaves out, wherever the selected names go --------------

constexpr uid_t nobody = 65534;

// A backup of "t": t/d1/h1 with its links t/d2/h2 and t/h3, t/d1/g1 with its link t/d2/g2, and
// t/d2/file, which comes before those links in the archive.
class LinkedTree : public BothSourcesTest {
 protected:
  void SetUp() override {
    BothSourcesTest::SetUp();
    fs::create_directories(source / "d1");
    fs::create_directories(source / "d2");
    kr_test::write_file(source / "d1/h1", "the linked data");
    fs::create_hard_link(source / "d1/h1", source / "d2/h2");
    fs::create_hard_link(source / "d1/h1", source / "h3");
    kr_test::write_file(source / "d1/g1", "more linked data");
    fs::create_hard_link(source / "d1/g1", source / "d2/g2");
    kr_test::write_file(source / "d2/file", "a file of its own");
    krfd_test::write_list(dir / "list", {{source, "t"}});
  }

  // Backs the tree up, t/d2 with the given mode.
  void back_up_tree(mode_t d2_mode = 0755) const {
    fs::permissions(source / "d2", fs::perms(d2_mode));
    back_up_both();
  }

  // Each name holds what the same name holds in the backed-up tree, and the names of one file
  // there are the names of one file here, which has no other names.
  void expect_restored_as_linked(const std::string& restored_into, const std::vector<std::string>& names) const {
    std::map<ino_t, std::vector<std::string>> files;  // by the inode in the backed-up tree
    for (const auto& name : names) files[lstat_of(dir / "src/" + name).st_ino].push_back(name);
    for (const auto& [inode, linked] : files) {
      const auto first = lstat_of(restored_into + "/" + linked.front());
      for (const auto& name : linked) {
        EXPECT_EQ(kr_test::read_file(restored_into + "/" + name), kr_test::read_file(dir / "src/" + name)) << name;
        EXPECT_EQ(lstat_of(restored_into + "/" + name).st_ino, first.st_ino) << name;
        EXPECT_EQ(lstat_of(restored_into + "/" + name).st_nlink, linked.size()) << name;
      }
    }
  }

  fs::path source = dir / "src/t";
  std::string target = dir / "target";
};

// What the target's "t" is: a file system of its own, or a directory of nobody in a target of root
// (0755) that nobody restores into.
enum class TopDirectory { mount_point, of_nobody };

struct FirstNameLeftOut {
  std::string label;
  TopDirectory top;
  Source source;
  std::string selection;              // -f, leaving out t/d1
  std::vector<std::string> restored;  // by that selection
};

void PrintTo(const FirstNameLeftOut& c, std::ostream* os) { *os << c.label; }

class KrfdLinkWithoutItsFirstName : public LinkedTree, public ::testing::WithParamInterface<FirstNameLeftOut> {
 protected:
  // A mount that goes with the test's scope, or none.
  std::unique_ptr<TestMount> prepare(const std::string& into) const {
    fs::create_directories(into + "/t");
    fs::permissions(into, fs::perms(0755));
    if (GetParam().top == TopDirectory::of_nobody) {
      EXPECT_EQ(::chown((into + "/t").c_str(), nobody, nobody), 0) << into;
      return nullptr;
    }
    EXPECT_EQ(::mount("tmpfs", (into + "/t").c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    return std::make_unique<TestMount>(into + "/t");
  }

  kr_test::ProcessResult restore_selected(const std::string& into, const std::string& selection) const {
    const auto& c = GetParam();
    const std::string extra = " -f " + q(selection);
    return c.top == TopDirectory::of_nobody ? restore_as_nobody(c.source, into, extra)
                                            : restore_from(c.source, into, extra);
  }
};

// The data is held on the file system, and in a directory, where the selected names are made:
// wherever the restore with the first name added succeeds, the restore without it does too.
TEST_P(KrfdLinkWithoutItsFirstName, IsRestoredWhereverTheRestoreWithItIs) {
  const auto& c = GetParam();
  back_up_tree();
  for (const bool first_name_added : {true, false}) {
    const std::string selection = c.selection + (first_name_added ? ",t/d1" : "");
    SCOPED_TRACE("-f " + selection);
    const std::string into = dir / (first_name_added ? "with-first-name" : "without-first-name");
    const auto mount = prepare(into);
    const auto restored = restore_selected(into, selection);
    ASSERT_EQ(restored.exit_code, 0) << describe(restored);
    std::vector<std::string> names = c.restored;
    if (first_name_added) names.insert(names.end(), {"t/d1/g1", "t/d1/h1"});
    expect_restored_as_linked(into, names);
    if (!first_name_added) {
      EXPECT_FALSE(exists(into + "/t/d1")) << snapshot(into);
    }
    EXPECT_TRUE(staging_directories_in(into).empty()) << snapshot(into);
  }
}

const std::vector<std::string> in_d2{"t/d2/file", "t/d2/g2", "t/d2/h2"};
const std::vector<std::string> in_d2_and_h3{"t/d2/file", "t/d2/g2", "t/d2/h2", "t/h3"};

INSTANTIATE_TEST_SUITE_P(
    Targets, KrfdLinkWithoutItsFirstName,
    ::testing::Values(
        FirstNameLeftOut{"mount_point_file", TopDirectory::mount_point, Source::file, "t/d2", in_d2},
        FirstNameLeftOut{"mount_point_file_with_meta", TopDirectory::mount_point, Source::file_with_meta, "t/d2", in_d2},
        FirstNameLeftOut{"mount_point_store", TopDirectory::mount_point, Source::store, "t/d2", in_d2},
        FirstNameLeftOut{"mount_point_store_without_meta", TopDirectory::mount_point, Source::store_without_meta,
                         "t/d2", in_d2},
        FirstNameLeftOut{"nobody_file", TopDirectory::of_nobody, Source::file, "t/d2,t/h3", in_d2_and_h3},
        FirstNameLeftOut{"nobody_file_with_meta", TopDirectory::of_nobody, Source::file_with_meta, "t/d2,t/h3",
                         in_d2_and_h3}),
    [](const auto& info) { return info.param.label; });

// ---- The first of two readings ---------------------------------------------------------------

const std::string reads_again = "reading the archive again";

// The first call that would remove (anything below) a staging directory fails, and that one only.
std::map<std::string, std::string> first_staging_removal_failing(int error) {
  return {{"LD_PRELOAD", KRFD_IO_FAULT_SHIM},
          {"KR_IO_FAULT_CALLS", "unlinkat,rmdir,unlink,remove"},
          {"KR_IO_FAULT_PATH", "*/.krfd-restore.*"},
          {"KR_IO_FAULT_ERRNO", std::to_string(error)},
          {"KR_IO_FAULT_AT", "1"}};
}

class KrfdFirstReadingLeavesStaging : public LinkedTree, public ::testing::WithParamInterface<Source> {};

// Without a meta file the run learns only at the archive's end that it must read it again; a
// staging directory of that first reading that stays is a defect of the restore, named in full,
// as any other that stays.
TEST_P(KrfdFirstReadingLeavesStaging, IsADefectNamingIt) {
  back_up_tree();
  const auto restored = restore_from(GetParam(), target, " -f t/d2", first_staging_removal_failing(EBUSY));
  EXPECT_EQ(restored.exit_code, 100) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.out, reads_again)) << restored.out;
  expect_restored_as_linked(target, in_d2);
  const auto left = staging_directories_in(target);
  ASSERT_EQ(left.size(), 1u) << "the fault did not take: " << snapshot(target);
  EXPECT_TRUE(kr_test::contains(restored.out, "'" + target + "/" + left.front() + "'")) << restored.out;
}

INSTANTIATE_TEST_SUITE_P(Sources, KrfdFirstReadingLeavesStaging,
                         ::testing::Values(Source::file, Source::store_without_meta),
                         [](const auto& info) { return source_name(info.param); });

// A user who is not root removes a first reading's staging copy of a directory it could not
// write into (t/d2, 0555, which holds t/d2/file by then) all the same, and the restore is whole.
TEST_F(LinkedTree, AReadOnlyDirectoryOfAFirstReadingGoesForAnyUser) {
  back_up_tree(0555);
  fs::create_directories(target);
  ASSERT_EQ(::chown(target.c_str(), nobody, nobody), 0);
  const auto restored = restore_as_nobody(Source::file, target, " -f t/d2");
  EXPECT_EQ(restored.exit_code, 0) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.out, reads_again)) << restored.out;
  expect_restored_as_linked(target, in_d2);
  EXPECT_EQ(lstat_of(target + "/t/d2").st_mode & 07777, 0555u);
  EXPECT_TRUE(staging_directories_in(target).empty()) << snapshot(target);
}

// ---- From a pipe, and the progress lines of two readings --------------------------------------

struct PipedSelection {
  std::string label;
  std::string selection;
  std::string refusal;
};

void PrintTo(const PipedSelection& c, std::ostream* os) { *os << c.label; }

class KrfdLinksFromAPipe : public LinkedTree, public ::testing::WithParamInterface<PipedSelection> {};

// An archive that cannot be read twice is read on to its manifest, so that the refusal names
// every first name to add at once; nothing reaches the target.
TEST_P(KrfdLinksFromAPipe, AreRefusedNamingEveryNameToAdd) {
  back_up_tree();
  fs::create_directories(target);
  const std::string before = snapshot(target);
  const auto restored = restore_through_pipe(dir / "pipe", archive, target, GetParam().selection);
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.out, "krfd: error: " + GetParam().refusal)) << restored.out;
  EXPECT_EQ(snapshot(target), before);
}

const std::string two_to_add =
    "cannot restore the hard links 't/d2/g2', 't/d2/h2' without 't/d1/g1', 't/d1/h1', the names their data is "
    "archived under: add 't/d1/g1', 't/d1/h1' to -f";

INSTANTIATE_TEST_SUITE_P(
    Selections, KrfdLinksFromAPipe,
    ::testing::Values(PipedSelection{"one", "t/d2/h2",
                                     "cannot restore the hard link 't/d2/h2' without 't/d1/h1', the name its data "
                                     "is archived under: add 't/d1/h1' to -f"},
                      PipedSelection{"two", "t/d2", two_to_add},
                      PipedSelection{"two_and_another_link", "t/h3,t/d2", two_to_add}),
    [](const auto& info) { return info.param.label; });

// How many progress lines ("Unpacked: NAME N bytes so far") name each member.
std::map<std::string, int> progress_lines_by_name(const std::string& output) {
  std::map<std::string, int> count;
  for (const auto& line : kr_test::split_lines(output)) {
    if (!line.starts_with("Unpacked: ") || !line.ends_with(" bytes so far")) continue;
    const std::string named = line.substr(0, line.size() - std::string(" bytes so far").size());
    ++count[named.substr(std::string("Unpacked: ").size(), named.rfind(' ') - std::string("Unpacked: ").size())];
  }
  return count;
}

// A reading that ends for a second one has named members in its progress lines; the second
// reading does not name them again. A progress line comes when a second has passed, so the test
// holds krfd still for longer than that as it creates a large member, in each reading (krfd stops
// itself there): each reading names something, and on a slow machine may name a member more than
// once. Its note "reading the archive again" goes to the same stream, so it parts the two
// readings' lines.
TEST_F(LinkedTree, ASecondReadingNamesNoMemberAgainInProgressLines) {
  krfd_test::write_random(source / "d2/big", 64 << 20, 23);  // before the links in t/d2
  back_up_tree();
  fs::create_directories(target);
  const std::string line = "exec " + q(krfd_test::krfd_path) + " -r " + q(archive) + " -d " + q(target) + " -f t/d2 2>&1";
  kr_signal_test::RunningProgram krfd({"/bin/sh", "-c", line},
                                      {{"LD_PRELOAD", KRFD_IO_FAULT_SHIM},
                                       {"KR_IO_STOP_CALLS", "open,open64,openat,openat64"},
                                       {"KR_IO_STOP_PATH", "*/.krfd-restore.*/big"}});
  for (int reading = 1; reading <= 2; ++reading) {
    siginfo_t stopped{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(krfd.pid()), &stopped, WSTOPPED), 0) << std::strerror(errno);
    ASSERT_EQ(stopped.si_code, CLD_STOPPED) << "reading " << reading << " never created t/d2/big";
    std::this_thread::sleep_for(1200ms);
    krfd.send(SIGCONT);
  }
  const auto restored = krfd.finish(120s);
  EXPECT_EQ(restored.exit_code, 0) << describe(restored);
  const auto again = restored.out.find(reads_again);
  ASSERT_NE(again, std::string::npos) << restored.out;
  const auto first = progress_lines_by_name(restored.out.substr(0, again));
  const auto second = progress_lines_by_name(restored.out.substr(again));
  EXPECT_EQ(first.count("t/d2/big"), 1u) << "no progress line came while t/d2/big was written\n" << restored.out;
  EXPECT_FALSE(second.empty()) << "the second reading printed no progress line\n" << restored.out;
  for (const auto& [name, lines] : second) EXPECT_EQ(first.count(name), 0u) << name << "\n" << restored.out;
}

}  // namespace
