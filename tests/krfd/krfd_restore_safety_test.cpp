// A restore is a success only for what reached the disk, and it stays in the caller's hands:
// writes that fail (a full disk, an I/O error) fail the restore and leave the target as it was;
// an archive that declares huge sparse members cannot keep a run busy past a termination signal,
// nor past its meta file's record; a termination while the archive or the meta file is a FIFO
// without a writer ends the run as any termination does; files with several names are packed
// once and come back as hard links.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "../modules_common/running_program.h"
#include "store_test_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace krfd_store_test;
using krfd_test::describe;
using krfd_test::exists;
using krfd_test::krfd_path;
using krfd_test::run_krfd;
using krfd_test::run_line;
using krfd_test::snapshot;

// A backup of one 20 MB file of random bytes, as an archive file with its meta file and as a
// record of a directory store; and a restore target that holds what an earlier restore left.
class RestoreSafety : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    krfd_test::write_random(dir / "src/big", 20000000, 7);
    krfd_test::write_list(dir / "list", {{dir / "src/big", "big"}});
  }

  void pack_archive_file() {
    const auto packed = run_krfd({"-c", dir / "list", "-z", "None", "-n", archive, "-m", archive_meta}, 120);
    ASSERT_EQ(packed.exit_code, 0) << describe(packed);
  }

  void fill_target() {
    kr_test::write_file(target + "/big", "what an earlier restore left");
    kr_test::write_file(target + "/beside", "kept");
  }

  std::string archive = dir / "a.krfd";
  std::string archive_meta = dir / "a.meta";
  std::string target = dir / "target";
};

enum class Source { file, file_with_meta, store };

struct DiskCase {
  std::string label;
  Source source;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.label; }

class KrfdRestoreOnAFullDisk : public RestoreSafety, public ::testing::WithParamInterface<DiskCase> {};

// The archive is whole; the disk holds a quarter of it.
TEST_P(KrfdRestoreOnAFullDisk, FailsNamingTheFileAndLeavesTheTargetAsItWas) {
  use(Backend::directory);
  // A tmpfs of a few MiB over the target, inside the sandbox's private mount namespace.
  fs::create_directories(target);
  ASSERT_EQ(::mount("krfd-small-disk", target.c_str(), "tmpfs", 0, "size=5m"), 0) << std::strerror(errno);
  const TestMount disk(target);
  fill_target();
  const std::string before = snapshot(target);
  kr_test::ProcessResult restored;
  if (GetParam().source == Source::store) {
    ASSERT_EQ(backup().exit_code, 0);
    restored = restore(record, target);
  } else {
    pack_archive_file();
    std::vector<std::string> args{"-r", archive, "-d", target};
    if (GetParam().source == Source::file_with_meta) args.insert(args.end(), {"-m", archive_meta});
    restored = run_krfd(args, 120);
  }
  const std::string output = restored.out + restored.err;
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(output, "krfd: error: cannot write 'big': No space left on device")) << output;
  EXPECT_FALSE(krfd_test::announces_unpacked(restored.out, "big")) << restored.out;
  EXPECT_EQ(snapshot(target), before);
}

INSTANTIATE_TEST_SUITE_P(Sources, KrfdRestoreOnAFullDisk,
                         ::testing::Values(DiskCase{"archive_file", Source::file},
                                           DiskCase{"archive_file_with_meta", Source::file_with_meta},
                                           DiskCase{"media_store_with_meta", Source::store}),
                         [](const auto& info) { return info.param.label; });

// Every write into the target fails with EIO, as a dying disk's would (a preloaded library
// stands in for the disk: this machine has none that fails on demand).
TEST_F(RestoreSafety, ADiskThatFailsEveryWriteFailsTheRestore) {
  pack_archive_file();
  fs::create_directories(target);
  fill_target();
  const std::string before = snapshot(target);
  const auto restored = run_krfd({"-r", archive, "-m", archive_meta, "-d", target}, 120,
                                 {{"LD_PRELOAD", KRFD_IO_FAULT_SHIM},
                                  {"KR_IO_FAULT_AT", "1"},
                                  {"KR_IO_FAULT_ONWARD", "1"},
                                  {"KR_IO_FAULT_CALLS", "write,pwrite,pwrite64"},
                                  {"KR_IO_FAULT_UNDER", target}});
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.err, "Input/output error")) << restored.err;
  EXPECT_FALSE(krfd_test::announces_unpacked(restored.out, "big")) << restored.out;
  EXPECT_EQ(snapshot(target), before);
}

// A commit that fails half-way takes back the names it gave. Where the file that a restored one
// replaced cannot be swapped back, it is kept where the run says, also past a later restore into
// the same directory; in every other case the target holds it as before.
TEST_F(RestoreSafety, WhatACommitReplacedIsNeverLostWhenItCannotBeTakenBack) {
  kr_test::write_file(dir / "src/first", "restored first");
  kr_test::write_file(dir / "src/second", "restored second");
  krfd_test::write_list(dir / "list", {{dir / "src/first", "first"}, {dir / "src/second", "second"}});
  pack_archive_file();
  const std::string old_content = "what an earlier restore left";
  const std::string said = "what it replaced is kept in '";
  int kept_aside = 0;
  // From the chosen call on, every rename in the target fails: the commit and its roll-back.
  for (int at = 1; at <= 6; ++at) {
    SCOPED_TRACE("renameat2 failing from call " + std::to_string(at));
    fs::remove_all(target);
    fs::create_directories(target);
    kr_test::write_file(target + "/first", old_content);
    kr_test::ProcessOptions options;
    options.env = {{"LD_PRELOAD", KRFD_IO_FAULT_SHIM},
                   {"KR_IO_FAULT_AT", std::to_string(at)},
                   {"KR_IO_FAULT_ONWARD", "1"},
                   {"KR_IO_FAULT_CALLS", "renameat2"},
                   {"KR_IO_FAULT_UNDER", target}};
    const auto restored = kr_test::run_process({krfd_path, "-r", archive, "-d", target}, options);
    if (restored.exit_code == 0) {
      EXPECT_EQ(kr_test::read_file(target + "/first"), "restored first");
      continue;
    }
    EXPECT_EQ(restored.exit_code, 1) << describe(restored);
    if (kr_test::read_file(target + "/first") == old_content) continue;
    const auto start = restored.err.find(said);
    ASSERT_NE(start, std::string::npos) << "the old content of first is gone\n" << describe(restored);
    const auto end = restored.err.find('\'', start + said.size());
    const std::string kept = restored.err.substr(start + said.size(), end - start - said.size());
    EXPECT_EQ(kr_test::read_file(kept), old_content) << describe(restored);
    const auto again = run_krfd({"-r", archive, "-d", target}, 120);
    EXPECT_EQ(again.exit_code, 0) << describe(again);
    EXPECT_EQ(kr_test::read_file(kept), old_content) << "a later restore removed what was kept";
    ++kept_aside;
  }
  EXPECT_GT(kept_aside, 0) << "no fault left the old content aside";
}

// ---- A termination while a FIFO is opened -------------------------------------------------------

enum class Fifo { archive, meta_of_file, meta_of_store };

struct FifoCase {
  std::string label;
  Fifo named;  // what the FIFO stands for
};

void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.label; }

// True once the process waits in the open of a FIFO for its other end (bounded wait).
bool waits_for_a_fifo_writer(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (kr_test::read_file("/proc/" + std::to_string(pid) + "/wchan") == "wait_for_partner") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class KrfdTerminatedOnAFifo : public RestoreSafety, public ::testing::WithParamInterface<FifoCase> {};

// A FIFO with no writer given as the meta file ends the run as every termination does (the
// archive given as such a FIFO is the one to compare with): by the signal, with the same
// message, and with the target as it was.
TEST_P(KrfdTerminatedOnAFifo, EndsByTheSignalLikeAnyTermination) {
  use(Backend::directory);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> argv{krfd_path, "-d", target};
  switch (GetParam().named) {
    case Fifo::archive:
      argv.insert(argv.end(), {"-r", fifo});
      break;
    case Fifo::meta_of_file:
      pack_archive_file();
      argv.insert(argv.end(), {"-r", archive, "-m", fifo});
      break;
    case Fifo::meta_of_store:
      ASSERT_EQ(backup().exit_code, 0);
      argv.insert(argv.end(), {"-R", record, "-M", store, "-T", "T1", "-s", task_secret, "-m", fifo});
      break;
  }
  fs::create_directories(target);
  fill_target();
  const std::string before = snapshot(target);
  kr_signal_test::RunningProgram krfd(argv, {});
  ASSERT_TRUE(waits_for_a_fifo_writer(krfd.pid())) << krfd.out() << krfd.err();
  krfd.send(SIGTERM);
  const auto ended = krfd.wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value()) << "the signal was not heard";
  EXPECT_EQ(ended->term_signal, SIGTERM) << "exit " << ended->exit_code << "\n" << krfd.err();
  EXPECT_EQ(krfd.err(), "krfd: error: stopped by signal " + std::to_string(SIGTERM) +
                            "; what this run wrote was removed\n");
  EXPECT_EQ(snapshot(target), before);
}

INSTANTIATE_TEST_SUITE_P(Fifos, KrfdTerminatedOnAFifo,
                         ::testing::Values(FifoCase{"archive", Fifo::archive},
                                           FifoCase{"meta_of_an_archive_file", Fifo::meta_of_file},
                                           FifoCase{"meta_of_a_stored_record", Fifo::meta_of_store}),
                         [](const auto& info) { return info.param.label; });

// ---- A termination while the restore flushes or commits -----------------------------------------

struct LateSignal {
  std::string label;
  std::string held_at;     // the calls krfd stops itself at (the preloaded library)
  std::string held_path;   // on the file they are about
  int signal_number;
  bool commit_begun;       // the signal comes once the files are being given their names
};

void PrintTo(const LateSignal& c, std::ostream* os) { *os << c.label; }

class KrfdLateSignal : public RestoreSafety, public ::testing::WithParamInterface<LateSignal> {};

// Sends the signal while krfd is held at its first stop and lets it go on, past any later stop.
void signal_while_held(kr_signal_test::RunningProgram& krfd, int signal_number) {
  const bool held = kr_signal_test::go_on_from_each_stop(krfd, [&](bool first) {
    if (first) krfd.send(signal_number);
  });
  ASSERT_TRUE(held) << "krfd ended before it was held\n" << krfd.err();
}

// krfd is held right before the chosen call and the signal comes then. Until the commit begins the
// run ends by the signal (128 + signal, as a shell reports it) and the target is as it was, also
// when the signal comes while the restored data is flushed to the disk; once the files are being
// given their names, the restore completes.
TEST_P(KrfdLateSignal, EndsTheRunOnlyBeforeTheCommitBegins) {
  const auto& c = GetParam();
  pack_archive_file();
  fs::create_directories(target);
  fill_target();
  const std::string before = snapshot(target);
  kr_signal_test::RunningProgram krfd(
      {krfd_path, "-r", archive, "-d", target},
      {{"LD_PRELOAD", KRFD_IO_FAULT_SHIM}, {"KR_IO_STOP_CALLS", c.held_at}, {"KR_IO_STOP_PATH", c.held_path}});
  signal_while_held(krfd, c.signal_number);
  const auto ended = krfd.wait(std::chrono::seconds(120));
  ASSERT_TRUE(ended.has_value()) << "krfd did not end\n" << krfd.err();
  if (c.commit_begun) {
    EXPECT_EQ(ended->exit_code, 0) << "signal " << ended->term_signal << "\n" << krfd.err();
    EXPECT_TRUE(krfd_test::same_content(dir / "src/big", target + "/big"));
    EXPECT_EQ(kr_test::read_file(target + "/beside"), "kept");
    return;
  }
  EXPECT_EQ(ended->term_signal, c.signal_number) << "exit " << ended->exit_code << "\n" << krfd.err();
  EXPECT_TRUE(kr_test::contains(krfd.err(), "krfd: error: stopped by signal " + std::to_string(c.signal_number) +
                                                "; what this run wrote was removed\n"))
      << krfd.err();
  EXPECT_FALSE(krfd_test::announces_unpacked(krfd.out())) << krfd.out();
  EXPECT_EQ(snapshot(target), before);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, KrfdLateSignal,
    ::testing::Values(LateSignal{"sigterm_during_the_flush", "syncfs", "*", SIGTERM, false},
                      LateSignal{"sigint_during_the_flush", "syncfs", "*", SIGINT, false},
                      LateSignal{"sighup_during_the_flush", "syncfs", "*", SIGHUP, false},
                      LateSignal{"sigterm_during_the_commit", "renameat2", "*/.krfd-restore.*/big", SIGTERM, true}),
    [](const auto& info) { return info.param.label; });

// ---- Sparse members that declare terabytes ----------------------------------------------------

constexpr std::uint64_t four_tib = std::uint64_t{4} << 40;

// A tar of a few KiB whose one member "big", a GNU sparse file, declares 4 TiB of holes; with
// `manifest`, followed by a krfd manifest (taken from a real archive) as its last member, so that
// the restore reads it to its end like an archive of krfd.
std::string sparse_bomb(const kr_test::TempDir& dir, const std::string& name, bool manifest) {
  const std::string build = dir / (name + ".d");
  fs::create_directories(build + "/.krfd");
  const auto made = run_line("truncate -s 4T " + q(build + "/big"));
  EXPECT_EQ(made.exit_code, 0) << describe(made);
  std::string members = "big";
  if (manifest) {
    kr_test::write_file(dir / "small", "small");
    krfd_test::write_list(dir / "small.list", {{dir / "small", "small"}});
    EXPECT_EQ(run_krfd({"-c", dir / "small.list", "-z", "None", "-n", dir / "small.krfd"}, 60).exit_code, 0);
    const auto extracted = run_line("tar -xf " + q(dir / "small.krfd") + " -C " + q(build) + " .krfd/manifest.json");
    EXPECT_EQ(extracted.exit_code, 0) << describe(extracted);
    members += " .krfd/manifest.json";
  }
  const std::string tar = dir / name;
  const auto packed = run_line("tar -b 1 --format=gnu --sparse --no-recursion -cf " + q(tar) + " -C " + q(build) + " " + members);
  EXPECT_EQ(packed.exit_code, 0) << describe(packed);
  EXPECT_LT(fs::file_size(tar), 64u << 10);
  fs::remove_all(build);
  return tar;
}

// With the meta file of a backup that held "big" of 100 KB, the bomb padded to that backup's
// archive size passes the size check; its header's size is refused before any of its data is read.
TEST(KrfdSparseBomb, WithAMetaFileIsRefusedByItsDeclaredSize) {
  kr_test::TempDir dir;
  krfd_test::write_random(dir / "big", 100000, 3);
  krfd_test::write_list(dir / "list", {{dir / "big", "big"}});
  ASSERT_EQ(run_krfd({"-c", dir / "list", "-z", "None", "-n", dir / "a.krfd", "-m", dir / "a.meta"}, 60).exit_code, 0);
  const std::string bomb = sparse_bomb(dir, "bomb.tar", false);
  fs::resize_file(bomb, fs::file_size(dir / "a.krfd"));
  fs::create_directories(dir / "target");
  kr_test::write_file(dir / "target/earlier", "kept");
  const std::string before = snapshot(dir / "target");

  const auto restored = run_krfd({"-r", bomb, "-m", dir / "a.meta", "-d", dir / "target"}, 60);
  EXPECT_FALSE(restored.timed_out) << "the restore read the declared terabytes";
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.err, "its member 'big' declares " + std::to_string(four_tib) +
                                                  " bytes, the meta file records 100000"))
      << restored.err;
  EXPECT_EQ(snapshot(dir / "target"), before);
}

// Sends the signal once `started` (a shell test) holds, then waits a bounded time for the process
// to end; prints "status=N", or "still running" when the signal was not heard.
std::string signal_and_wait(const std::string& started, int signal_number) {
  return "i=0; until " + started + "; do sleep 0.05; i=$((i+1)); [ $i -gt 1200 ] && break; done\n"
         "sleep 0.5; kill -" + std::to_string(signal_number) + " $pid\n"
         "i=0; while kill -0 $pid 2>/dev/null && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\n"
         "if kill -0 $pid 2>/dev/null; then echo 'still running'; kill -KILL $pid; fi\n"
         "wait $pid; echo status=$?\n";
}

// Without a meta file the terabytes of holes are digested as zeros, which takes hours; a
// termination signal ends the run all the same, and what it wrote goes.
TEST(KrfdSparseBomb, ARestoreHearsATerminationSignalInsideTheHoles) {
  kr_test::TempDir dir;
  const std::string bomb = sparse_bomb(dir, "bomb.tar", true);
  fs::create_directories(dir / "target");
  kr_test::write_file(dir / "target/earlier", "kept");
  const std::string before = snapshot(dir / "target");
  const std::string script = q(krfd_path) + " -r " + q(bomb) + " -d " + q(dir / "target") + " > " + q(dir / "out") +
                             " 2>&1 & pid=$!\n" +
                             signal_and_wait("ls -A " + q(dir / "target") + " | grep -q krfd-restore", SIGTERM);
  const auto run = run_line(script, 120);
  EXPECT_FALSE(kr_test::contains(run.out, "still running")) << run.out << kr_test::read_file(dir / "out");
  EXPECT_TRUE(kr_test::contains(run.out, "status=" + std::to_string(128 + SIGTERM))) << run.out;
  EXPECT_TRUE(kr_test::contains(kr_test::read_file(dir / "out"), "krfd: error: stopped by signal"));
  EXPECT_EQ(snapshot(dir / "target"), before);
}

// A backup of a 200 GiB sparse file (no data at all): its holes take minutes to digest. The
// signal is heard in the middle, and the run leaves no archive, meta file or record.
class KrfdPackOfAHugeSparseFile : public StoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KrfdPackOfAHugeSparseFile, HearsATerminationSignal) {
  const bool to_store = GetParam();
  use(Backend::directory);
  ASSERT_EQ(run_line("truncate -s 200G " + q(dir / "src/huge")).exit_code, 0);
  krfd_test::write_list(dir / "list", {{dir / "src/huge", "huge"}});
  const std::string command = to_store ? backup_line("vol_full_1")
                                       : q(krfd_path) + " -c " + q(dir / "list") + " -z fast -n " +
                                             q(dir / "work/a.krfd") + " -m " + q(meta) + " 2>&1";
  const std::string script = "(" + command + ") > " + q(dir / "out") + " & pid=$!\n" +
                             signal_and_wait("grep -q 'KRFD PID' " + q(dir / "out"), SIGTERM);
  const auto run = run_line(script, 120);
  EXPECT_FALSE(kr_test::contains(run.out, "still running")) << run.out << kr_test::read_file(dir / "out");
  EXPECT_TRUE(kr_test::contains(run.out, "status=" + std::to_string(128 + SIGTERM))) << run.out;
  EXPECT_FALSE(exists(meta));
  EXPECT_FALSE(exists(dir / "work/a.krfd"));
  for (const auto& name : tree_of(store_root)) {
    EXPECT_TRUE(fs::is_directory(store_root + "/" + name)) << name << " is left in the store";
  }
}

INSTANTIATE_TEST_SUITE_P(Destinations, KrfdPackOfAHugeSparseFile, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "media_store" : "archive_file"; });

// ---- Hard links ----------------------------------------------------------------------------------

ino_t inode_of(const std::string& path) { return krfd_test::lstat_of(path).st_ino; }

// Three names of one 10 MB file (two in a directory record, one a record of its own) are packed
// once and restore as three names of one file, also over what an earlier restore left.
TEST(KrfdHardLinks, ArePackedOnceAndRestoredAsLinks) {
  kr_test::TempDir dir;
  fs::create_directories(dir / "src/tree");
  krfd_test::write_random(dir / "src/tree/first", 10 << 20, 5);
  fs::create_hard_link(dir / "src/tree/first", dir / "src/tree/second");
  fs::create_hard_link(dir / "src/tree/first", dir / "src/third");
  krfd_test::write_list(dir / "list", {{dir / "src/tree", "tree"}, {dir / "src/third", "third"}});
  const auto packed = run_krfd({"-c", dir / "list", "-z", "None", "-n", dir / "a.krfd", "-m", dir / "a.meta"}, 120);
  ASSERT_EQ(packed.exit_code, 0) << describe(packed);
  EXPECT_LT(fs::file_size(dir / "a.krfd"), 11u << 20);
  const auto listed = run_krfd({"-l", dir / "a.meta", "-v", "1"}, 60);
  EXPECT_TRUE(kr_test::contains(listed.out, " tree/second link to tree/first")) << listed.out;
  EXPECT_TRUE(kr_test::contains(listed.out, " third link to tree/first")) << listed.out;

  fs::create_directories(dir / "target/tree");
  kr_test::write_file(dir / "target/tree/second", "what an earlier restore left");
  for (const bool with_meta : {false, true}) {
    SCOPED_TRACE(with_meta ? "with -m" : "without -m");
    std::vector<std::string> args{"-r", dir / "a.krfd", "-d", dir / "target"};
    if (with_meta) args.insert(args.end(), {"-m", dir / "a.meta"});
    const auto restored = run_krfd(args, 120);
    ASSERT_EQ(restored.exit_code, 0) << describe(restored);
    EXPECT_TRUE(krfd_test::same_content(dir / "src/tree/first", dir / "target/tree/first"));
    EXPECT_EQ(inode_of(dir / "target/tree/second"), inode_of(dir / "target/tree/first"));
    EXPECT_EQ(inode_of(dir / "target/third"), inode_of(dir / "target/tree/first"));
    EXPECT_EQ(krfd_test::lstat_of(dir / "target/tree/first").st_nlink, 3u);
  }
}

struct LinkRefusal {
  std::string label;
  std::string transform;  // GNU tar --transform of the hard link's target only
  std::string message;
};

class KrfdHardLinkRefused : public ::testing::TestWithParam<LinkRefusal> {};

// A hard link restores only to a name the same run restored inside the target.
TEST_P(KrfdHardLinkRefused, WhenItsTargetIsNotRestoredInsideTheDirectory) {
  kr_test::TempDir dir;
  fs::create_directories(dir / "src");
  kr_test::write_file(dir / "src/first", "first");
  fs::create_hard_link(dir / "src/first", dir / "src/second");
  kr_test::write_file(dir / "outside", "outside");
  const auto made = run_line("tar -cf " + q(dir / "links.tar") + " --transform " + q(GetParam().transform) + " -C " +
                             q(dir / "src") + " first second");
  ASSERT_EQ(made.exit_code, 0) << describe(made);
  fs::create_directories(dir / "target");
  const auto restored = run_krfd({"-r", dir / "links.tar", "-d", dir / "target"}, 60);
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.err, GetParam().message)) << restored.err;
  EXPECT_TRUE(fs::is_empty(dir / "target"));
  EXPECT_EQ(krfd_test::lstat_of(dir / "outside").st_nlink, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, KrfdHardLinkRefused,
    ::testing::Values(LinkRefusal{"outside_the_target", "s,^first$,../outside,RSh", "refusing to restore the hard link"},
                      LinkRefusal{"not_restored", "s,^first$,later,RSh", "'later' is not restored by this run"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
