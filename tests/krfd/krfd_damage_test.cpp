// Restores of damaged archives: a flipped byte, an archive cut short, data after its end. Each must
// fail with one clear error that names the fault of the archive (not an intact member) and leave
// the restore directory as it was: no temporary file, no damaged member under its final name,
// earlier files untouched. Intact archives (one zstd frame or several, archives of an earlier
// krfd) restore in full and leave nothing temporary behind.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "krfd_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace krfd_test;

const std::vector<std::string> member_names{"image.tar", "small", "tree"};

// An archive of a large member, a small one and a directory, with its meta file, and a restore
// directory that already holds what an earlier restore left there.
struct Packed {
  kr_test::TempDir dir;
  std::string compression;
  std::string archive = dir / "a.krfd";
  std::string meta = dir / "a.meta";
  std::string target = dir / "target";
  std::string bytes;

  explicit Packed(std::string level) : compression(std::move(level)) {
    fs::create_directories(dir / "src/tree");
    write_random(dir / "src/image.tar", 600000, 11);
    kr_test::write_file(dir / "src/small", "small");
    kr_test::write_file(dir / "src/tree/inner", "inner");
    write_list(dir / "list", {{dir / "src/image.tar", "image.tar"}, {dir / "src/small", "small"}, {dir / "src/tree", "tree"}});
    const auto packed = run_krfd({"-c", dir / "list", "-z", compression, "-n", archive, "-m", meta}, 120);
    EXPECT_EQ(packed.exit_code, 0) << describe(packed);
    bytes = kr_test::read_file(archive);
    fs::create_directories(target + "/tree");
    kr_test::write_file(target + "/image.tar", "what an earlier restore left");
    kr_test::write_file(target + "/tree/earlier", "kept");
  }

  // Offset of a member's tar header in an uncompressed archive.
  std::size_t header_of(const std::string& name) const {
    const std::string field = name + std::string(1, '\0');
    for (std::size_t at = 0; at + 512 <= bytes.size(); at += 512) {
      if (bytes.compare(at, field.size(), field) == 0) return at;
    }
    ADD_FAILURE() << "no header of " << name;
    return 0;
  }
};

std::string flipped(std::string bytes, std::size_t at) {
  bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x55);
  return bytes;
}

struct Damage {
  std::string label;
  std::vector<std::string> levels;  // the -z levels the case applies to
  std::function<std::string(const Packed&)> make;
  std::string error;      // how the error line begins after "krfd: error: "
  std::string blamable;   // the member the error may name ("*": any), "" when the fault is the archive's
  bool with_meta = false;
  bool refused_before_unpacking = false;
};

const std::string damaged_text = "the archive is damaged";
const std::string truncated_text = "the archive is truncated";
const std::string trailing_text = "the archive has data after its end";

// The text `from` of the manifest replaced by `to`, as long: the member keeps its size.
std::function<std::string(const Packed&)> in_manifest(std::string from, std::string to) {
  return [from, to](const Packed& p) {
    std::string bytes = p.bytes;
    const std::size_t at = bytes.find(from, p.header_of(".krfd/manifest.json"));
    EXPECT_NE(at, std::string::npos) << from;
    EXPECT_EQ(from.size(), to.size());
    return at == std::string::npos ? bytes : bytes.replace(at, from.size(), to);
  };
}

std::function<std::string(const Packed&)> cut_to(std::function<std::size_t(std::size_t)> size) {
  return [size](const Packed& p) { return p.bytes.substr(0, size(p.bytes.size())); };
}

std::function<std::string(const Packed&)> appended(std::function<std::string(const Packed&)> tail) {
  return [tail](const Packed& p) { return p.bytes + tail(p); };
}

const std::vector<Damage> damages{
    // A flipped byte.
    {"flip_in_member_data", {"None"}, [](const Packed& p) { return flipped(p.bytes, p.header_of("image.tar") + 512 + 4096); },
     damaged_text, "image.tar"},
    {"flip_in_member_data", {"fast"}, [](const Packed& p) { return flipped(p.bytes, p.bytes.size() / 3); },
     damaged_text, "image.tar"},
    {"flip_in_member_header", {"None"}, [](const Packed& p) { return flipped(p.bytes, p.header_of("image.tar") + 1); },
     damaged_text, "image.tar"},
    {"flip_in_member_header", {"fast"}, [](const Packed& p) { return flipped(p.bytes, 12); }, damaged_text, "image.tar"},
    {"flip_in_later_member_header", {"None"}, [](const Packed& p) { return flipped(p.bytes, p.header_of("small") + 100); },
     damaged_text, "small"},
    {"flip_in_manifest", {"None"}, [](const Packed& p) { return flipped(p.bytes, p.header_of(".krfd/manifest.json") + 512); },
     damaged_text + ": its manifest is unreadable", ""},
    // Valid JSON, but a key given twice: which list of entries would count?
    {"manifest_lists_its_entries_twice", {"None"}, in_manifest(R"("complete":true,)", R"("entries":[],   )"),
     damaged_text + ": its manifest is unreadable: malformed krfd-manifest document: the key entries appears twice", ""},
    // The end of a compressed stream holds the manifest, whose checksums name the members.
    {"flip_near_the_end", {"fast"}, [](const Packed& p) { return flipped(p.bytes, p.bytes.size() - 40); }, damaged_text, "*"},
    // Only the archive's digest shows this one: the padding after a member is no member's data.
    {"flip_in_padding_with_meta", {"None"}, [](const Packed& p) { return flipped(p.bytes, p.header_of("small") + 512 + 100); },
     "the archive does not match its meta file", "", true},

    // Cut short.
    {"cut_in_the_first_header", {"None", "fast"}, cut_to([](std::size_t) { return 100; }), truncated_text, ""},
    {"cut_at_a_third", {"None", "fast"}, cut_to([](std::size_t size) { return size / 3; }), truncated_text, ""},
    {"cut_in_half", {"None", "fast"}, cut_to([](std::size_t size) { return size / 2; }), truncated_text, ""},
    {"cut_before_the_end_marker", {"None"}, cut_to([](std::size_t size) { return size - 1024; }), truncated_text, ""},
    {"cut_in_the_end_marker", {"None"}, cut_to([](std::size_t size) { return size - 512; }), truncated_text, ""},
    {"cut_by_three_bytes", {"fast"}, cut_to([](std::size_t size) { return size - 3; }), truncated_text, ""},
    {"cut_by_one_byte", {"None", "fast"}, cut_to([](std::size_t size) { return size - 1; }), truncated_text, ""},
    {"cut_in_half_with_meta", {"None", "fast"}, cut_to([](std::size_t size) { return size / 2; }),
     truncated_text + ": it has ", "", true, true},

    // Data after the end.
    {"trailing_garbage", {"None", "fast"}, appended([](const Packed&) { return std::string("garbage\n"); }), trailing_text, ""},
    {"trailing_zeros", {"None", "fast"}, appended([](const Packed&) { return std::string(1024, '\0'); }), trailing_text, ""},
    {"trailing_second_archive", {"None", "fast"}, appended([](const Packed& p) { return p.bytes; }), trailing_text, ""},
    {"trailing_garbage_with_meta", {"None", "fast"}, appended([](const Packed&) { return std::string("garbage\n"); }),
     trailing_text + ": it has ", "", true, true},
};

struct DamageCase {
  Damage damage;
  std::string level;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.damage.label << " at -z " << c.level; }

std::vector<DamageCase> damage_cases() {
  std::vector<DamageCase> cases;
  for (const auto& damage : damages) {
    for (const auto& level : damage.levels) cases.push_back({damage, level});
  }
  return cases;
}

std::string error_line(const std::string& err) {
  for (const auto& line : kr_test::split_lines(err)) {
    if (line.rfind("krfd: error: ", 0) == 0) return line;
  }
  return "";
}

class KrfdDamagedArchive : public ::testing::TestWithParam<DamageCase> {};

TEST_P(KrfdDamagedArchive, FailsWithAClearErrorAndLeavesTheDirectoryAsItWas) {
  const Damage& damage = GetParam().damage;
  Packed packed(GetParam().level);
  ASSERT_FALSE(HasFailure());
  const std::string damaged = packed.dir / "damaged.krfd";
  kr_test::write_file(damaged, damage.make(packed));
  ASSERT_NE(kr_test::read_file(damaged), packed.bytes);
  const std::string before = snapshot(packed.target);

  std::vector<std::string> args{"-r", damaged, "-d", packed.target};
  if (damage.with_meta) args.insert(args.end(), {"-m", packed.meta});
  const auto restored = run_krfd(args, 120);

  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  const std::string error = error_line(restored.err);
  EXPECT_EQ(error.rfind("krfd: error: " + damage.error, 0), 0u) << describe(restored);
  if (damage.blamable != "*") {
    for (const auto& name : member_names) {
      if (name != damage.blamable) {
        EXPECT_FALSE(kr_test::contains(error, name)) << error;
      }
    }
  }
  if (damage.refused_before_unpacking) {
    EXPECT_FALSE(kr_test::contains(restored.out, "Unpacked: ")) << restored.out;
  }
  // Progress while reading is fine; no line may tell the caller that a member was unpacked.
  EXPECT_FALSE(krfd_test::announces_unpacked(restored.out)) << restored.out;
  EXPECT_EQ(snapshot(packed.target), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, KrfdDamagedArchive, ::testing::ValuesIn(damage_cases()),
                         [](const auto& info) { return info.param.damage.label + "_" + info.param.level; });

// The same archive, intact, replaces what an earlier restore left and keeps what lies beside it.
class KrfdIntactArchive : public ::testing::TestWithParam<std::string> {};

TEST_P(KrfdIntactArchive, ReplacesEarlierFilesKeepsEarlierDirectoriesAndLeavesNothingTemporary) {
  Packed packed(GetParam());
  ASSERT_FALSE(HasFailure());
  // A link planted where a member goes is replaced itself; its target stays as it was.
  kr_test::write_file(packed.dir / "victim", "victim");
  fs::create_symlink(packed.dir / "victim", packed.target + "/small");
  for (const bool with_meta : {false, true}) {
    SCOPED_TRACE(with_meta ? "with -m" : "without -m");
    std::vector<std::string> args{"-r", packed.archive, "-d", packed.target};
    if (with_meta) args.insert(args.end(), {"-m", packed.meta});
    const auto restored = run_krfd(args, 120);
    ASSERT_EQ(restored.exit_code, 0) << describe(restored);
    EXPECT_TRUE(same_content(packed.dir / "src/image.tar", packed.target + "/image.tar"));
    EXPECT_TRUE(S_ISREG(lstat_of(packed.target + "/small").st_mode));
    EXPECT_EQ(kr_test::read_file(packed.target + "/small"), "small");
    EXPECT_EQ(kr_test::read_file(packed.target + "/tree/inner"), "inner");
    EXPECT_EQ(kr_test::read_file(packed.target + "/tree/earlier"), "kept");
    EXPECT_EQ(lstat_of(packed.target + "/tree").st_mtim.tv_sec, lstat_of(packed.dir / "src/tree").st_mtim.tv_sec);
    EXPECT_EQ(kr_test::read_file(packed.dir / "victim"), "victim");
    EXPECT_FALSE(kr_test::contains(snapshot(packed.target), ".krfd-restore.")) << snapshot(packed.target);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, KrfdIntactArchive, ::testing::Values("None", "fast"));

// A packer that writes its stream in pieces gives several zstd frames: one archive all the same.
TEST(KrfdRestore, AnArchiveOfSeveralZstdFramesRestores) {
  Packed packed("fast");
  ASSERT_FALSE(HasFailure());
  const std::string frames = packed.dir / "frames.krfd";
  const auto made = run_line("zstd -q -d -c " + q(packed.archive) + " > " + q(packed.dir / "a.tar") +
                             " && head -c 200000 " + q(packed.dir / "a.tar") + " | zstd -q -1 -c > " + q(frames) +
                             " && tail -c +200001 " + q(packed.dir / "a.tar") + " | zstd -q -1 -c >> " + q(frames));
  ASSERT_EQ(made.exit_code, 0) << describe(made);
  const auto restored = run_krfd({"-r", frames, "-d", packed.target}, 120);
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  EXPECT_TRUE(same_content(packed.dir / "src/image.tar", packed.target + "/image.tar"));
  EXPECT_EQ(kr_test::read_file(packed.target + "/tree/inner"), "inner");
}

// Archives written by the krfd before staged restores and the archive end checks; the format must
// stay readable for as long as such archives are kept.
TEST(KrfdRestore, ArchivesOfAnEarlierKrfdStillRestore) {
  for (const std::string level : {"None", "fast"}) {
    for (const bool with_meta : {false, true}) {
      SCOPED_TRACE(level + (with_meta ? " with -m" : ""));
      kr_test::TempDir dir;
      const std::string data = std::string(KRFD_TEST_DATA_DIR) + "/format1-" + level;
      std::vector<std::string> args{"-r", data + ".krfd", "-d", dir.path()};
      if (with_meta) args.insert(args.end(), {"-m", data + ".meta"});
      const auto restored = run_krfd(args, 60);
      ASSERT_EQ(restored.exit_code, 0) << describe(restored);
      EXPECT_EQ(kr_test::read_file(dir / "hello.txt"), "hello\n");
      EXPECT_EQ(kr_test::read_file(dir / "tree/inner"), "inner\n");
      EXPECT_EQ(fs::read_symlink(dir / "link"), "hello.txt");
      EXPECT_EQ(lstat_of(dir / "hello.txt").st_mtim.tv_sec, 1704164645);
    }
  }
}

// The -m meta file is read by the rules of the archive's manifest: one without its version, or
// one that lists its entries twice over, is refused with the fault named, and nothing is restored.
TEST(KrfdRestore, RefusesAMetaFileWithAFaultAndNamesIt) {
  Packed packed("None");
  ASSERT_FALSE(HasFailure());
  const std::string text = kr_test::read_file(packed.meta);
  const std::size_t entries = text.find(R"("entries":)");
  const std::size_t defects = text.find(R"(,"defects":)");
  ASSERT_NE(entries, std::string::npos);
  ASSERT_NE(defects, std::string::npos);
  const std::string version = R"("version":1,)";
  const std::vector<std::pair<std::string, std::string>> cases{
      {std::string(text).erase(text.find(version), version.size()), "it has no version"},
      {std::string(text).insert(defects, "," + text.substr(entries, defects - entries)),
       "the key entries appears twice in one object"},
  };
  const std::string before = snapshot(packed.target);
  for (const auto& [meta_text, fault] : cases) {
    SCOPED_TRACE(fault);
    kr_test::write_file(packed.meta, meta_text);
    const auto restored = run_krfd({"-r", packed.archive, "-d", packed.target, "-m", packed.meta}, 120);
    EXPECT_EQ(restored.exit_code, 1) << describe(restored);
    EXPECT_EQ(error_line(restored.err),
              "krfd: error: meta file " + packed.meta + ": malformed krfd-meta document: " + fault)
        << describe(restored);
    EXPECT_EQ(snapshot(packed.target), before);
  }
}

// A link planted where a member directory goes is replaced itself; where the path of a member needs
// a directory that the archive does not bring, the link is refused. Its target is never written.
TEST(KrfdRestore, NeverRestoresThroughALinkPlantedInTheDirectory) {
  Packed packed("fast");
  ASSERT_FALSE(HasFailure());
  fs::remove_all(packed.target + "/tree");
  fs::create_directories(packed.dir / "elsewhere");
  fs::create_symlink(packed.dir / "elsewhere", packed.target + "/tree");
  const std::string before = snapshot(packed.target);

  const auto granular = run_krfd({"-r", packed.archive, "-d", packed.target, "-f", "tree/inner"}, 120);
  EXPECT_EQ(granular.exit_code, 1) << describe(granular);
  EXPECT_TRUE(kr_test::contains(granular.err, "'tree' is in the way")) << describe(granular);
  EXPECT_EQ(snapshot(packed.target), before);

  const auto whole = run_krfd({"-r", packed.archive, "-d", packed.target}, 120);
  ASSERT_EQ(whole.exit_code, 0) << describe(whole);
  EXPECT_TRUE(S_ISDIR(lstat_of(packed.target + "/tree").st_mode));
  EXPECT_EQ(kr_test::read_file(packed.target + "/tree/inner"), "inner");
  EXPECT_TRUE(fs::is_empty(packed.dir / "elsewhere"));
}

pid_t a_pid_that_is_gone() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A restore killed outright (the archive comes through a pipe that stops half-way, so the run is
// certainly in the middle of a member) leaves its staging directory in the target; its name.
std::string staging_left_by_a_killed_restore(const Packed& packed, const std::string& target) {
  const std::string pipe = packed.dir / "killed.pipe";
  EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string script =
      "exec 3<>" + q(pipe) + "\n" + q(krfd_path) + " -r " + q(pipe) + " -d " + q(target) + " >/dev/null 2>&1 & pid=$!\n"
      "head -c 300000 " + q(packed.archive) + " >&3\n"
      "i=0; until ls -A " + q(target) + " | grep -q krfd-restore; do sleep 0.05; i=$((i+1)); [ $i -gt 1200 ] && break; done\n"
      "kill -KILL $pid; wait $pid; exec 3>&-\n";
  run_line(script, 120);
  std::vector<std::string> staging;
  for (const auto& item : fs::directory_iterator(target)) {
    const std::string name = item.path().filename().string();
    if (name.rfind(".krfd-restore.", 0) == 0) staging.push_back(name);
  }
  EXPECT_EQ(staging.size(), 1u);
  return staging.empty() ? "" : staging.front();
}

// A restore killed outright cannot clean up; the next restore into the same directory does. It
// removes only what a dead run staged there itself: never a directory of that name that came out
// of an archive (restored data), nor one of a run that is still going.
TEST(KrfdRestore, RemovesTheStagingDirectoriesOfDeadRunsOnly) {
  Packed packed("None");
  ASSERT_FALSE(HasFailure());
  const std::string stale = staging_left_by_a_killed_restore(packed, packed.target);
  ASSERT_FALSE(stale.empty());

  // An earlier backup of that directory, restored elsewhere, brings a copy of the dead run's
  // staging directory, and a directory with the name an earlier krfd gave its staging directories.
  const std::string elsewhere = packed.dir / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string copied = packed.dir / "copied.krfd";
  ASSERT_EQ(run_krfd({"-c", packed.target, "-z", "None", "-n", copied}, 120).exit_code, 0);
  ASSERT_EQ(run_krfd({"-r", copied, "-d", elsewhere}, 120).exit_code, 0);
  const std::string restored_copy = elsewhere + "/target/" + stale;
  ASSERT_TRUE(exists(restored_copy));
  const std::string earlier_name = elsewhere + "/target/.krfd-restore." + std::to_string(a_pid_that_is_gone());
  fs::create_directories(earlier_name);
  kr_test::write_file(earlier_name + "/restored data", "keep me");
  const std::string alive = elsewhere + "/target/.krfd-restore." + std::to_string(::getpid()) + ".0123456789abcdef";
  fs::create_directories(alive);
  const std::string kept = snapshot(restored_copy) + snapshot(earlier_name) + snapshot(alive);

  const auto into_copy = run_krfd({"-r", packed.archive, "-d", elsewhere + "/target"}, 120);
  ASSERT_EQ(into_copy.exit_code, 0) << describe(into_copy);
  EXPECT_EQ(snapshot(restored_copy) + snapshot(earlier_name) + snapshot(alive), kept);

  const auto into_original = run_krfd({"-r", packed.archive, "-d", packed.target}, 120);
  ASSERT_EQ(into_original.exit_code, 0) << describe(into_original);
  EXPECT_FALSE(exists(packed.target + "/" + stale));
}

struct Interruption {
  std::string label;
  int signal_number;
};

class KrfdRestoreInterrupted : public ::testing::TestWithParam<Interruption> {};

// The archive comes through a pipe that stops half-way, so the restore is certainly in the middle
// of a member when the signal arrives, however fast the machine is.
TEST_P(KrfdRestoreInterrupted, RemovesWhatItWroteAndEndsByTheSignal) {
  Packed packed("None");
  ASSERT_FALSE(HasFailure());
  const std::string before = snapshot(packed.target);
  const std::string pipe = packed.dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string script =
      "exec 3<>" + q(pipe) + "\n" +
      q(krfd_path) + " -r " + q(pipe) + " -d " + q(packed.target) + " > " + q(packed.dir / "out") + " 2>&1 & pid=$!\n"
      "head -c 300000 " + q(packed.archive) + " >&3\n"
      "i=0; until ls -A " + q(packed.target) + " | grep -q krfd-restore; do sleep 0.05; i=$((i+1)); [ $i -gt 1200 ] && break; done\n"
      "kill -" + std::to_string(GetParam().signal_number) + " $pid; wait $pid; echo status=$?\n"
      "exec 3>&-\n";
  const auto run = run_line(script, 120);
  const std::string out = kr_test::read_file(packed.dir / "out");
  ASSERT_TRUE(kr_test::contains(run.out, "status=" + std::to_string(128 + GetParam().signal_number)))
      << describe(run) << out;
  EXPECT_TRUE(kr_test::contains(out, "krfd: error: stopped by signal")) << out;
  EXPECT_EQ(snapshot(packed.target), before);
}

INSTANTIATE_TEST_SUITE_P(Signals, KrfdRestoreInterrupted,
                         ::testing::Values(Interruption{"SIGTERM", SIGTERM}, Interruption{"SIGINT", SIGINT},
                                           Interruption{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return info.param.label; });

// An archive cut in half, a plain tar without krfd's manifest and a missing archive are refused,
// and the restore directory, which already holds a file under the member's name, stays as it was;
// a restore directory that does not exist is not made.
TEST(KrfdRestore, RefusesADamagedArchiveOrOneWithoutManifest) {
  kr_test::TempDir dir;
  write_random(dir / "data", 1 << 20, 5);
  write_list(dir / "list", {{dir / "data", "data"}});
  ASSERT_EQ(run_krfd({"-c", dir / "list", "-z", "optimal", "-n", dir / "a.krfd"}, 60).exit_code, 0);
  const std::string whole = kr_test::read_file(dir / "a.krfd");
  kr_test::write_file(dir / "cut.krfd", whole.substr(0, whole.size() / 2));
  ASSERT_EQ(run_line("tar -cf " + q(dir / "plain.tar") + " -C " + q(dir.path()) + " data").exit_code, 0);
  fs::create_directories(dir / "r/tree");
  kr_test::write_file(dir / "r/data", "an earlier restore");
  kr_test::write_file(dir / "r/tree/earlier", "kept");
  const std::string before = snapshot(dir / "r");
  for (const char* name : {"cut.krfd", "plain.tar", "absent.krfd"}) {
    const auto restored = run_krfd({"-r", dir / name, "-d", dir / "r"}, 60);
    EXPECT_EQ(restored.exit_code, 1) << name << "\n" << describe(restored);
    EXPECT_EQ(snapshot(dir / "r"), before) << name;
  }
  EXPECT_EQ(run_krfd({"-r", dir / "a.krfd", "-d", dir / "no such dir"}, 60).exit_code, 1);
  EXPECT_FALSE(exists(dir / "no such dir"));
}

}  // namespace
