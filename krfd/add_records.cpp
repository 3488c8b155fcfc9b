#include "add_records.h"

#include <algorithm>
#include <map>
#include <memory>

#include "archive_reader.h"
#include "archive_writer.h"
#include "atomic_file.h"
#include "krfd_error.h"
#include "list_file.h"
#include "member_name.h"
#include "settings.h"

namespace krfd {
namespace {

namespace fs = std::filesystem;

bool replaced_by(const std::vector<ListRecord>& records, const std::string& name) {
  return std::any_of(records.begin(), records.end(), [&](const ListRecord& record) { return is_at_or_below(name, record.name); });
}

// Every copied file must match the old manifest, or the old archive was damaged.
void check_copies(const Manifest& old_manifest, const Manifest& written, const std::map<std::string, bool>& copied) {
  std::map<std::string, std::string> expected;
  for (const auto& entry : old_manifest.entries) expected[entry.name] = entry.sha256;
  for (const auto& entry : written.entries) {
    if (copied.count(entry.name) == 0) continue;
    const auto found = expected.find(entry.name);
    if (found == expected.end() || found->second != entry.sha256) {
      throw Error("the archive is damaged: the content of '" + printable(entry.name) + "' does not match its checksum");
    }
  }
}

}  // namespace

int run_add_records(const Options& options) {
  refuse_unsupported(options);
  if (!options.add_archive || options.add_archive->empty()) throw Error("no archive to add to: give -u ARCHIVE");
  const auto records = read_list_file(*options.add_list);
  const auto key = signing_key(options);

  auto old_archive = std::make_unique<ArchiveReader>(*options.add_archive);
  const EntryPtr entry(archive_entry_new());
  bool have_member = old_archive->next_member(entry.get());
  const Compression compression = compression_from_option(
      options.compression ? options.compression
                          : std::optional<std::string>(old_archive->compressed() ? "optimal" : "None"));

  install_cleanup_on_termination();
  AtomicFile target(*options.add_archive);
  std::optional<AtomicFile> signature;
  if (key) signature.emplace(*options.signature);
  std::optional<AtomicFile> meta_file;
  if (options.meta) meta_file.emplace(*options.meta);

  Progress progress("Packed: ");
  ArchiveWriter writer(target.fd(), {compression, worker_threads(options), options.numeric_owner, {}}, progress);
  std::optional<Manifest> old_manifest;
  std::map<std::string, bool> copied;
  for (; have_member; have_member = old_archive->next_member(entry.get())) {
    const std::string name = member_name(entry.get());
    if (old_manifest) throw Error("the archive is damaged: members follow its manifest");
    if (name == manifest_member) {
      old_manifest = old_archive->read_manifest();
    } else if (replaced_by(records, name)) {
      old_archive->skip_data();
    } else {
      archive_entry_copy_pathname(entry.get(), name.c_str());
      writer.copy_member(*old_archive, entry.get());
      copied[name] = true;
    }
  }
  old_archive->expect_end();
  if (!old_manifest) throw Error("the archive has no manifest: it was not written by krfd");
  check_copies(*old_manifest, writer.manifest(), copied);
  for (const auto& defect : old_manifest->defects) {
    if (!replaced_by(records, defect.name)) writer.carry_defect(defect);
  }
  for (const auto& record : records) writer.pack_record(record);
  writer.finish();
  const Sha256Value digest = writer.archive_digest();

  if (signature) signature->write(sign_digest(key->get(), digest));
  if (meta_file) {
    MetaFile meta{writer.manifest(), {}};
    meta.archive.path = fs::absolute(*options.add_archive).lexically_normal().string();
    meta.archive.size = writer.archive_size();
    meta.archive.sha256 = to_hex(digest);
    meta.archive.settings = recorded_settings(options);
    if (signature) meta.archive.signature = fs::absolute(*options.signature).lexically_normal().string();
    meta_file->write(meta_to_json(meta));
  }
  old_archive.reset();
  target.commit();
  if (signature) signature->commit();
  if (meta_file) meta_file->commit();
  progress.summary(std::to_string(records.size()) + " records added, archive " + std::to_string(writer.archive_size()) +
                   " bytes");
  return writer.manifest().defects.empty() ? exit_success : exit_defect;
}

}  // namespace krfd
