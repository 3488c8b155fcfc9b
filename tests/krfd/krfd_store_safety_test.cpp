// What a media store, and krfd around it, must never do: follow a link planted below the store's
// directory (also one swapped in while a backup writes), act in a directory of an ssh store that
// another user may change, reach a store through a directory another user may change, let a
// default ACL open a backup to other users, say another tool's words where a message of its own
// says what is there, wait forever on a FIFO or a device planted as a record, leave records
// readable by other users, publish a record after its caller has gone, write a plain archive when
// only a key file was given, trust a meta file that names another cipher, give up on an ssh store
// whose `wc` pads its count, or pack a whole archive whose name the store cannot take.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "../modules_common/running_program.h"
#include "store_test_kit.h"

namespace {

using namespace krfd_store_test;
using namespace std::chrono_literals;
using krfd_test::describe;
using krfd_test::exists;
using krfd_test::krfd_path;

mode_t permissions_of(const std::string& path) { return krfd_test::lstat_of(path).st_mode & 07777; }

// ---- Links below the store's directory ----------------------------------------------------

class StoreLinks : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    use(Backend::directory);
    fs::create_directories(outside);
  }
  std::string outside = dir / "outside";
};

enum class Planted { task_directory_at_backup, record_at_restore, task_directory_at_restore };

struct PlantedLink {
  std::string label;
  Backend backend;
  Planted planted;
};

class StoreLinkedRecord : public StoreLinks, public ::testing::WithParamInterface<PlantedLink> {
 protected:
  void SetUp() override {
    StoreLinks::SetUp();
    use(GetParam().backend);
  }
};

// A link planted below the store's directory is never followed: a task directory that is a link
// takes no backup, and a record (or its task directory) that is a link to a good archive outside
// the store is not restored.
TEST_P(StoreLinkedRecord, IsRefused) {
  const auto& c = GetParam();
  if (c.planted == Planted::task_directory_at_backup) {
    fs::create_directory_symlink(outside, store_root + "/T1");
    const auto result = backup();
    EXPECT_EQ(result.exit_code, 1) << describe(result);
    EXPECT_TRUE(kr_test::contains(result.out, "holds a symbolic link at T1")) << result.out;
    EXPECT_FALSE(kr_test::contains(result.out, "Packed: ")) << result.out;
    EXPECT_TRUE(tree_of(outside).empty());
    EXPECT_FALSE(exists(meta));
    return;
  }
  ASSERT_EQ(backup().exit_code, 0);
  fs::rename(store_root + "/T1", outside + "/T1");
  if (c.planted == Planted::record_at_restore) {
    fs::create_directories(store_root + "/T1");
    fs::create_symlink(outside + "/T1/vol_full_1.krfd", store_root + "/" + record);
  } else {
    fs::create_directory_symlink(outside + "/T1", store_root + "/T1");
  }
  const auto restored = restore(record, dir / "rest");
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  const std::string link = c.planted == Planted::record_at_restore ? record : "T1";
  EXPECT_TRUE(kr_test::contains(restored.out, "holds a symbolic link at " + link)) << restored.out;
  EXPECT_TRUE(tree_of(dir / "rest").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Links, StoreLinkedRecord,
    ::testing::Values(PlantedLink{"directory_task_directory_at_backup", Backend::directory, Planted::task_directory_at_backup},
                      PlantedLink{"directory_record_at_restore", Backend::directory, Planted::record_at_restore},
                      PlantedLink{"directory_task_directory_at_restore", Backend::directory, Planted::task_directory_at_restore},
                      PlantedLink{"ssh_task_directory_at_backup", Backend::ssh, Planted::task_directory_at_backup},
                      PlantedLink{"ssh_record_at_restore", Backend::ssh, Planted::record_at_restore},
                      PlantedLink{"ssh_task_directory_at_restore", Backend::ssh, Planted::task_directory_at_restore}),
    [](const auto& info) { return info.param.label; });

// The store's own directory may be a link: an administrator's mount point.
TEST_F(StoreLinks, TheStoreDirectoryItselfMayBeALink) {
  fs::create_directory_symlink(store_root, dir / "store-link");
  store = dir / "store-link";
  const auto backed_up = backup();
  ASSERT_EQ(backed_up.exit_code, 0) << describe(backed_up);
  EXPECT_TRUE(exists(store_root + "/" + record));
  const auto restored = restore(record, dir / "rest");
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  expect_restored(dir / "rest");
}

// The first descriptor of `pid` that is open on a file below `directory`, or "".
std::string open_below(pid_t pid, const std::string& directory) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.rfind(directory + "/", 0) == 0) return target;
  }
  return "";
}

// The task directory is moved away and replaced by a link while the archive is written into
// it: nothing is published, neither through the link nor in the moved directory.
TEST_F(StoreLinks, ATaskDirectorySwappedForALinkWhileWritingGetsNothing) {
  krfd_test::write_random(dir / "src/data", 128 << 20, 17);
  fs::create_directories(store_root + "/T1");
  // The shell becomes krfd, so that the test watches and stops krfd itself.
  const std::string line = backup_line("vol_full_1");
  kr_signal_test::RunningProgram krfd({"/bin/sh", "-c", "cd / && exec " + line.substr(std::string("cd / && ").size())}, {});
  std::string writing;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (writing.empty() && krfd.running() && std::chrono::steady_clock::now() < deadline) {
    writing = open_below(krfd.pid(), store_root + "/T1");
    if (writing.empty()) std::this_thread::sleep_for(1ms);
  }
  krfd.send(SIGSTOP);
  ASSERT_FALSE(writing.empty()) << "the archive was never opened in the store\n" << krfd.out();
  ASSERT_TRUE(krfd.running()) << "the backup ended before the test could hold it";
  fs::rename(store_root + "/T1", store_root + "/T1.moved");
  fs::create_directory_symlink(outside, store_root + "/T1");
  krfd.send(SIGCONT);
  const auto ended = krfd.wait(180s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 1) << krfd.out();
  EXPECT_TRUE(kr_test::contains(krfd.out(), "holds a symbolic link at T1")) << krfd.out();
  EXPECT_TRUE(tree_of(outside).empty());
  EXPECT_TRUE(tree_of(store_root + "/T1.moved").empty());
  EXPECT_FALSE(exists(meta));
}

// ---- Directories of an ssh store that another user may change -------------------------------

// A user who owns (or may write) a directory of the store can swap what krfd tests for what it
// then acts on; such a directory is refused before anything is written or read, and the message
// names it. A link at the meta file's name is refused like one at the record's, in any directory.
enum class Step { backup, restore, add_records };

struct ForeignDirectory {
  std::string label;
  Step step;
  std::string directory;  // "" for the store's own directory; one below T1 takes the record
  uid_t owner;
  mode_t mode;
  bool meta_link;         // a link at the meta file's name to root's own directory
  std::string message;    // "" for the refusal of `directory`
};

constexpr uid_t other_user = 1000;

const std::vector<ForeignDirectory> foreign_directories{
    {"backup_meta_link_in_a_task_directory_of_another_user", Step::backup, "T1", other_user, 0755, true, ""},
    {"backup_task_directory_of_another_user", Step::backup, "T1", other_user, 0700, false, ""},
    {"backup_store_of_another_user", Step::backup, "", other_user, 0755, false, ""},
    {"backup_task_directory_writable_by_all", Step::backup, "T1", 0, 0777, false, ""},
    {"backup_store_writable_by_group", Step::backup, "", 0, 0770, false, ""},
    {"backup_store_writable_by_all_sticky", Step::backup, "", 0, 01777, false, ""},
    {"backup_meta_link_in_roots_task_directory", Step::backup, "T1", 0, 0700, true,
     "holds a symbolic link at T1/vol_full_1.krfd.meta; links below the store's directory are refused"},
    {"restore_task_directory_of_another_user", Step::restore, "T1", other_user, 0700, false, ""},
    {"restore_store_of_another_user", Step::restore, "", other_user, 0755, false, ""},
    {"restore_directory_below_the_task_directory_of_another_user", Step::restore, "T1/deeper", other_user, 0700, false,
     ""},
    {"add_records_task_directory_of_another_user", Step::add_records, "T1", other_user, 0700, false, ""},
};

class SshStoreForeignDirectory : public StoreTest, public ::testing::WithParamInterface<ForeignDirectory> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    use(Backend::ssh);
    fs::create_directories(roots_own);
    fs::permissions(roots_own, fs::perms(0700));
    kr_test::write_file(roots_own + "/roots-file", "root's own\n");
  }

  // The directory of the case as its owner left it.
  void hand_over() const {
    const auto& c = GetParam();
    const std::string path = c.directory.empty() ? store_root : store_root + "/" + c.directory;
    fs::create_directories(path);
    if (record_of_case() != record) fs::rename(store_root + "/" + record, store_root + "/" + record_of_case());
    if (c.meta_link) fs::create_directory_symlink(roots_own, store_root + "/" + record + ".meta");
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
  }

  kr_test::ProcessResult run_step() const {
    switch (GetParam().step) {
      case Step::backup:
        return backup();
      case Step::restore:
        if (record_of_case() == record) return restore(record, dir / "rest");
        // The backup's meta file names the record where the backup put it.
        return restore_without_meta(record_of_case(), dir / "rest");
      case Step::add_records:
        kr_test::write_file(dir / "special", "special record\n");
        krfd_test::write_list(dir / "special.list", {{dir / "special", "special"}});
        return add_records(dir / "special.list");
    }
    return {};
  }

  std::string record_of_case() const {
    const std::string& directory = GetParam().directory;
    return directory.find('/') == std::string::npos ? record : directory + "/vol_full_1.krfd";
  }

  std::string expected_message() const {
    const auto& c = GetParam();
    if (!c.message.empty()) return c.message;
    return "the media store " + store + " refuses its directory " + store +
           (c.directory.empty() ? "" : "/" + c.directory) + " (";
  }

  std::string roots_own = dir / "roots-own";
};

TEST_P(SshStoreForeignDirectory, IsRefusedWithNothingWrittenOrRemoved) {
  const auto& c = GetParam();
  std::string stored_archive;
  std::string meta_text;
  if (c.step != Step::backup) {
    const auto backed_up = backup();
    ASSERT_EQ(backed_up.exit_code, 0) << describe(backed_up);
    stored_archive = kr_test::read_file(store_root + "/" + record);
    meta_text = kr_test::read_file(meta);
  }
  hand_over();
  const auto store_before = tree_of(store_root);

  const auto result = run_step();
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  EXPECT_TRUE(kr_test::contains(result.out, expected_message())) << result.out;
  EXPECT_EQ(tree_of(store_root), store_before);
  EXPECT_EQ(tree_of(roots_own), std::vector<std::string>{"roots-file"});
  switch (c.step) {
    case Step::backup:
      EXPECT_FALSE(kr_test::contains(result.out, "Packed: ")) << result.out;
      EXPECT_FALSE(exists(meta));
      break;
    case Step::restore:
      EXPECT_TRUE(tree_of(dir / "rest").empty());
      break;
    case Step::add_records:
      EXPECT_EQ(kr_test::read_file(store_root + "/" + record), stored_archive);
      EXPECT_EQ(kr_test::read_file(meta), meta_text);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SshStoreForeignDirectory, ::testing::ValuesIn(foreign_directories),
                         [](const auto& info) { return info.param.label; });

// Sound directories, however deep the record lies below them.
TEST_F(StoreTest, AnSshStoreRestoresARecordBelowItsTaskDirectory) {
  use(Backend::ssh);
  ASSERT_EQ(backup().exit_code, 0);
  fs::create_directories(store_root + "/T1/deeper/still");
  fs::rename(store_root + "/" + record, store_root + "/T1/deeper/still/vol_full_1.krfd");
  const auto restored = restore_without_meta("T1/deeper/still/vol_full_1.krfd", dir / "rest");
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  expect_restored(dir / "rest");
}

// ---- Records that are no regular files ------------------------------------------------------

enum class Special { fifo, device, directory };

struct SpecialRecord {
  std::string label;
  Special kind;
  std::string message;
};

class StoreSpecialRecord : public StoreTest, public ::testing::WithParamInterface<SpecialRecord> {};

// Refused at once, never opened for reading: a FIFO would wait for a writer, a device could be
// read without end.
TEST_P(StoreSpecialRecord, IsRefusedWithoutWaiting) {
  use(Backend::directory);
  fs::create_directories(store_root + "/T5");
  const std::string planted = store_root + "/T5/planted.krfd";
  switch (GetParam().kind) {
    case Special::fifo:
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
      break;
    case Special::device:
      ASSERT_EQ(::mknod(planted.c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);  // /dev/zero
      break;
    case Special::directory:
      fs::create_directories(planted);
      break;
  }
  fs::create_directories(dir / "rest");
  const auto restored = krfd_test::run_line(
      krfd_path + " -R T5/planted.krfd -M " + q(store) + " -s " + q(task_secret) + " -d " + q(dir / "rest") + " 2>&1",
      60);
  EXPECT_FALSE(restored.timed_out) << "the restore waited on the planted record";
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.out, "T5/planted.krfd of the media store " + store_root + " is " +
                                                  GetParam().message + ", not a regular file"))
      << restored.out;
  EXPECT_TRUE(tree_of(dir / "rest").empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreSpecialRecord,
                         ::testing::Values(SpecialRecord{"fifo", Special::fifo, "a FIFO"},
                                           SpecialRecord{"device", Special::device, "a device"},
                                           SpecialRecord{"directory", Special::directory, "a directory"}),
                         [](const auto& info) { return info.param.label; });

// ---- Access rights of what the store holds ----------------------------------------------------

class StorePermissions : public StoreTest, public ::testing::WithParamInterface<Backend> {};

// Whatever the caller's umask (the framework runs krfd under 022): the task's directory is
// root's alone, and so are the archive and its meta file.
TEST_P(StorePermissions, TaskDirectoriesAre0700AndRecords0600) {
  use(GetParam());
  const auto result = krfd_test::run_line("umask 022; " + backup_line("vol_full_1"), 180);
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_EQ(permissions_of(store_root + "/T1"), 0700u);
  EXPECT_EQ(permissions_of(store_root + "/" + record), 0600u);
  EXPECT_EQ(permissions_of(store_root + "/" + record + ".meta"), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Backends, StorePermissions, ::testing::Values(Backend::directory, Backend::ssh),
                         [](const auto& info) { return backend_name(info.param); });

// ---- Default ACLs on the store's directories -------------------------------------------------

// A default ACL overrides the umask: a directory or file made with the usual open modes would keep
// its entries. Three default ACLs that would let another user of the store host in.
enum class DefaultAcl {
  store_reads,         // the store 0755 with a default ACL u:1000:rx (and so other::r-x)
  task_directory_rw,   // root's task directory 0700 with u:1000:x and a default ACL u:1000:rw
  store_writes,        // the store with a default ACL u:1000:rwx
};

struct AclCase {
  std::string label;
  Backend backend;
  DefaultAcl acl;
};

class StoreDefaultAcl : public StoreTest, public ::testing::WithParamInterface<AclCase> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    use(GetParam().backend);
    fs::permissions(dir.path(), fs::perms(0755));  // uid 1000 reaches the store
    switch (GetParam().acl) {
      case DefaultAcl::store_reads:
        fs::permissions(store_root, fs::perms(0755));
        set_acl("-d -m u:1000:rx", store_root);
        break;
      case DefaultAcl::task_directory_rw:
        fs::create_directories(store_root + "/T1");
        fs::permissions(store_root + "/T1", fs::perms(0700));
        set_acl("-m u:1000:x", store_root + "/T1");
        set_acl("-d -m u:1000:rw", store_root + "/T1");
        break;
      case DefaultAcl::store_writes:
        set_acl("-d -m u:1000:rwx", store_root);
        break;
    }
  }

  static void set_acl(const std::string& words, const std::string& path) {
    const auto set = krfd_test::run_line("setfacl " + words + " " + q(path) + " 2>&1");
    ASSERT_EQ(set.exit_code, 0) << describe(set);
  }

  // Uid 1000 can neither list the task directory nor open a file in it, for reading or writing.
  void expect_private_to_root() const {
    ASSERT_TRUE(as_other_user("ls " + q(store_root))) << "uid 1000 should reach the store";
    EXPECT_FALSE(as_other_user("ls " + q(store_root + "/T1")));
    const auto files = tree_of(store_root + "/T1");
    EXPECT_FALSE(files.empty());
    for (const auto& name : files) {
      const std::string path = store_root + "/T1/" + name;
      EXPECT_FALSE(as_other_user("cat < " + q(path))) << name << " readable";
      EXPECT_FALSE(as_other_user(": >> " + q(path))) << name << " writable";
    }
  }

  static bool as_other_user(const std::string& command) {
    return krfd_test::run_line("setpriv --reuid=1000 --regid=1000 --clear-groups sh -c " + q(command) +
                               " >/dev/null 2>&1")
               .exit_code == 0;
  }
};

TEST_P(StoreDefaultAcl, KeepsEveryBackupToRoot) {
  const auto first = backup();
  ASSERT_EQ(first.exit_code, 0) << describe(first);
  expect_private_to_root();
  meta = dir / "work/vol_full_2.meta";
  const auto second = backup("vol_full_2");
  ASSERT_EQ(second.exit_code, 0) << describe(second);
  EXPECT_TRUE(exists(store_root + "/T1/vol_full_2.krfd"));
  expect_private_to_root();
}

INSTANTIATE_TEST_SUITE_P(
    Acls, StoreDefaultAcl,
    ::testing::Values(AclCase{"directory_store_reads", Backend::directory, DefaultAcl::store_reads},
                      AclCase{"directory_task_directory_rw", Backend::directory, DefaultAcl::task_directory_rw},
                      AclCase{"directory_store_writes", Backend::directory, DefaultAcl::store_writes},
                      AclCase{"ssh_store_reads", Backend::ssh, DefaultAcl::store_reads},
                      AclCase{"ssh_task_directory_rw", Backend::ssh, DefaultAcl::task_directory_rw},
                      AclCase{"ssh_store_writes", Backend::ssh, DefaultAcl::store_writes}),
    [](const auto& info) { return info.param.label; });

// ---- Directories on the way to the store ----------------------------------------------------

// Another user who may change a directory on the way to the store could put a link to one of
// root's directories in the store's place. Such a directory is refused, before anything is
// written or read, and named; a sticky one (as /tmp) leads safely to what root owns.
enum class Way {
  parent_of_another_user,
  grandparent_of_another_user,
  parent_writable_by_group,
  parent_writable_by_all,
  sticky_parent,                         // accepted
  sticky_parent_to_another_users_link,   // the store is a link uid 1000 owns, to root's directory
  link_into_another_users_directory,     // refused as the directory the link leads to
};

struct WayCase {
  std::string label;
  Backend backend;
  Step step;
  Way way;
};

class StoreWay : public StoreTest, public ::testing::WithParamInterface<WayCase> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    use(GetParam().backend);
  }

  // The store's path of the case, with its directories as their owners left them; returns the
  // directory to refuse ("" for none) and leaves `store` and `store_root` naming the store.
  std::string lay_out() {
    const auto make = [](const std::string& path, uid_t owner, mode_t mode) {
      fs::create_directories(path);
      EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
      EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    };
    const std::string real_store = store_root;
    std::string refused = dir / "way";
    switch (GetParam().way) {
      case Way::parent_of_another_user:
        make(dir / "way", other_user, 0755);
        store_root = dir / "way/store";
        break;
      case Way::grandparent_of_another_user:
        make(dir / "way", other_user, 0755);
        make(dir / "way/mid", 0, 0755);
        store_root = dir / "way/mid/store";
        break;
      case Way::parent_writable_by_group:
        make(dir / "way", 0, 0775);
        store_root = dir / "way/store";
        break;
      case Way::parent_writable_by_all:
        make(dir / "way", 0, 0777);
        store_root = dir / "way/store";
        break;
      case Way::sticky_parent:
        make(dir / "way", 0, 01777);
        store_root = dir / "way/store";
        refused = "";
        break;
      case Way::sticky_parent_to_another_users_link:
        make(dir / "way", 0, 01777);
        fs::create_directory_symlink(real_store, dir / "way/store");
        EXPECT_EQ(::lchown((dir / "way/store").c_str(), other_user, other_user), 0);
        store_root = dir / "way/store";
        return refused;
      case Way::link_into_another_users_directory:
        make(dir / "way", other_user, 0755);
        fs::create_directory_symlink("way", dir / "via");
        store_root = dir / "via/store";
        break;
    }
    if (GetParam().step == Step::restore) fs::rename(real_store, store_root);
    make(store_root, 0, 0755);
    return refused;
  }
};

TEST_P(StoreWay, ADirectoryAnotherUserMayChangeIsRefusedAndNamed) {
  const auto& c = GetParam();
  if (c.step == Step::restore) {
    ASSERT_EQ(backup().exit_code, 0);
  }
  const std::string refused = lay_out();
  use(c.backend);
  const std::string real_store = fs::canonical(store_root).string();
  const auto store_before = tree_of(real_store);
  const auto result = c.step == Step::backup ? backup("vol_full_2") : restore_without_meta(record, dir / "rest");
  if (refused.empty()) {
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    return;
  }
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  EXPECT_TRUE(kr_test::contains(result.out, "the media store " + store + " refuses the directory " + refused + " ("))
      << result.out;
  EXPECT_EQ(tree_of(real_store), store_before);
  if (c.step == Step::restore) {
    EXPECT_TRUE(tree_of(dir / "rest").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, StoreWay,
    ::testing::Values(
        WayCase{"directory_parent_of_another_user", Backend::directory, Step::backup, Way::parent_of_another_user},
        WayCase{"directory_grandparent_of_another_user", Backend::directory, Step::backup,
                Way::grandparent_of_another_user},
        WayCase{"directory_parent_writable_by_group", Backend::directory, Step::backup, Way::parent_writable_by_group},
        WayCase{"directory_parent_writable_by_all", Backend::directory, Step::backup, Way::parent_writable_by_all},
        WayCase{"directory_sticky_parent", Backend::directory, Step::backup, Way::sticky_parent},
        WayCase{"directory_sticky_parent_to_another_users_link", Backend::directory, Step::backup,
                Way::sticky_parent_to_another_users_link},
        WayCase{"directory_link_into_another_users_directory", Backend::directory, Step::backup,
                Way::link_into_another_users_directory},
        WayCase{"directory_restore_parent_of_another_user", Backend::directory, Step::restore,
                Way::parent_of_another_user},
        WayCase{"ssh_parent_of_another_user", Backend::ssh, Step::backup, Way::parent_of_another_user},
        WayCase{"ssh_grandparent_of_another_user", Backend::ssh, Step::backup, Way::grandparent_of_another_user},
        WayCase{"ssh_parent_writable_by_group", Backend::ssh, Step::backup, Way::parent_writable_by_group},
        WayCase{"ssh_parent_writable_by_all", Backend::ssh, Step::backup, Way::parent_writable_by_all},
        WayCase{"ssh_sticky_parent", Backend::ssh, Step::backup, Way::sticky_parent},
        WayCase{"ssh_sticky_parent_to_another_users_link", Backend::ssh, Step::backup,
                Way::sticky_parent_to_another_users_link},
        WayCase{"ssh_link_into_another_users_directory", Backend::ssh, Step::backup,
                Way::link_into_another_users_directory},
        WayCase{"ssh_restore_parent_of_another_user", Backend::ssh, Step::restore, Way::parent_of_another_user}),
    [](const auto& info) { return info.param.label; });

// ---- What is there, said so -----------------------------------------------------------------

class StoreMessages : public StoreTest, public ::testing::WithParamInterface<Backend> {};

// Two backups under one name at once: the one that finds the record taken at the very last step
// says so the store's way. Held at that step (the directory store by its own link call, the ssh
// store by a stand-in `ln` that puts the other backup's record in place first and then runs the
// real one; the race itself cannot be timed).
TEST_P(StoreMessages, ABackupThatLosesTheRaceForItsNameSaysTheNameIsTaken) {
  use(GetParam());
  const std::string taken = store_root + "/" + record;
  const std::string other_archive = "the other backup's archive\n";
  kr_test::ProcessResult result;
  if (GetParam() == Backend::directory) {
    kr_signal_test::RunningProgram krfd(
        {"/bin/sh", "-c", "cd / && exec " + backup_line("vol_full_1").substr(std::string("cd / && ").size())},
        {{"LD_PRELOAD", KRFD_IO_FAULT_SHIM}, {"KR_IO_STOP_CALLS", "linkat,renameat2"}, {"KR_IO_STOP_PATH", taken}});
    siginfo_t stopped{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(krfd.pid()), &stopped, WSTOPPED), 0) << std::strerror(errno);
    ASSERT_EQ(stopped.si_code, CLD_STOPPED) << krfd.out();
    kr_test::write_file(taken, other_archive);
    krfd.send(SIGCONT);
    result = krfd.finish(180s);
  } else {
    const auto mounted = put_stand_in("ln", "#!/bin/sh\nfor last; do :; done\n"
                                            "if [ \"$last\" = ./vol_full_1.krfd ]; then printf %s " +
                                                q(other_archive) + " > \"$last\"; fi\nexec /usr/bin/ln \"$@\"\n");
    result = backup();
  }
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  EXPECT_TRUE(kr_test::contains(result.out, "the media store " + store + " already holds " + record +
                                                "; an archive is never replaced"))
      << result.out;
  EXPECT_FALSE(kr_test::contains(result.out, "ln: ")) << result.out;
  EXPECT_EQ(kr_test::read_file(taken), other_archive);
  EXPECT_EQ(tree_of(store_root), (std::vector<std::string>{"T1", record}));
  EXPECT_FALSE(exists(meta));
}

// A FIFO or a file where the task directory belongs: a backup and a restore say what is there.
TEST_P(StoreMessages, SomethingElseAtTheTaskDirectoryIsNamed) {
  use(GetParam());
  const std::string task_directory = store_root + "/T1";
  for (const std::string words : {"a FIFO", "a regular file"}) {
    fs::remove_all(task_directory);
    if (words == "a FIFO") {
      ASSERT_EQ(::mkfifo(task_directory.c_str(), 0600), 0);
    } else {
      kr_test::write_file(task_directory, "a file\n");
    }
    const std::string expected = "the media store " + store + " holds " + words + " at T1, where a directory belongs";
    const auto backed_up = backup();
    EXPECT_EQ(backed_up.exit_code, 1) << describe(backed_up);
    EXPECT_TRUE(kr_test::contains(backed_up.out, expected)) << backed_up.out;
    const auto restored = restore_without_meta(record, dir / "rest");
    EXPECT_EQ(restored.exit_code, 1) << describe(restored);
    EXPECT_TRUE(kr_test::contains(restored.out, expected)) << restored.out;
    EXPECT_EQ(tree_of(store_root), std::vector<std::string>{"T1"});
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreMessages, ::testing::Values(Backend::directory, Backend::ssh),
                         [](const auto& info) { return backend_name(info.param); });


// ---- A caller that has gone ----------------------------------------------------------------

class StoreCallerGone : public StoreTest, public ::testing::WithParamInterface<Backend> {};

// Standard output is a pipe nobody reads any more (the module, or the remote session that started
// krfd, has ended): krfd ends with 1 and publishes nothing, as after a termination.
TEST_P(StoreCallerGone, NothingIsPublished) {
  use(GetParam());
  const std::vector<std::string> argv{krfd_path, "-a", "sha2", "-2", "-b", "16384", "-c", dir / "list", "-z", "fast",
                                      "-M", store, "-N", "vol_full_1", "-T", "T1", "-s", task_secret, "-m", meta};
  kr_signal_test::RunningProgram krfd(argv, {}, /*close_stdout=*/true);
  const auto ended = krfd.wait(180s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->term_signal, 0) << krfd.err();
  EXPECT_EQ(ended->exit_code, 1) << krfd.err();
  EXPECT_TRUE(kr_test::contains(krfd.err(), "cannot write to standard output (Broken pipe)")) << krfd.err();
  for (const auto& name : tree_of(store_root)) EXPECT_EQ(name, "T1") << "left in the store: " << name;
  EXPECT_FALSE(exists(meta));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreCallerGone, ::testing::Values(Backend::directory, Backend::ssh),
                         [](const auto& info) { return backend_name(info.param); });

// Every write krfd makes, its progress and result lines among them, fails in turn with EPIPE
// (the shim stands in for a caller that goes at that very moment, which a real pipe cannot time):
// each run either ends with 0 and the whole record in the store, or with 1 and nothing published.
TEST_F(StoreCallerGone, EveryFailedWriteEndsWithTheRecordWholeOrAbsent) {
  use(Backend::directory);
  krfd_test::write_random(dir / "src/data", 256 << 10, 11);
  const std::string count_file = dir / "calls";
  const auto run = [&](long at) {
    fs::remove_all(store_root);
    fs::create_directories(store_root);
    fs::remove(meta);
    return krfd_test::run_line("export KR_IO_FAULT_ERRNO=32 KR_IO_FAULT_AT=" + std::to_string(at) +
                               " KR_IO_FAULT_COUNT=" + q(count_file) + " LD_PRELOAD=" + q(KRFD_IO_FAULT_SHIM) + "; " +
                               backup_line("vol_full_1"));
  };
  const auto clean = run(0);
  ASSERT_EQ(clean.exit_code, 0) << describe(clean);
  const long calls = std::stol(kr_test::read_file(count_file));
  ASSERT_GT(calls, 0);
  int stdout_failures = 0;
  for (long at = 1; at <= calls + 2; ++at) {
    const auto result = run(at);
    const auto left = tree_of(store_root);
    if (result.exit_code == 0) {
      EXPECT_EQ(left, (std::vector<std::string>{"T1", record, record + ".meta"})) << "at " << at;
      EXPECT_TRUE(exists(meta)) << "at " << at;
      continue;
    }
    EXPECT_EQ(result.exit_code, 1) << "at " << at << "\n" << describe(result);
    for (const auto& name : left) EXPECT_EQ(name, "T1") << "at " << at << " left in the store: " << name;
    EXPECT_FALSE(exists(meta)) << "at " << at;
    if (kr_test::contains(result.out, "cannot write to standard output")) ++stdout_failures;
  }
  // The walk reached the lines krfd writes after the record got its name.
  EXPECT_GE(stdout_failures, 2);
}

// ---- Cipher options and the meta file --------------------------------------------------------

std::string write_key(const std::string& path) {
  kr_test::write_file(path, std::string(32, 'k'));
  EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
  return path;
}

class CipherOptions : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    use(Backend::directory);
    key = write_key(dir / "key");
  }
  std::string key;
};

// A key file without a cipher would write a plain archive while its owner believes it encrypted.
TEST_F(CipherOptions, AKeyFileWithoutACipherIsRefusedWritingNothing) {
  const auto stored = backup("vol_full_1", " -k " + q(key));
  EXPECT_EQ(stored.exit_code, 1) << describe(stored);
  EXPECT_TRUE(kr_test::contains(stored.out, "-k (a key file) needs -C")) << stored.out;
  EXPECT_TRUE(tree_of(store_root).empty());
  EXPECT_FALSE(exists(meta));

  const std::string archive = dir / "work/vol_full_1.krfd";
  const auto packed = krfd_test::run_line(krfd_path + " -c " + q(dir / "list") + " -n " + q(archive) + " -k " + q(key) + " 2>&1");
  EXPECT_EQ(packed.exit_code, 1) << describe(packed);
  EXPECT_TRUE(kr_test::contains(packed.out, "-k (a key file) needs -C")) << packed.out;
  EXPECT_TRUE(tree_of(dir / "work/vol_full_1.snap_dir").empty());
  EXPECT_EQ(tree_of(dir / "work"), std::vector<std::string>{"vol_full_1.snap_dir"});
}

struct MetaCipher {
  std::string label;
  std::string backup_cipher;  // "" for a plain archive
  std::string meta_says;      // "" drops the field
  std::string restore_words;  // "@key" names the key file
  std::string message;
};

const std::vector<MetaCipher> meta_ciphers{
    {"plain_archive_meta_says_aes256", "", "aes256", "", "records the cipher aes256, but the run was given no -C"},
    {"aes256_archive_meta_says_plain", "aes256", "", " -C aes256 -k @key",
     "records no cipher (nocrypt), but the run was given -C aes256"},
    {"aes256_archive_meta_says_kuznyechik", "aes256", "kuznyechik", " -C aes256 -k @key",
     "records the cipher kuznyechik, but the run was given -C aes256"},
};

class MetaCipherMismatch : public CipherOptions, public ::testing::WithParamInterface<MetaCipher> {};

// The archive and the cipher option agree; the meta file tells another story, and names its cipher.
TEST_P(MetaCipherMismatch, RefusesTheRestore) {
  const auto& c = GetParam();
  const std::string cipher_words = c.backup_cipher.empty() ? "" : " -C " + c.backup_cipher + " -k " + q(key);
  ASSERT_EQ(backup("vol_full_1", cipher_words).exit_code, 0);
  auto document = boost::json::parse(kr_test::read_file(meta));
  auto& archive = document.as_object()["archive"].as_object();
  if (c.meta_says.empty()) {
    archive.erase("encryption");
  } else {
    archive["encryption"] = c.meta_says;
  }
  kr_test::write_file(meta, boost::json::serialize(document) + "\n");
  std::string words = c.restore_words;
  if (const auto at = words.find("@key"); at != std::string::npos) words.replace(at, 4, q(key));
  const auto restored = restore(record, dir / "rest", words);
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.out, c.message)) << restored.out;
  EXPECT_TRUE(tree_of(dir / "rest").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, MetaCipherMismatch, ::testing::ValuesIn(meta_ciphers),
                         [](const auto& info) { return info.param.label; });

// ---- What the remote tools answer ------------------------------------------------------------

struct RemoteWc {
  std::string label;
  std::string script;  // prints the count of the stand-in `wc -c`, given that of the real one in $n
  bool during_backup;  // in place for the backup too, or only for the restore
  std::string message; // "" when the restore succeeds
};

const std::vector<RemoteWc> remote_wcs{
    // BSD and macOS print the count as "%8d".
    {"padded_count", "printf '%8d' \"$n\"", true, ""},
    {"no_number", "printf many", false, "reading T1/vol_full_1.krfd failed on the media store"},
};

class StoreRemoteTools : public StoreTest, public ::testing::WithParamInterface<RemoteWc> {
 protected:
  // A stand-in `wc` early on the PATH of the store host's sessions (this machine's `wc` cannot
  // be made to pad), writing a mark when it is called. It counts its input or, a line each, the
  // files it is given.
  std::unique_ptr<TestMount> put_stand_in_wc() {
    return put_stand_in("wc", "#!/bin/sh\n[ \"$1\" = -c ] || exec /usr/bin/wc \"$@\"\nshift\n[ \"$1\" != -- ] || shift\n"
                              "touch " + q(mark) + "\n"
                              "if [ $# -eq 0 ]; then n=$(/usr/bin/wc -c); " + GetParam().script + "; echo; exit; fi\n"
                              "for f; do n=$(/usr/bin/wc -c < \"$f\"); " + GetParam().script + "; echo \" $f\"; done\n");
  }
  std::string mark = dir / "stand-in-wc-called";
};

TEST_P(StoreRemoteTools, CountsAreReadWithoutTheirBlanks) {
  use(Backend::ssh);
  const auto& c = GetParam();
  std::unique_ptr<TestMount> mounted;
  if (c.during_backup) mounted = put_stand_in_wc();
  const auto backed_up = backup();
  ASSERT_EQ(backed_up.exit_code, 0) << describe(backed_up);
  EXPECT_EQ(exists(mark), c.during_backup) << "the backup's use of the stand-in wc";
  if (!c.during_backup) mounted = put_stand_in_wc();
  const auto restored = restore(record, dir / "rest");
  EXPECT_TRUE(exists(mark)) << "the stand-in wc was not used";
  if (c.message.empty()) {
    ASSERT_EQ(restored.exit_code, 0) << describe(restored);
    expect_restored(dir / "rest");
    return;
  }
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.out, c.message + " " + store + ": its host answered 'many'")) << restored.out;
  EXPECT_FALSE(kr_test::contains(restored.out, "status -1")) << restored.out;
  EXPECT_TRUE(tree_of(dir / "rest").empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, StoreRemoteTools, ::testing::ValuesIn(remote_wcs),
                         [](const auto& info) { return info.param.label; });

// ---- Names the store cannot take ---------------------------------------------------------------

struct LongName {
  std::string label;
  Backend backend;
  std::size_t length;
  bool accepted;
};

// 255 characters a name; the meta file's temporary name in an ssh store,
// ".<N>.krfd.meta.krfd-partial.<16 hex>", adds 41 to the archive name.
const std::vector<LongName> long_names{
    {"directory_longest", Backend::directory, 214, true},
    {"directory_300", Backend::directory, 300, false},
    {"ssh_longest", Backend::ssh, 214, true},
    {"ssh_one_more", Backend::ssh, 215, false},
    {"ssh_300", Backend::ssh, 300, false},
};

class StoreLongName : public StoreTest, public ::testing::WithParamInterface<LongName> {};

// Refused before a byte is packed, not after the whole archive went into the store.
TEST_P(StoreLongName, IsRefusedBeforePacking) {
  const auto& c = GetParam();
  use(c.backend);
  const std::string name(c.length, 'n');
  const auto result = backup(name);
  if (c.accepted) {
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_TRUE(exists(store_root + "/T1/" + name + ".krfd.meta"));
    return;
  }
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  EXPECT_TRUE(kr_test::contains(result.out, "the archive name (-N) has " + std::to_string(c.length) + " characters: too long for the media store")) << result.out;
  EXPECT_FALSE(kr_test::contains(result.out, "Packed: ")) << result.out;
  EXPECT_FALSE(reported_a_finished_transfer(result.out)) << result.out;
  EXPECT_TRUE(tree_of(store_root).empty());
  EXPECT_FALSE(exists(meta));
}

INSTANTIATE_TEST_SUITE_P(Names, StoreLongName, ::testing::ValuesIn(long_names),
                         [](const auto& info) { return info.param.label; });

// An archive file in the work directory whose name its file system cannot take: refused before
// packing too.
TEST_F(StoreTest, AnArchiveFileNameTooLongIsRefusedBeforePacking) {
  const std::string archive = dir / ("work/" + std::string(300, 'n') + ".krfd");
  const auto packed = krfd_test::run_line(krfd_path + " -c " + q(dir / "list") + " -n " + q(archive) + " 2>&1");
  EXPECT_EQ(packed.exit_code, 1) << describe(packed);
  EXPECT_TRUE(kr_test::contains(packed.out, "is too long for its file system")) << packed.out;
  EXPECT_FALSE(kr_test::contains(packed.out, "Packed: ")) << packed.out;
  EXPECT_EQ(tree_of(dir / "work"), std::vector<std::string>{"vol_full_1.snap_dir"});
}

}  // namespace
