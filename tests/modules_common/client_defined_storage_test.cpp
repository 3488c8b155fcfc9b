// Client-defined storages, in process: storage records, archive names, deletion requests, loading
// the task's storage file (enciphered by an independent implementation), the selection of the
// storage a run uses and the deletion operation.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client_defined_storage_files.h"
#include "command_line_probe.h"
#include "harness.h"

// Found by argument-dependent lookup, so beside the record's own (global) namespace.
using CdsStorage = KrModuleUniversal::ClientDefinedStorageInfo;
// Compares only type, id and path; EXPECT_EQ on one record and on std::vector<Storage> both rely
// on it.
static bool operator==(const CdsStorage& a, const CdsStorage& b) {
  return a.type == b.type && a.id == b.id && a.path == b.path;
}
// Shown as {type, id, path} when an expectation on records fails; only gtest's lookup calls it.
[[maybe_unused]] static void PrintTo(const CdsStorage& s, std::ostream* os) {
  *os << "{" << s.type << ", " << s.id << ", " << s.path << "}";
}

namespace {

using kr_cmdline_test::any_contains;
using kr_cmdline_test::contains;
using kr_cmdline_test::RecordSink;
using Op = KrModuleOperations;
using Storage = KrModuleUniversal::ClientDefinedStorageInfo;
using Entries = std::vector<std::pair<int, std::string>>;

// Error records of the record parser begin with this signature and ": ", then the reason.
constexpr const char* record_signature =
    "static bool KrModuleUniversal::split_client_defined_storage_record(const string&, "
    "KrModuleUniversal::ClientDefinedStorageInfo&)";
// Prefix of the load's records; the missing-secret and empty-secret tests expect it.
constexpr const char* load_signature = "bool KrModuleUniversal::load_client_defined_storages()";
// Prefix of the storage selection's records, followed by ": " or by a space.
constexpr const char* prepare_signature = "bool KrModuleUniversal::client_defined_storage_prepare()";

// A module that supports the storage types it is given and, when asked, deletes.
class StorageModule : public kr_cmdline_test::ProbeModule {
 public:
  // supported defaults to empty, so check_supported_client_defined_storage then refuses every
  // type.
  explicit StorageModule(const KrModuleOptions& options = KrModuleOptions(), std::set<int> supported = {})
      : ProbeModule(options), supported_(std::move(supported)) {}

  // Each type asked about is kept in order, so a test can see how far the walk over the storages
  // went.
  bool check_supported_client_defined_storage(int type) override {
    checked.push_back(type);
    return supported_.count(type) != 0;
  }
  // Keeps what it was handed; when deletes is false it falls back to the framework's hook, which
  // makes the operation end with 12 in DeletionOperation.
  bool delete_from_client_defined_storage(Entries entries) override {
    deleted = entries;
    // entries is copied into deleted before it is moved on, so the record survives the fallback.
    return deletes ? true : KrModuleUniversal::delete_from_client_defined_storage(std::move(entries));
  }

  std::vector<int> checked;
  Entries deleted;
  // Set before run() to make the module report a successful deletion.
  bool deletes = false;

  using KrModuleUniversal::client_defined_storage_prepare;
  using KrModuleUniversal::client_defined_storages_;
  using KrModuleUniversal::current_cds_id_;
  using KrModuleUniversal::current_cds_type_;
  using KrModuleUniversal::get_task_secret;
  using KrModuleUniversal::load_client_defined_storages;
  using KrModuleUniversal::parse_json_of_client_defined_storage;
  using KrModuleUniversal::split_client_defined_archive_name;
  using KrModuleUniversal::split_client_defined_storage_record;

 private:
  // The storage types this module accepts.
  std::set<int> supported_;
};

// Every record, Debug ones included, while it lives.
class AllRecords : public RecordSink {
 public:
  // Saves the process-wide log level and lowers the threshold to Debug4Mask so debug records reach
  // the sink too; the destructor puts the saved level back.
  AllRecords() : previous_(KrLogStream::global_log_level_.load()) {
    KrLogStream::global_log_level_ = KrLogLvl::Debug4Mask;
  }
  ~AllRecords() { KrLogStream::global_log_level_ = previous_; }
  // All records run together, for a search that must miss a secret anywhere.
  std::string all() const {
    std::string text;
    for (const auto& record : records()) text += record;
    return text;
  }

 private:
  // The level in force before this sink, restored on destruction.
  std::uint32_t previous_;
};

// ---- Storage records ------------------------------------------------------------------------

struct RecordCase {
  std::string name;
  std::string json;
  // Chooses which of storage or error_piece the test checks.
  bool parsed;
  Storage storage;           // when parsed
  std::string error_piece;   // when refused
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class StorageRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(StorageRecord, FillsTheRecordOrRefusesWithAReason) {
  const auto& c = GetParam();
  const RecordSink sink;
  Storage storage;
  // A path set beforehand shows that a parsed record overwrites it, even with the empty path of
  // the default storage.
  storage.path = "before";
  // ASSERT stops the case on a wrong result, so a storage is never compared after a failed parse.
  ASSERT_EQ(StorageModule::split_client_defined_storage_record(c.json, storage), c.parsed);
  if (c.parsed) {
    EXPECT_EQ(storage, c.storage);
    EXPECT_TRUE(sink.of_level("Error").empty());
  } else {
    // The reason must follow the parser's signature and ": ".
    EXPECT_TRUE(any_contains(sink.of_level("Error"), std::string(record_signature) + ": " + c.error_piece))
        << ::testing::PrintToString(sink.records());
  }
}

// Settings of an s3 method; a parsed s3 record keeps exactly this text as its path, and its
// secret_key must never reach a record.
const std::string s3_settings = R"({"bucket":"b1","secret_key":"S3CR3T-KEY"})";

// An empty method gives type 3, "local-directory" type 1 with its text as path, "s3" type 2 with
// its JSON text; unknown members before a known one are passed over and the first known member
// decides. Ids are signed 64-bit: 5000000000 fits, while 9223372036854775808, one past the
// largest, is refused like 1.5 or "7".
INSTANTIATE_TEST_SUITE_P(
    Cases, StorageRecord,
    ::testing::Values(
        RecordCase{"empty_method_is_default", R"({"id":4,"method":{}})", true, {3, 4, ""}, ""},
        RecordCase{"local_directory", R"({"id":7,"method":{"local-directory":"/mnt/b"}})", true, {1, 7, "/mnt/b"}, ""},
        RecordCase{"s3_after_an_unknown_member_keeps_its_json",
                   R"({"id":2,"method":{"x":1,"s3":)" + s3_settings + "}}", true, {2, 2, s3_settings}, ""},
        RecordCase{"first_known_member_decides", R"({"id":2,"method":{"local-directory":"/a","s3":{}}})", true,
                   {1, 2, "/a"}, ""},
        RecordCase{"other_members_ignored", R"({"extra":[1],"id":-3,"method":{}})", true, {3, -3, ""}, ""},
        RecordCase{"id_keeps_its_full_width", R"({"id":5000000000,"method":{}})", true, {3, 5000000000LL, ""}, ""},
        RecordCase{"fractional_id", R"({"id":1.5,"method":{}})", false, {}, "id is not a number: "},
        RecordCase{"string_id", R"({"id":"7","method":{}})", false, {}, "id is not a number: "},
        RecordCase{"id_beyond_signed_64_bits", R"({"id":9223372036854775808,"method":{}})", false, {},
                   "id is not a number: "},
        RecordCase{"id_missing", R"({"method":{}})", false, {}, "storage record format is invalid: "},
        RecordCase{"method_missing", R"({"id":1})", false, {}, "storage record format is invalid: "},
        RecordCase{"method_not_object", R"({"id":1,"method":"local-directory"})", false, {},
                   "method is not an object"},
        RecordCase{"unknown_method", R"({"id":1,"method":{"nfs":"/x"}})", false, {},
                   "can't parse client defined storage json string: "},
        RecordCase{"not_an_object", R"([1,2])", false, {}, "json value is not an object"},
        RecordCase{"not_json", R"({"id":1,"method":)", false, {}, "boost::json: "}),
    [](const auto& info) { return info.param.name; });

// A refused record is described, never written out: s3 settings hold credentials.
TEST(StorageRecordLogging, NeverWritesTheRecordsContent) {
  const std::string credential = "S3CR3T-KEY";
  // Each refused record carries the credential: a string id, a missing id, an unknown method
  // holding it as its value, and JSON cut short.
  const std::vector<std::string> refused = {
      R"({"id":"x","method":{"s3":)" + s3_settings + "}}",
      R"({"method":{"s3":)" + s3_settings + "}}",
      R"({"id":1,"method":{"ftp":")" + credential + "\"}}",
      R"({"id":1,"method":{"s3":)" + s3_settings,  // not JSON
  };
  // A fresh sink per record, so each check sees only that call's records, Debug ones included.
  for (const auto& json : refused) {
    const AllRecords sink;
    Storage storage;
    EXPECT_FALSE(StorageModule::split_client_defined_storage_record(json, storage)) << json;
    // At least one error record is required, or the absence of the credential would prove nothing.
    ASSERT_FALSE(sink.of_level("Error").empty());
    EXPECT_FALSE(contains(sink.all(), credential)) << sink.all();
  }
}

// ---- Archive names ----------------------------------------------------------------------------

struct ArchiveNameCase {
  // The whole text handed to the split.
  std::string name;
  bool split;
  int type;          // after the call, also when the split failed late
  std::int64_t id;
  std::string archive;
};

class ArchiveName : public ::testing::TestWithParam<ArchiveNameCase> {};

TEST_P(ArchiveName, SplitsIntoTypeIdAndName) {
  const auto& c = GetParam();
  KrModuleUniversal::ClientDefinedArchiveInfo info;
  // A preset name shows that a failed split leaves the name as it was.
  info.name = "untouched";
  EXPECT_EQ(StorageModule::split_client_defined_archive_name(c.name, info), c.split) << c.name;
  // type and id are compared on failure too, because the split may set them before it fails.
  EXPECT_EQ(info.type, c.type) << c.name;
  EXPECT_EQ(info.id, c.id) << c.name;
  EXPECT_EQ(info.name, c.archive) << c.name;
}

// Method word, a separator, a signed id (leading space allowed), '@', then the rest kept whole:
// "local-directory@12@arch@1" gives type 1, id 12, name "arch@1". Without a non-empty name the
// split fails but keeps what it read, so "local-directory@12" leaves type 1 and id 12; an unknown
// word or empty text leaves type 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveName,
    ::testing::Values(ArchiveNameCase{"local-directory@12@arch@1", true, 1, 12, "arch@1"},
                      ArchiveNameCase{"default@3@x", true, 3, 3, "x"},
                      ArchiveNameCase{"s3@5@y", true, 2, 5, "y"},
                      ArchiveNameCase{"s3:5@y", true, 2, 5, "y"},  // any separator after the word
                      ArchiveNameCase{"default@-4@z", true, 3, -4, "z"},
                      ArchiveNameCase{"default@ 9@z", true, 3, 9, "z"},
                      ArchiveNameCase{"default@6000000000@z", true, 3, 6000000000LL, "z"},
                      ArchiveNameCase{"local-directory@12", false, 1, 12, "untouched"},
                      ArchiveNameCase{"local-directory@12@", false, 1, 12, "untouched"},
                      ArchiveNameCase{"local-directory@", false, 1, 0, "untouched"},
                      ArchiveNameCase{"local-directory", false, 1, 0, "untouched"},
                      ArchiveNameCase{"default@x@y", false, 3, 0, "untouched"},
                      ArchiveNameCase{"nfs@1@x", false, 0, 0, "untouched"},
                      ArchiveNameCase{"", false, 0, 0, "untouched"}));

// ---- Deletion requests ------------------------------------------------------------------------

struct RequestCase {
  std::string name;
  std::string json;
  bool parsed;
  // Expected even when parsing fails, where it must stay empty.
  Entries entries;
  // Empty means no error record at all may be written.
  std::string error_piece;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class DeletionRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(DeletionRequest, YieldsItsEntriesInOrder) {
  const auto& c = GetParam();
  const RecordSink sink;
  // This parser is called on an instance, unlike the static record parser.
  StorageModule module;
  Entries entries;
  EXPECT_EQ(module.parse_json_of_client_defined_storage(c.json, entries), c.parsed);
  // Compared on failure too: a refused request must leave the entries empty.
  EXPECT_EQ(entries, c.entries);
  if (c.error_piece.empty()) {
    EXPECT_TRUE(sink.of_level("Error").empty()) << ::testing::PrintToString(sink.records());
  } else {
    EXPECT_TRUE(any_contains(sink.of_level("Error"), c.error_piece)) << ::testing::PrintToString(sink.records());
  }
}

// "{}" asks for the default storage (type 3, empty path); each string value gives one entry in
// member order (z, a, m here), made of its method word and the text after one separator, empty
// when nothing follows. An empty value is passed over; an unknown method or a non-string value is
// reported but the parse stays true; only text that isn't a JSON object fails it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeletionRequest,
    ::testing::Values(
        RequestCase{"empty_object", "{}", true, {{3, ""}}, ""},
        RequestCase{"local_directory", R"({"a":"local-directory@/x/y"})", true, {{1, "/x/y"}}, ""},
        RequestCase{"s3", R"({"a":"s3:bucket"})", true, {{2, "bucket"}}, ""},
        RequestCase{"empty_value_passed_over", R"({"a":""})", true, {}, ""},
        RequestCase{"method_word_alone", R"({"a":"local-directory","b":"s3","c":"s3@"})", true,
                    {{1, ""}, {2, ""}, {2, ""}}, ""},
        RequestCase{"other_method_reported", R"({"a":"ftp:x"})", true, {},
                    ": wrong client defined storage type here: ftp:x"},
        RequestCase{"member_order_kept", R"({"z":"s3:b","a":"local-directory@/d","m":"ftp:x"})", true,
                    {{2, "b"}, {1, "/d"}}, "wrong client defined storage type here: ftp:x"},
        RequestCase{"quotes_removed_from_values", R"({"a":{"local-directory":"/p"}})", true, {}, "wrong client"},
        RequestCase{"not_an_object", "[]", false, {}, ": json value is not an object"},
        RequestCase{"malformed", R"({"a":"local-directory@/x")", false, {}, ": exception: "},
        RequestCase{"not_json_at_all", "local-directory@/x", false, {}, ": exception: "}),
    [](const auto& info) { return info.param.name; });

// ---- Loading the task's storage file ----------------------------------------------------------

struct LoadCase {
  std::string name;
  std::string secret_line;   // content of the secret file
  std::string key_secret;    // what the client enciphered with
  std::string plain;         // the storage file's plaintext
  // The storages expected, in the order of their lines in the file.
  std::vector<Storage> loaded;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadStorages : public kr_test::SandboxTest, public ::testing::WithParamInterface<LoadCase> {};

// Options naming a task; backup is the default operation.
KrModuleOptions task_options(const std::string& task_id, Op operation = Op::backup) {
  KrModuleOptions options;
  options.task_id = task_id;
  options.operation = operation;
  return options;
}

TEST_P(LoadStorages, ReadsEveryRecordThatParsesInFileOrder) {
  const auto& c = GetParam();
  // Every case uses task 77 in the sandbox's tasks directory.
  kr_cds_test::write_task_files("77", c.secret_line, c.key_secret, c.plain);
  const AllRecords sink;
  StorageModule module(task_options("77"));
  // The load succeeds in every case, even when nothing parses or the secret is wrong.
  ASSERT_TRUE(module.load_client_defined_storages());
  EXPECT_EQ(module.client_defined_storages_, c.loaded);
  // The secret never reaches a record.
  const std::string secret = c.secret_line.substr(0, c.secret_line.find('\n'));
  // Secrets under six bytes, such as "k", are skipped because they would match ordinary record
  // text.
  if (secret.size() >= 6) {
    EXPECT_FALSE(contains(sink.all(), secret)) << sink.all();
  }
}

// Longer than 32 bytes, so the key uses only its first 32; the secret ends at the first line
// break, so the file's second line plays no part.
const std::string long_secret = "0123456789abcdef0123456789ABCDEF-and-more-than-32-bytes";
const std::string two_records =
    kr_cds_test::local_directory_record(1, "/mnt/a") + "\n" + kr_cds_test::default_record(2) + "\n";

// "s3cret\r\n" must be enciphered with "s3cret\r", since only '\n' ends the secret. A zero byte
// ends the plaintext and drops record 6; a last record without line end and not filling a whole
// block still loads; blank lines and bad records give nothing while the other lines still load;
// the s3 record keeps {"b":"x"} as its path. Under the wrong secret no record parses and the list
// stays empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadStorages,
    ::testing::Values(
        LoadCase{"short_secret_padded", "s3cret\n", "s3cret", two_records, {{1, 1, "/mnt/a"}, {3, 2, ""}}},
        LoadCase{"long_secret_cut_to_32_bytes", long_secret + "\nsecond line", long_secret, two_records,
                 {{1, 1, "/mnt/a"}, {3, 2, ""}}},
        LoadCase{"carriage_return_is_part_of_the_secret", "s3cret\r\n", "s3cret\r", two_records,
                 {{1, 1, "/mnt/a"}, {3, 2, ""}}},
        LoadCase{"secret_without_newline", "s3cret", "s3cret", two_records, {{1, 1, "/mnt/a"}, {3, 2, ""}}},
        LoadCase{"text_after_zero_byte_ignored", "k\n", "k",
                 kr_cds_test::default_record(5) + std::string(1, '\0') + "\n" + kr_cds_test::default_record(6),
                 {{3, 5, ""}}},
        LoadCase{"no_trailing_newline_and_partial_block", "k\n", "k", kr_cds_test::local_directory_record(9, "/d"),
                 {{1, 9, "/d"}}},
        LoadCase{"blank_lines_give_no_records", "k\n", "k",
                 "\n\n" + kr_cds_test::default_record(1) + "\n\n\n" + kr_cds_test::default_record(2) + "\n\n",
                 {{3, 1, ""}, {3, 2, ""}}},
        LoadCase{"bad_records_left_out", "k\n", "k",
                 R"({"id":"1","method":{}})" "\n" R"({"id":1.5,"method":{}})" "\n" R"({"id":1,"method":[]})"
                 "\n" R"({"id":1,"method":{"nfs":1}})" "\nnot json\n" +
                     kr_cds_test::default_record(8) + "\n",
                 {{3, 8, ""}}},
        LoadCase{"records_of_all_types", "k\n", "k",
                 kr_cds_test::default_record(1) + "\n" + R"({"id":2,"method":{"s3":{"b":"x"}}})" + "\n" +
                     kr_cds_test::local_directory_record(3, "/m") + "\n",
                 {{3, 1, ""}, {2, 2, R"({"b":"x"})"}, {1, 3, "/m"}}},
        LoadCase{"wrong_secret_yields_nothing", "other\n", "k", two_records, {}}),
    [](const auto& info) { return info.param.name; });

class LoadOutcome : public kr_test::SandboxTest {};

TEST_F(LoadOutcome, RefusedRecordsAreDescribedByLineWithoutTheirContent) {
  const std::string credential = "AKIA-SECRET-ACCESS-KEY";
  kr_cds_test::write_task_files(
      "31", "k\n", "k",
      kr_cds_test::default_record(1) + "\n\n" + R"({"id":"one","method":{"s3":{"key":")" + credential + "\"}}}\n" +
          R"({"id":2,"method":{"s3":{"key":")" + credential + "\"}}\n");
  const AllRecords sink;
  StorageModule module(task_options("31"));
  ASSERT_TRUE(module.load_client_defined_storages());
  EXPECT_EQ(module.client_defined_storages_, (std::vector<Storage>{{3, 1, ""}}));
  EXPECT_TRUE(any_contains(sink.of_level("Error"), "id is not a number: member \"id\" of line 3"))
      << sink.all();
  EXPECT_TRUE(any_contains(sink.of_level("Error"), "line 4 is not valid JSON")) << sink.all();
  EXPECT_FALSE(contains(sink.all(), credential)) << sink.all();
}

// Task 40 has no files: the load fails and names the path it looked for.
TEST_F(LoadOutcome, MissingSecretFileFailsTheLoad) {
  const RecordSink sink;
  StorageModule module(task_options("40"));
  EXPECT_FALSE(module.load_client_defined_storages());
  EXPECT_TRUE(any_contains(sink.of_level("Error"), std::string(load_signature) +
                                                        ": task secret file doesn't exist: "
                                                        "/opt/korvane/var/tasks//task_secret_40"));
}

// Task 41's secret file starts with a line end, so its secret is empty although a second line and
// a storage file exist; task 42 has a secret but no storage file.
TEST_F(LoadOutcome, EmptySecretOrMissingStorageFileLoadsNothing) {
  kr_cds_test::write_task_files("41", "\nsecond", "", "");
  kr_test::write_file(kr_cds_test::storage_file("41"), "anything");
  kr_cds_test::write_task_files("42", "k\n", "k", "");
  {
    const RecordSink sink;
    StorageModule module(task_options("41"));
    // An empty secret gives an error record, yet the load still succeeds with no storage.
    EXPECT_TRUE(module.load_client_defined_storages());
    EXPECT_TRUE(module.client_defined_storages_.empty());
    EXPECT_TRUE(any_contains(sink.of_level("Error"), std::string(load_signature) + ": task secret is empty"));
  }
  {
    const RecordSink sink;
    StorageModule module(task_options("42"));
    EXPECT_TRUE(module.load_client_defined_storages());
    EXPECT_TRUE(module.client_defined_storages_.empty());
    // A missing storage file is no error.
    EXPECT_TRUE(sink.of_level("Error").empty());
  }
}

// With no task id the load succeeds without reading any file.
TEST_F(LoadOutcome, WithoutTaskIdNothingIsRead) {
  StorageModule module(task_options(""));
  EXPECT_TRUE(module.load_client_defined_storages());
  EXPECT_TRUE(module.client_defined_storages_.empty());
  // Created after the load, so it sees only get_task_secret's records; that call still builds the
  // path with an empty id.
  const RecordSink sink;
  EXPECT_EQ(module.get_task_secret(), "/opt/korvane/var/tasks//task_secret_");
  EXPECT_TRUE(any_contains(sink.of_level("Error"), "Task ID is empty"));
}

// A task id that would lead out of the tasks directory names no file: the load fails with a
// clear record, even when the file it would name exists.
TEST_F(LoadOutcome, TaskIdThatIsNoSafeFileNameIsRefused) {
  // A secret file placed beside the tasks directory; none of the ids below may reach it.
  kr_test::write_file("/opt/korvane/var/task_secret_x", "k\n");
  // A parent step, a slash, a bare "..", and control characters (line break, tab) are each
  // refused.
  for (const std::string task_id : {"../x", "a/b", "..", "7\n8", "7\t"}) {
    const RecordSink sink;
    StorageModule module(task_options(task_id));
    EXPECT_FALSE(module.load_client_defined_storages()) << task_id;
    EXPECT_TRUE(any_contains(sink.of_level("Error"), "can't be part of a file name")) << task_id;
    // For these ids get_task_secret gives an empty string instead of a path.
    EXPECT_EQ(module.get_task_secret(), "") << task_id;
  }
}

TEST_F(LoadOutcome, TaskIdIsUsedAsGivenInTheFileNames) {
  const std::string task_id = "00000000000000000000042";  // longer than any integer, leading zeros kept
  kr_cds_test::write_task_files(task_id, "k\n", "k", kr_cds_test::default_record(3) + "\n");
  StorageModule module(task_options(task_id));
  // The id goes into the path unchanged, leading zeros included.
  EXPECT_EQ(module.get_task_secret(), "/opt/korvane/var/tasks//task_secret_" + task_id);
  ASSERT_TRUE(module.load_client_defined_storages());
  EXPECT_EQ(module.client_defined_storages_, (std::vector<Storage>{{3, 3, ""}}));
}

// ---- Selecting the storage of the run ---------------------------------------------------------

class Preparation : public ::testing::Test {
 protected:
  // Builds a module whose storages are set directly, without task files; the fixed work directory
  // lets a test see whether the selection replaced it.
  static std::unique_ptr<StorageModule> module_with(Op operation, std::set<int> supported,
                                                    std::vector<Storage> storages, bool autonomous_support = true) {
    KrModuleOptions options;
    options.operation = operation;
    options.supports_autonomous = autonomous_support;
    options.tmp_operation_directory = "/work/original";
    auto module = std::make_unique<StorageModule>(options, std::move(supported));
    module->client_defined_storages_ = std::move(storages);
    return module;
  }
  // A real directory that local-directory storages can point at.
  kr_test::TempDir dir_;
};

TEST_F(Preparation, MissingDirectoryIsPassedOverForTheNextStorage) {
  const RecordSink sink;
  // The first storage is a missing directory, the second the default: the selection records the
  // first and takes the second (type 3, id 5).
  const auto owned = module_with(Op::backup, {1, 3}, {{1, 4, dir_ / "missing"}, {3, 5, ""}});
  StorageModule& module = *owned;
  ASSERT_TRUE(module.client_defined_storage_prepare());
  EXPECT_EQ(module.current_cds_type_, 3);
  EXPECT_EQ(module.current_cds_id_, 5);
  // Choosing the default storage also turns autonomous on but keeps the work directory.
  EXPECT_TRUE(module.options_.autonomous);
  EXPECT_EQ(module.options_.tmp_operation_directory, "/work/original");
  EXPECT_TRUE(any_contains(sink.of_level("Error"), dir_ / "missing doen't exist"));
  EXPECT_TRUE(any_contains(sink.records(), std::string(prepare_signature) + " Using module default storage."));
}

TEST_F(Preparation, BackupWorksInTheLocalDirectory) {
  // An id above 32 bits survives the selection.
  const auto owned = module_with(Op::backup, {1}, {{1, 6000000000LL, dir_.path()}});
  StorageModule& module = *owned;
  module.options_.remote_backup_host = "remote";
  // The prefix "local-directory@6000000000@" is cut, leaving the file name inside the storage.
  module.options_.reference_snapshot = "local-directory@6000000000@base.snap";
  ASSERT_TRUE(module.client_defined_storage_prepare());
  EXPECT_EQ(module.current_cds_type_, 1);
  EXPECT_EQ(module.current_cds_id_, 6000000000LL);
  // A backup works in the storage directory itself and drops the remote host.
  EXPECT_EQ(module.options_.tmp_operation_directory, dir_.path());
  EXPECT_TRUE(module.options_.autonomous);
  EXPECT_EQ(module.options_.remote_backup_host, "");
  EXPECT_EQ(module.options_.reference_snapshot, "base.snap");
}

TEST_F(Preparation, RestoreKeepsItsWorkDirectoryAndRenamesTheMetaFile) {
  const auto owned = module_with(Op::restore, {1}, {{1, 2, dir_.path()}});
  StorageModule& module = *owned;
  // A restore only strips the storage prefix from the meta-file name; its work directory stays.
  module.options_.meta_file = "local-directory@2@base.snap";
  ASSERT_TRUE(module.client_defined_storage_prepare());
  EXPECT_EQ(module.options_.tmp_operation_directory, "/work/original");
  EXPECT_EQ(module.options_.meta_file, "base.snap");
  EXPECT_TRUE(module.options_.autonomous);
}

TEST_F(Preparation, AStoredNameThatWouldLeaveTheStorageIsRefused) {
  const RecordSink sink;
  const auto owned = module_with(Op::restore, {1}, {{1, 2, dir_.path()}});
  StorageModule& module = *owned;
  // The stored name steps out with "../"; the selection fails and leaves meta_file untouched.
  module.options_.meta_file = "local-directory@2@../../etc/x.snap";
  EXPECT_FALSE(module.client_defined_storage_prepare());
  EXPECT_EQ(module.options_.meta_file, "local-directory@2@../../etc/x.snap");
  EXPECT_TRUE(any_contains(sink.of_level("Error"), "can't be a file name in the storage directory"));
}

struct RefusalCase {
  std::string name;
  Op operation;
  std::set<int> supported;
  std::vector<Storage> storages;  // "@dir" stands for an existing directory, "@file" for a file
  bool autonomous_support;
  std::string record;
  std::vector<int> checked;  // types asked about, in order
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class PreparationRefusal : public Preparation, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PreparationRefusal, FailsWithItsRecord) {
  const auto& c = GetParam();
  // The "@file" storage needs a plain file inside dir_.
  kr_test::write_file(dir_ / "file", "");
  std::vector<Storage> storages = c.storages;
  // Placeholders become real paths here because the cases are built before the fixture's directory
  // exists.
  for (auto& storage : storages) {
    if (storage.path == "@dir") storage.path = dir_.path();
    if (storage.path == "@file") storage.path = dir_ / "file";
  }
  const RecordSink sink;
  const auto owned = module_with(c.operation, c.supported, storages, c.autonomous_support);
  StorageModule& module = *owned;
  EXPECT_FALSE(module.client_defined_storage_prepare());
  EXPECT_TRUE(any_contains(sink.records(), c.record)) << ::testing::PrintToString(sink.records());
  // Shows which storages were asked about before the refusal.
  EXPECT_EQ(module.checked, c.checked);
}

// An unsupported first storage stops the walk after one check; s3 is refused by the framework even
// when the module claims it; a local directory needs autonomous support; two unusable directories
// give two checks and a general refusal; backup_list isn't handled by the selection, and its
// record prints the operation as 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreparationRefusal,
    ::testing::Values(
        RefusalCase{"unsupported_type_stops_the_walk", Op::backup, {3}, {{1, 1, "@dir"}, {3, 2, ""}}, true,
                    "Info: The module doesn't support client defined storage type: 1", {1}},
        RefusalCase{"s3_even_when_claimed", Op::backup, {2, 3}, {{2, 1, "{}"}, {3, 2, ""}}, true,
                    std::string(prepare_signature) + ": unsupported client defined storage type: 2", {2}},
        RefusalCase{"local_directory_needs_autonomous_support", Op::backup, {1}, {{1, 1, "@dir"}}, false,
                    "To use client defined storage the module MUST support autonomous mode", {1}},
        RefusalCase{"no_usable_directory", Op::backup, {1}, {{1, 1, "/no/such/dir"}, {1, 2, "@file"}}, true,
                    "There is no good client defined storage", {1, 1}},
        RefusalCase{"not_a_directory_reported", Op::backup, {1}, {{1, 2, "@file"}}, true, " is not a directory",
                    {1}},
        RefusalCase{"other_operation", Op::backup_list, {1}, {{1, 1, "@dir"}}, true,
                    std::string(prepare_signature) + ", line: 960: unsupported operation: 10", {1}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Preparation, StorageOperationsSelectALocalDirectory) {
  // Both storage operations switch to the local directory as a backup does.
  for (const Op operation : {Op::delete_from_client_defined_storage, Op::verify_in_client_defined_storage}) {
    const auto owned = module_with(operation, {1}, {{1, 3, dir_.path()}});
    StorageModule& module = *owned;
    EXPECT_TRUE(module.client_defined_storage_prepare());
    EXPECT_EQ(module.options_.tmp_operation_directory, dir_.path());
    EXPECT_TRUE(module.options_.autonomous);
  }
}

// ---- init with a module that supports storages --------------------------------------------------

class InitWithStorage : public kr_test::SandboxTest {
 protected:
  // Puts the program name first and a null pointer last, as a C argv does; the pointers point into
  // arguments, which lives until init returns.
  bool init(StorageModule& module, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), kr_cmdline_test::program_name);
    std::vector<char*> argv;
    for (auto& word : arguments) argv.push_back(word.data());
    argv.push_back(nullptr);
    return module.init(static_cast<int>(arguments.size()), argv.data());
  }
  // Autonomous support is required for local-directory storages.
  static KrModuleOptions autonomous_module() {
    KrModuleOptions options;
    options.supports_autonomous = true;
    return options;
  }
  kr_test::TempDir dir_;
};

TEST_F(InitWithStorage, BackupSwitchesToTheTasksLocalDirectory) {
  // Task 9's storage file names dir_ as a local directory with id 4.
  kr_cds_test::write_task_files("9", "k\n", "k", kr_cds_test::local_directory_record(4, dir_.path()) + "\n");
  StorageModule module(autonomous_module(), {1});
  const kr_test::TempDir work;
  // work is a real directory for -d; after init the storage directory replaces it.
  ASSERT_TRUE(init(module, {"-b", "R", "-d", work.path(), "-n", "N", "-m", "srv", "-T", "9"}));
  EXPECT_EQ(module.options_.tmp_operation_directory, dir_.path());
  EXPECT_TRUE(module.options_.autonomous);
  EXPECT_EQ(module.current_cds_type_, 1);
  EXPECT_EQ(module.current_cds_id_, 4);
}

TEST_F(InitWithStorage, FailsWhenNoStorageIsUsable) {
  // The only storage is a directory that doesn't exist, so the selection fails and init with it.
  kr_cds_test::write_task_files("9", "k\n", "k", kr_cds_test::local_directory_record(4, "/no/such/dir") + "\n");
  const RecordSink sink;
  StorageModule module(autonomous_module(), {1});
  EXPECT_FALSE(init(module, {"--delete_from_client_defined_storage", "{}", "-T", "9"}));
  EXPECT_TRUE(any_contains(sink.of_level("Error"),
                           "bool KrModuleUniversal::init(int, char**): can't prepare the module to work with "
                           "client defined storage"));
}

TEST_F(InitWithStorage, NeedEsignLoadsNothing) {
  StorageModule module(autonomous_module(), {1});
  // Task 9 has no files here, yet init succeeds: with --need_esign no storage is loaded.
  EXPECT_TRUE(init(module, {"--verify_in_client_defined_storage", "-T", "9", "--need_esign"}));
  EXPECT_TRUE(module.client_defined_storages_.empty());
}

// ---- Operation 19 -------------------------------------------------------------------------------

struct DeletionCase {
  std::string name;
  std::string json;
  bool module_deletes;
  std::string meta_file;
  unsigned int exit_code;
  // Entries the hook should receive, in request order.
  Entries handed_over;
  std::string record;
};

void PrintTo(const DeletionCase& c, std::ostream* os) { *os << c.name; }

class DeletionOperation : public ::testing::TestWithParam<DeletionCase> {};

TEST_P(DeletionOperation, EndsWithItsExitCode) {
  const auto& c = GetParam();
  KrModuleOptions options;
  options.operation = Op::delete_from_client_defined_storage;
  options.client_defined_storage_json = c.json;
  options.meta_file = c.meta_file;
  StorageModule module(options);
  module.deletes = c.module_deletes;
  const RecordSink sink;
  // run() is called without init, on options filled in directly.
  EXPECT_EQ(module.run(), c.exit_code);
  EXPECT_EQ(module.deleted, c.handed_over);
  if (c.record.empty()) {
    EXPECT_TRUE(sink.of_level("Error").empty()) << ::testing::PrintToString(sink.records());
  } else {
    // Records of every level are searched, since some expected ones are warnings.
    EXPECT_TRUE(any_contains(sink.records(), c.record)) << ::testing::PrintToString(sink.records());
  }
}

// With the default hook each entry gets a warning record and the run ends with 12; an empty
// request ends with 14 and a malformed or non-object one with 12 before anything is handed over; a
// meta file that doesn't unpack ends with 2, also before any deletion.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeletionOperation,
    ::testing::Values(
        DeletionCase{"module_deletes", R"({"a":"local-directory@/x/y"})", true, "", 0, {{1, "/x/y"}}, ""},
        // The framework cannot delete: it says so and fails instead of reporting success.
        DeletionCase{"default_cannot_delete", R"({"a":"s3:b","c":"local-directory@/d"})", false, "", 12,
                     {{2, "b"}, {1, "/d"}}, "Warning: Type: 1 /d"},
        DeletionCase{"default_says_why", "{}", false, "", 12, {{3, ""}},
                     "The module doesn't support deletion from client defined storage"},
        DeletionCase{"empty_request", "", true, "", 14, {}, "Empty json content"},
        DeletionCase{"malformed_request", R"({"a":)", true, "", 12, {},
                     "unsigned int KrModuleUniversal::run(): can't parse json"},
        DeletionCase{"request_not_an_object", R"(["local-directory@/x"])", true, "", 12, {},
                     "unsigned int KrModuleUniversal::run(): can't parse json"},
        DeletionCase{"meta_file_that_does_not_unpack", "{}", true, "base.txt", 2, {},
                     R"(Unable to unpack snapshot file: "base.txt".)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
