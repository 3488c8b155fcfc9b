// OpenNebula datastores through the onedatastore stand-in (OpenNebula cannot run here): the
// queries of one datastore, the choice of a datastore with room, the exact command words and the
// records of each failure.
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "one_tools.h"
#include "opennebula.h"

namespace {

namespace fs = std::filesystem;
namespace one = kr_opennebula_common;
using kr_one_test::any_contains;
using kr_one_test::DatastoreDoc;
using kr_one_test::joined;
using Calls = std::vector<std::vector<std::string>>;

// Builds the datastore record the tests store, named "ds-" plus the ID so that each query can be
// tried by ID and by name. For example, datastore("0", "1", "ssh", "100") gives ID 0, name "ds-0",
// TYPE 1, TM_MAD ssh and FREE_MB 100. TYPE, TM_MAD and FREE_MB are optional fields, so a string
// passed here is always present, even when it is empty. Tests call reset() or assign std::nullopt
// to leave an element out.
DatastoreDoc datastore(const std::string& id, const std::string& type, const std::string& tm_mad,
                       const std::string& free_mb) {
  DatastoreDoc doc;
  doc.id = id;
  doc.name = "ds-" + id;
  doc.type = type;
  doc.tm_mad = tm_mad;
  doc.free_mb = free_mb;
  return doc;
}

// Uses the OneToolsTest fixture: state_ holds the stored documents and the recorded command lines,
// and sink_ and errors() give the log records.
class DatastoreTest : public kr_one_test::OneToolsTest {};

// ---- Queries of one datastore -----------------------------------------------------------------

TEST_F(DatastoreTest, TypeIsTheFirstTypeChildOfTheDatastore) {
  // The TYPE child of DATASTORE is 1, and the query must return that value rather than the TYPE
  // inside the TEMPLATE.
  state_->put_datastore(datastore("0", "1", "ssh", "100"));  // its TEMPLATE also holds a TYPE
  DatastoreDoc untyped = datastore("5", "0", "qcow2", "100");
  // With no TYPE element, the query reports a failure instead of leaving type unset.
  untyped.type.reset();
  state_->put_datastore(untyped);

  // Starts at 99 so that a query which did not write type would show.
  int type = 99;
  EXPECT_EQ(one::get_datastore_type("0", type), 0);
  EXPECT_EQ(type, 1);
  // A name is accepted wherever an ID is, since both reach onedatastore as the datastore argument.
  EXPECT_EQ(one::get_datastore_type("ds-0", type), 0);
  EXPECT_EQ(type, 1);

  EXPECT_EQ(one::get_datastore_type("5", type), 1);
  // On failure, type is set to -1 even though it held 1 from the call before.
  EXPECT_EQ(type, -1);
  EXPECT_TRUE(any_contains(errors(), ": can't get type of datastore ID: \"5\"")) << joined(errors());

  // ID 77 is not stored, so the show command itself fails. The first record carries the full
  // command with the ID single-quoted, and a later one carries the tool's output.
  EXPECT_EQ(one::get_datastore_type("77", type), 1);
  EXPECT_EQ(type, -1);
  // Shape A: the command line, then the output alone.
  EXPECT_TRUE(any_contains(errors(), "get_datastore_type(const std::string&, int&): command /usr/bin/onedatastore show '77' -x"));
  EXPECT_TRUE(any_contains(errors(), "[one.datastore.info] Error getting datastore [77]."));

  // Each query runs exactly one show command, with the ID or name as given and -x for XML output;
  // no call is repeated.
  const Calls expected = {{"onedatastore", "show", "0", "-x"},
                          {"onedatastore", "show", "ds-0", "-x"},
                          {"onedatastore", "show", "5", "-x"},
                          {"onedatastore", "show", "77", "-x"}};
  EXPECT_EQ(state_->calls(), expected);
}

TEST_F(DatastoreTest, DriverFromTheTmMadText) {
  struct Case {
    std::optional<std::string> tm_mad;
    one::TM_MAD_TYPE expected;
  };
  // Only the six known driver words map to a driver. An unknown word ("nfs"), an empty TM_MAD and
  // a missing TM_MAD all give TM_MAD_NONE.
  const std::vector<Case> cases = {
      {"qcow2", one::TM_MAD_QCOW2}, {"ceph", one::TM_MAD_CEPH},     {"fs_lvm", one::TM_MAD_FS_LVM},
      {"lvm_lvm", one::TM_MAD_LVM_LVM}, {"shared", one::TM_MAD_SHARED}, {"iscsi", one::TM_MAD_ISCSI},
      {"nfs", one::TM_MAD_NONE},    {"", one::TM_MAD_NONE},           {std::nullopt, one::TM_MAD_NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tm_mad.value_or("(no TM_MAD)"));
    // Starts from an empty TM_MAD and then puts in the case's value, so put_datastore replaces
    // datastore 3 on each pass.
    DatastoreDoc doc = datastore("3", "0", "", "1");
    doc.tm_mad = c.tm_mad;
    state_->put_datastore(doc);
    // Clearing the sink makes errors() hold only the records of this pass's query.
    sink_->clear();
    EXPECT_EQ(one::get_datastore_tm_mad("3"), c.expected);
    EXPECT_TRUE(errors().empty());  // an unknown or missing driver is no error of the query
  }
  // Datastore 404 is not stored. The failed command also gives TM_MAD_NONE, but unlike the cases
  // above it leaves error records, with the command and its output in separate ones.
  EXPECT_EQ(one::get_datastore_tm_mad("404"), one::TM_MAD_NONE);
  // Shape B.
  EXPECT_TRUE(any_contains(errors(), ": command was: /usr/bin/onedatastore show '404' -x"));
  EXPECT_TRUE(any_contains(errors(), "Command output: [one.datastore.info] Error getting datastore [404]."));
}

TEST_F(DatastoreTest, ParseFailuresOfTheShowQueries) {
  struct Case {
    std::string output;
    std::string type_message;   // lower-case "document": type and safe directories
    std::string driver_message;  // capital "Document": driver and free space
  };
  // The first output has text before the XML, so parsing fails. The second is well-formed XML
  // whose root is IMAGE, so it parses but is rejected by its root name.
  const std::vector<Case> cases = {
      {"Ruby warning: frozen string\n<DATASTORE/>", ": document not parsed successfully",
       ": Document not parsed successfully"},
      {"<IMAGE><ID>3</ID></IMAGE>", ": document of the wrong type, root node != DATASTORE",
       ": document of the wrong type, root node != DATASTORE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Stores the raw command output for datastore 3, which every show query on that ID then reads
    // as is.
    state_->put_document("datastore", "3", "broken", c.output);
    sink_->clear();
    int type = 0;
    // 7 is a marker: a failed capacity query must leave mb untouched.
    int mb = 7;
    std::string dirs;
    EXPECT_EQ(one::get_datastore_type("3", type), 1);
    EXPECT_EQ(one::get_safe_dirs_from_datastore("3", dirs), 1);
    EXPECT_EQ(one::get_datastore_tm_mad("3"), one::TM_MAD_NONE);
    EXPECT_EQ(one::get_datastore_capacity_mb("3", mb), 1);
    EXPECT_EQ(mb, 7);
    const auto records = errors();
    // Four queries give four error records, in call order, so each index below belongs to one
    // query.
    ASSERT_EQ(records.size(), 4U) << joined(records);
    EXPECT_TRUE(any_contains({records[0]}, "get_datastore_type(") && any_contains({records[0]}, c.type_message));
    EXPECT_TRUE(any_contains({records[1]}, "get_safe_dirs_from_datastore(") && any_contains({records[1]}, c.type_message));
    EXPECT_TRUE(any_contains({records[2]}, "get_datastore_tm_mad(") && any_contains({records[2]}, c.driver_message));
    EXPECT_TRUE(any_contains({records[3]}, "get_datastore_capacity_mb(") &&
                any_contains({records[3]}, c.driver_message));
  }
}

TEST_F(DatastoreTest, FreeSpaceOfOneDatastore) {
  struct Case {
    std::optional<std::string> free_mb;
    int result;
    int mb;
    std::string error;
  };
  // With free_mb "2048" the value is written. With no FREE_MB element the call succeeds and mb
  // stays -5. An empty FREE_MB and a non-number both fail, the latter with the std::stoi exception
  // text in the record.
  const std::vector<Case> cases = {
      {"2048", 0, 2048, ""},
      {std::nullopt, 0, -5, ""},  // no FREE_MB: success, the value is left as it was
      {"", 1, -5, ": got empty FREE_MB value for datastore with ID 4"},
      {"plenty", 1, -5, "get_datastore_capacity_mb(const std::string&, int&): stoi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free_mb.value_or("(no FREE_MB)"));
    // FREE_MB is replaced by each case's value before the datastore is stored.
    DatastoreDoc doc = datastore("4", "0", "qcow2", "");
    doc.free_mb = c.free_mb;
    state_->put_datastore(doc);
    sink_->clear();
    // -5 shows whether the query wrote mb.
    int mb = -5;
    EXPECT_EQ(one::get_datastore_capacity_mb("4", mb), c.result);
    EXPECT_EQ(mb, c.mb);
    // An empty expected error means no error record may be written at all.
    if (c.error.empty()) {
      EXPECT_TRUE(errors().empty()) << joined(errors());
    } else {
      EXPECT_TRUE(any_contains(errors(), c.error)) << joined(errors());
    }
  }
}

TEST_F(DatastoreTest, SafeDirectoriesOfTheTemplate) {
  DatastoreDoc doc = datastore("2", "2", "ssh", "10");
  // SAFE_DIRS comes back verbatim, blanks and all, without being split.
  doc.safe_dirs = "/var/tmp /srv/images";
  state_->put_datastore(doc);
  std::string dirs;
  EXPECT_EQ(one::get_safe_dirs_from_datastore("2", dirs), 0);
  EXPECT_EQ(dirs, "/var/tmp /srv/images");

  // Storing the document again without SAFE_DIRS turns the same query into a failure that returns
  // 1.
  doc.safe_dirs.reset();
  state_->put_datastore(doc);
  EXPECT_EQ(one::get_safe_dirs_from_datastore("2", dirs), 1);
  EXPECT_TRUE(any_contains(errors(), ": got empty SAFE_DIRS value"));
}

// does_datastore_exist runs show without -x and looks only at whether the command succeeded. A
// missing datastore gives false without any log record.
TEST_F(DatastoreTest, ExistenceLooksAtTheStatusOnly) {
  state_->put_datastore(datastore("0", "1", "ssh", "10"));
  EXPECT_TRUE(one::does_datastore_exist("0"));
  EXPECT_TRUE(one::does_datastore_exist("ds-0"));
  EXPECT_FALSE(one::does_datastore_exist("9"));
  EXPECT_TRUE(sink_->records().empty());
  const Calls expected = {{"onedatastore", "show", "0"}, {"onedatastore", "show", "ds-0"}, {"onedatastore", "show", "9"}};
  EXPECT_EQ(state_->calls(), expected);
}

TEST_F(DatastoreTest, NamesReachTheToolAsOneWordWhateverTheyHold) {
  const kr_test::TempDir dir;
  const std::string marker = dir / "pwned";
  // The name mixes quotes, a command substitution, a semicolon and backticks. Each of these would
  // run touch on the marker if a shell read the name.
  const std::string name = "it's \"odd\" $(touch " + marker + "); touch " + marker + " `touch " + marker + "`";
  DatastoreDoc doc = datastore("8", "0", "qcow2", "10");
  doc.name = name;
  doc.safe_dirs = "/srv";
  state_->put_datastore(doc);

  int type = -1;
  int mb = 0;
  std::string dirs;
  EXPECT_TRUE(one::does_datastore_exist(name));
  EXPECT_EQ(one::get_datastore_type(name, type), 0);
  EXPECT_EQ(one::get_datastore_tm_mad(name), one::TM_MAD_QCOW2);
  EXPECT_EQ(one::get_datastore_capacity_mb(name, mb), 0);
  EXPECT_EQ(one::get_safe_dirs_from_datastore(name, dirs), 0);
  // The marker file is absent only if no query handed the name to a shell.
  EXPECT_FALSE(fs::exists(marker));
  // Every call carries the name unchanged as its third word, after "onedatastore" and the
  // subcommand.
  for (const auto& call : state_->calls()) {
    ASSERT_GE(call.size(), 3U);
    EXPECT_EQ(call[2], name);
  }
}

// ---- Choice of a datastore --------------------------------------------------------------------

class DatastoreChoiceTest : public DatastoreTest {
 protected:
  // Six datastores in listing order. Type 0 holds 1, 101 and 102; type 1 holds 0 with ssh and 100
  // with qcow2; type 2 holds 2. Datastore 102 reports negative free space.
  void SetUp() override {
    DatastoreTest::SetUp();
    state_->put_datastore(datastore("0", "1", "ssh", "5000"));
    state_->put_datastore(datastore("1", "0", "qcow2", "1000"));
    state_->put_datastore(datastore("2", "2", "ssh", "200"));
    state_->put_datastore(datastore("100", "1", "qcow2", "3000"));
    state_->put_datastore(datastore("101", "0", "ceph", "5000"));
    state_->put_datastore(datastore("102", "0", "qcow2", "-20"));  // over-committed
  }
};

// The search takes the first datastore in listing order that matches three tests: its TYPE
// matches, its driver matches for type 1, and its FREE_MB is strictly greater than mb. For type 0
// and 1000 MB, datastore 1 has exactly 1000 and is passed over, so 101 with 5000 is chosen.
TEST_F(DatastoreChoiceTest, FirstDatastoreOfTheTypeWithMoreRoomThanAsked) {
  struct Case {
    int type;
    one::TM_MAD_TYPE tm_mad;
    unsigned int mb;
    std::string id;  // empty: none fits
  };
  // For type 0 and 5000 MB nothing fits: 1 has 1000, 101 has 5000 (not more) and 102 has -20. For
  // type 2, datastore 2's 200 MB is enough for 199 but not for 200.
  const std::vector<Case> cases = {
      {0, one::TM_MAD_NONE, 999, "1"},
      {0, one::TM_MAD_NONE, 1000, "101"},  // equal room is not enough
      {0, one::TM_MAD_CEPH, 999, "1"},     // the driver plays no part for image datastores
      {0, one::TM_MAD_NONE, 5000, ""},
      {1, one::TM_MAD_QCOW2, 100, "100"},
      {1, one::TM_MAD_SSH, 100, "0"},
      {1, one::TM_MAD_SSH, 5000, ""},
      {1, one::TM_MAD_NONE, 1, ""},  // a system datastore needs a driver match
      {1, one::TM_MAD_SHARED, 1, ""},
      {2, one::TM_MAD_NONE, 199, "2"},
      {2, one::TM_MAD_NONE, 200, ""},
      // Far more than any datastore has: compared as a signed 32-bit number this was negative
      // and the first image datastore qualified.
      {0, one::TM_MAD_NONE, 3'000'000'000U, ""},
      {0, one::TM_MAD_NONE, std::numeric_limits<unsigned int>::max(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " driver " + one::tm_mad_to_str(c.tm_mad) + " mb " +
                 std::to_string(c.mb));
    sink_->clear();
    // Seeded with "stale" so that a failed search visibly clears id.
    std::string id = "stale";
    EXPECT_EQ(one::get_any_datastore_by_type(c.type, c.tm_mad, c.mb, id), c.id.empty() ? 1 : 0);
    // After a failed search nothing is handed back, not even the last datastore visited.
    EXPECT_EQ(id, c.id);
    if (c.id.empty()) {
      EXPECT_TRUE(any_contains(errors(), ": can't find no suitable datastore for the datastore type: \"" +
                                             std::to_string(c.type) + "\""))
          << joined(errors());
    } else {
      EXPECT_TRUE(errors().empty()) << joined(errors());
    }
  }
  // The choice reads one listing of all datastores with onedatastore list -x.
  EXPECT_EQ(state_->calls().front(), (std::vector<std::string>{"onedatastore", "list", "-x"}));
}

TEST_F(DatastoreChoiceTest, WrappersChooseImageOrSystemDatastores) {
  std::string id;
  // The image wrapper searches type 0. Datastore 1's 1000 MB is short of 1500, so 101 with 5000 is
  // chosen.
  EXPECT_EQ(one::get_any_image_datastore(1500, id), 0);
  EXPECT_EQ(id, "101");
  // The system wrapper searches type 1 with a driver. Only 100 uses qcow2, and its 3000 MB exceeds
  // 2999.
  EXPECT_EQ(one::get_any_system_datastore_by_tm_mad(one::TM_MAD_QCOW2, 2999, id), 0);
  EXPECT_EQ(id, "100");
  // The only ceph datastore, 101, is of type 0, so no system datastore matches even for 0 MB, and
  // id comes back empty.
  EXPECT_EQ(one::get_any_system_datastore_by_tm_mad(one::TM_MAD_CEPH, 0, id), 1);
  EXPECT_EQ(id, "");
}

TEST_F(DatastoreChoiceTest, FreeSpaceBeyondThirtyTwoBits) {
  // 5000000000 does not fit in 32 bits. As the last datastore listed, it is reached only after 1,
  // 101 and 102 have been passed over for 4000000000 MB.
  state_->put_datastore(datastore("200", "0", "qcow2", "5000000000"));  // about 4.7 PiB
  std::string id;
  EXPECT_EQ(one::get_any_image_datastore(4'000'000'000U, id), 0) << joined(errors());
  EXPECT_EQ(id, "200");
}

TEST_F(DatastoreChoiceTest, FailuresOfTheListing) {
  struct Case {
    std::string pool;  // empty: the listing command fails
    std::string message;
  };
  // In order: text that is not XML, XML with the wrong root, a DATASTORE with an empty ID, and a
  // FREE_MB that std::stoll cannot read. The records must name each failure.
  const std::vector<Case> cases = {
      {"not xml at all", ": document not parsed successfully"},
      {"<IMAGE_POOL></IMAGE_POOL>", ": document of the wrong type, root node != DATASTORE_POOL"},
      {"<DATASTORE_POOL><DATASTORE><ID></ID><TYPE>0</TYPE><FREE_MB>50</FREE_MB></DATASTORE></DATASTORE_POOL>",
       ": got empty datastore ID"},
      {"<DATASTORE_POOL><DATASTORE><ID>4</ID><TYPE>0</TYPE><FREE_MB>many</FREE_MB></DATASTORE></DATASTORE_POOL>",
       "const unsigned int&, std::string&): stoll"},
      {"", ": command was: /usr/bin/onedatastore list -x"},  // last: the refusal stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool);
    if (c.pool.empty()) {
      // refuse() is never undone, so every later list call in this test fails too. The check after
      // the loop reads the records of this last pass.
      state_->refuse({"onedatastore", "list", "-x"});
    } else {
      state_->put_pool_document("datastore", c.pool);
    }
    sink_->clear();
    // Every listing failure returns 1 and clears id.
    std::string id = "stale";
    EXPECT_EQ(one::get_any_datastore_by_type(0, one::TM_MAD_NONE, 10, id), 1);
    EXPECT_EQ(id, "");
    EXPECT_TRUE(any_contains(errors(), c.message)) << joined(errors());
  }
  // Shape B: the output follows in a record of its own.
  EXPECT_TRUE(any_contains(errors(), "Command output: [onedatastore] Error: the test refused this call"));
}

}  // namespace
