#include "pack.h"

#include <fstream>

#include "archive_writer.h"
#include "atomic_file.h"
#include "krfd_error.h"
#include "list_file.h"
#include "signature.h"
#include "settings.h"

namespace krfd {
namespace {

namespace fs = std::filesystem;

// -c names a list file, or else one file or directory packed under its own name.
std::vector<ListRecord> records_to_pack(const std::string& content) {
  if (is_list_file(content)) return read_list_file(content);
  std::error_code error;
  if (!fs::exists(fs::symlink_status(content, error))) throw Error("nothing to pack: " + content + " does not exist");
  const fs::path source = fs::absolute(content).lexically_normal();
  if (source == source.root_path()) throw Error("refusing to pack the root directory: " + content);
  const fs::path name = source.filename().empty() ? source.parent_path().filename() : source.filename();
  return {{source.string(), name.string()}};
}

void check_readable(const std::optional<std::string>& path, const char* option) {
  if (path && !std::ifstream(*path)) throw Error(std::string("cannot read the file of ") + option + ": " + *path);
}

struct Outputs {
  AtomicFile archive;
  std::optional<AtomicFile> signature;
  std::optional<AtomicFile> meta;
};

}  // namespace

int run_pack(const Options& options) {
  refuse_unsupported(options);
  if (!options.archive || options.archive->empty()) throw Error("no archive to write: give -n ARCHIVE");
  const Compression compression = compression_from_option(options.compression);
  const auto settings = recorded_settings(options);
  const auto records = records_to_pack(*options.content);
  // Read the reference before anything is written: it may be the very meta file about to be replaced.
  if (options.reference_meta) read_meta_file(*options.reference_meta);
  check_readable(options.restriction_list, "-X");
  const auto key = signing_key(options);

  install_cleanup_on_termination();
  Outputs outputs{AtomicFile(*options.archive), std::nullopt, std::nullopt};
  if (key) outputs.signature.emplace(*options.signature);
  if (options.meta) outputs.meta.emplace(*options.meta);

  WriterSettings writer_settings{compression, worker_threads(options), options.numeric_owner,
                                 exclusion_paths(options.exclusions)};
  // Never pack our own outputs, whatever the list says.
  for (const auto& own : {std::optional<std::string>(options.archive), options.meta, options.signature}) {
    if (own) writer_settings.exclusions.push_back(fs::absolute(*own).lexically_normal());
  }
  Progress progress("Packed: ");
  ArchiveWriter writer(outputs.archive.fd(), std::move(writer_settings), progress);
  for (const auto& record : records) writer.pack_record(record);
  writer.finish();
  const Sha256Value digest = writer.archive_digest();

  MetaFile meta{writer.manifest(), {}};
  meta.archive.path = fs::absolute(*options.archive).lexically_normal().string();
  meta.archive.size = writer.archive_size();
  meta.archive.sha256 = to_hex(digest);
  meta.archive.settings = settings;
  if (options.reference_meta) meta.archive.reference_meta = *options.reference_meta;
  if (key) {
    outputs.signature->write(sign_digest(key->get(), digest));
    meta.archive.signature = fs::absolute(*options.signature).lexically_normal().string();
  }
  if (outputs.meta) outputs.meta->write(meta_to_json(meta));

  outputs.archive.commit();
  if (outputs.signature) outputs.signature->commit();
  if (outputs.meta) outputs.meta->commit();

  const auto& manifest = writer.manifest();
  progress.summary(std::to_string(manifest.entries.size()) + " entries, " + std::to_string(progress.total_bytes()) +
                   " bytes, archive " + std::to_string(writer.archive_size()) + " bytes" +
                   (manifest.defects.empty() ? "" : ", " + std::to_string(manifest.defects.size()) + " defects"));
  return manifest.defects.empty() ? exit_success : exit_defect;
}

}  // namespace krfd
