// Records, enumerations, XML parsing and link resolution of the OpenNebula library. Links on a
// "remote" host resolve through the ssh stand-in, which runs the command through a second shell
// on this machine, as the remote side would (no sshd runs in these tests).
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "kr_utils_common.h"
#include "one_tools.h"
#include "opennebula.h"

namespace {

namespace fs = std::filesystem;
namespace one = kr_opennebula_common;
using kr_one_test::any_contains;
using kr_one_test::joined;

TEST(OpenNebulaRecords, DefaultsMarkWhatIsNotKnownYet) {
  const one::oneimage image;
  EXPECT_EQ(image.disk_type, one::DISK_TYPE_NONE);
  EXPECT_EQ(image.type, one::IMAGE_TYPE_OS);
  EXPECT_EQ(image.size, 0U);
  EXPECT_TRUE(image.unique_signature.empty());
  EXPECT_EQ(one::disk_type_to_str(image.disk_type), "");

  const one::opennebula_device_info device;
  EXPECT_EQ(device.source_type, 1);
  EXPECT_EQ(device.device_type, 2);
  EXPECT_EQ(device.reserved, 1);
  EXPECT_EQ(device.tm_mad, one::TM_MAD_NONE);
  EXPECT_FALSE(device.persistent);
  EXPECT_EQ(device.size, 0U);

  // A state that was never read is not a valid OpenNebula state.
  const one::opennebula_vm_state state;
  EXPECT_EQ(state.state, -1);
  EXPECT_EQ(state.lcm_state, -1);
}

TEST(OpenNebulaRecords, EnumerationTexts) {
  const std::vector<std::pair<int, std::string>> disk_types = {
      {0, "FILE"},      {1, "CDROM"},         {2, "BLOCK"},    {3, "RBD"},
      {4, "RBD_CDROM"}, {5, "GLUSTER"},       {6, "GLUSTER_CDROM"}, {7, "SHEEPDOG"},
      {8, "SHEEPDOG_CDROM"}, {9, "ISCSI"},    {255, ""},       {10, ""},
  };
  for (const auto& [value, text] : disk_types) {
    const auto type = static_cast<one::opennebula_disk_type>(value);
    EXPECT_EQ(one::disk_type_to_str(type), text) << value;
  }
  const std::vector<std::pair<int, std::string>> image_types = {
      {0, "OS"}, {1, "CDROM"}, {2, "DATABLOCK"}, {3, "KERNEL"}, {4, "RAMDISK"}, {5, "CONTEXT"}, {6, ""},
  };
  for (const auto& [value, text] : image_types) {
    const auto type = static_cast<one::opennebula_image_type>(value);
    EXPECT_EQ(one::type_to_str(type), text) << value;
  }
}

TEST(OpenNebulaRecords, DriverTextsBothWays) {
  const std::vector<std::pair<one::TM_MAD_TYPE, std::string>> drivers = {
      {one::TM_MAD_NONE, ""},         {one::TM_MAD_QCOW2, "qcow2"},   {one::TM_MAD_CEPH, "ceph"},
      {one::TM_MAD_FS_LVM, "fs_lvm"}, {one::TM_MAD_LVM_LVM, "lvm_lvm"}, {one::TM_MAD_LVM_THIN, "lvm_thin"},
      {one::TM_MAD_SHARED, "shared"}, {one::TM_MAD_SSH, "ssh"},       {one::TM_MAD_DEV, "dev"},
      {one::TM_MAD_ISCSI, "iscsi"},
  };
  for (const auto& [driver, text] : drivers) {
    EXPECT_EQ(one::tm_mad_to_str(driver), text);
    EXPECT_EQ(one::tm_mad_from_str(text), driver) << text;
  }
  for (const std::string unknown : {"QCOW2", "qcow2 ", "nfs", "lvm"}) {
    EXPECT_EQ(one::tm_mad_from_str(unknown), one::TM_MAD_NONE) << unknown;
  }
}

TEST(OpenNebulaXml, ParseHandsOverADocumentOnlyWhenItHasARoot) {
  struct Case {
    std::string text;
    bool parsed;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"<IMAGE>", false},
      {"garbage", false},
      {"<?xml version=\"1.0\"?>", false},
      {"Ruby warning: something\n<IMAGE><ID>1</ID></IMAGE>", false},
      {"<IMAGE/>", true},
      {"<IMAGE>\n  <NAME><![CDATA[a & b]]></NAME>\n</IMAGE>\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const kr_one_test::RecordSink sink;
    xmlDoc* doc = reinterpret_cast<xmlDoc*>(0x1);  // whatever the caller held before
    EXPECT_EQ(one::parse_xml_document(c.text, doc), c.parsed ? 0 : 1);
    if (c.parsed) {
      ASSERT_NE(doc, nullptr);
      EXPECT_STREQ(reinterpret_cast<const char*>(xmlDocGetRootElement(doc)->name), "IMAGE");
      xmlFreeDoc(doc);
      EXPECT_TRUE(sink.records().empty());
    } else {
      EXPECT_EQ(doc, nullptr);
      EXPECT_TRUE(any_contains(sink.of_level("Error"),
                               "kr_opennebula_common::parse_xml_document(const std::string&, xmlDoc*&): XML document "
                               "not parsed successfully"));
    }
  }
}

// Local link resolution, with the caller's string holding a stale value from an earlier call.
class LocalLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kr_test::write_file(dir_ / "disk.img", "data");
    fs::create_directories(dir_ / "sub");
    fs::create_symlink("disk.img", dir_ / "relative");
    fs::create_symlink(dir_ / "relative", dir_ / "chain");
    fs::create_symlink("../disk.img", dir_ / "sub/up");
    fs::create_symlink("gone.img", dir_ / "dangling");
  }

  kr_test::TempDir dir_;
};

TEST_F(LocalLinkTest, LinksGiveTheirCanonicalTargetOtherPathsThemselves) {
  const std::string target = fs::canonical(dir_ / "disk.img").string();
  struct Case {
    std::string path;
    std::string out;
    bool linked;
  };
  const std::vector<Case> cases = {
      {dir_ / "disk.img", dir_ / "disk.img", false},
      {dir_ / "sub", dir_ / "sub", false},
      {dir_ / "relative", target, true},
      {dir_ / "chain", target, true},
      {dir_ / "sub/up", target, true},
  };
  for (const std::string& host : {std::string(), kr_utils_common::get_nodename()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + " on host '" + host + "'");
      const kr_one_test::RecordSink sink;
      std::string out = "/stale/from/an/earlier/call";
      EXPECT_EQ(one::read_file_link(c.path, out, host, false), 0);
      EXPECT_EQ(out, c.out);
      EXPECT_EQ(any_contains(sink.of_level("Info"), "The path: '" + c.path + "' is a link to " + target), c.linked);
      EXPECT_TRUE(sink.of_level("Error").empty()) << joined(sink.records());
    }
  }
}

TEST_F(LocalLinkTest, RelativePathsResolveFromTheCurrentDirectory) {
  const std::string previous = fs::current_path();
  fs::current_path(dir_.path());
  std::string out;
  const int result = one::read_file_link("chain", out, "", true);
  fs::current_path(previous);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, fs::canonical(dir_ / "disk.img").string());
}

TEST_F(LocalLinkTest, ALinkToAMissingFileIsAFailureAndLeavesNoStaleAnswer) {
  const kr_one_test::RecordSink sink;
  std::string out = "/stale/from/an/earlier/call";
  EXPECT_EQ(one::read_file_link(dir_ / "dangling", out, "", true), 1);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(any_contains(sink.of_level("Error"), "kr_opennebula_common::read_file_link(") &&
              any_contains(sink.of_level("Error"), ": can't find file: " + (dir_ / "gone.img")))
      << joined(sink.records());
}

// A disk's SOURCE on an image datastore that this node does not mount is no link here: it is
// named as it stands, and whoever reads the file reports it missing.
TEST_F(LocalLinkTest, PathsThatAreNotHereAreThemselves) {
  for (const std::string& path : {dir_ / "absent.img", dir_ / "no/such/dir/disk.img",
                                 std::string("/var/lib/one//datastores/1/0c7c5a3e8b1f2d4e")}) {
    for (const bool canonical : {false, true}) {
      SCOPED_TRACE(path + (canonical ? " canonical" : ""));
      const kr_one_test::RecordSink sink;
      std::string out = "/stale/from/an/earlier/call";
      EXPECT_EQ(one::read_file_link(path, out, "", canonical), 0);
      EXPECT_EQ(out, path);
      EXPECT_TRUE(sink.records().empty()) << joined(sink.records());
    }
  }
}

// A "remote" host: readlink runs behind the ssh stand-in, through the shell of the other side.
// Like ssh to a node whose address moved to another key, the stand-in first writes a host key
// warning to standard error: the answer is standard output alone.
class RemoteLinkTest : public kr_one_test::OneToolsTest {
 protected:
  void SetUp() override {
    OneToolsTest::SetUp();
    kr_test::write_file(dir_ / "disk.img", "data");
    fs::create_symlink("disk.img", dir_ / odd_name_);
  }

  // A name with every character a shell treats specially.
  const std::string odd_name_ = "it's a \"link\" $(touch pwned); `touch pwned2` & *";
};

TEST_F(RemoteLinkTest, PathAndHostReachBothShellsAsSingleWords) {
  const std::string link = dir_ / odd_name_;
  const std::string target = fs::canonical(dir_ / "disk.img").string();
  struct Case {
    bool canonical;
    std::string remote_command;
    std::string out;
  };
  const std::string quoted_link = "'" + dir_.path() + "/it'\\''s a \"link\" $(touch pwned); `touch pwned2` & *'";
  const std::vector<Case> cases = {
      {true, "/bin/readlink -e -- " + quoted_link, target},
      // Without the canonical option readlink gives the link's own text, one level only.
      {false, "/bin/readlink -- " + quoted_link, "disk.img"},
  };
  const std::string previous = fs::current_path();
  fs::current_path(dir_.path());  // where an injected `touch` would leave its mark
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote_command);
    state_->forget_calls();
    std::string out = "stale";
    EXPECT_EQ(one::read_file_link(link, out, "kvm-node-2", c.canonical), 0) << joined(sink_->records());
    EXPECT_EQ(out, c.out);
    const std::vector<std::vector<std::string>> expected = {
        {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=30", "root@kvm-node-2", c.remote_command}};
    EXPECT_EQ(state_->calls(), expected);
  }
  fs::current_path(previous);
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned2"));
}

TEST_F(RemoteLinkTest, HostNameIsOneWordForTheLocalShell) {
  const std::string marker = dir_ / "host-pwned";
  const std::string host = "node; touch " + marker;
  std::string out;
  EXPECT_EQ(one::read_file_link(dir_ / "disk.img", out, host, true), 0);  // the stand-in reaches any host
  ASSERT_EQ(state_->calls().size(), 1U);
  ASSERT_EQ(state_->calls()[0].size(), 7U);
  EXPECT_EQ(state_->calls()[0][5], "root@" + host);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RemoteLinkTest, FailuresOfTheRemoteSideAreFailures) {
  state_->set_host_down("kvm-down");
  struct Case {
    std::string path;
    std::string host;
  };
  const std::vector<Case> cases = {
      {dir_ / "absent.img", "kvm-node-2"},  // readlink -e: the file must exist
      {dir_ / "disk.img", "kvm-down"},       // ssh cannot reach the host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " on " + c.host);
    sink_->clear();
    std::string out = "stale";
    EXPECT_EQ(one::read_file_link(c.path, out, c.host, true), 1);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(any_contains(sink_->of_level("Error"), ": can't run readlink for " + c.path))
        << joined(sink_->records());
  }
}

TEST_F(RemoteLinkTest, TheLocalNodeNameNeedsNoSsh) {
  std::string out;
  EXPECT_EQ(one::read_file_link(dir_ / odd_name_, out, kr_utils_common::get_nodename(), true), 0);
  EXPECT_EQ(out, fs::canonical(dir_ / "disk.img").string());
  EXPECT_TRUE(state_->calls().empty());
}

}  // namespace
