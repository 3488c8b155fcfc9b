// Image signatures: the in-process MD5 against the real md5sum, the device MD5 through the real
// md5sum, the LV UUID through the lvs stand-in and the Ceph id through the rbd stand-in (LVM and
// Ceph cannot run here), and the choice among them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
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
using kr_one_test::joined;
using Calls = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

const std::string md5_of_nothing = "d41d8cd98f00b204e9800998ecf8427e";

// What the real md5sum prints for a file.
std::string md5sum_of(const std::string& path) {
  // The system md5sum gives the reference digest here. The ten-minute limit covers the sparse file
  // of over 2 GiB in SizesBeyondThirtyTwoBits, because md5sum reads all of its holes as zero
  // bytes.
  kr_test::ProcessOptions options;
  options.timeout = std::chrono::seconds(600);
  // The "--" ends option parsing, so a path that begins with a dash is still read as a file name.
  const auto result = kr_test::run_process({"/usr/bin/md5sum", "--", path}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // md5sum prints the digest, then blanks, then the path. The digest is the text before the first
  // blank. If the output has no blank, find returns npos and the whole output is kept.
  std::string digest = result.out.substr(0, result.out.find(' '));
  // md5sum puts a backslash before the digest when the file name holds a backslash or a newline.
  // Dropping it keeps the "back\\slash" device name comparable.
  if (!digest.empty() && digest.front() == '\\') digest.erase(0, 1);
  return digest;
}

// Fills the string with deterministic bytes below 251. For example, i = 0 gives 3, i = 1 gives 10,
// and i = 36 gives 255 % 251 = 4. The sequence repeats every 251 bytes, which does not divide
// 4096, so equal-sized blocks at different offsets differ. A size of 0 gives an empty string.
std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + 3) % 251);
  return data;
}

// A sparse file of `size` bytes with some data at its start and its end.
void write_sparse(const std::string& path, std::uint64_t size) {
  // O_TRUNC empties a file left by an earlier run, so its old data cannot show through the holes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Writes 5000 pattern bytes at offset 0. Then the first 100 of them go at size - 100, which sets
  // the file length to exactly `size`, and everything between stays a hole.
  const std::string head = pattern(5000);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  // The offset needs a 64-bit off_t. For size = 2^31 + 4097 = 2147487745, the tail starts at
  // 2147487645, beyond the signed 32-bit range.
  ASSERT_EQ(::pwrite(fd, head.data(), 100, static_cast<off_t>(size - 100)), 100);
  ASSERT_EQ(::close(fd), 0);
}

// The sizes are empty, one byte, and at or around multiples of 4096, such as 8193 = 2 × 4096 + 1.
// Each result is compared with md5sum.
TEST(Md5OfAFile, EqualsMd5sumForEverySize) {
  const kr_test::TempDir dir;
  for (const std::size_t size : {0UL, 1UL, 4095UL, 4096UL, 4097UL, 8193UL}) {
    SCOPED_TRACE(size);
    const std::string path = dir / ("file-" + std::to_string(size));
    kr_test::write_file(path, pattern(size));
    const kr_one_test::RecordSink sink;
    // Starting from a stale value shows that calc_md5sum replaces the output rather than keeping
    // or appending to it.
    std::string md5 = "stale value of an earlier image";
    EXPECT_EQ(one::calc_md5sum(path, md5), 0);
    EXPECT_EQ(md5, md5sum_of(path));
    // A successful run leaves no record in the sink.
    EXPECT_TRUE(sink.records().empty()) << joined(sink.records());
  }
}

TEST(Md5OfAFile, EmptyFileHasTheMd5OfNoBytes) {
  const kr_test::TempDir dir;
  kr_test::write_file(dir / "empty", "");
  // Both an empty start value and a 32-character one must end as the digest of zero bytes.
  for (const std::string& previous : {std::string(), std::string("0123456789abcdef0123456789abcdef")}) {
    std::string md5 = previous;
    EXPECT_EQ(one::calc_md5sum(dir / "empty", md5), 0);
    EXPECT_EQ(md5, md5_of_nothing);
  }
}

// 2^31 + 4097 bytes is more than a signed 32-bit count can hold, so both the size and the read
// offsets must be 64-bit.
TEST(Md5OfAFile, SizesBeyondThirtyTwoBits) {
  const kr_test::TempDir dir;
  const std::string path = dir / "sparse.img";
  write_sparse(path, (std::uint64_t{1} << 31) + 4097);
  std::string md5;
  EXPECT_EQ(one::calc_md5sum(path, md5), 0);
  EXPECT_EQ(md5, md5sum_of(path));
}

TEST(Md5OfAFile, UnreadableFilesAreFailures) {
  const kr_test::TempDir dir;
  fs::create_directories(dir / "folder");
  struct Case {
    std::string path;
    std::string message;
  };
  // Each case must return 1, clear the output and log an Error that starts with the function's
  // signature text, followed by the message.
  const std::vector<Case> cases = {
      {dir / "absent", ": can't open file: " + (dir / "absent")},
      {dir / "folder", ": not a regular file: " + (dir / "folder")},
      // A device has no size in its file status: never the MD5 of no bytes for it.
      {"/dev/null", ": not a regular file: /dev/null"},
      {"/dev/zero", ": not a regular file: /dev/zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const kr_one_test::RecordSink sink;
    std::string md5 = "stale";
    EXPECT_EQ(one::calc_md5sum(c.path, md5), 1);
    EXPECT_EQ(md5, "");
    // The message is appended to the signature text because the record begins with it.
    EXPECT_TRUE(any_contains(sink.of_level("Error"), "calc_md5sum(const std::string&, std::string&)" + c.message))
        << joined(sink.records());
  }
}

// ---- Device MD5, LV UUID and Ceph id ------------------------------------------------------------

class SignatureToolTest : public kr_one_test::OneToolsTest {};

TEST_F(SignatureToolTest, DeviceMd5ThroughMd5sumWhateverTheDeviceIsCalled) {
  // Saves the working directory so it can be restored after the loop.
  const std::string previous = fs::current_path();
  fs::current_path(dir_.path());  // where an injected `touch` would leave its mark
  // Blanks, a quote, $(...), a backslash and a leading dash must all reach md5sum as one unchanged
  // argument.
  for (const std::string& name : std::vector<std::string>{"plain", "with blank", "it's $(touch pwned)",
                                                          "back\\slash", "-starts-with-a-dash"}) {
    SCOPED_TRACE(name);
    const std::string device = dir_ / name;
    // Appending the name makes each file's content, and so its digest, different.
    kr_test::write_file(device, pattern(10000) + name);
    std::string md5;
    // Ordinary files stand in for devices here, and the digest must match what md5sum prints for
    // the same path.
    EXPECT_EQ(one::calc_md5sum_for_block_device(device, md5), 0) << joined(sink_->records());
    EXPECT_EQ(md5, md5sum_of(device));
  }
  // EXPECT failures do not leave the loop, so the directory is always restored before the marker
  // check.
  fs::current_path(previous);
  // The marker file exists only if a name was run by a shell, which would have executed the
  // `touch` in it.
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(SignatureToolTest, DeviceMd5OfAMissingDeviceIsAFailure) {
  std::string md5 = "stale";
  EXPECT_EQ(one::calc_md5sum_for_block_device(dir_ / "absent", md5), 1);
  EXPECT_EQ(md5, "");
  // Shape C, with md5sum's own complaint.
  EXPECT_TRUE(any_contains(errors(), ": the following command produced an error: /usr/bin/md5sum -- '" +
                                         (dir_ / "absent") + "'"))
      << joined(errors());
  EXPECT_TRUE(any_contains(errors(), "Command output: /usr/bin/md5sum: " + (dir_ / "absent") +
                                         ": No such file or directory"));
}

// The names share prefixes and suffixes with lv-one-5, so only an exact name match may count.
// lv-one-7 has an empty UUID.
TEST_F(SignatureToolTest, LvUuidOfTheVolumeWithExactlyThatName) {
  state_->add_logical_volume("vg-one", "lv-one-5", "cU5dP1-aaaa-5555");
  state_->add_logical_volume("vg-one", "lv-one-55", "xQ9mL2-bbbb-5555");
  state_->add_logical_volume("vg-one", "lv-one-5-snap", "zZ1aB2-cccc-5555");
  state_->add_logical_volume("vg-one", "thin-lv-one-5", "tT7nN3-dddd-5555");
  state_->add_logical_volume("vg-one", "lv-one-7", "");
  struct Case {
    std::string source;
    std::string uuid;  // empty: failure
    std::string message;
  };
  // "/dev/vg-one/lv-one" matches no volume and lv-one-7 has no UUID, and both give the empty-uuid
  // message. A source without a slash, or with an empty last part, is a wrong source.
  const std::vector<Case> cases = {
      {"/dev/vg-one/lv-one-5", "cU5dP1-aaaa-5555", ""},
      {"vg-one/lv-one-55", "xQ9mL2-bbbb-5555", ""},
      {"/dev/vg-one/lv-one", "", ": got empty uuid for: /dev/vg-one/lv-one"},
      {"/dev/vg-one/lv-one-7", "", ": got empty uuid for: /dev/vg-one/lv-one-7"},
      {"lv-one-5", "", ": got wrong source: lv-one-5"},
      {"/dev/vg-one/", "", ": got wrong source: /dev/vg-one/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    sink_->clear();
    std::string uuid = "stale";
    // The expected return is 1 when the case expects no UUID, and 0 otherwise.
    EXPECT_EQ(one::get_image_uuid(c.source, uuid), c.uuid.empty() ? 1 : 0);
    EXPECT_EQ(uuid, c.uuid);
    if (!c.message.empty()) {
      EXPECT_TRUE(any_contains(errors(), c.message)) << joined(errors());
    }
  }
  // Named columns; no name of an image in the command line.
  for (const auto& call : state_->calls()) {
    EXPECT_EQ(call, (std::vector<std::string>{"lvs", "--noheadings", "--separator", "|", "-o", "lv_name,lv_uuid"}));
  }
  // Four cases have a well-formed source and run lvs. The two wrong-source cases fail before any
  // call.
  EXPECT_EQ(state_->calls().size(), 4U);
}

// The same LV name in two volume groups is refused even though the source names vg-one, because
// the listed columns carry the LV name but not its group.
TEST_F(SignatureToolTest, LvUuidRefusesAmbiguousNames) {
  state_->add_logical_volume("vg-one", "lv-one-5", "cU5dP1-aaaa-5555");
  state_->add_logical_volume("vg-two", "lv-one-5", "eE4fF5-eeee-5555");
  std::string uuid;
  EXPECT_EQ(one::get_image_uuid("/dev/vg-one/lv-one-5", uuid), 1);
  EXPECT_EQ(uuid, "");
  EXPECT_TRUE(any_contains(errors(), ": more than one logical volume is named \"lv-one-5\"")) << joined(errors());
}

TEST_F(SignatureToolTest, LvUuidWhenLvsFails) {
  state_->refuse({"lvs", "--noheadings", "--separator", "|", "-o", "lv_name,lv_uuid"});
  std::string uuid;
  EXPECT_EQ(one::get_image_uuid("/dev/vg-one/lv-one-5", uuid), 1);
  EXPECT_TRUE(any_contains(errors(), ": the following command produced an error: /usr/sbin/lvs --noheadings"));
  EXPECT_TRUE(any_contains(errors(), "Command output: [lvs] Error: the test refused this call"));
}

// The pool is the one the SOURCE names ("pool/name"); a bare name lies in the datastore's pool,
// "one" by default. The Ceph user is the datastore's CEPH_USER, "libvirt" by default.
TEST_F(SignatureToolTest, CephIdInThePoolOfTheSourceAsTheDatastoresUser) {
  // one-7 exists in three pools with three different ids, so the returned id shows which pool was
  // asked.
  state_->add_rbd_image("one", "one-7", "5e2b6b8b4567");
  state_->add_rbd_image("one", "it's one-8", "77aa");
  state_->add_rbd_image("altaria", "one-7", "a17a12a5e2b6", "altaria");
  state_->add_rbd_image("altaria", "one-9", "a17a12a50009", "altaria");
  state_->add_rbd_image("other-pool", "one-7", "07e7", "libvirt");
  // Datastore 110 sets its own Ceph user and pool. Datastore 111 sets neither, so the defaults
  // apply.
  kr_one_test::DatastoreDoc altaria;
  altaria.id = "110";
  altaria.tm_mad = "ceph";
  altaria.ceph_user = "altaria";
  altaria.pool_name = "altaria";
  state_->put_datastore(altaria);
  kr_one_test::DatastoreDoc plain;
  plain.id = "111";
  plain.tm_mad = "ceph";
  state_->put_datastore(plain);
  struct Case {
    std::string datastore;  // none: the two-argument form
    std::string source;
    std::string id;
    Lines rbd_call;
  };
  const std::vector<Case> cases = {
      {"", "one/one-7", "5e2b6b8b4567", {"rbd", "info", "one/one-7", "--id", "libvirt", "--format", "xml"}},
      {"", "one-7", "5e2b6b8b4567", {"rbd", "info", "one/one-7", "--id", "libvirt", "--format", "xml"}},
      {"", "other-pool/one-7", "07e7", {"rbd", "info", "other-pool/one-7", "--id", "libvirt", "--format", "xml"}},
      {"", "one/it's one-8", "77aa", {"rbd", "info", "one/it's one-8", "--id", "libvirt", "--format", "xml"}},
      {"110", "altaria/one-7", "a17a12a5e2b6",
       {"rbd", "info", "altaria/one-7", "--id", "altaria", "--format", "xml"}},
      {"110", "one-9", "a17a12a50009", {"rbd", "info", "altaria/one-9", "--id", "altaria", "--format", "xml"}},
      {"111", "one/one-7", "5e2b6b8b4567", {"rbd", "info", "one/one-7", "--id", "libvirt", "--format", "xml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datastore + " " + c.source);
    // Clearing the recorded calls lets each case compare only its own commands.
    state_->forget_calls();
    std::string id;
    const int result = c.datastore.empty() ? one::get_ceph_image_id(c.source, id)
                                           : one::get_ceph_image_id_of_datastore(c.datastore, c.source, id);
    EXPECT_EQ(result, 0) << joined(errors());
    EXPECT_EQ(id, c.id);
    Calls expected;
    // With a datastore, its description is read first to find the pool and user, and only then is
    // rbd run. Without one, rbd is the only call.
    if (!c.datastore.empty()) expected.push_back({"onedatastore", "show", c.datastore, "-x"});
    expected.push_back(c.rbd_call);
    EXPECT_EQ(state_->calls(), expected);
  }
}

TEST_F(SignatureToolTest, CephIdFailures) {
  state_->allow_rbd_user("one", "libvirt");
  state_->put_rbd_document("one", "wrong-root", "<snapshot><id>1</id></snapshot>");
  state_->put_rbd_document("one", "no-id", "<image><name>no-id</name><size>1</size></image>");
  state_->put_rbd_document("one", "not-xml", "rbd: warning: something\n");
  // Ceph before 13.2 prints no id.
  state_->add_rbd_image("one", "one-12", "5e2b6b8b0012", "libvirt", false);
  // A pool the default user may not read.
  state_->add_rbd_image("altaria", "one-7", "a17a12a5e2b6", "altaria");
  struct Case {
    std::string source;
    Lines messages;
  };
  // The cases are: a wrong root node; output with no id, with or without the hint about releases
  // before 13.2; output that is not XML; a missing image; and a pool the default user cannot
  // reach, with rbd's connection error as output.
  const std::vector<Case> cases = {
      {"one/wrong-root", {": document of the wrong type, root node != image:"}},
      {"one/no-id",
       {": unable to get id of CEPH image \"no-id\" in 'rbd info' command output: <image><name>no-id</name>",
        "This Ceph release prints no image id in 'rbd info' (releases before 13.2 Mimic print none)"}},
      {"one/one-12",
       {": unable to get id of CEPH image \"one-12\" in 'rbd info' command output: <image><name>one-12</name>",
        "This Ceph release prints no image id in 'rbd info'"}},
      {"one/not-xml", {"parse_xml_document(const std::string&, xmlDoc*&): XML document not parsed successfully"}},
      {"one/absent",
       {": the following command produced an error: rbd info 'one/absent' --id 'libvirt' --format xml",
        "Command output: rbd: error opening image absent: (2) No such file or directory"}},
      {"altaria/one-7", {"Command output: ", "rbd: couldn't connect to the cluster!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    sink_->clear();
    std::string id = "stale";
    // Every failure returns 1 and leaves the id empty.
    EXPECT_EQ(one::get_ceph_image_id(c.source, id), 1);
    EXPECT_EQ(id, "");
    for (const auto& message : c.messages) EXPECT_TRUE(any_contains(errors(), message)) << joined(errors());
  }
}

// ---- The choice of the signature ----------------------------------------------------------------

TEST_F(SignatureToolTest, SignatureByWhereTheDataLies) {
  // A file image behind a link, a "device" of an LVM datastore behind a link as udev makes them,
  // a device of another driver and a Ceph image.
  kr_test::write_file(dir_ / "disk.qcow2", pattern(9000));
  // The file image is reached through a link, and its source must become the link's target.
  fs::create_symlink(dir_ / "disk.qcow2", dir_ / "disk-link");
  fs::create_directories(dir_ / "vg-one");
  kr_test::write_file(dir_ / "dm-3", pattern(7000));
  // The relative target "../dm-3" resolves against vg-one, so the link points at dir_/dm-3.
  fs::create_symlink("../dm-3", dir_ / "vg-one/lv-one-5");
  state_->add_logical_volume("vg-one", "lv-one-5", "cU5dP1-aaaa-5555");
  state_->add_rbd_image("one", "one-7", "5e2b6b8b4567");
  // Reference digests are computed once, before any case runs.
  const std::string file_md5 = md5sum_of(dir_ / "disk.qcow2");
  const std::string device_md5 = md5sum_of(dir_ / "dm-3");

  struct Case {
    std::string label;
    one::opennebula_disk_type disk_type;
    one::opennebula_image_type type;
    one::TM_MAD_TYPE tm_mad;
    bool want_md5;
    std::string source;
    std::string signature;  // empty: no signature
    std::string source_after;
  };
  const std::string lv = dir_ / "vg-one/lv-one-5";
  const std::string file = dir_ / "disk-link";
  // An LVM LV with want_md5 off gets the lvs UUID, and with it on gets the device MD5. fs_lvm
  // always uses the device MD5, and a kernel image on a device gets no signature. Every block
  // source is rewritten to dm-3, and the Ceph source stays as it is.
  const std::vector<Case> cases = {
      {"file behind a link", one::DISK_TYPE_FILE, one::IMAGE_TYPE_OS, one::TM_MAD_QCOW2, false, file, file_md5,
       dir_ / "disk.qcow2"},
      {"LV by UUID", one::DISK_TYPE_BLOCK, one::IMAGE_TYPE_OS, one::TM_MAD_LVM_LVM, false, lv, "cU5dP1-aaaa-5555",
       dir_ / "dm-3"},
      {"LV by MD5 when asked", one::DISK_TYPE_BLOCK, one::IMAGE_TYPE_DATABLOCK, one::TM_MAD_LVM_LVM, true, lv,
       device_md5, dir_ / "dm-3"},
      {"device of fs_lvm", one::DISK_TYPE_BLOCK, one::IMAGE_TYPE_CDROM, one::TM_MAD_FS_LVM, false, lv, device_md5,
       dir_ / "dm-3"},
      {"kernel on a device", one::DISK_TYPE_BLOCK, one::IMAGE_TYPE_KERNEL, one::TM_MAD_LVM_LVM, false, lv, "",
       dir_ / "dm-3"},
      {"Ceph", one::DISK_TYPE_RBD, one::IMAGE_TYPE_OS, one::TM_MAD_CEPH, false, "one/one-7", "5e2b6b8b4567",
       "one/one-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sink_->clear();
    one::oneimage image;
    image.disk_type = c.disk_type;
    image.type = c.type;
    image.source = c.source;
    // The call returns true exactly when a signature is expected.
    EXPECT_EQ(one::calculate_unique_signature(image, c.tm_mad, c.want_md5), !c.signature.empty())
        << joined(sink_->records());
    EXPECT_EQ(image.unique_signature, c.signature);
    EXPECT_EQ(image.source, c.source_after);
    // The Info record names the source as given, before resolution. The failure record names the
    // rewritten source.
    EXPECT_TRUE(any_contains(sink_->of_level("Info"),
                             ": determining unique signature for the image source: " + c.source));
    EXPECT_EQ(any_contains(errors(), ": can't determine unique signature for the image source: " + c.source_after),
              c.signature.empty());
  }
}

TEST_F(SignatureToolTest, NoSignatureForOtherDisksOrMissingFiles) {
  // This link points at a file that does not exist, so resolving it fails.
  fs::create_symlink("gone.qcow2", dir_ / "dangling");
  struct Case {
    one::opennebula_disk_type disk_type;
    std::string source;
    std::string message;
    bool computed;  // a computation failed: its record, then "can't determine"
  };
  const std::vector<Case> cases = {
      {one::DISK_TYPE_CDROM, dir_ / "x", ": unsupported disk type: CDROM", false},
      {one::DISK_TYPE_GLUSTER, dir_ / "x", ": unsupported disk type: GLUSTER", false},
      {one::DISK_TYPE_NONE, dir_ / "x", ": unsupported disk type:", false},
      // A link to a missing file: the link resolution's record alone.
      {one::DISK_TYPE_FILE, dir_ / "dangling", "read_file_link(", false},
      // A missing file that is no link is named as it stands, and reading it fails.
      {one::DISK_TYPE_FILE, dir_ / "absent.qcow2", ": can't open file: " + (dir_ / "absent.qcow2"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(one::disk_type_to_str(c.disk_type) + " " + c.source);
    sink_->clear();
    one::oneimage image;
    image.disk_type = c.disk_type;
    image.source = c.source;
    // Every case uses TM_MAD_QCOW2, so only the disk type and the file decide the outcome.
    EXPECT_FALSE(one::calculate_unique_signature(image, one::TM_MAD_QCOW2, false));
    EXPECT_EQ(image.unique_signature, "");
    EXPECT_TRUE(any_contains(errors(), c.message)) << joined(errors());
    // "can't determine" appears only when a computation ran and failed. An unsupported type and a
    // dangling link stop earlier, with their own record only.
    EXPECT_EQ(any_contains(errors(), "can't determine unique signature for the image source: " + c.source),
              c.computed)
        << joined(errors());
  }
}

}  // namespace
