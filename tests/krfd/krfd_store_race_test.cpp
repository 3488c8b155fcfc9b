// What an ssh store must hold while another process acts on its host at the same moment: a
// name on the way to the store that another user makes and removes again never leads the walk
// elsewhere, and a task directory that another run made between the store's look and its `mkdir`
// is taken after the same checks as any existing one. In each shell a store host may run.
#include "../modules_common/running_program.h"
#include "store_test_kit.h"

namespace {

using namespace krfd_store_test;
using krfd_test::describe;
using krfd_test::exists;

// A name on the way that is missing in a sticky directory, where another user keeps making and
// removing a link of its own to root's other store: what the walk follows is what its check
// looked at, so no run ever reaches the other store, in any shell of the store host.
class StoreComingLink : public StoreTest, public ::testing::WithParamInterface<RemoteShell> {};

TEST_P(StoreComingLink, NeverLeadsIntoAnotherStore) {
  const LoginShell shell(GetParam());
  const std::string other_store = dir / "other";
  fs::create_directories(other_store);
  store_root = other_store;
  use(Backend::ssh);
  const auto stored = backup();
  ASSERT_EQ(stored.exit_code, 0) << describe(stored);
  const auto other_before = tree_of(other_store);

  fs::permissions(dir.path(), fs::perms(0755));  // uid 1000 reaches the sticky directory
  const std::string sticky = dir / "sticky";
  fs::create_directories(sticky);
  fs::permissions(sticky, fs::perms(01777));
  const std::string late = sticky + "/late";
  store_root = late;
  use(Backend::ssh);
  // Bounded by itself too, should the test program die.
  kr_signal_test::RunningProgram flicker(
      {"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "/usr/bin/perl", "-e",
       "$| = 1; my ($to, $at) = @ARGV; my $end = time + 600; symlink($to, $at) or die \"symlink: $!\\n\"; "
       "unlink $at; print \"flickering\\n\"; while (time < $end) { symlink $to, $at; unlink $at; }",
       other_store, late},
      {});
  ASSERT_TRUE(flicker.wait_for_output("flickering\n")) << flicker.err();

  const std::string refused = "the media store " + store + " refuses the directory " + sticky + " (";
  const std::string missing = "the media store " + store + " does not exist on its host";
  const auto expect_refused = [&](const kr_test::ProcessResult& result, const std::string& run) {
    EXPECT_EQ(result.exit_code, 1) << run << "\n" << describe(result);
    EXPECT_TRUE(kr_test::contains(result.out, refused) || kr_test::contains(result.out, missing)) << run << "\n"
                                                                                                   << result.out;
  };
  for (int i = 0; i < 40; ++i) {
    const std::string target = dir / ("rest" + std::to_string(i));
    expect_refused(restore(record, target), "restore " + std::to_string(i));
    EXPECT_TRUE(tree_of(target).empty()) << "restore " << i;
  }
  for (int i = 0; i < 10; ++i) expect_refused(backup("vol_late_" + std::to_string(i)), "backup " + std::to_string(i));
  EXPECT_TRUE(flicker.running()) << flicker.err();
  EXPECT_EQ(tree_of(other_store), other_before);
}

INSTANTIATE_TEST_SUITE_P(Shells, StoreComingLink, ::testing::ValuesIn(remote_shells),
                         [](const auto& info) { return shell_name(info.param); });

// What came to the name of a new task directory between the ssh store's look and its `mkdir`.
enum class Meanwhile { another_backup, link, open_directory, fifo };

struct MeanwhileCase {
  std::string label;
  Meanwhile made;
  std::string message;  // "" when the backup goes on into the directory; "@store" names the store
};

void PrintTo(const MeanwhileCase& c, std::ostream* os) { *os << c.label; }

const std::vector<MeanwhileCase> made_meanwhile{
    {"another_backup", Meanwhile::another_backup, ""},
    {"link", Meanwhile::link, "the media store @store holds a symbolic link at T1"},
    {"directory_others_may_write", Meanwhile::open_directory, "the media store @store refuses its directory @store/T1 ("},
    {"fifo", Meanwhile::fifo, "the media store @store holds a FIFO at T1, where a directory belongs"},
};

class StoreTaskDirectoryMadeMeanwhile : public StoreTest,
                                        public ::testing::WithParamInterface<std::tuple<MeanwhileCase, RemoteShell>> {
 protected:
  // The shell words that make the case's thing at ./T1 in the current directory.
  std::string make(Meanwhile made) {
    switch (made) {
      case Meanwhile::another_backup: {
        const std::string own_meta = meta;
        meta = other_meta;
        const std::string line = backup_line("vol_full_2");
        meta = own_meta;
        return "(" + line + ") < /dev/null > " + q(dir / "other.out") + "; echo $? > " + q(dir / "other.status");
      }
      case Meanwhile::link:
        return "ln -s " + q(outside) + " ./T1";
      case Meanwhile::open_directory:
        return "/usr/bin/mkdir -m 0777 ./T1";
      case Meanwhile::fifo:
        return "mkfifo ./T1";
    }
    return "";
  }

  std::string outside = dir / "outside";
  std::string other_meta = dir / "work/vol_full_2.meta";
};

// Two backups into one new task directory at once, or a backup that finds something else there
// once its `mkdir` lost: the directory another run made a moment before is taken, after every
// check of an existing task directory. Held there by a stand-in `mkdir` on the store host that
// makes the thing first, once, and then runs the real one (the moment itself cannot be timed).
TEST_P(StoreTaskDirectoryMadeMeanwhile, IsTakenAfterEveryCheck) {
  const auto& [c, remote_shell] = GetParam();
  const LoginShell shell(remote_shell);
  use(Backend::ssh);
  fs::create_directories(outside);
  const std::string mark = dir / "made";
  const auto mounted = put_stand_in("mkdir", "#!/bin/sh\nfor last; do :; done\nif [ \"$last\" = ./T1 ] && /usr/bin/mkdir " +
                                                 q(mark) + " 2>/dev/null; then " + make(c.made) +
                                                 "; fi\nexec /usr/bin/mkdir \"$@\"\n");
  const auto result = backup();
  EXPECT_TRUE(exists(mark)) << "the stand-in mkdir was not used";
  if (c.message.empty()) {
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_EQ(kr_test::read_file(dir / "other.status"), "0\n") << kr_test::read_file(dir / "other.out");
    EXPECT_EQ(tree_of(store_root), (std::vector<std::string>{"T1", record, record + ".meta", "T1/vol_full_2.krfd",
                                                             "T1/vol_full_2.krfd.meta"}));
    const auto restored = restore(record, dir / "rest1");
    ASSERT_EQ(restored.exit_code, 0) << describe(restored);
    expect_restored(dir / "rest1");
    meta = other_meta;
    const auto other_restored = restore("T1/vol_full_2.krfd", dir / "rest2");
    ASSERT_EQ(other_restored.exit_code, 0) << describe(other_restored);
    expect_restored(dir / "rest2");
    return;
  }
  std::string message = c.message;
  for (auto at = message.find("@store"); at != std::string::npos; at = message.find("@store")) {
    message.replace(at, 6, store);
  }
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  EXPECT_TRUE(kr_test::contains(result.out, message)) << result.out;
  EXPECT_FALSE(kr_test::contains(result.out, "Packed: ")) << result.out;
  std::vector<std::string> names;  // tree_of would name the link by where it leads
  for (const auto& entry : fs::directory_iterator(store_root)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"T1"});
  EXPECT_TRUE(tree_of(store_root + "/T1").empty());
  EXPECT_TRUE(tree_of(outside).empty());
  EXPECT_FALSE(exists(meta));
}

INSTANTIATE_TEST_SUITE_P(Made, StoreTaskDirectoryMadeMeanwhile,
                         ::testing::Combine(::testing::ValuesIn(made_meanwhile), ::testing::ValuesIn(remote_shells)),
                         [](const auto& info) {
                           return std::get<0>(info.param).label + "_" + shell_name(std::get<1>(info.param));
                         });

}  // namespace
