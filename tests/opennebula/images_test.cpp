// OpenNebula images through the oneimage and onedatastore stand-ins (OpenNebula cannot run here),
// with real files, the real md5sum and the real qemu-img on real raw and qcow2 images.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "kr_utils_common.h"
#include "one_tools.h"
#include "opennebula.h"

namespace {

namespace fs = std::filesystem;
namespace one = kr_opennebula_common;
using kr_one_test::any_contains;
using kr_one_test::DatastoreDoc;
using kr_one_test::element_tree;
using kr_one_test::files_in;
using kr_one_test::ImageDoc;
using kr_one_test::joined;
using Calls = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

// Runs md5sum on the path and keeps the text before the first space, which is the hex digest. The
// "--" stops a path that begins with a dash from being read as an option. A failed run is
// recorded, but the function still returns whatever output there was.
std::string md5sum_of(const std::string& path) {
  const auto result = kr_test::run_process({"/usr/bin/md5sum", "--", path});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out.substr(0, result.out.find(' '));
}

// Builds a datastore document whose name is derived from the ID, so "20" becomes "ds-20". A
// nullopt TYPE or TM_MAD leaves that field unset, which lets tests model datastores that lack it.
DatastoreDoc datastore(const std::string& id, const std::optional<std::string>& type,
                       const std::optional<std::string>& tm_mad) {
  DatastoreDoc doc;
  doc.id = id;
  doc.name = "ds-" + id;
  doc.type = type;
  doc.tm_mad = tm_mad;
  return doc;
}

// Builds an image document from the four fields that tests vary most. Every other field keeps the
// ImageDoc default until a test overrides it or resets it.
ImageDoc image(const std::string& id, const std::string& name, const std::string& datastore_id,
               const std::optional<std::string>& source) {
  ImageDoc doc;
  doc.id = id;
  doc.name = name;
  doc.datastore_id = datastore_id;
  doc.source = source;
  return doc;
}

// Each image test starts with datastore 1, whose TYPE is "0" and TM_MAD is qcow2. It also starts
// with two files of different content, so their MD5 digests differ and a signature can tell them
// apart.
class ImageTest : public kr_one_test::OneToolsTest {
 protected:
  void SetUp() override {
    OneToolsTest::SetUp();
    state_->put_datastore(datastore("1", "0", "qcow2"));
    kr_test::write_file(dir_ / "disk-a.qcow2", "content of image a");
    kr_test::write_file(dir_ / "disk-b.qcow2", "content of image b, a little longer");
  }
};

// ---- Attributes -------------------------------------------------------------------------------

TEST_F(ImageTest, AttributesFromTheImageDocument) {
  // The source is a symlink, so the record must show the link's canonical target and the digest of
  // that target.
  fs::create_symlink(dir_ / "disk-a.qcow2", dir_ / "link-a");
  // The ampersand in the name has to come back as a plain "&" once the document has been parsed.
  ImageDoc doc = image("5", "web & db", "1", dir_ / "link-a");
  doc.type = "2";
  doc.persistent = "1";
  doc.size_mb = "2";
  doc.dev_prefix = "sd";
  doc.driver = "raw";
  doc.vms = {"12", "13"};  // VMS/ID must not be taken for the image's ID
  state_->put_image(doc);

  // new_name is preset so the test can show that get_image_attributes does not overwrite it.
  one::oneimage record;
  record.new_name = "kept";
  ASSERT_EQ(one::get_image_attributes("5", record, false), 0) << joined(sink_->records());
  EXPECT_EQ(record.id, "5");
  EXPECT_EQ(record.name, "web & db");
  EXPECT_EQ(record.new_name, "kept");
  // TYPE "2" in the document is read as IMAGE_TYPE_DATABLOCK.
  EXPECT_EQ(record.type, one::IMAGE_TYPE_DATABLOCK);
  EXPECT_EQ(record.disk_type, one::DISK_TYPE_FILE);
  EXPECT_EQ(record.persistent, "1");
  // SIZE is given in megabytes, so "2" becomes 2 << 20 = 2097152 bytes.
  EXPECT_EQ(record.size, std::uint64_t{2} << 20);
  EXPECT_EQ(record.datastore_id, "1");
  EXPECT_EQ(record.dev_prefix, "sd");
  EXPECT_EQ(record.driver, "raw");
  EXPECT_EQ(record.source, fs::canonical(dir_ / "disk-a.qcow2").string());
  EXPECT_EQ(record.unique_signature, md5sum_of(dir_ / "disk-a.qcow2"));
  // Exactly two tool calls are made, in this order: the image, then the datastore its DATASTORE_ID
  // names. The digest is not taken through either tool.
  const Calls expected = {{"oneimage", "show", "5", "-x"}, {"onedatastore", "show", "1", "-x"}};
  EXPECT_EQ(state_->calls(), expected);
}

// Here DISK_TYPE comes before TYPE in the document, and in that order TYPE "3" is not read at all.
TEST_F(ImageTest, TypeAfterDiskTypeIsNotRead) {
  ImageDoc doc = image("5", "a", "1", dir_ / "disk-a.qcow2");
  doc.type = "3";
  doc.disk_type_before_type = true;
  state_->put_image(doc);
  one::oneimage record;
  // The preset value must survive, which shows the field is left alone rather than reset.
  record.type = one::IMAGE_TYPE_DATABLOCK;
  ASSERT_EQ(one::get_image_attributes("5", record, false), 0) << joined(sink_->records());
  EXPECT_EQ(record.type, one::IMAGE_TYPE_DATABLOCK);
}

// The image document has no DISK_TYPE, so the datastore's TYPE and TM_MAD choose the disk type
// and, with it, the kind of signature.
TEST_F(ImageTest, DiskTypeFromTheDatastoreWhenTheImageHasNone) {
  fs::create_directories(dir_ / "vg-one");
  kr_test::write_file(dir_ / "vg-one/lv-one-5", "block device data");
  // The registered LV UUID and RBD id are what the block and Ceph rows expect as their signatures.
  state_->add_logical_volume("vg-one", "lv-one-5", "cU5dP1-aaaa-5555");
  state_->add_rbd_image("one", "one-5", "5e2b6b8b4567");
  struct Case {
    std::optional<std::string> type;
    std::optional<std::string> tm_mad;
    std::string source;
    one::opennebula_disk_type disk_type;
    std::string signature_or_message;
  };
  const std::string file = dir_ / "disk-a.qcow2";
  const std::string md5 = md5sum_of(file);
  // The same TM_MAD can give different results under different TYPEs. For example, ssh yields a
  // file under TYPE "2" but is rejected under TYPE "0". Rows with DISK_TYPE_NONE are failures,
  // each paired with the error text it must log.
  const std::vector<Case> cases = {
      {"2", "ssh", file, one::DISK_TYPE_FILE, md5},
      {"0", "qcow2", file, one::DISK_TYPE_FILE, md5},
      {"0", "shared", file, one::DISK_TYPE_FILE, md5},
      {"0", "ceph", "one/one-5", one::DISK_TYPE_RBD, "5e2b6b8b4567"},
      {"0", "lvm_lvm", dir_ / "vg-one/lv-one-5", one::DISK_TYPE_BLOCK, "cU5dP1-aaaa-5555"},
      {"0", "fs_lvm", file, one::DISK_TYPE_NONE, ": unsupported TM_MAD type: fs_lvm"},
      {"0", "ssh", file, one::DISK_TYPE_NONE, ": unsupported TM_MAD type: ssh"},
      {"1", "qcow2", file, one::DISK_TYPE_NONE, ": unsupported datastore type: \"1\""},
      {"0", "nfs", file, one::DISK_TYPE_NONE, ": wrong datastore TM_MAD"},
      {std::nullopt, "qcow2", file, one::DISK_TYPE_NONE, ": unable to determine type of datastore with ID: \"20\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("(no TYPE)") + " " + c.tm_mad.value_or("(no TM_MAD)"));
    // Datastore 20 is replaced on every pass, so each row sees only its own TYPE and TM_MAD.
    state_->put_datastore(datastore("20", c.type, c.tm_mad));
    ImageDoc doc = image("5", "a", "20", c.source);
    // Clearing DISK_TYPE forces the derivation from the datastore instead of the image's own
    // value.
    doc.disk_type.reset();
    state_->put_image(doc);
    // The sink is cleared here so the message check reads only this row's errors.
    sink_->clear();
    one::oneimage record;
    // A failing row must return 1 and leave disk_type at DISK_TYPE_NONE.
    const bool derived = c.disk_type != one::DISK_TYPE_NONE;
    EXPECT_EQ(one::get_image_attributes("5", record, false), derived ? 0 : 1) << joined(sink_->records());
    EXPECT_EQ(record.disk_type, c.disk_type);
    if (derived) {
      EXPECT_EQ(record.unique_signature, c.signature_or_message);
    } else {
      // The error must name the function and also carry the row's own text.
      EXPECT_TRUE(any_contains(errors(), "get_image_attributes(") && any_contains(errors(), c.signature_or_message))
          << joined(errors());
    }
  }
}

// Each case must make get_image_attributes return 1 and log every message listed for it.
TEST_F(ImageTest, AttributeFailures) {
  ImageDoc cdrom = image("6", "installer", "1", dir_ / "disk-a.qcow2");
  // DISK_TYPE "1" is rejected as CDROM. Because of that no signature can be computed, so a second
  // message follows.
  cdrom.disk_type = "1";
  state_->put_image(cdrom);
  // A warning line before the XML makes the whole output unparsable; no leading text is skipped.
  state_->put_document("image", "7", "noisy", "Ruby warning: something\n" + image("7", "noisy", "1", "").xml());
  // A pool document where one image is asked for fails the root-node check.
  state_->put_document("image", "8", "pool", "<IMAGE_POOL></IMAGE_POOL>");
  struct Case {
    std::string image;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"6", {": unsupported disk type: CDROM", ": can't calculate image unique signature"}},
      {"7", {": document not parsed successfully"}},
      {"8", {": document of the wrong type, root node != IMAGE"}},
      // Shape A: the command, then the output alone.
      {"99", {": command /usr/bin/oneimage show '99' -x", "[one.image.info] Error getting image [99]."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    sink_->clear();
    one::oneimage record;
    EXPECT_EQ(one::get_image_attributes(c.image, record, false), 1);
    for (const auto& message : c.messages) EXPECT_TRUE(any_contains(errors(), message)) << joined(errors());
  }
}

// The name carries quotes, a semicolon, $(), backticks and &&. Each call must pass it to the tool
// unchanged as a single argument.
TEST_F(ImageTest, NamesReachTheToolAsOneWord) {
  const std::string name = "it's \"mine\"; $(touch pwned) `touch pwned2` && touch pwned3";
  state_->put_image(image("5", name, "1", dir_ / "disk-a.qcow2"));
  state_->put_image(image("6", "it", "1", dir_ / "disk-b.qcow2"));
  const std::string previous = fs::current_path();
  fs::current_path(dir_.path());
  one::oneimage record;
  std::string id;
  int state = -1;
  std::string source;
  // Each lookup by name must resolve to image 5. That includes delete_image, which must remove 5
  // and not image 6.
  EXPECT_EQ(one::get_image_attributes(name, record, false), 0);
  EXPECT_EQ(one::get_image_id(name, id), 0);
  EXPECT_EQ(one::get_image_state(name, state), 0);
  EXPECT_EQ(one::get_image_source(name, source), 0);
  EXPECT_TRUE(one::does_image_exist_by_id(name));
  EXPECT_EQ(one::delete_image(name), 0);
  // The working directory is restored before the checks, so later tests start from the old path.
  fs::current_path(previous);
  EXPECT_EQ(record.id, "5");
  EXPECT_EQ(id, "5");
  for (const char* marker : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(dir_ / marker));
  EXPECT_FALSE(state_->has_document("image", "5"));
  EXPECT_TRUE(state_->has_document("image", "6"));
  const Calls calls = state_->calls();
  // Reading attributes adds one datastore show, whose ID comes from the image document.
  // does_image_exist_by_id calls show without -x, and deletion comes last. Image 6 is named "it",
  // the part of the name before the quote, and it survives; that shows the name was not split
  // there.
  const Calls expected = {{"oneimage", "show", name, "-x"}, {"onedatastore", "show", "1", "-x"},
                          {"oneimage", "show", name, "-x"}, {"oneimage", "show", name, "-x"},
                          {"oneimage", "show", name, "-x"}, {"oneimage", "show", name},
                          {"oneimage", "delete", name}};
  EXPECT_EQ(calls, expected);
}

// ---- Single attributes ----------------------------------------------------------------------

TEST_F(ImageTest, SingleAttributes) {
  // The doubled slash in the source has to come back verbatim.
  state_->put_image(image("5", "ttylinux", "1", "/var/lib/one//datastores/1/f0e1"));
  // The bare image has neither STATE nor SOURCE. It is stored through put_document so its XML is
  // exactly what bare.xml() gives.
  ImageDoc bare = image("9", "bare", "1", std::nullopt);
  bare.state.reset();
  state_->put_document("image", "9", "bare", bare.xml());
  // This document has a STATE but no ID and no NAME. It tests how each getter treats an element
  // that is missing.
  state_->put_document("image", "10", "anonymous", "<IMAGE>\n  <STATE>1</STATE>\n</IMAGE>\n");

  std::string name = "stale";
  EXPECT_EQ(one::get_image_name("5", name), 0);
  EXPECT_EQ(name, "ttylinux");
  EXPECT_EQ(one::get_image_name("10", name), 0);  // no NAME: success with an empty name
  EXPECT_EQ(name, "");

  std::string id;
  // get_image_id accepts a name and returns the ID found in that image's document.
  EXPECT_EQ(one::get_image_id("ttylinux", id), 0);
  EXPECT_EQ(id, "5");
  // The document found under "anonymous" has no ID, and an empty ID counts as a failure.
  EXPECT_EQ(one::get_image_id("anonymous", id), 1);
  EXPECT_TRUE(any_contains(errors(), ": got empty ID for image anonymous"));

  int state = -1;
  EXPECT_EQ(one::get_image_state("5", state), 0);
  EXPECT_EQ(state, 1);
  // A missing STATE is a failure. Note that this message starts with a capital "Got".
  EXPECT_EQ(one::get_image_state("9", state), 1);
  EXPECT_TRUE(any_contains(errors(), ": Got empty STATE for image 9"));

  std::string source;
  EXPECT_EQ(one::get_image_source("5", source), 0);
  EXPECT_EQ(source, "/var/lib/one//datastores/1/f0e1");
  sink_->clear();
  EXPECT_EQ(one::get_image_source("9", source), 1);  // no SOURCE: a failure without a record
  EXPECT_TRUE(sink_->records().empty());
}

// Each of the four getters logs two records for a missing image, so there are 8 in all, and each
// getter's first record sits at an even index.
TEST_F(ImageTest, SingleAttributesOfAMissingImage) {
  std::string text;
  int number = 0;
  EXPECT_EQ(one::get_image_name("99", text), 1);
  EXPECT_EQ(one::get_image_id("99", text), 1);
  EXPECT_EQ(one::get_image_state("99", number), 1);
  EXPECT_EQ(one::get_image_source("99", text), 1);
  const auto records = errors();
  // The function names in the messages include the parameter types, which is the form these
  // records carry.
  ASSERT_EQ(records.size(), 8U) << joined(records);
  EXPECT_TRUE(any_contains({records[0]}, "get_image_name(const std::string&, std::string&): command /usr/bin/oneimage show '99' -x"));
  EXPECT_TRUE(any_contains({records[2]}, "get_image_id(const std::string&, std::string&): command "));
  EXPECT_TRUE(any_contains({records[4]}, "get_image_state(const std::string&, int&): command "));
  // get_image_source reports in shape B.
  EXPECT_TRUE(any_contains({records[6]}, "get_image_source(const std::string&, std::string&): command was: "));
  EXPECT_TRUE(any_contains({records[7]}, "Command output: [one.image.info] Error getting image [99]."));
}

// ---- Pool -------------------------------------------------------------------------------------

TEST_F(ImageTest, PoolListsAreAppendedTo) {
  ImageDoc first = image("1", "mydata", "1", "/a");
  first.vms = {"40"};
  state_->put_image(first);
  state_->put_image(image("2", "data2", "1", "/b"));
  state_->put_image(image("3", "it's & <data>", "1", "/c"));

  std::vector<std::string> ids = {"from before"};
  EXPECT_EQ(one::get_image_list(ids), 0);
  // The IDs follow the pool order 1, 2, 3, after the entry that was already there.
  EXPECT_EQ(ids, (std::vector<std::string>{"from before", "1", "2", "3"}));

  std::vector<std::string> names = {"from before"};
  EXPECT_EQ(one::get_available_image_names(names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"from before", "mydata", "data2", "it's & <data>"}));

  // Names must match exactly: "data" matches neither "data2" nor "mydata".
  EXPECT_FALSE(one::does_image_name_exist("data"));
  EXPECT_TRUE(one::does_image_name_exist("data2"));
  // The name with ' & < > has to match after XML unescaping.
  EXPECT_TRUE(one::does_image_name_exist("it's & <data>"));
  EXPECT_TRUE(errors().empty()) << joined(errors());
  // All three functions read the pool through a single form of call, list -x, and never call show.
  for (const auto& call : state_->calls()) EXPECT_EQ(call, (std::vector<std::string>{"oneimage", "list", "-x"}));
}

// An empty pool is not an error for these functions. Only the name listing warns about it, and a
// search by signature finds nothing and returns 1.
TEST_F(ImageTest, EmptyPool) {
  std::vector<std::string> ids;
  std::vector<std::string> names;
  one::oneimage record;
  EXPECT_EQ(one::get_image_list(ids), 0);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(one::get_available_image_names(names), 0);
  EXPECT_TRUE(any_contains(sink_->of_level("Warning"), ": got empty list of image names"));
  // An empty name does not match anything when the pool is empty.
  EXPECT_FALSE(one::does_image_name_exist(""));
  EXPECT_EQ(one::find_image_by_unique_signature("0123456789abcdef0123456789abcdef", record), 1);
}

// Each row sets up a broken pool, then checks that all four pool functions fail and that each logs
// its own message.
TEST_F(ImageTest, PoolFailures) {
  struct Case {
    std::string pool;  // empty: the listing command fails
    std::string list_message;
    std::string names_message;
    std::string exists_message;
  };
  // The wording differs between functions for the same fault. For example, get_image_list writes
  // "Document" with a capital D, while the name listing says "can't parse xml data".
  const std::vector<Case> cases = {
      {"not xml", ": Document not parsed successfully", ": can't parse xml data", ": document not parsed successfully"},
      {"<DATASTORE_POOL/>", ": document of the wrong type, root node != IMAGE_POOL",
       ": document of the wrong type, root node != IMAGE_POOL", ": document of the wrong type, root node != IMAGE_POOL"},
      {"", ": command /usr/bin/oneimage list -x", ": command /usr/bin/oneimage list -x produced an error",
       ": command /usr/bin/oneimage list -x"},  // last: the refusal stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool);
    // An empty pool string means the listing command is refused instead of answering with a
    // document.
    if (c.pool.empty()) {
      state_->refuse({"oneimage", "list", "-x"});
    } else {
      state_->put_pool_document("image", c.pool);
    }
    std::vector<std::string> list;
    sink_->clear();
    EXPECT_EQ(one::get_image_list(list), 1);
    EXPECT_TRUE(any_contains(errors(), "get_image_list(") && any_contains(errors(), c.list_message))
        << joined(errors());
    sink_->clear();
    EXPECT_EQ(one::get_available_image_names(list), 1);
    EXPECT_TRUE(any_contains(errors(), "get_available_image_names(") && any_contains(errors(), c.names_message))
        << joined(errors());
    sink_->clear();
    EXPECT_FALSE(one::does_image_name_exist("x"));
    EXPECT_TRUE(any_contains(errors(), "does_image_name_exist(") && any_contains(errors(), c.exists_message))
        << joined(errors());
    sink_->clear();
    one::oneimage record;
    // A failed search logs its own "can't get list of image IDs" message on top of whatever the
    // listing logged.
    EXPECT_EQ(one::find_image_by_unique_signature("x", record), 1);
    EXPECT_TRUE(any_contains(errors(), ": can't get list of image IDs"));
  }
}

// ---- Existence of a recorded image ----------------------------------------------------------

class ImageExistenceTest : public ImageTest {
 protected:
  void SetUp() override {
    ImageTest::SetUp();
    fs::create_directories(dir_ / "vg-one");
    kr_test::write_file(dir_ / "vg-one/lv-one-7", "block device data");
    state_->add_logical_volume("vg-one", "lv-one-7", "cU5dP1-aaaa-7777");
    state_->add_rbd_image("one", "one-8", "5e2b6b8b4567");
    state_->put_datastore(datastore("2", "0", "lvm_lvm"));
    state_->put_datastore(datastore("3", "0", "ceph"));
    state_->put_image(image("5", "file", "1", dir_ / "disk-a.qcow2"));
    ImageDoc block = image("7", "block", "2", dir_ / "vg-one/lv-one-7");
    block.disk_type = "2";
    state_->put_image(block);
    ImageDoc rbd = image("8", "ceph", "3", "one/one-8");
    rbd.disk_type = "3";
    state_->put_image(rbd);
    state_->put_image(image("11", "moved", "77", dir_ / "disk-a.qcow2"));
  }

  // Builds a record holding only the fields a caller keeps for an image: ID, datastore and
  // signature.
  one::oneimage recorded(const std::string& id, const std::string& datastore_id, const std::string& signature) {
    one::oneimage record;
    record.id = id;
    record.datastore_id = datastore_id;
    record.unique_signature = signature;
    return record;
  }
};

TEST_F(ImageExistenceTest, TheRecordedSignatureDecides) {
  const std::string file_md5 = md5sum_of(dir_ / "disk-a.qcow2");
  const std::string device_md5 = md5sum_of(dir_ / "vg-one/lv-one-7");
  struct Case {
    std::string label;
    one::oneimage record;
    bool allow_uuid;
    bool exists;
  };
  // The rows cover five situations. With UUIDs allowed, an LV record is matched by its UUID.
  // Without that permission, the same UUID is compared with the device's MD5 and fails. An MD5
  // record is always compared by MD5. A Ceph record with an empty signature counts as present.
  const std::vector<Case> cases = {
      {"file unchanged", recorded("5", "1", file_md5), false, true},
      {"file changed", recorded("5", "1", md5sum_of(dir_ / "disk-b.qcow2")), false, false},
      {"LV by UUID", recorded("7", "2", "cU5dP1-aaaa-7777"), true, true},
      {"UUID not allowed: device MD5", recorded("7", "2", "cU5dP1-aaaa-7777"), false, false},
      {"an MD5 record is tested by device MD5", recorded("7", "2", device_md5), true, true},
      {"Ceph id", recorded("8", "3", "5e2b6b8b4567"), false, true},
      {"another Ceph id", recorded("8", "3", "000000000000"), false, false},
      {"Ceph without signature", recorded("8", "3", ""), false, true},
      // The recorded datastore is asked, not the one the current document names.
      {"recorded datastore", recorded("11", "1", file_md5), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sink_->clear();
    EXPECT_EQ(one::does_image_exist(c.record, c.allow_uuid), c.exists) << joined(sink_->records());
    // Every case, found or not, logs the Info line before the signature is computed.
    EXPECT_TRUE(any_contains(sink_->of_level("Info"), ": determining unique signature for image source: "));
    // A missing image is reported either as a signature mismatch or as a signature that could not
    // be computed.
    if (!c.exists) {
      EXPECT_TRUE(any_contains(errors(), ": unique signature is wrong, Image ID: " + c.record.id) ||
                  any_contains(errors(), ": can't determine unique signature for the image source: "))
          << joined(errors());
    }
  }
}

// A Ceph datastore with a pool and a Ceph user of its own, as a real site sets it up: the image is
// looked up in that pool as that user, both when its attributes are read and when it is tested.
TEST_F(ImageTest, CephImagesAreLookedUpWithTheDatastoresPoolAndUser) {
  DatastoreDoc altaria = datastore("104", "0", "ceph");
  altaria.pool_name = "altaria";
  altaria.ceph_user = "altaria";
  state_->put_datastore(altaria);
  // The fourth argument registers the Ceph user. Together with the pool, it is what the rbd call
  // has to carry.
  state_->add_rbd_image("altaria", "one-212", "a17a12a50212", "altaria");
  ImageDoc doc = image("212", "db disk", "104", "altaria/one-212");
  doc.disk_type = "3";
  state_->put_image(doc);
  // The expected rbd call takes the pool from the source and the user from the datastore's Ceph
  // user, given as --id.
  const Lines rbd_call = {"rbd", "info", "altaria/one-212", "--id", "altaria", "--format", "xml"};

  one::oneimage record;
  ASSERT_EQ(one::get_image_attributes("212", record, false), 0) << joined(sink_->records());
  EXPECT_EQ(record.unique_signature, "a17a12a50212");
  EXPECT_EQ(state_->calls().back(), rbd_call);

  // Clearing the recorded calls makes back() refer to the call made by does_image_exist and not by
  // the attribute read.
  state_->forget_calls();
  EXPECT_TRUE(one::does_image_exist(record, false)) << joined(sink_->records());
  EXPECT_EQ(state_->calls().back(), rbd_call);
  EXPECT_TRUE(errors().empty()) << joined(errors());
}

TEST_F(ImageExistenceTest, ImagesThatAreGoneOrIncomplete) {
  // This document has a DISK_TYPE but no SOURCE, so the source lookup fails.
  state_->put_document("image", "9", "no-source", "<IMAGE><ID>9</ID><DISK_TYPE>0</DISK_TYPE></IMAGE>");
  state_->put_document("image", "10", "wrong", "<VM><ID>10</ID></VM>");
  struct Case {
    one::oneimage record;
    std::string message;
  };
  const std::vector<Case> cases = {
      {recorded("9", "1", "x"), ": can't get source of image ID: 9"},
      {recorded("10", "1", "x"), ": document of the wrong type, root node != IMAGE"},
      {recorded("99", "1", "x"), ": command /usr/bin/oneimage show '99' -x"},
      {recorded("8", "77", ""), ": wrong datastore TM_MAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    sink_->clear();
    EXPECT_FALSE(one::does_image_exist(c.record, true));
    EXPECT_TRUE(any_contains(errors(), c.message)) << joined(errors());
  }
  // A Ceph image recorded without a signature exists exactly while its ID does.
  state_->refuse({"oneimage", "show", "8"});
  EXPECT_FALSE(one::does_image_exist(recorded("8", "3", ""), false));
}

// ---- Search by signature --------------------------------------------------------------------

TEST_F(ImageTest, SearchPassesOverImagesThatCannotBeExamined) {
  // The NFS datastore makes image 1's attribute read fail. A TYPE that is not a number makes image
  // 2's read fail too. The search must warn about both and carry on.
  state_->put_datastore(datastore("30", "0", "nfs"));
  state_->put_image(image("1", "unknown driver", "30", dir_ / "disk-b.qcow2"));
  ImageDoc malformed = image("2", "malformed", "1", dir_ / "disk-b.qcow2");
  malformed.type = "not a number";
  state_->put_image(malformed);
  // Image 3 can be read, but its digest is that of disk-b, so it is skipped with an Info record
  // before image 4 matches.
  state_->put_image(image("3", "other", "1", dir_ / "disk-b.qcow2"));
  state_->put_image(image("4", "wanted", "1", dir_ / "disk-a.qcow2"));

  one::oneimage record;
  ASSERT_EQ(one::find_image_by_unique_signature(md5sum_of(dir_ / "disk-a.qcow2"), record), 0)
      << joined(sink_->records());
  EXPECT_EQ(record.id, "4");
  EXPECT_EQ(record.name, "wanted");
  const auto warnings = sink_->of_level("Warning");
  EXPECT_TRUE(any_contains(warnings, ": can't get attributes for image: 1"));
  EXPECT_TRUE(any_contains(warnings, ": can't get attributes for image: 2"));
  // The two spaces after "Info:" are part of the expected text.
  EXPECT_TRUE(any_contains(sink_->of_level("Info"), "Info:  skip"));
  EXPECT_TRUE(any_contains(sink_->of_level("Info"), "Info:  correct image was found"));

  one::oneimage untouched;
  untouched.id = "kept";
  // When no image matches, the search returns 1 and the record keeps its earlier ID.
  EXPECT_EQ(one::find_image_by_unique_signature("ffffffffffffffffffffffffffffffff", untouched), 1);
  EXPECT_EQ(untouched.id, "kept");
}

TEST_F(ImageTest, SearchAsksForAnMd5ExactlyForMd5Signatures) {
  fs::create_directories(dir_ / "vg-one");
  kr_test::write_file(dir_ / "vg-one/lv-one-7", "block device data");
  state_->add_logical_volume("vg-one", "lv-one-7", "cU5dP1-aaaa-7777");
  state_->put_datastore(datastore("2", "0", "lvm_lvm"));
  ImageDoc block = image("7", "block", "2", dir_ / "vg-one/lv-one-7");
  block.disk_type = "2";
  state_->put_image(block);

  // The same LV image must be found both by its device MD5 and by its UUID. In each case the
  // record stores the kind of signature that was searched for.
  for (const std::string& signature : {md5sum_of(dir_ / "vg-one/lv-one-7"), std::string("cU5dP1-aaaa-7777")}) {
    SCOPED_TRACE(signature);
    one::oneimage record;
    EXPECT_EQ(one::find_image_by_unique_signature(signature, record), 0) << joined(sink_->records());
    EXPECT_EQ(record.id, "7");
    EXPECT_EQ(record.unique_signature, signature);
  }
}

// ---- Virtual size -----------------------------------------------------------------------------

class VirtualSizeTest : public ImageTest {
 protected:
  void SetUp() override {
    ImageTest::SetUp();
    make_image({"-f", "raw", dir_ / raw_, "3M"});
    make_image({"-f", "qcow2", dir_ / qcow2_, "10M"});
    // An overlay larger than its backing file: the top node's size is the image's.
    make_image({"-f", "qcow2", "-b", dir_ / raw_, "-F", "raw", dir_ / overlay_, "20M"});
  }

  // Prepends qemu-img create -q to the arguments. A non-zero exit fails the fixture and prints
  // both output streams.
  static void make_image(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/qemu-img", "create", "-q"});
    const auto result = kr_test::run_process(arguments);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  }

  // The raw file's name holds a quote and $(), so the size query has to quote it for the shell.
  const std::string raw_ = "base it's $(touch pwned).raw";
  const std::string qcow2_ = "disk with blanks.qcow2";
  const std::string overlay_ = "overlay.qcow2";
};

// qemu-img answers as QEMU 8 does, with the image's file node as a child that has a virtual size
// of its own (the file's size), and writes a warning to standard error; ssh adds its own.
TEST_F(VirtualSizeTest, SizeOfTheTopImageLocallyAndThroughSsh) {
  struct Case {
    std::string file;
    std::uint64_t size;
  };
  // The expected sizes are 3 << 20 = 3145728, 10 << 20 = 10485760 and 20 << 20 = 20971520 bytes.
  // The overlay reports its own 20 MiB and not the 3 MiB of its backing file.
  const std::vector<Case> images = {
      {raw_, 3 << 20},
      {qcow2_, 10 << 20},
      {overlay_, 20 << 20},
  };
  const std::string previous = fs::current_path();
  fs::current_path(dir_.path());
  // An empty host and the local node name both run qemu-img on this machine with no recorded call.
  // Only kvm-node-2 goes through ssh.
  for (const std::string& host : {std::string(), kr_utils_common::get_nodename(), std::string("kvm-node-2")}) {
    for (const bool force_share : {false, true}) {
      for (const auto& c : images) {
        SCOPED_TRACE(c.file + " on '" + host + "'" + (force_share ? " with --force-share" : ""));
        state_->forget_calls();
        std::uint64_t size = 0;
        EXPECT_EQ(one::get_image_virtual_size(dir_ / c.file, force_share, host, size), 0) << joined(sink_->records());
        EXPECT_EQ(size, c.size);
        // Inside single quotes, the quote in the raw file's name becomes '\''. When requested,
        // --force-share comes before --output=json.
        const std::string info = std::string("/usr/bin/qemu-img info ") + (force_share ? "--force-share " : "") +
                                 "--output=json -- '" + dir_.path() + "/" +
                                 (c.file == raw_ ? std::string("base it'\\''s $(touch pwned).raw") : c.file) + "'";
        const Calls expected =
            host == "kvm-node-2" ? Calls{{"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=30", "root@kvm-node-2", info}}
                                : Calls{};
        EXPECT_EQ(state_->calls(), expected);
      }
    }
  }
  fs::current_path(previous);
  // No marker file may appear, which shows that the $() in the raw file's name was not run.
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(VirtualSizeTest, FailuresOfQemuImgOrSsh) {
  // Marks kvm-down as unreachable, so ssh to it fails with the connection-refused text that row
  // three expects.
  state_->set_host_down("kvm-down");
  struct Case {
    std::string file;
    std::string host;
    std::string output;
  };
  const std::vector<Case> cases = {
      {dir_ / "absent.qcow2", "", "Could not open"},
      {dir_ / "absent.qcow2", "kvm-node-2", "Could not open"},
      {dir_ / qcow2_, "kvm-down", "ssh: connect to host kvm-down port 22: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " on " + c.host);
    sink_->clear();
    // The size is preset to 77 so the test can show that a failure leaves the output untouched.
    std::uint64_t size = 77;
    EXPECT_EQ(one::get_image_virtual_size(c.file, false, c.host, size), 1);
    EXPECT_EQ(size, 77U);
    // Each failure logs the generic error line plus the tool's own output.
    EXPECT_TRUE(any_contains(errors(), ": the following command produced an error: "));
    EXPECT_TRUE(any_contains(errors(), c.output)) << joined(errors());
  }
}

// ---- Deletion ---------------------------------------------------------------------------------

TEST_F(ImageTest, DeletionReportsItsOutcome) {
  state_->put_image(image("5", "a", "1", "/a"));
  EXPECT_EQ(one::delete_image("5"), 0);
  EXPECT_FALSE(state_->has_document("image", "5"));
  EXPECT_TRUE(errors().empty());

  // Deleting the same ID a second time fails. It logs three records: the message, the command with
  // '5' quoted, and the tool's output.
  EXPECT_EQ(one::delete_image("5"), 1);
  const auto records = errors();
  ASSERT_EQ(records.size(), 3U) << joined(records);
  EXPECT_TRUE(any_contains({records[0]}, "delete_image(const std::string&): unable to delete image: 5"));
  EXPECT_TRUE(any_contains({records[1]}, "Command was: /usr/bin/oneimage delete '5'"));
  EXPECT_TRUE(any_contains({records[2]}, "Command output: [one.image.delete] Error getting image [5]."));
  // Both attempts reach the tool, so the first success does not stop the second call.
  const Calls expected = {{"oneimage", "delete", "5"}, {"oneimage", "delete", "5"}};
  EXPECT_EQ(state_->calls(), expected);
}

// ---- Saved image descriptions -----------------------------------------------------------------

std::vector<std::string> without_vms(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& line) { return line.rfind("/VMS", 0) == 0; });
  return lines;
}

TEST_F(ImageTest, SavedDescriptionLosesItsVmsAndNothingElse) {
  ImageDoc doc = image("5", "web & <db>", "1", "/var/lib/one//datastores/1/f0e1");
  doc.vms = {"12", "13"};
  const std::string with_vms = dir_ / "image-5.xml";
  // The file has an XML declaration and a trailing comment, and only its element tree is compared
  // afterwards.
  kr_test::write_file(with_vms, "<?xml version=\"1.0\"?>\n" + doc.xml() + "<!-- saved -->\n");
  // The 0640 mode is checked again after conversion to show that the replacement keeps it.
  ASSERT_EQ(::chmod(with_vms.c_str(), 0640), 0);
  doc.vms.clear();
  std::string no_vms = doc.xml();
  // Cuts the empty VMS element out of the text, so the second file never had VMS and its tree must
  // stay the same.
  no_vms.erase(no_vms.find("  <VMS>\n  </VMS>\n"), std::string("  <VMS>\n  </VMS>\n").size());
  const std::string plain = dir_ / "image-6.xml";
  kr_test::write_file(plain, no_vms);
  const auto before_vms = element_tree(with_vms);
  const auto before_plain = element_tree(plain);
  ASSERT_TRUE(any_contains(before_vms, "/VMS/ID=12"));

  // A reader that opened the file before keeps a whole document: the file is replaced.
  const int reader = ::open(with_vms.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  const std::string old_content = kr_test::read_file(with_vms);

  EXPECT_EQ(one::convert_image_xml(with_vms), 0) << joined(sink_->records());
  EXPECT_EQ(one::convert_image_xml(plain), 0);
  // After conversion, only the VMS lines are gone from the first file's tree.
  EXPECT_EQ(element_tree(with_vms), without_vms(before_vms));
  EXPECT_EQ(element_tree(plain), before_plain);
  // The written text still escapes &, < and > in the name.
  EXPECT_TRUE(kr_test::contains(kr_test::read_file(with_vms), "<NAME>web &amp; &lt;db&gt;</NAME>"));

  // The buffer is 10 bytes longer than the old content. Reading exactly the old size shows the old
  // file neither grew nor changed.
  std::string seen(old_content.size() + 10, '\0');
  EXPECT_EQ(::pread(reader, seen.data(), seen.size(), 0), static_cast<ssize_t>(old_content.size()));
  seen.resize(old_content.size());
  EXPECT_EQ(seen, old_content);
  ::close(reader);

  struct stat status {};
  ASSERT_EQ(::stat(with_vms.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640U);
  // Only the original four files remain, so the conversion leaves no extra files behind in the
  // folder.
  EXPECT_EQ(files_in(dir_.path()),
            (std::vector<std::string>{"disk-a.qcow2", "disk-b.qcow2", "image-5.xml", "image-6.xml"}));
}

// A wrong root, truncated XML and a missing file must each fail with a message ending in the path.
// The file must be left as it was, and a missing file must not be created.
TEST_F(ImageTest, SavedDescriptionsThatAreNoImage) {
  kr_test::write_file(dir_ / "vm.xml", "<VM><ID>3</ID><VMS><ID>1</ID></VMS></VM>\n");
  kr_test::write_file(dir_ / "broken.xml", "<IMAGE><VMS>\n");
  struct Case {
    std::string file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir_ / "vm.xml", ": document of the wrong type, root node != IMAGE: " + (dir_ / "vm.xml")},
      {dir_ / "broken.xml", ": document not parsed successfully: " + (dir_ / "broken.xml")},
      {dir_ / "absent.xml", ": document not parsed successfully: " + (dir_ / "absent.xml")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const bool existed = fs::exists(c.file);
    const std::string before = existed ? kr_test::read_file(c.file) : "";
    sink_->clear();
    EXPECT_EQ(one::convert_image_xml(c.file), 1);
    EXPECT_TRUE(any_contains(errors(), "convert_image_xml(const std::string&)" + c.message)) << joined(errors());
    EXPECT_EQ(fs::exists(c.file), existed);
    if (existed) {
      EXPECT_EQ(kr_test::read_file(c.file), before);
    }
  }
}

// The file sits on a mount made read-only after writing, so saving the converted document fails.
// The fixture's check is given the original text and the conversion call.
TEST_F(ImageTest, FailedSaveKeepsTheOldFile) {
  const std::string folder = dir_ / "readonly";
  const kr_one_test::ScratchMount scratch(folder);
  ASSERT_TRUE(scratch.mounted());
  ImageDoc doc = image("5", "a", "1", "/a");
  doc.vms = {"12"};
  const std::string file = folder + "/image.xml";
  kr_test::write_file(file, doc.xml());
  ASSERT_TRUE(scratch.make_read_only());
  expect_failed_saves_keep_the_file(file, doc.xml(), {[&] { return one::convert_image_xml(file); }});
}

}  // namespace
