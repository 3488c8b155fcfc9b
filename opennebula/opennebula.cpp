// Records, enumerations, XML reading and link resolution of the OpenNebula library.
#include "opennebula.h"

#include <map>

#include <boost/filesystem/operations.hpp>

#include "kr_logger.h"
#include "opennebula_commands.h"
#include "opennebula_xml.h"

namespace kr_opennebula_common {

namespace {

namespace fs = boost::filesystem;

// Driver texts, walked in ascending order of the drivers.
const std::map<TM_MAD_TYPE, std::string> TM_MAD_TYPE_STR = {
    {TM_MAD_NONE, ""},          {TM_MAD_QCOW2, "qcow2"},       {TM_MAD_CEPH, "ceph"},
    {TM_MAD_FS_LVM, "fs_lvm"},  {TM_MAD_LVM_LVM, "lvm_lvm"},   {TM_MAD_LVM_THIN, "lvm_thin"},
    {TM_MAD_SHARED, "shared"},  {TM_MAD_SSH, "ssh"},           {TM_MAD_DEV, "dev"},
    {TM_MAD_ISCSI, "iscsi"},
};

void log_link(const std::string& path, const std::string& out) {
  if (out != path) KrLogStream(KrLogLvl::Info) << "The path: '" << path << "' is a link to " << out << std::endl;
}

// The local part of read_file_link: 0 with `out` set, or 1 after an Error record. Only a link
// whose target is missing is a failure.
int read_local_link(const std::string& signature, const std::string& path, std::string& out) {
  boost::system::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error && status.type() != fs::file_not_found) {
    KrLogStream(KrLogLvl::Error) << signature << ": boost::filesystem error" << error.message() << std::endl;
    return 1;
  }
  // A path that is no link is the file itself, also when it is not there: the image datastore of
  // a disk is not mounted on every node, and whoever reads the file reports a missing one.
  if (!fs::is_symlink(status)) {
    out = path;
    return 0;
  }
  const fs::path target = fs::canonical(path, error);
  if (error == boost::system::errc::no_such_file_or_directory) {
    // A dangling link: name what it points to.
    const fs::path link(path);
    const fs::path missing = fs::absolute(fs::read_symlink(link, error), link.parent_path()).lexically_normal();
    KrLogStream(KrLogLvl::Error) << signature << ": can't find file: " << missing.string() << std::endl;
    return 1;
  }
  if (error) {
    KrLogStream(KrLogLvl::Error) << signature << ": boost::filesystem error" << error.message() << std::endl;
    return 1;
  }
  out = target.string();
  return 0;
}

// The remote part of read_file_link. With `canonical`, readlink -e resolves every link and
// fails for a file that does not exist (-f would name a missing last component).
int read_remote_link(const std::string& signature, const std::string& path, std::string& out,
                     const std::string& host, bool canonical) {
  const std::string remote = std::string(commands::readlink) + (canonical ? " -e" : "") + " -- " + commands::quoted(path);
  const commands::Run result = commands::run(commands::through_ssh(host, remote));
  if (!result.ok()) {
    KrLogStream(KrLogLvl::Error) << signature << ": can't run readlink for " << path << std::endl;
    return 1;
  }
  for (const char c : result.out) {
    if (c != '\n') out += c;
  }
  return 0;
}

}  // namespace

int parse_xml_document(const std::string& text, xmlDoc*& doc) {
  doc = nullptr;
  xml::Document parsed = xml::parse_text(text);
  if (!parsed) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": XML document not parsed successfully " << std::endl;
    return 1;
  }
  if (xml::root_of(parsed) == nullptr) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": XML document is empty" << std::endl;
    return 1;
  }
  doc = parsed.release();
  return 0;
}

std::string disk_type_to_str(const opennebula_disk_type& type) {
  switch (type) {
    case DISK_TYPE_FILE: return "FILE";
    case DISK_TYPE_CDROM: return "CDROM";
    case DISK_TYPE_BLOCK: return "BLOCK";
    case DISK_TYPE_RBD: return "RBD";
    case DISK_TYPE_RBD_CDROM: return "RBD_CDROM";
    case DISK_TYPE_GLUSTER: return "GLUSTER";
    case DISK_TYPE_GLUSTER_CDROM: return "GLUSTER_CDROM";
    case DISK_TYPE_SHEEPDOG: return "SHEEPDOG";
    case DISK_TYPE_SHEEPDOG_CDROM: return "SHEEPDOG_CDROM";
    case DISK_TYPE_ISCSI: return "ISCSI";
    case DISK_TYPE_NONE: return "";
  }
  return "";
}

std::string type_to_str(const opennebula_image_type& type) {
  switch (type) {
    case IMAGE_TYPE_OS: return "OS";
    case IMAGE_TYPE_CDROM: return "CDROM";
    case IMAGE_TYPE_DATABLOCK: return "DATABLOCK";
    case IMAGE_TYPE_KERNEL: return "KERNEL";
    case IMAGE_TYPE_RAMDISK: return "RAMDISK";
    case IMAGE_TYPE_CONTEXT: return "CONTEXT";
  }
  return "";
}

const std::string& tm_mad_to_str(TM_MAD_TYPE tm_mad) { return TM_MAD_TYPE_STR.at(tm_mad); }

TM_MAD_TYPE tm_mad_from_str(const std::string& text) {
  for (const auto& [tm_mad, name] : TM_MAD_TYPE_STR) {
    if (name == text) return tm_mad;
  }
  return TM_MAD_NONE;
}

int read_file_link(const std::string& path, std::string& out, const std::string& host, bool canonical) {
  out.clear();
  const int result = commands::is_empty_or_local_host(host)
                         ? read_local_link(__PRETTY_FUNCTION__, path, out)
                         : read_remote_link(__PRETTY_FUNCTION__, path, out, host, canonical);
  if (result != 0) {
    out.clear();
    return result;
  }
  if (out.empty()) out = path;
  log_link(path, out);
  return 0;
}

}  // namespace kr_opennebula_common
