// Unique signatures of OpenNebula images: the MD5 of a file or device, the UUID of an LVM
// logical volume or the id of a Ceph RBD image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/algorithm/string/trim.hpp>

#include "kr_crypto.h"
#include "kr_file_io.h"
#include "kr_logger.h"
#include "kr_quoting.h"
#include "opennebula.h"
#include "opennebula_commands.h"
#include "opennebula_xml.h"

namespace kr_opennebula_common {

namespace {

constexpr std::size_t md5_block_size = 4096;

// Reads exactly `size` bytes; false at an early end of the file or on an error.
bool read_exactly(int fd, unsigned char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, buffer + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The MD5 of the first `size` bytes of `fd`, in blocks of 4096 bytes; false on a short read.
bool md5_of_descriptor(int fd, std::uint64_t size, std::string& md5) {
  korvane::crypto::Md5 digest;
  std::array<unsigned char, md5_block_size> buffer{};
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, md5_block_size));
    if (!read_exactly(fd, buffer.data(), piece)) return false;
    digest.update(buffer.data(), piece);
    left -= piece;
  }
  md5 = korvane::crypto::to_hex(digest.finish());
  return true;
}

bool is_md5_text(const std::string& text) {
  return text.size() == MD5SUM_LENGHT &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) && !std::isupper(c); });
}

// The digest of md5sum's line "DIGEST  NAME". md5sum puts a backslash in front of a line whose
// name it had to escape.
std::string md5_from_md5sum_output(const std::string& output) {
  std::string digest = output.substr(0, output.find_first_of(" \n"));
  if (!digest.empty() && digest.front() == '\\') digest.erase(0, 1);
  return is_md5_text(digest) ? digest : std::string();
}

// The UUIDs of the logical volumes named exactly `name`, from lines "NAME|UUID".
std::vector<std::string> uuids_of_volume(const std::string& listing, const std::string& name) {
  std::vector<std::string> uuids;
  std::string::size_type start = 0;
  while (start < listing.size()) {
    const auto end = std::min(listing.find('\n', start), listing.size());
    const std::string line = boost::algorithm::trim_copy(listing.substr(start, end - start));
    start = end + 1;
    const auto bar = line.find('|');
    if (bar == std::string::npos || line.substr(0, bar) != name) continue;
    uuids.push_back(line.substr(bar + 1));
  }
  return uuids;
}

// The signature of an image whose data lies in a file or block device; 0 on success. A block
// device of an image type other than OS, CDROM and DATABLOCK has none.
int file_or_block_signature(oneimage& image, const std::string& incoming_source, TM_MAD_TYPE tm_mad, bool want_md5) {
  if (image.disk_type == DISK_TYPE_FILE) return calc_md5sum(image.source, image.unique_signature);
  const bool signed_type =
      image.type == IMAGE_TYPE_OS || image.type == IMAGE_TYPE_CDROM || image.type == IMAGE_TYPE_DATABLOCK;
  if (!signed_type) return 1;
  if (tm_mad == TM_MAD_LVM_LVM && !want_md5) return get_image_uuid(incoming_source, image.unique_signature);
  return calc_md5sum_for_block_device(image.source, image.unique_signature);
}

}  // namespace

int get_ceph_image_id_of_datastore(const std::string& datastore_id, const std::string& source, std::string& id) {
  ceph_access access;
  if (!datastore_id.empty() && get_datastore_ceph_access(datastore_id, access) != 0) return 1;
  return get_ceph_image_id(source, access, id);
}

bool calculate_unique_signature(oneimage& image, TM_MAD_TYPE tm_mad, bool want_md5) {
  const std::string incoming_source = image.source;
  KrLogStream(KrLogLvl::Info) << __PRETTY_FUNCTION__ << ": determining unique signature for the image source: "
                              << image.source << std::endl;
  int result = 1;
  switch (image.disk_type) {
    case DISK_TYPE_FILE:
    case DISK_TYPE_BLOCK: {
      std::string resolved;
      if (read_file_link(image.source, resolved, "", true) != 0) return false;
      if (resolved != image.source) image.source = resolved;
      result = file_or_block_signature(image, incoming_source, tm_mad, want_md5);
      break;
    }
    case DISK_TYPE_RBD:
      result = get_ceph_image_id_of_datastore(image.datastore_id, incoming_source, image.unique_signature);
      break;
    default:
      KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": unsupported disk type: "
                                   << disk_type_to_str(image.disk_type) << std::endl;
      return false;
  }
  if (result == 0) return true;
  KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't determine unique signature for the image source: "
                               << image.source << std::endl;
  return false;
}

int calc_md5sum(const std::string& file, std::string& md5) {
  md5.clear();
  const korvane::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't open file: " << file << std::endl;
    return 1;
  }
  // A device reports no size here, and its MD5 would be that of no bytes: devices go through
  // calc_md5sum_for_block_device.
  if (!S_ISREG(status.st_mode)) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": not a regular file: " << file << std::endl;
    return 1;
  }
  // The size at this moment decides how much is read.
  if (!md5_of_descriptor(fd.get(), static_cast<std::uint64_t>(status.st_size), md5)) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": read error. File: " << file << std::endl;
    return 1;
  }
  return 0;
}

int calc_md5sum_for_block_device(const std::string& device, std::string& md5) {
  md5.clear();
  // md5sum alone, so that its own status and error output are what the command reports.
  const commands::Run result = commands::run(std::string(commands::md5sum) + " -- " + commands::quoted(device));
  if (!result.ok()) {
    commands::report_shape_c(__PRETTY_FUNCTION__, result);
    return 1;
  }
  md5 = md5_from_md5sum_output(result.out);
  if (md5.empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": got empty md5sum for: " << device << std::endl;
    return 1;
  }
  return 0;
}

int get_image_uuid(const std::string& source, std::string& uuid) {
  uuid.clear();
  const auto slash = source.rfind('/');
  if (slash == std::string::npos || slash + 1 == source.size()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": got wrong source: " << source << std::endl;
    return 1;
  }
  const std::string name = source.substr(slash + 1);
  // Named columns, so that empty columns of thin or snapshot volumes shift nothing; the name is
  // compared whole in the process, never searched for inside other names.
  const commands::Run result =
      commands::run(std::string(commands::lvs) + " --noheadings --separator '|' -o lv_name,lv_uuid");
  if (!result.ok()) {
    commands::report_shape_c(__PRETTY_FUNCTION__, result);
    return 1;
  }
  const std::vector<std::string> uuids = uuids_of_volume(result.out, name);
  if (uuids.size() > 1) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": more than one logical volume is named "
                                 << korvane::double_quoted(name) << ", source: " << source << std::endl;
    return 1;
  }
  if (uuids.empty() || uuids.front().empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": got empty uuid for: " << source << std::endl;
    return 1;
  }
  uuid = uuids.front();
  return 0;
}

int get_ceph_image_id(const std::string& source, std::string& id) {
  return get_ceph_image_id(source, ceph_access(), id);
}

int get_ceph_image_id(const std::string& source, const ceph_access& access, std::string& id) {
  id.clear();
  // OpenNebula's SOURCE of a Ceph image reads "pool/name": the pool it names is where the image is.
  const auto slash = source.find('/');
  const std::string pool = slash == std::string::npos ? access.pool : source.substr(0, slash);
  const std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
  const commands::Run result = commands::run(std::string(commands::rbd) + " info " + commands::quoted(pool + "/" + name) +
                                             " --id " + commands::quoted(access.user) + " --format xml");
  if (!result.ok()) {
    commands::report_shape_c(__PRETTY_FUNCTION__, result);
    return 1;
  }
  const xml::Document doc = xml::parse_shared_with_root(result.out, "image", __PRETTY_FUNCTION__, "",
                                                        ": document of the wrong type, root node != image: ");
  if (!doc) return 1;
  const xmlNode* root = xml::root_of(doc);
  const xmlNode* element = xml::first_child_named(root, "id");
  if (element == nullptr) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": unable to get id of CEPH image "
                                 << korvane::double_quoted(name) << " in 'rbd info' command output: " << result.shown()
                                 << std::endl;
    KrLogStream(KrLogLvl::Error) << "This Ceph release prints no image id in 'rbd info' (releases before 13.2 Mimic "
                                 << "print none), so the image has no unique signature" << std::endl;
    return 1;
  }
  id = xml::text_of(doc.get(), element);
  return 0;
}

}  // namespace kr_opennebula_common
