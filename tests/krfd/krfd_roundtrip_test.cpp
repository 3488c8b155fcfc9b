// Backup and restore through the real krfd with the command lines the module framework builds:
// every kind of data must come back byte for byte under its list-file name.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>

#include "krfd_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace krfd_test;

// A work directory laid out as a backup leaves it: T/N holds the exported data and the list file,
// T/N.snap_dir/leveldb exists, the archive goes to T/N.krfd and the meta into the snapshot directory.
struct Work {
  kr_test::TempDir temp;
  std::string T = temp / "work dir";
  std::string N = "vol_full_A1B2";
  std::string data = T + "/" + N;
  std::string list = data + "/krfd.list";
  std::string archive = T + "/" + N + ".krfd";
  std::string meta = T + "/" + N + ".snap_dir/" + N + ".meta";
  std::string restore_dir = T + "/A1B2.rest";

  Work() {
    fs::create_directories(data);
    fs::create_directories(T + "/" + N + ".snap_dir/leveldb");
    fs::create_directories(restore_dir);
  }
};

// restrictions: local restriction entries, each after a comma, as the -x value carries them.
std::string backup_line(const Work& work, const std::string& compression, const std::string& extra = "",
                        const std::string& restrictions = "") {
  // The framework runs the backup under umask 022.
  return "umask 022; cd / && " + krfd_path + " -a sha2 -2  -b 16384 -c " + q(work.list) +
         " -x " + q("/opt/korvane/keys/master-key,/opt/korvane/keys/secret-key.pem" + restrictions) + extra +
         " -z " + compression +
         " -n " + q(work.archive) + " -m " + q(work.meta) + " 2>&1";
}

// The restore directory reaches krfd with shell-special characters escaped by a backslash.
std::string escaped(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == ' ' || c == '.' || c == '\'' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string restore_line(const Work& work, const std::string& extra = "") {
  return krfd_path + " -a sha2 -2  -b 16384 -r " + q(work.archive) + " -d " + escaped(work.restore_dir) + extra + " 2>&1";
}

void expect_same_tree(const fs::path& expected, const fs::path& actual) {
  const auto want = lstat_of(expected.string());
  const auto got = lstat_of(actual.string());
  ASSERT_EQ(want.st_mode, got.st_mode) << actual;
  if (S_ISLNK(want.st_mode)) {
    EXPECT_EQ(fs::read_symlink(expected), fs::read_symlink(actual)) << actual;
  } else if (S_ISREG(want.st_mode)) {
    EXPECT_EQ(want.st_size, got.st_size) << actual;
    EXPECT_TRUE(same_content(expected.string(), actual.string())) << actual;
    EXPECT_EQ(want.st_mtim.tv_sec, got.st_mtim.tv_sec) << actual;
  } else if (S_ISDIR(want.st_mode)) {
    std::vector<std::string> a, b;
    for (const auto& item : fs::directory_iterator(expected)) a.push_back(item.path().filename().string());
    for (const auto& item : fs::directory_iterator(actual)) b.push_back(item.path().filename().string());
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_EQ(a, b) << actual;
    for (const auto& name : a) expect_same_tree(expected / name, actual / name);
  }
}

struct DataCase {
  std::string label;
  std::string compression;
  std::function<void(const std::string& path)> make;  // creates the record's source at path
  bool sparse = false;
};

void make_sparse(const std::string& path) {
  { std::ofstream create(path, std::ios::binary); }
  ASSERT_EQ(::truncate(path.c_str(), 200LL << 20), 0);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const std::streamoff offset : {std::streamoff(0), std::streamoff(77LL << 20), std::streamoff((200LL << 20) - 5)}) {
    file.seekp(offset);
    file.write("data!", 5);
  }
}

void make_tree(const std::string& path) {
  fs::create_directories(path + "/a/b/c");
  kr_test::write_file(path + "/a/b/c/deep.txt", "deep");
  kr_test::write_file(path + "/with blank 'single' \"double\"", "q");
  kr_test::write_file(path + "/new\nline", "n");
  kr_test::write_file(path + "/caf\xc3\xa9", "utf8");
  kr_test::write_file(path + "/bad\xff" "byte", "binary name");
  kr_test::write_file(path + "/empty", "");
  fs::create_directories(path + "/empty dir");
  fs::create_symlink("a/b/c/deep.txt", path + "/relative link");
  fs::create_symlink("/nonexistent/target", path + "/dangling link");
  write_random(path + "/a/random.bin", 300000, 7);
}

const std::vector<DataCase> data_cases{
    {"tiny", "None", [](const std::string& p) { kr_test::write_file(p, "tiny\n"); }},
    {"empty", "fast", [](const std::string& p) { kr_test::write_file(p, ""); }},
    {"random_1MiB", "optimal", [](const std::string& p) { write_random(p, 1 << 20, 42); }},
    {"sparse_200MiB", "optimal", make_sparse, true},
    {"symlink", "fast", [](const std::string& p) { fs::create_symlink("../some where/else", p); }},
    {"nested_tree_odd_names", "best", make_tree},
};

class KrfdRoundTrip : public ::testing::TestWithParam<DataCase> {};

TEST_P(KrfdRoundTrip, RestoresByteForByteUnderTheListName) {
  const DataCase& data = GetParam();
  Work work;
  const std::string source = work.data + "/source of " + data.label;
  data.make(source);
  write_list(work.list, {{source, work.N + ".tar"}});

  const auto packed = run_line(backup_line(work, data.compression), 300);
  ASSERT_EQ(packed.exit_code, 0) << describe(packed);
  ASSERT_TRUE(exists(work.archive));
  ASSERT_TRUE(exists(work.meta));
  EXPECT_EQ((lstat_of(work.archive).st_mode & 0777), 0600u);

  const auto restored = run_line(restore_line(work), 300);
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  expect_same_tree(source, work.restore_dir + "/" + work.N + ".tar");
  if (data.sparse) {
    // The holes stay holes: three small data blocks, not 200 MiB on disk.
    EXPECT_LT(lstat_of(work.restore_dir + "/" + work.N + ".tar").st_blocks * 512, 4LL << 20);
  }
}

INSTANTIATE_TEST_SUITE_P(Data, KrfdRoundTrip, ::testing::ValuesIn(data_cases),
                         [](const auto& info) { return info.param.label; });

// Every compression level with one worker and with eight: the archive is a pax tar in zstd frames
// that the system's tools read byte for byte, its meta file holds the digest and size of the file
// as stored and the digest of every file's content, and krfd restores it.
struct LevelCase {
  std::string level;
  std::string parallelism;
};

class KrfdLevels : public ::testing::TestWithParam<LevelCase> {};

std::string sha256_of(const std::string& path) {
  const auto summed = run_line("sha256sum < " + q(path));
  EXPECT_EQ(summed.exit_code, 0) << describe(summed);
  return summed.out.substr(0, 64);
}

// The value of "field" in the meta file's record of the entry named `name`.
std::string entry_field(const std::string& meta, const std::string& name, const std::string& field) {
  const auto entry = meta.find("{\"name\":\"" + name + "\"");
  if (entry == std::string::npos) return "";
  const auto end = meta.find('}', entry);
  const auto at = meta.find("\"" + field + "\":\"", entry);
  if (at == std::string::npos || at > end) return "";
  const auto start = at + field.size() + 4;
  return meta.substr(start, meta.find('"', start) - start);
}

TEST_P(KrfdLevels, WritesWhatTarAndZstdReadAndRestoresIt) {
  Work work;
  const std::string tree = work.data + "/tree";
  fs::create_directories(tree + "/sub");
  write_random(tree + "/large.bin", (5 << 20) + 12345, 5);  // spans several blocks of the pipeline
  std::string text;
  for (int i = 0; i < 60000; ++i) text += "line " + std::to_string(i % 97) + " of a compressible log\n";
  kr_test::write_file(tree + "/sub/log.txt", text);
  for (int i = 0; i < 40; ++i) write_random(tree + "/sub/small" + std::to_string(i), 1000 + 997 * i, 100 + i);
  kr_test::write_file(tree + "/empty", "");
  fs::create_symlink("sub/log.txt", tree + "/link");
  write_list(work.list, {{tree, "tree"}});

  const auto packed = run_line(backup_line(work, GetParam().level, " -p " + GetParam().parallelism), 300);
  ASSERT_EQ(packed.exit_code, 0) << describe(packed);

  const std::string meta = kr_test::read_file(work.meta);
  EXPECT_TRUE(kr_test::contains(meta, "\"sha256\":\"" + sha256_of(work.archive) + "\"")) << meta.substr(meta.size() - 300);
  EXPECT_TRUE(kr_test::contains(meta, "\"size\":" + std::to_string(fs::file_size(work.archive)) + ","))
      << meta.substr(meta.size() - 300);
  for (const std::string name : {"large.bin", "sub/log.txt", "sub/small0", "sub/small39", "empty"}) {
    EXPECT_EQ(entry_field(meta, "tree/" + name, "sha256"), sha256_of(tree + "/" + name)) << name;
  }

  const std::string unpack = GetParam().level == "None" ? "cat " : "zstd -q -d -c ";
  const auto listed = run_line(unpack + q(work.archive) + " | tar -t");
  ASSERT_EQ(listed.exit_code, 0) << describe(listed);
  auto names = kr_test::split_lines(listed.out);
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{".krfd/manifest.json", "tree/", "tree/empty", "tree/large.bin", "tree/link",
                                    "tree/sub/", "tree/sub/log.txt"};
  for (int i = 0; i < 40; ++i) expected.push_back("tree/sub/small" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  const std::string by_tools = work.T + "/by tools";
  fs::create_directories(by_tools);
  const auto extracted = run_line(unpack + q(work.archive) + " | tar -x -C " + q(by_tools));
  ASSERT_EQ(extracted.exit_code, 0) << describe(extracted);
  expect_same_tree(tree, by_tools + "/tree");

  const auto restored = run_line(restore_line(work, " -p " + GetParam().parallelism), 300);
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  expect_same_tree(tree, work.restore_dir + "/tree");
}

INSTANTIATE_TEST_SUITE_P(Compression, KrfdLevels,
                         ::testing::Values(LevelCase{"None", "1"}, LevelCase{"None", "8"}, LevelCase{"fast", "1"},
                                           LevelCase{"fast", "8"}, LevelCase{"optimal", "1"},
                                           LevelCase{"optimal", "8"}, LevelCase{"best", "1"}, LevelCase{"best", "8"}),
                         [](const auto& info) { return info.param.level + "_p" + info.param.parallelism; });

TEST(KrfdOutput, AnnouncesItsPidFirstAndEndsEveryProgressLine) {
  Work work;
  kr_test::write_file(work.data + "/one", "1");
  kr_test::write_file(work.data + "/two", "22");
  write_list(work.list, {{work.data + "/one", "one"}, {work.data + "/two", "two"}});
  for (const auto& line : {backup_line(work, "optimal"), restore_line(work)}) {
    const auto result = run_line(line, 60);
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    const auto lines = kr_test::split_lines(result.out);
    ASSERT_GE(lines.size(), 3u);
    ASSERT_EQ(lines[0].rfind("KRFD PID: ", 0), 0u) << result.out;
    EXPECT_GT(std::stoi(lines[0].substr(10)), 0);
    const std::string prefix = line.find(" -r ") != std::string::npos ? "Unpacked: " : "Packed: ";
    EXPECT_EQ(lines[1], prefix + "one 1 bytes");
    EXPECT_EQ(lines[2], prefix + "two 2 bytes");
    EXPECT_EQ(lines.back().rfind(prefix, 0), 0u);
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_FALSE(kr_test::contains(result.out, "\r"));
  }
}

TEST(KrfdMetadata, KeepsOwnersModesTimesXattrsAndAcls) {
  Work work;
  const std::string dir = work.data + "/tree";
  fs::create_directories(dir + "/private");
  kr_test::write_file(dir + "/owned", "owned by 1234:5678");
  ASSERT_EQ(::chown((dir + "/owned").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod((dir + "/owned").c_str(), 04751), 0);
  ASSERT_EQ(::chmod((dir + "/private").c_str(), 0700), 0);
  ASSERT_EQ(::setxattr((dir + "/owned").c_str(), "user.note", "kept", 4, 0), 0);
  ASSERT_EQ(run_line("setfacl -m u:4321:rw " + q(dir + "/owned")).exit_code, 0);
  write_list(work.list, {{dir, "tree"}});

  for (const std::string& owner_option : {std::string(" --numeric-owner"), std::string()}) {
    SCOPED_TRACE(owner_option);
    const auto packed = run_line(backup_line(work, "fast", owner_option), 60);
    ASSERT_EQ(packed.exit_code, 0) << describe(packed);
    const auto restored = run_line(restore_line(work, " --set-to-numeric"), 60);
    ASSERT_EQ(restored.exit_code, 0) << describe(restored);

    const std::string owned = work.restore_dir + "/tree/owned";
    const auto status = lstat_of(owned);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
    // The ACL entry widened the group bits (the ACL mask) of the source: compare with the source.
    EXPECT_EQ(status.st_mode & 07777, lstat_of(dir + "/owned").st_mode & 07777);
    EXPECT_NE(status.st_mode & 04000, 0u);
    EXPECT_EQ(lstat_of(work.restore_dir + "/tree/private").st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_mtim.tv_sec, lstat_of(dir + "/owned").st_mtim.tv_sec);
    char value[16] = {};
    EXPECT_EQ(::getxattr(owned.c_str(), "user.note", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    EXPECT_TRUE(kr_test::contains(run_line("getfacl -n " + q(owned)).out, "user:4321:rw-"));
    fs::remove_all(work.restore_dir + "/tree");
  }
}

using Attributes = std::map<std::string, std::string>;  // name to value

// Every extended attribute of the name itself (never of what a link points to).
Attributes attributes_of(const std::string& path) {
  Attributes attributes;
  std::string names(std::max<ssize_t>(::llistxattr(path.c_str(), nullptr, 0), 0), '\0');
  names.resize(std::max<ssize_t>(::llistxattr(path.c_str(), names.data(), names.size()), 0));
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const std::string name = names.c_str() + at;
    std::string value(std::max<ssize_t>(::lgetxattr(path.c_str(), name.c_str(), nullptr, 0), 0), '\0');
    value.resize(std::max<ssize_t>(::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size()), 0));
    attributes[name] = value;
  }
  return attributes;
}

std::string describe_attributes(const Attributes& attributes) {
  std::string text;
  for (const auto& [name, value] : attributes) text += "[" + name + "]=[" + value + "] ";
  return text;
}

// Names that the pax headers carry percent-encoded: bytes above ASCII, a name that is the encoded
// form of another with the same value, names holding '%' (as escapes would read, also GNU tar's),
// a '=', blanks, and bytes that are no UTF-8. tests/krfd/data/xattr-names.krfd holds the file
// "attributes/file" and the directory "attributes" with these, packed by krfd before it wrote
// plain names (-z None).
const Attributes odd_attribute_names{{"user.plain", "ascii"},
                                     {"user.\xc3\xa9t\xc3\xa9", "utf-8"},
                                     {"user.%C3%A9t%C3%A9", "utf-8"},
                                     {"user.100%sure", "percent"},
                                     {"user.%41", "escape"},
                                     {"user.%25x", "gnu escape"},
                                     {"user.a=b", "equals"},
                                     {"user.with blank\nand line", "blank"},
                                     {"user.bad\xff", "not utf-8"},
                                     {"user.binary", std::string("\0\x01\xff", 3)}};

void restore_into(const std::string& archive, const std::string& directory) {
  fs::create_directories(directory);
  const auto restored = run_krfd({"-r", archive, "-d", directory}, 60);
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
}

// A restore gives a file and a directory exactly the attributes they had, nothing more, nothing
// less: from an archive of this krfd, from one of the krfd before, and from that one with a record
// added (its members copied). GNU tar reads the plain names too, but for those README names: one
// that is not UTF-8 and one that holds its own escape.
TEST(KrfdMetadata, AttributeNamesComeBackExactly) {
  const kr_test::TempDir temp;
  const std::string source = temp / "attributes";
  fs::create_directories(source);
  kr_test::write_file(source + "/file", "content");
  for (const std::string& path : {source, source + "/file"}) {
    for (const auto& [name, value] : odd_attribute_names) {
      ASSERT_EQ(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
    }
    ASSERT_EQ(attributes_of(path), odd_attribute_names);
  }
  const std::string archive = temp / "a.krfd";
  const auto packed = run_krfd({"-c", source, "-z", "None", "-n", archive}, 60);
  ASSERT_EQ(packed.exit_code, 0) << describe(packed);

  const std::string earlier = temp / "earlier.krfd";
  fs::copy_file(std::string(KRFD_TEST_DATA_DIR) + "/xattr-names.krfd", earlier);
  const std::string added = temp / "added.krfd";
  fs::copy_file(earlier, added);
  kr_test::write_file(temp / "extra", "extra");
  const auto add = run_krfd({"-u", added, "--add", write_list(temp / "extra.list", {{temp / "extra", "extra"}}),
                             "-z", "None"}, 60);
  ASSERT_EQ(add.exit_code, 0) << describe(add);

  for (const std::string& restored : {archive, earlier, added}) {
    SCOPED_TRACE(restored);
    const std::string out = restored + ".out";
    restore_into(restored, out);
    for (const std::string& path : {out + "/attributes", out + "/attributes/file"}) {
      EXPECT_EQ(describe_attributes(attributes_of(path)), describe_attributes(odd_attribute_names)) << path;
    }
  }

  Attributes by_tar = odd_attribute_names;
  by_tar.erase("user.bad\xff");
  by_tar["user.bad%FF"] = "not utf-8";
  by_tar.erase("user.%25x");
  by_tar["user.%x"] = "gnu escape";
  fs::create_directories(temp / "tar");
  const auto extracted = run_line("tar --xattrs --xattrs-include='*' -xf " + q(archive) + " -C " + q(temp / "tar") + " 2>&1");
  ASSERT_EQ(extracted.exit_code, 0) << describe(extracted);
  EXPECT_EQ(describe_attributes(attributes_of(temp / "tar/attributes/file")), describe_attributes(by_tar));
}

// Files with nothing but data, owner, mode and times, the bulk of most trees, get exactly what
// the archive holds whatever the umask of the restore: into a new tree, over the tree with other
// modes, owners and times, and where an empty file or a file cut short stands at the name. The
// archive holds no access time: each file gets the time the run began, as tar gives it.
TEST(KrfdMetadata, PlainFilesGetTheirModesOwnersAndTimesWhateverTheUmask) {
  struct PlainFile {
    std::string name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    std::string content;
  };
  const std::vector<PlainFile> files{{"none", 0000, 1234, 5678, "no access"},  {"read", 0444, 0, 0, "read only"},
                                     {"group", 0640, 1234, 0, ""},            {"all", 0666, 65534, 65534, "all write"},
                                     {"exec", 0777, 4321, 4321, std::string(70000, 'x')}};
  Work work;
  const std::string dir = work.data + "/tree";
  fs::create_directories(dir);
  for (const auto& file : files) {
    kr_test::write_file(dir + "/" + file.name, file.content);
    ASSERT_EQ(::chown((dir + "/" + file.name).c_str(), file.uid, file.gid), 0);
    ASSERT_EQ(::chmod((dir + "/" + file.name).c_str(), file.mode), 0);
    set_times(dir + "/" + file.name, 1500000000 + static_cast<time_t>(file.mode));
  }
  write_list(work.list, {{dir, "tree"}});
  ASSERT_EQ(run_line(backup_line(work, "fast")).exit_code, 0);

  // The run under the umask, begun no sooner than `began`.
  const auto expect_as_archived = [&](const std::string& umask, time_t began) {
    const time_t ended = std::time(nullptr);
    for (const auto& file : files) {
      SCOPED_TRACE(file.name + " under umask " + umask);
      const std::string restored = work.restore_dir + "/tree/" + file.name;
      const auto status = lstat_of(restored);
      EXPECT_EQ(status.st_mode & 07777, file.mode);
      EXPECT_EQ(status.st_uid, file.uid);
      EXPECT_EQ(status.st_gid, file.gid);
      EXPECT_EQ(status.st_mtim.tv_sec, 1500000000 + static_cast<time_t>(file.mode));
      EXPECT_GE(status.st_atim.tv_sec, began);
      EXPECT_LE(status.st_atim.tv_sec, ended);
      EXPECT_EQ(kr_test::read_file(restored), file.content);
    }
  };
  for (const std::string umask : {"000", "022", "077", "0277"}) {
    fs::remove_all(work.restore_dir + "/tree");
    const time_t began = std::time(nullptr);
    const auto fresh = run_line("umask " + umask + "; " + restore_line(work));
    ASSERT_EQ(fresh.exit_code, 0) << describe(fresh);
    expect_as_archived(umask, began);
    for (const auto& file : files) {
      const std::string restored = work.restore_dir + "/tree/" + file.name;
      ASSERT_EQ(::chmod(restored.c_str(), 0600), 0);
      ASSERT_EQ(::truncate(restored.c_str(), 0), 0);
      ASSERT_EQ(::chown(restored.c_str(), 99, 99), 0);
    }
    const time_t began_over = std::time(nullptr);
    const auto over = run_line("umask " + umask + "; " + restore_line(work));
    ASSERT_EQ(over.exit_code, 0) << describe(over);
    expect_as_archived(umask + ", over the tree", began_over);
  }
}

struct UmaskedRestore {
  std::string label;
  uid_t user;  // who restores
};

void PrintTo(const UmaskedRestore& c, std::ostream* os) { *os << c.label; }

class KrfdRestoreUnderUmask0277 : public ::testing::TestWithParam<UmaskedRestore> {};

// A umask that takes the owner's own bits: the run still writes into what it makes (its staging
// directories, their marks, the archive's directories until they get their modes), and every file
// and directory gets its archived mode, into a new tree and over it, also for a user who is not
// root (as tar restores then). The user's directory "sub" in the target, named like the path of
// the new tree/sub inside its staging directory, keeps its mode: a mode the disk writer masked
// would be set by that name once the run is back in the target.
TEST_P(KrfdRestoreUnderUmask0277, RestoresTheArchivedModes) {
  const uid_t user = GetParam().user;
  Work work;
  const std::string tree = work.data + "/tree";
  fs::create_directories(tree + "/sub/private");
  const std::vector<std::pair<std::string, mode_t>> files{
      {"none", 0000}, {"read", 0444}, {"run", 0755}, {"sub/group", 0640}, {"sub/private/own", 0600}};
  for (const auto& [name, mode] : files) {
    kr_test::write_file(tree + "/" + name, "archived " + name);
    ASSERT_EQ(::chmod((tree + "/" + name).c_str(), mode), 0);
  }
  ASSERT_EQ(::chmod((tree + "/sub").c_str(), 0750), 0);
  ASSERT_EQ(::chmod((tree + "/sub/private").c_str(), 0700), 0);
  write_list(work.list, {{tree, "tree"}});
  ASSERT_EQ(run_line(backup_line(work, "fast")).exit_code, 0);
  const std::string users_own = work.restore_dir + "/sub";
  fs::create_directories(users_own);
  ASSERT_EQ(::chmod(users_own.c_str(), 0755), 0);
  for (const std::string& path : {work.restore_dir, users_own}) ASSERT_EQ(::chown(path.c_str(), user, user), 0);
  ASSERT_EQ(::chmod(work.temp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(work.archive.c_str(), 0644), 0);

  for (const char* round : {"into a new tree", "over the tree"}) {
    SCOPED_TRACE(round);
    const auto restored = run_line("umask 0277; " + as_user(user) + restore_line(work), 120);
    ASSERT_EQ(restored.exit_code, 0) << describe(restored);
    expect_same_tree(tree, work.restore_dir + "/tree");
    EXPECT_EQ(lstat_of(work.restore_dir + "/tree/sub/group").st_uid, user);
    EXPECT_EQ(lstat_of(users_own).st_mode & 07777, 0755u);
    for (const auto& [name, mode] : files) {
      const std::string restored_file = work.restore_dir + "/tree/" + name;
      ASSERT_EQ(::chmod(restored_file.c_str(), 0600), 0);
      kr_test::write_file(restored_file, "changed");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Users, KrfdRestoreUnderUmask0277,
                         ::testing::Values(UmaskedRestore{"as_a_user", 1000}, UmaskedRestore{"as_root", 0}),
                         [](const auto& info) { return info.param.label; });

TEST(KrfdExclusions, NeverPacksKeysOrExcludedPaths) {
  Work work;
  const std::string dir = work.data + "/tree";
  fs::create_directories(dir + "/skip dir");
  kr_test::write_file(dir + "/keep", "k");
  kr_test::write_file(dir + "/skip dir/inner", "s");
  kr_test::write_file(dir + "/skip.me", "s");
  write_list(work.list, {{dir, "tree"}, {std::string(korvane::paths::master_key), "master-key"}});
  fs::create_directories(korvane::paths::keys_dir);
  kr_test::write_file(std::string(korvane::paths::master_key), "secret");
  // Restriction entries follow the key files after a comma; an empty entry is ignored.
  const auto packed = run_line(backup_line(work, "fast", "", "," + dir + "/skip.me,," + dir + "/skip dir"), 60);
  ASSERT_EQ(packed.exit_code, 0) << describe(packed);
  ASSERT_EQ(run_line(restore_line(work), 60).exit_code, 0);
  EXPECT_TRUE(exists(work.restore_dir + "/tree/keep"));
  EXPECT_FALSE(exists(work.restore_dir + "/tree/skip.me"));
  EXPECT_FALSE(exists(work.restore_dir + "/tree/skip dir"));
  EXPECT_FALSE(exists(work.restore_dir + "/master-key"));
}

TEST(KrfdReference, AcceptsAReferenceMetaThatIsTheMetaBeingReplaced) {
  Work work;
  kr_test::write_file(work.data + "/file", "first");
  write_list(work.list, {{work.data + "/file", "file"}});
  ASSERT_EQ(run_line(backup_line(work, "fast"), 60).exit_code, 0);

  kr_test::write_file(work.data + "/file", "second");
  const auto incremental = run_line(backup_line(work, "fast", " -S " + q(work.meta)), 60);
  ASSERT_EQ(incremental.exit_code, 0) << describe(incremental);
  EXPECT_TRUE(kr_test::contains(kr_test::read_file(work.meta), "\"reference\""));
  ASSERT_EQ(run_line(restore_line(work), 60).exit_code, 0);
  EXPECT_EQ(kr_test::read_file(work.restore_dir + "/file"), "second");

  kr_test::write_file(work.T + "/not a meta", "{}");
  const auto bad = run_line(backup_line(work, "fast", " -S " + q(work.T + "/not a meta")), 60);
  EXPECT_EQ(bad.exit_code, 1) << describe(bad);
}

TEST(KrfdRestore, OverwritesWhatAnEarlierRunLeftAndAcceptsTheReplicaOptions) {
  Work work;
  kr_test::write_file(work.data + "/file", "new content");
  write_list(work.list, {{work.data + "/file", "file"}});
  ASSERT_EQ(run_line(backup_line(work, "optimal"), 60).exit_code, 0);
  kr_test::write_file(work.restore_dir + "/file", "old content that is longer");
  const auto restored = run_line(restore_line(work, " -E  -p 4 -e worker_parallelism:4,enable_multithreading:true"), 60);
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  EXPECT_EQ(kr_test::read_file(work.restore_dir + "/file"), "new content");
}

// An archive that holds a member twice, the first copy the longer (as tar appends a newer copy of
// a file): the name gets the later copy byte for byte, with nothing of the first after it.
TEST(KrfdRestore, AMemberArchivedTwiceComesBackAsItsLaterCopy) {
  Work work;
  kr_test::write_file(work.data + "/f", "the later copy");
  write_list(work.list, {{work.data + "/f", "f"}});
  ASSERT_EQ(run_line(backup_line(work, "None")).exit_code, 0);
  // The later copy and the manifest as the backup wrote them, after a longer first copy.
  const std::string first = work.T + "/first";
  const std::string later = work.T + "/later";
  fs::create_directories(first);
  fs::create_directories(later);
  kr_test::write_file(first + "/f", "the first copy, longer than the later one");
  const std::string twice = work.T + "/twice.krfd";
  const auto made = run_line("tar -xpf " + q(work.archive) + " -C " + q(later) + " && tar -b 1 --format=pax -cf " +
                             q(twice) + " -C " + q(first) + " f -C " + q(later) + " f .krfd/manifest.json");
  ASSERT_EQ(made.exit_code, 0) << describe(made);
  ASSERT_EQ(run_line("tar -tf " + q(twice)).out, "f\nf\n.krfd/manifest.json\n");

  const auto restored = run_line(krfd_path + " -r " + q(twice) + " -d " + q(work.restore_dir) + " 2>&1", 60);
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  EXPECT_EQ(kr_test::read_file(work.restore_dir + "/f"), "the later copy");
}

// A restore over the tree it restored before makes a staging directory in each directory that
// gets a member. Services often start with a soft limit of 1024 open files and a far higher hard
// one: a volume of more directories than the soft limit must still restore, into a new directory
// and over itself.
TEST(KrfdRestore, ATreeOfMoreDirectoriesThanTheSoftOpenFileLimitRestoresOverItself) {
  Work work;
  constexpr int directories = 600;
  for (int i = 0; i < directories; ++i) {
    const std::string directory = work.data + "/tree/d" + std::to_string(i % 20) + "/e" + std::to_string(i);
    fs::create_directories(directory);
    kr_test::write_file(directory + "/f", std::to_string(i));
  }
  write_list(work.list, {{work.data + "/tree", "tree"}});
  ASSERT_EQ(run_line(backup_line(work, "fast"), 60).exit_code, 0);
  const std::string limited = "ulimit -S -n 128 && " + restore_line(work);
  for (const char* round : {"into a new directory", "over the restored tree"}) {
    const auto restored = run_line(limited, 120);
    ASSERT_EQ(restored.exit_code, 0) << round << "\n" << describe(restored);
  }
  EXPECT_EQ(kr_test::read_file(work.restore_dir + "/tree/d7/e587/f"), "587");
}

// An archive that comes through a pipe in small pieces (as a download does): the first read
// holds less than the zstd magic number, and frames and tar headers arrive split across many
// short reads. The restore is whole, and the digest in the meta file still matches.
class KrfdTrickle : public ::testing::TestWithParam<std::string> {};

TEST_P(KrfdTrickle, RestoresAnArchiveThatArrivesInSmallPieces) {
  Work work;
  const std::string tree = work.data + "/tree";
  fs::create_directories(tree);
  write_random(tree + "/random.bin", 700000, 9);
  kr_test::write_file(tree + "/small", "small");
  write_list(work.list, {{tree, "tree"}});
  ASSERT_EQ(run_line(backup_line(work, GetParam()), 120).exit_code, 0);

  const std::string pipe = work.T + "/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The pause only makes a short first read likely; the test holds either way.
  const std::string feed = "{ head -c 3 " + q(work.archive) + "; sleep 0.2; tail -c +4 " + q(work.archive) +
                           " | dd bs=1000 2>/dev/null; } > " + q(pipe) + " &\n";
  const auto restored = run_line(feed + krfd_path + " -r " + q(pipe) + " -d " + q(work.restore_dir) + " -m " +
                                     q(work.meta) + " 2>&1; status=$?; wait; exit $status",
                                 120);
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  expect_same_tree(tree, work.restore_dir + "/tree");
}

INSTANTIATE_TEST_SUITE_P(Levels, KrfdTrickle, ::testing::Values("None", "fast"),
                         [](const auto& info) { return info.param; });

TEST(KrfdRestore, GranularListRestoresOnlyTheNamedMembers) {
  Work work;
  fs::create_directories(work.data + "/dir");
  kr_test::write_file(work.data + "/dir/x", "x");
  kr_test::write_file(work.data + "/other", "o");
  write_list(work.list, {{work.data + "/dir", "dir"}, {work.data + "/other", "other"}});
  ASSERT_EQ(run_line(backup_line(work, "fast"), 60).exit_code, 0);
  const auto restored = run_line(restore_line(work, " -f dir"), 60);
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  EXPECT_TRUE(exists(work.restore_dir + "/dir/x"));
  EXPECT_FALSE(exists(work.restore_dir + "/other"));
  EXPECT_EQ(run_line(restore_line(work, " -f absent"), 60).exit_code, 1);
}

}  // namespace
