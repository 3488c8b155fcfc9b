// Ceph RBD disks of a VM, from VM documents the onevm stand-in prints (OpenNebula cannot run here),
// and the two pure name functions.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "one_tools.h"
#include "opennebula.h"

namespace {

namespace fs = std::filesystem;
namespace one = kr_opennebula_common;
using kr_one_test::any_contains;
using kr_one_test::Attributes;
using kr_one_test::joined;
using kr_one_test::VmDoc;

// Builds the attributes of a Ceph disk as the VM document lists it; only DISK_ID, SOURCE, TARGET
// and TYPE vary, while monitors, user, pool and datastore are the same for every disk made here.
Attributes ceph_disk(const std::string& disk_id, const std::string& source, const std::string& target,
                     const std::string& type) {
  return {{"CEPH_HOST", "mon1 mon2"}, {"CEPH_USER", "libvirt"}, {"DATASTORE_ID", "100"}, {"DISK_ID", disk_id},
          {"DISK_TYPE", "RBD"},       {"POOL_NAME", "one"},     {"SOURCE", source},      {"TARGET", target},
          {"TM_MAD", "ceph"},         {"TYPE", type}};
}

// Records are compared field by field through image_id, vm_id, disk_id and target, the same order
// the brace lists below use.
bool same(const one::RBD_disk& a, const one::RBD_disk& b) {
  return a.image_id == b.image_id && a.vm_id == b.vm_id && a.disk_id == b.disk_id && a.target == b.target;
}

// Prints a record in the same brace order as the expected lists, so a failed comparison shows
// which field differs.
std::string text_of(const one::RBD_disk& d) {
  return "{" + d.image_id + ", " + d.vm_id + ", " + d.disk_id + ", " + d.target + "}";
}

class RbdTest : public kr_one_test::OneToolsTest {};

// Only disks whose TYPE is RBD become records: the RBD_CDROM disk 1 and the file disk 2 are
// skipped. "rbd-ssd/one-12" gives image 12 and "one-13", with no pool, gives 13.
TEST_F(RbdTest, CephDisksOfAVm) {
  VmDoc vm;
  vm.disks = {ceph_disk("0", "one/one-7", "vda", "RBD"),
              ceph_disk("1", "one/one-8", "hda", "RBD_CDROM"),  // a Ceph CD-ROM
              kr_one_test::vm_disk("2", "9", "vdb", "/var/lib/one//datastores/1/f0e1"),
              // Another pool than "one": the image ID comes from the name, whatever the pool.
              ceph_disk("3", "rbd-ssd/one-12", "vdc", "RBD"),
              ceph_disk("4", "one-13", "vdd", "RBD")};
  state_->put_vm(vm);
  // Holds a record before the call, so the expected list shows that new disks are appended after
  // it, not put in its place.
  std::vector<one::RBD_disk> disks = {{"from", "before", "x", "y"}};
  ASSERT_EQ(one::get_vm_rbd_disks("34", disks), 0) << joined(sink_->records());
  const std::vector<one::RBD_disk> expected = {{"from", "before", "x", "y"},
                                               {"7", "34", "0", "vda"},
                                               {"12", "34", "3", "vdc"},
                                               {"13", "34", "4", "vdd"}};
  ASSERT_EQ(disks.size(), expected.size());
  for (std::size_t i = 0; i < disks.size(); ++i) EXPECT_TRUE(same(disks[i], expected[i])) << text_of(disks[i]);
  EXPECT_TRUE(any_contains(sink_->of_level("Info"), "Run command: '/usr/bin/onevm show '34' -x'"));
  EXPECT_EQ(state_->calls(), (std::vector<std::vector<std::string>>{{"onevm", "show", "34", "-x"}}));
}

// Each source lacks a usable one-<id> name. The call returns 1 at disk 1, after disk 0 has already
// been appended.
TEST_F(RbdTest, ASourceThatNamesNoOpenNebulaImageIsAFailure) {
  for (const std::string source : {"", "one", "one/", "one/one-", "one/disk-7", "one/one-7-snap", "/one-7"}) {
    SCOPED_TRACE(source);
    VmDoc vm;
    vm.disks = {ceph_disk("0", "one/one-7", "vda", "RBD"), ceph_disk("1", source, "vdb", "RBD")};
    state_->put_vm(vm);
    sink_->clear();
    std::vector<one::RBD_disk> disks;
    EXPECT_EQ(one::get_vm_rbd_disks("34", disks), 1);
    EXPECT_EQ(disks.size(), 1U);  // the disks before the failing one stay
    EXPECT_TRUE(any_contains(errors(), "get_vm_rbd_disks(") &&
                any_contains(errors(), ": unexpected source of Ceph disk 1 of VM 34: '" + source + "'"))
        << joined(errors());
  }
}

// The document can fail in three ways, each giving 1: onevm reports an unknown VM (99), text
// before the XML stops parsing (40), or the root is IMAGE instead of VM (41).
TEST_F(RbdTest, FailuresOfTheVmDocument) {
  state_->put_document("vm", "40", "noisy", "Ruby warning\n" + VmDoc().xml());
  state_->put_document("vm", "41", "image", "<IMAGE/>");
  struct Case {
    std::string vm;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"99",
       {": the following command produced an error: /usr/bin/onevm show '99' -x",
        "Command output: [one.vm.info] Error getting vm [99]."}},
      {"40", {"parse_xml_document(const std::string&, xmlDoc*&): XML document not parsed successfully"}},
      {"41", {": document of the wrong type, root node != VM: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vm);
    sink_->clear();
    std::vector<one::RBD_disk> disks;
    EXPECT_EQ(one::get_vm_rbd_disks(c.vm, disks), 1);
    for (const auto& message : c.messages) EXPECT_TRUE(any_contains(errors(), message)) << joined(errors());
  }
}

// The VM ID holds a space and shell syntax. The recorded call keeps it as one argument, and the
// absent marker file shows no shell ran the touch.
TEST_F(RbdTest, TheVmReachesOnevmAsOneWord) {
  const kr_test::TempDir dir;
  VmDoc vm;
  vm.name = "a b; touch " + dir.path() + "/pwned";
  state_->put_vm(vm);
  std::vector<one::RBD_disk> disks;
  EXPECT_EQ(one::get_vm_rbd_disks(vm.name, disks), 0) << joined(sink_->records());
  EXPECT_EQ(state_->calls(), (std::vector<std::vector<std::string>>{{"onevm", "show", vm.name, "-x"}}));
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

// Splits the text after "one-" on dashes into image, VM and disk IDs. Fields past the third are
// dropped, missing ones stay empty, and "one", shorter than the prefix, throws out_of_range.
TEST(RbdNames, RecordFromAnImageName) {
  struct Case {
    std::string name;
    one::RBD_disk disk;
  };
  const std::vector<Case> cases = {
      {"one-7-34-0", {"7", "34", "0", "vdb"}},
      {"one-7", {"7", "", "", "vdb"}},
      {"one-7-34-0-extra", {"7", "34", "0", "vdb"}},
      {"one-", {"", "", "", "vdb"}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same(one::fill_rbd_disk_struct_from_target(c.name, "vdb"), c.disk)) << c.name;
  }
  EXPECT_THROW(one::fill_rbd_disk_struct_from_target("one", "vdb"), std::out_of_range);
}

// The name is what follows the first dot of the last path component, or the whole component if it
// has no dot. The result is 1 when a dot was found: "disk.0" gives "0", while "pool.x/one-7" gives
// "one-7" and 0.
TEST(RbdNames, NameAfterTheFirstDotOfTheLastComponent) {
  struct Case {
    std::string path;
    std::string name;
    int result;
  };
  const std::vector<Case> cases = {
      {"one/one-7-34-0", "one-7-34-0", 0},
      {"/var/lib/one/datastores/0/34/disk.0", "0", 1},
      {"a.b.c", "b.c", 1},
      {"pool.x/one-7", "one-7", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    // Seeded with "stale" so the empty-path case shows the output is overwritten with "" rather
    // than left as it was.
    std::string name = "stale";
    EXPECT_EQ(one::parse_rbd_disk_name(c.path, name), c.result) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
}

}  // namespace
