// The krfd list file and the run that adds special records to an archive, with our real krfd.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_probe.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using kr_cmdline_test::any_contains;
using kr_cmdline_test::RecordSink;
using Records = std::map<std::string, std::string>;

// This is the real krfd binary used by the archive tests. RecordingKrfd temporarily renames it and
// puts a script in its place.
constexpr const char* krfd_path = "/opt/korvane/bin/krfd";

// The using-declarations make protected members of KrModuleUniversal reachable, and the inherited
// constructors allow passing custom options.
class ListFileModule : public kr_cmdline_test::ProbeModule {
 public:
  using ProbeModule::ProbeModule;
  using KrModuleUniversal::add_to_krfd_list_file;
  using KrModuleUniversal::append_some_special;
  using KrModuleUniversal::archive_filename;
  using KrModuleUniversal::block_size_;
  using KrModuleUniversal::get_task_secret;
  using KrModuleUniversal::hash_algorithm_;
  using KrModuleUniversal::hash_length_;
  using KrModuleUniversal::meta_filename;
  using KrModuleUniversal::special_records_;
};

// ---------------------------------------------------------------------------------------------
// List file
// ---------------------------------------------------------------------------------------------

struct ListWrite {
  Records records;
  bool append;
};

// The writes apply one after another to the same path, and content is the exact file text expected
// after the last write.
struct ListCase {
  std::string label;
  std::vector<ListWrite> writes;  // in order, into one file that does not exist at first
  std::string content;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.label; }

class KrfdListFile : public kr_test::SandboxTest, public ::testing::WithParamInterface<ListCase> {};

// One module performs every write of a case, so "rewrite" and "append" observe each other's
// output.
TEST_P(KrfdListFile, HoldsTheHeaderAndOneLinePerRecordInKeyOrder) {
  const kr_test::TempDir temp;
  const std::string path = temp / "krfd.list";
  ListFileModule module;
  for (const auto& write : GetParam().writes) {
    ASSERT_TRUE(module.add_to_krfd_list_file(path, write.records, write.append));
  }
  EXPECT_EQ(kr_test::read_file(path), GetParam().content);
}

// key_order shows map ordering by bytes: "/w/B" sorts before "/w/a". Append on a missing file
// writes no header. A non-append write replaces earlier content. " : " inside a key is accepted,
// because only the value is restricted.
INSTANTIATE_TEST_SUITE_P(
    Cases, KrfdListFile,
    ::testing::Values(
        ListCase{"key_order", {{{{"/w/b", "b"}, {"/w/a", "a"}, {"/w/B", "B"}}, false}},
                 "KRFD file list:\n   /w/B : B\n   /w/a : a\n   /w/b : b\n"},
        ListCase{"rewrite", {{{{"/w/a", "a"}}, false}, {{{"/w/b", "b"}}, false}}, "KRFD file list:\n   /w/b : b\n"},
        ListCase{"append",
                 {{{{"/w/b", "b"}}, false}, {{{"/w/a", "a"}}, true}},
                 "KRFD file list:\n   /w/b : b\n   /w/a : a\n"},
        ListCase{"empty", {{{}, false}}, "KRFD file list:\n"},
        ListCase{"append_creates_without_header", {{{{"/w/a", "a"}}, true}}, "   /w/a : a\n"},
        ListCase{"key_with_separator_and_blanks", {{{{"/w/x : y/f z", "f z"}}, false}},
                 "KRFD file list:\n   /w/x : y/f z : f z\n"}));

class KrfdListFileWrites : public kr_test::SandboxTest {};

// Both the header and each record line are logged at Info as they are written.
TEST_F(KrfdListFileWrites, LogEveryLineWritten) {
  const kr_test::TempDir temp;
  ListFileModule module;
  const RecordSink sink;
  ASSERT_TRUE(module.add_to_krfd_list_file(temp / "krfd.list", {{"/w/a", "a"}}, false));
  const auto info = sink.of_level("Info");
  EXPECT_TRUE(any_contains(info, "Adding record to krfd file list: KRFD file list:"));
  EXPECT_TRUE(any_contains(info, "Adding record to krfd file list: /w/a : a"));
}

// The parent directory does not exist, so the file cannot be opened. The call returns false and
// logs an error.
TEST_F(KrfdListFileWrites, FailWhenTheFileCannotBeCreated) {
  const kr_test::TempDir temp;
  ListFileModule module;
  const RecordSink sink;
  EXPECT_FALSE(module.add_to_krfd_list_file(temp / "missing/krfd.list", {{"/w/a", "a"}}, false));
  EXPECT_TRUE(any_contains(sink.of_level("Error"), ": can't create krfd list file"));
}

// A record that would add a line, or name a file outside the restore directory, never gets into
// the file; what the file held before stays.
TEST_F(KrfdListFileWrites, RefuseRecordsThatWouldBreakTheirLines) {
  // The refused records cover line breaks in a value or key, a carriage return, ".", "..", a slash
  // in the value, empty key or value, " : " in the value and a trailing slash. The last map shows
  // that one bad record refuses the whole write, including the valid /w/ok.
  const std::vector<Records> refused{
      {{"/w/a", "x.tar\n   /etc/shadow : shadow"}},
      {{"/w/a\n   /etc/shadow : shadow", "a"}},
      {{"/w/a\r", "a"}},
      {{"/w/a", "../a"}},
      {{"/w/a", "sub/a"}},
      {{"/w/a", ".."}},
      {{"/w/a", "."}},
      {{"/w/a", ""}},
      {{"", "a"}},
      {{"/w/a", "a : b"}},
      {{"/w/ok", "ok"}, {"/w/z", "z/"}},
  };
  const kr_test::TempDir temp;
  const std::string path = temp / "krfd.list";
  for (const auto& records : refused) {
    // The file is reset for every case, so each unchanged-content check is independent of the
    // previous one.
    kr_test::write_file(path, "KRFD file list:\n   /w/old : old\n");
    ListFileModule module;
    const RecordSink sink;
    // Both modes are tried, so neither rewriting nor appending may touch the file.
    for (const bool append : {false, true}) {
      EXPECT_FALSE(module.add_to_krfd_list_file(path, records, append)) << records.begin()->second;
    }
    EXPECT_TRUE(any_contains(sink.of_level("Error"), "refused krfd list file record"));
    EXPECT_EQ(kr_test::read_file(path), "KRFD file list:\n   /w/old : old\n");
  }
}

// ---------------------------------------------------------------------------------------------
// Special records
// ---------------------------------------------------------------------------------------------

class SpecialRecords : public kr_test::SandboxTest {
 protected:
  // A work directory whose name tests the quoting of the command line.
  std::string work_directory() const {
    // The quote, $( ) and ";" would create a file named pwned if this path reached a shell
    // unquoted.
    const std::string directory = temp_ / "work 'x'$(touch pwned);touch pwned";
    fs::create_directories(directory);
    return directory;
  }

  // The archive name also carries $( ). The list file lives under directory/archive_name, so
  // callers create that parent before writing it.
  KrModuleOptions autonomous_options(const std::string& directory) const {
    KrModuleOptions options;
    options.tmp_operation_directory = directory;
    options.archive_name = "vol$(touch pwned)";
    options.autonomous = true;
    options.resource_list_file = directory + "/" + options.archive_name + "/krfd.list";
    return options;
  }

  // Writes T/N.krfd with one member, data.txt, the way a backup does.
  void make_archive(const ListFileModule& module) const {
    const std::string module_directory = module.options().tmp_operation_directory + "/" + module.options().archive_name;
    fs::create_directories(module_directory);
    kr_test::write_file(module_directory + "/data.txt", "data");
    kr_test::write_file(module.options().resource_list_file,
                        "KRFD file list:\n   " + module_directory + "/data.txt : data.txt\n");
    const auto packed = kr_test::run_process({krfd_path, "-c", module.options().resource_list_file, "-n",
                                              module.archive_filename(), "-z", "None"});
    ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;
  }

  // The members of an archive, restored into a fresh directory: name -> content.
  Records restored_members(const std::string& archive) const {
    const std::string target = temp_ / "restored";
    fs::remove_all(target);
    fs::create_directories(target);
    const auto restored = kr_test::run_process({krfd_path, "-r", archive, "-d", target});
    EXPECT_EQ(restored.exit_code, 0) << restored.out << restored.err;
    Records members;
    for (const auto& entry : fs::directory_iterator(target)) {
      members[entry.path().filename()] = kr_test::read_file(entry.path());
    }
    return members;
  }

  // This checks both the current directory and the whole temp tree, since an injected command
  // could run in either.
  void expect_nothing_ran() const {
    EXPECT_FALSE(fs::exists("pwned")) << fs::current_path();
    for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
      EXPECT_NE(entry.path().filename(), "pwned") << entry.path();
    }
  }

  kr_test::TempDir temp_;
};

// With no special records the call succeeds without touching the list file or launching krfd. A
// default-constructed module, which has no list file, also succeeds.
TEST_F(SpecialRecords, NothingToAddLeavesTheListFileAndStartsNoKrfd) {
  const std::string directory = work_directory();
  ListFileModule module(autonomous_options(directory));
  fs::create_directories(fs::path(module.options().resource_list_file).parent_path());
  kr_test::write_file(module.options().resource_list_file, "KRFD file list:\n   /w/a : a\n");
  const RecordSink sink;
  EXPECT_TRUE(module.append_some_special());
  EXPECT_EQ(kr_test::read_file(module.options().resource_list_file), "KRFD file list:\n   /w/a : a\n");
  EXPECT_FALSE(any_contains(sink.records(), "Execute command:"));

  ListFileModule without_list_file;
  EXPECT_TRUE(without_list_file.append_some_special());
}

// With pending records but no list file path, the records cannot be added and the call fails.
TEST_F(SpecialRecords, WithoutAListFileTheyAreNotAdded) {
  ListFileModule module(autonomous_options(work_directory()));
  module.options_.resource_list_file.clear();
  module.special_records_ = {{"/w/a", "a"}};
  EXPECT_FALSE(module.append_some_special());
}

// Afterwards the list file holds only the special record, because it was rewritten rather than
// appended. The restored archive holds both members, so krfd added to the existing archive.
TEST_F(SpecialRecords, AreAddedToTheArchiveByKrfd) {
  ListFileModule module(autonomous_options(work_directory()));
  ASSERT_NO_FATAL_FAILURE(make_archive(module));
  const std::string special = module.options().tmp_operation_directory + "/special source.txt";
  kr_test::write_file(special, "special");
  module.special_records_ = {{special, "special.txt"}};

  const RecordSink sink;
  ASSERT_TRUE(module.append_some_special()) << ::testing::PrintToString(sink.records());
  EXPECT_EQ(kr_test::read_file(module.options().resource_list_file),
            "KRFD file list:\n   " + special + " : special.txt\n");
  EXPECT_EQ(restored_members(module.archive_filename()), (Records{{"data.txt", "data"}, {"special.txt", "special"}}));
  EXPECT_TRUE(any_contains(sink.of_level("Info"), "append_some_special(): Execute command:cd '"));
  expect_nothing_ran();
}

// No archive exists, so krfd fails. The error records must carry both the command line and its
// output.
TEST_F(SpecialRecords, AFailingKrfdRunIsReportedWithItsOutput) {
  ListFileModule module(autonomous_options(work_directory()));
  fs::create_directories(fs::path(module.options().resource_list_file).parent_path());
  module.special_records_ = {{"/w/a", "a"}};  // and no archive to add to
  const RecordSink sink;
  EXPECT_FALSE(module.append_some_special());
  const auto errors = sink.of_level("Error");
  EXPECT_TRUE(any_contains(errors, "base_backup command: cd '"));
  EXPECT_TRUE(any_contains(errors, "base_backup command result: "));
  expect_nothing_ran();
}

// Once a cipher is set, an empty or nonexistent key file is rejected before any command is
// executed.
TEST_F(SpecialRecords, AnUnusableKeyFileStopsBeforeKrfd) {
  for (const auto& [key_file, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "you must define key file"}, {"/nowhere/key", "there is no key file: /nowhere/key"}}) {
    KrModuleOptions options = autonomous_options(work_directory());
    options.crypto_algorithm = "aes256";
    options.key_file = key_file;
    ListFileModule module(options);
    fs::create_directories(fs::path(options.resource_list_file).parent_path());
    module.special_records_ = {{"/w/a", "a"}};
    const RecordSink sink;
    EXPECT_FALSE(module.append_some_special());
    EXPECT_TRUE(any_contains(sink.of_level("Error"), error));
    EXPECT_FALSE(any_contains(sink.records(), "Execute command:"));
  }
}

// Puts a script that records its working directory and arguments, one a line, in place of krfd
// for its lifetime.
class RecordingKrfd {
 public:
  // The real binary is renamed first. If writing the script throws, it is renamed back before
  // rethrowing, so a failed construction never leaves krfd missing.
  explicit RecordingKrfd(std::string record_path) : record_path_(std::move(record_path)) {
    fs::rename(krfd_path, saved_);
    try {
      kr_test::write_file(krfd_path, "#!/bin/sh\n"
                                     "pwd > '" + record_path_ + "'\n"
                                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + record_path_ + "'\n");
      fs::permissions(krfd_path, fs::perms::owner_all);
    } catch (...) {
      fs::rename(saved_, krfd_path);
      throw;
    }
  }
  // Copying is deleted so that exactly one object restores the saved binary.
  ~RecordingKrfd() { fs::rename(saved_, krfd_path); }
  RecordingKrfd(const RecordingKrfd&) = delete;
  RecordingKrfd& operator=(const RecordingKrfd&) = delete;

  // The first line is the working directory and each following line is one argument.
  std::vector<std::string> lines() const { return kr_test::split_lines(kr_test::read_file(record_path_)); }

 private:
  std::string record_path_;
  std::string saved_ = std::string(krfd_path) + ".saved";
};

// Each field feeds the option or module member of the same meaning in the test below.
struct CommandCase {
  std::string label;
  bool autonomous;
  bool dgst;
  std::uint32_t parallelism;
  bool encrypted;
  std::int32_t compress;
  std::uint32_t memory_threshold;
  std::int32_t hash_length;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.label; }

class SpecialRecordsCommand : public SpecialRecords, public ::testing::WithParamInterface<CommandCase> {};

// Every outside value reaches krfd as exactly one argument, in the order of the command line.
TEST_P(SpecialRecordsCommand, PassesEachValueAsOneArgument) {
  const auto& c = GetParam();
  const std::string directory = work_directory();
  KrModuleOptions options = autonomous_options(directory);
  options.autonomous = c.autonomous;
  options.dgst = c.dgst;
  options.parallelism = c.parallelism;
  options.compress = c.compress;
  options.memory_threshold = c.memory_threshold;
  options.media_server = "media;touch pwned";
  options.task_id = "task 1";
  if (c.encrypted) {
    options.crypto_algorithm = "alg $(touch pwned)";
    options.key_file = temp_ / "key 'file'";
    kr_test::write_file(options.key_file, "key");
  }
  ListFileModule module(options);
  module.hash_algorithm_ = "sha2 `touch pwned`";
  module.hash_length_ = c.hash_length;
  module.block_size_ = 4096;
  module.special_records_ = {{"/w/a", "a"}};
  fs::create_directories(fs::path(options.resource_list_file).parent_path());

  const RecordingKrfd krfd(temp_ / "argv");
  ASSERT_TRUE(module.append_some_special());

  // The first recorded line is the directory krfd was started in. "-2" stands for a 256-bit hash
  // length, and any other length gives "-5".
  std::vector<std::string> expected{directory,          "-a", "sha2 `touch pwned`", c.hash_length == 256 ? "-2" : "-5",
                                    "-b",               "4096"};
  // Autonomous runs update the archive file directly. Server runs name the archive and pass media
  // server, task, secret and meta file instead.
  if (c.autonomous) {
    expected.insert(expected.end(), {"-u", module.archive_filename(), "--add", options.resource_list_file});
  } else {
    expected.insert(expected.end(), {"-U", options.archive_name, "--add", options.resource_list_file, "-M",
                                     "media;touch pwned", "-T", "task 1", "-s", module.get_task_secret(), "-m",
                                     module.meta_filename()});
  }
  if (c.dgst) {
    expected.insert(expected.end(), {"-g", module.archive_sign_filename(), "--passin",
                                     "/opt/korvane/keys/master-key", "--sign", "/opt/korvane/keys/secret-key.pem"});
  }
  // Only a parallelism of exactly 1 omits "-p". A parallelism of 0 still yields "-p 0".
  if (c.parallelism != 1) expected.insert(expected.end(), {"-p", std::to_string(c.parallelism)});
  if (c.encrypted) expected.insert(expected.end(), {"-C", "alg $(touch pwned)", "-k", options.key_file});
  // Compression 0 adds nothing, 2 maps to "fast", and other values map to "None", as in the cases
  // below.
  if (c.compress != 0) expected.insert(expected.end(), {"-z", c.compress == 2 ? "fast" : "None"});
  if (c.memory_threshold != 0) {
    expected.insert(expected.end(), {"--memory-threshold", std::to_string(c.memory_threshold)});
  }
  EXPECT_EQ(krfd.lines(), expected);
  expect_nothing_ran();
}

// Between them the cases cover autonomous and server mode, with and without signing and
// encryption, compress values 0, 1 and 2, and hash lengths 256 and 512.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpecialRecordsCommand,
    ::testing::Values(CommandCase{"autonomous_plain", true, false, 1, false, 1, 0, 256},
                      CommandCase{"server_everything", false, true, 3, true, 2, 64, 512},
                      CommandCase{"no_compression_parallelism_0", true, false, 0, false, 0, 0, 256}));

}  // namespace
