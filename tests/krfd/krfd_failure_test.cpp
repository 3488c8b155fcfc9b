// How krfd fails: defects that still give an archive, requests it cannot honour, a run that is
// killed, and archives whose member names would leave the restore directory.
#include <signal.h>

#include <filesystem>

#include "krfd_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace krfd_test;

std::vector<std::string> leftovers(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(directory)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(KrfdDefects, MissingListedFileGivesExit100AndStillAWholeArchive) {
  kr_test::TempDir dir;
  kr_test::write_file(dir / "present", "here");
  write_list(dir / "list", {{dir / "present", "present"}, {dir / "missing", "missing"}});
  const auto packed = run_krfd({"-c", dir / "list", "-z", "fast", "-n", dir / "a.krfd", "-m", dir / "a.meta"}, 60);
  ASSERT_EQ(packed.exit_code, 100) << describe(packed);
  const std::string meta = kr_test::read_file(dir / "a.meta");
  EXPECT_TRUE(kr_test::contains(meta, "\"complete\":false"));
  EXPECT_TRUE(kr_test::contains(meta, "\"name\":\"missing\",\"reason\":\"missing\""));

  fs::create_directory(dir / "r");
  const auto restored = run_krfd({"-r", dir / "a.krfd", "-d", dir / "r"}, 60);
  EXPECT_EQ(restored.exit_code, 100) << describe(restored);
  EXPECT_EQ(kr_test::read_file(dir / "r/present"), "here");
  EXPECT_FALSE(exists(dir / "r/missing"));
}

// A name that holds a newline and a marked line must never give the runner a line of its own.
TEST(KrfdOutput, NamesNeverStartALineOfTheirOwn) {
  kr_test::TempDir dir;
  fs::create_directories(dir / "tree");
  kr_test::write_file(dir / "tree/x\nKRFD PID: 1\nPacked: forged\xff", "data");
  write_list(dir / "list", {{dir / "tree", "tree"}, {dir / "gone", "gone"}});
  const auto packed = run_line(q(krfd_path) + " -c " + q(dir / "list") + " -z fast -n " + q(dir / "a.krfd") + " 2>&1", 60);
  ASSERT_EQ(packed.exit_code, 100) << describe(packed);
  fs::create_directory(dir / "r");
  const auto restored = run_line(q(krfd_path) + " -r " + q(dir / "a.krfd") + " -d " + q(dir / "r") + " 2>&1", 60);
  ASSERT_EQ(restored.exit_code, 100) << describe(restored);
  EXPECT_EQ(kr_test::read_file(dir / "r/tree/x\nKRFD PID: 1\nPacked: forged\xff"), "data");
  for (const auto* result : {&packed, &restored}) {
    const auto lines = kr_test::split_lines(result->out);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("KRFD PID: ", 0) == 0; }), 1)
        << result->out;
    for (const auto& line : lines) EXPECT_NE(line, "KRFD PID: 1") << result->out;
    for (const auto& line : lines) EXPECT_NE(line.rfind("Packed: forged", 0), 0u) << result->out;
  }
}

struct Refusal {
  std::string label;
  std::vector<std::string> args;  // "@" is replaced by the test directory
  std::string message;            // piece of the error text
};

const std::vector<Refusal> refusals{
    {"unknown_cipher_on_backup", {"-c", "@/list", "-z", "fast", "-n", "@/out.krfd", "-m", "@/out.meta", "-C", "gost", "-k", "@/key"}, "unknown cipher 'gost' (-C takes one of: nocrypt, aes256, kuznyechik)"},
    {"unknown_cipher_on_restore", {"-r", "@/out.krfd", "-d", "@", "-C", "gost", "-k", "@/key"}, "unknown cipher 'gost'"},
    {"media_store_not_a_store_backup", {"-c", "@/list", "-z", "None", "-M", "media", "-N", "N", "-T", "task", "-s", "@/secret", "-m", "@/out.meta"}, "unsupported media store 'media'"},
    {"media_store_not_a_store_restore", {"-R", "record", "-M", "media", "-T", "task", "-s", "@/secret", "-m", "@/ref.meta", "-d", "@"}, "unsupported media store 'media'"},
    {"media_store_not_a_store_add", {"-a", "sha2", "-2", "-b", "16384", "-U", "N", "--add", "@/list", "-M", "media", "-T", "t", "-s", "@/secret", "-m", "@/out.meta"}, "unsupported media store 'media'"},
    {"media_store_and_archive_file", {"-c", "@/list", "-n", "@/out.krfd", "-M", "@", "-N", "N", "-T", "t", "-s", "@/secret", "-m", "@/out.meta"}, "not both"},
    {"media_store_without_task", {"-c", "@/list", "-M", "@", "-N", "N", "-s", "@/secret", "-m", "@/out.meta"}, "needs -T"},
    {"store_option_without_store", {"-c", "@/list", "-n", "@/out.krfd", "-N", "N"}, "-N works only with a media store"},
    {"unknown_option", {"-c", "@/list", "-n", "@/out.krfd", "--fast"}, "unknown option: --fast"},
    {"value_shifted_by_an_empty_word", {"-c", "@/list", "-n", "-m", "@/out.meta"}, "option -n needs a value"},
    {"option_given_twice", {"-c", "@/list", "-n", "@/out.krfd", "-n", "@/out2.krfd"}, "option given twice"},
    {"stray_word", {"-c", "@/list", "-z", "Wrong", "or", "deprecated", "-n", "@/out.krfd"}, "unexpected word"},
    {"unknown_compression", {"-c", "@/list", "-z", "ultra", "-n", "@/out.krfd"}, "unknown compression"},
    {"no_archive", {"-c", "@/list", "-m", "@/out.meta"}, "give -n ARCHIVE"},
    {"nothing_to_do", {"-a", "sha2", "-2"}, "nothing to do"},
    {"name_leaving_its_directory", {"-c", "@/bad-name.list", "-n", "@/out.krfd"}, "must be one plain file name"},
    {"reserved_name", {"-c", "@/reserved.list", "-n", "@/out.krfd"}, "must be one plain file name"},
    {"record_without_indent", {"-c", "@/unindented.list", "-n", "@/out.krfd"}, "three blanks"},
    {"root_directory", {"-c", "/", "-n", "@/out.krfd"}, "refusing to pack the root directory"},
    {"root_directory_in_list", {"-c", "@/root.list", "-n", "@/out.krfd"}, "refusing to pack the root directory"},
    {"sign_without_key", {"-c", "@/list", "-n", "@/out.krfd", "-g", "@/out.sig"}, "-g needs --sign"},
};

class KrfdRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(KrfdRefuses, WithExit1AClearMessageAndNoOutputFile) {
  kr_test::TempDir dir;
  kr_test::write_file(dir / "data", "plain data that must never be written unencrypted");
  kr_test::write_file(dir / "key", "key");
  kr_test::write_file(dir / "secret", "secret");
  write_list(dir / "list", {{dir / "data", "data"}});
  write_list(dir / "bad-name.list", {{dir / "data", "../data"}});
  write_list(dir / "reserved.list", {{dir / "data", ".krfd"}});
  write_list(dir / "root.list", {{"/", "everything"}});
  kr_test::write_file(dir / "unindented.list", "KRFD file list:\n" + (dir / "data") + " : data\n");
  std::vector<std::string> args;
  for (auto arg : GetParam().args) {
    if (arg.front() == '@') arg = dir.path() + arg.substr(1);
    args.push_back(arg);
  }
  const auto result = run_krfd(args, 60);
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  EXPECT_TRUE(kr_test::contains(result.out + result.err, "krfd: error: ")) << describe(result);
  EXPECT_TRUE(kr_test::contains(result.err, GetParam().message)) << describe(result);
  for (const char* name : {"out.krfd", "out2.krfd", "out.meta", "out.sig"}) EXPECT_FALSE(exists(dir / name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, KrfdRefuses, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return info.param.label; });

struct Interruption {
  std::string label;
  int signal_number;
};

class KrfdInterrupted : public ::testing::TestWithParam<Interruption> {};

// A run that dies while packing leaves the earlier good archive as it was, and no file that could
// be taken for an archive; the next run for the same archive leaves no trace of the dead one.
TEST_P(KrfdInterrupted, KeepsTheEarlierArchiveAndLeavesNoPartialFile) {
  kr_test::TempDir dir;
  kr_test::write_file(dir / "small", "small");
  write_list(dir / "small.list", {{dir / "small", "small"}});
  ASSERT_EQ(run_krfd({"-c", dir / "small.list", "-z", "fast", "-n", dir / "a.krfd", "-m", dir / "a.meta"}, 60).exit_code, 0);
  const std::string good_archive = kr_test::read_file(dir / "a.krfd");
  const std::string good_meta = kr_test::read_file(dir / "a.meta");

  write_random(dir / "big", 64 << 20, 3);  // slow to pack at the best level
  write_list(dir / "big.list", {{dir / "big", "big"}});
  const std::string script =
      q(krfd_path) + " -c " + q(dir / "big.list") + " -z best -n " + q(dir / "a.krfd") + " -m " + q(dir / "a.meta") +
      " > " + q(dir / "out") + " 2>&1 & pid=$!\n"
      "i=0; until grep -q 'KRFD PID' " + q(dir / "out") + "; do sleep 0.05; i=$((i+1)); [ $i -gt 200 ] && break; done\n"
      "sleep 0.5; kill -" + std::to_string(GetParam().signal_number) + " $pid; wait $pid; echo status=$?\n";
  const auto killed = run_line(script, 60);
  ASSERT_TRUE(kr_test::contains(killed.out, "status=" + std::to_string(128 + GetParam().signal_number)))
      << "krfd was not killed while packing: " << describe(killed);

  EXPECT_EQ(kr_test::read_file(dir / "a.krfd"), good_archive);
  EXPECT_EQ(kr_test::read_file(dir / "a.meta"), good_meta);
  for (const auto& name : leftovers(dir.path())) {
    // Only where the file system has no unnamed temporary files may a named one survive SIGKILL.
    if (name.find(".krfd-partial.") != std::string::npos) {
      EXPECT_EQ(GetParam().signal_number, SIGKILL) << name;
      EXPECT_EQ(name.front(), '.') << name;
    }
  }
  ASSERT_EQ(run_krfd({"-c", dir / "small.list", "-z", "fast", "-n", dir / "a.krfd", "-m", dir / "a.meta"}, 60).exit_code, 0);
  const std::vector<std::string> expected{"a.krfd", "a.meta", "big", "big.list", "out", "small", "small.list"};
  EXPECT_EQ(leftovers(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Signals, KrfdInterrupted,
                         ::testing::Values(Interruption{"SIGKILL", SIGKILL}, Interruption{"SIGTERM", SIGTERM}),
                         [](const auto& info) { return info.param.label; });

struct UnsafeArchive {
  std::string label;
  std::string transform;  // GNU tar --transform expression giving the member its name
};

class KrfdRestoreRefuses : public ::testing::TestWithParam<UnsafeArchive> {};

TEST_P(KrfdRestoreRefuses, MemberNamesThatLeaveTheTargetDirectory) {
  kr_test::TempDir dir;
  fs::create_directories(dir / "src");
  fs::create_directories(dir / "target/inside");
  kr_test::write_file(dir / "src/evil", "evil");
  std::string transform = GetParam().transform;
  const std::string marker = "@";
  if (const auto at = transform.find(marker); at != std::string::npos) transform.replace(at, 1, dir.path());
  const auto made = run_line("tar -cPf " + q(dir / "evil.tar") + " --transform " + q(transform) + " -C " +
                             q(dir / "src") + " evil");
  ASSERT_EQ(made.exit_code, 0) << describe(made);

  const auto restored = run_krfd({"-r", dir / "evil.tar", "-d", dir / "target/inside"}, 60);
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.err, "refusing to restore")) << describe(restored);
  EXPECT_FALSE(exists(dir / "escaped"));
  EXPECT_FALSE(exists(dir / "target/escaped"));
}

INSTANTIATE_TEST_SUITE_P(Names, KrfdRestoreRefuses,
                         ::testing::Values(UnsafeArchive{"absolute", "s,^evil$,@/escaped,"},
                                           UnsafeArchive{"dot_dot", "s,^evil$,../escaped,"},
                                           UnsafeArchive{"dot_dot_inside", "s,^evil$,a/../../../escaped,"}),
                         [](const auto& info) { return info.param.label; });

}  // namespace
