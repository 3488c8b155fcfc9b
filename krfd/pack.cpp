#include "pack.h"

#include <fstream>

#include "archive_writer.h"
#include "atomic_file.h"
#include "cipher.h"
#include "krfd_error.h"
#include "list_file.h"
#include "server_mode.h"
#include "settings.h"
#include "signature.h"
#include "termination.h"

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

std::string absolute_text(const std::string& path) { return fs::absolute(path).lexically_normal().string(); }

// Everything a backup needs that can be checked before a single byte is written.
struct PackRequest {
  Compression compression;
  boost::json::object settings;
  std::vector<ListRecord> records;
  std::optional<PkeyPtr> key;
  std::optional<CipherRequest> cipher;
};

PackRequest pack_request(const Options& options) {
  PackRequest request{compression_from_option(options.compression), recorded_settings(options),
                      records_to_pack(*options.content), std::nullopt, std::nullopt};
  // Read the reference before anything is written: it may be the very meta file about to be replaced.
  if (options.reference_meta) read_meta_file(*options.reference_meta);
  check_readable(options.restriction_list, "-X");
  request.key = signing_key(options);
  request.cipher = cipher_request(options.cipher, options.cipher_key);
  return request;
}

// The signature and meta files a backup leaves beside the work directory's snapshot.
struct LocalOutputs {
  LocalOutputs(const Options& options, const PackRequest& request) {
    if (request.key) signature.emplace(*options.signature);
    if (options.meta) meta.emplace(*options.meta);
  }
  std::optional<AtomicFile> signature;
  std::optional<AtomicFile> meta;
};

struct PackedArchive {
  Manifest manifest;
  std::string manifest_text;  // as the archive holds it, for the meta file to take over
  std::uint64_t size = 0;
  Sha256Value digest{};
};

PackedArchive pack_into(ByteSink& destination, const Options& options, const PackRequest& request,
                        Progress& progress) {
  // The digest, the meta file's size and any signature are of the archive as stored: encrypted.
  WriterSettings settings{request.compression, worker_threads(options), options.numeric_owner,
                          exclusion_paths(options.exclusions), request.cipher};
  // Never pack our own outputs, whatever the list says.
  for (const auto& own : {options.archive, options.meta, options.signature}) {
    if (own) settings.exclusions.push_back(fs::absolute(*own).lexically_normal());
  }
  ArchiveWriter writer(destination, std::move(settings), progress);
  for (const auto& record : request.records) writer.pack_record(record);
  writer.finish();
  return {writer.take_manifest(), writer.take_manifest_text(), writer.archive_size(), writer.archive_digest()};
}

// Takes the manifest over from `packed`: a tree of many files is not copied again.
MetaFile meta_of(const Options& options, const PackRequest& request, PackedArchive& packed) {
  MetaFile meta{std::move(packed.manifest), {}};
  meta.archive.size = packed.size;
  meta.archive.sha256 = to_hex(packed.digest);
  meta.archive.settings = request.settings;
  if (request.cipher) meta.archive.cipher = cipher_name(request.cipher->algorithm);
  if (options.reference_meta) meta.archive.reference_meta = *options.reference_meta;
  return meta;
}

// The closing line and the exit code of a pack, known once the archive is written.
struct PackOutcome {
  PackOutcome(const Progress& progress, const PackedArchive& packed)
      : summary(std::to_string(packed.manifest.entries.size()) + " entries, " +
                std::to_string(progress.total_bytes()) + " bytes, archive " + std::to_string(packed.size) + " bytes" +
                (packed.manifest.defects.empty() ? ""
                                                 : ", " + std::to_string(packed.manifest.defects.size()) + " defects")),
        result(packed.manifest.defects.empty() ? exit_success : exit_defect) {}
  std::string summary;
  int result;
};

int pack_to_file(const Options& options) {
  if (!options.archive || options.archive->empty()) throw Error("no archive to write: give -n ARCHIVE");
  const PackRequest request = pack_request(options);

  install_cleanup_on_termination();
  AtomicFile archive(*options.archive);
  LocalOutputs outputs(options, request);
  Progress progress("Packed: ");
  FdSink sink(archive.fd(), "the archive");
  PackedArchive packed = pack_into(sink, options, request, progress);
  const PackOutcome outcome(progress, packed);

  MetaFile meta = meta_of(options, request, packed);
  meta.archive.path = absolute_text(*options.archive);
  if (outputs.signature) {
    outputs.signature->write(sign_digest(request.key->get(), packed.digest));
    meta.archive.signature = absolute_text(*options.signature);
  }
  if (outputs.meta) outputs.meta->write(meta_to_json(meta, &packed.manifest_text));

  archive.commit();
  if (outputs.signature) outputs.signature->commit();
  if (outputs.meta) outputs.meta->commit();
  progress.summary(outcome.summary);
  return outcome.result;
}

// The archive streams into the store as it is packed; it, its signature and its meta file get
// their final names only when all three are complete, the archive first: a backup never
// replaces an archive, and the record's name is taken by that very step.
int pack_to_store(const Options& options) {
  if (!options.meta || options.meta->empty()) throw Error("the media store needs -m (the meta file to write)");
  const StoreRun run = store_run_for_backup(options);
  const PackRequest request = pack_request(options);

  defer_termination_signals();
  run.store->prepare(run.record, Existing::refuse);
  LocalOutputs outputs(options, request);
  const auto archive = run.store->create(run.record);
  TransferSink transfer(*archive, run.record);
  Progress progress("Packed: ");
  PackedArchive packed = pack_into(transfer, options, request, progress);
  const PackOutcome outcome(progress, packed);
  archive->finish();

  const StagedRecordFiles staged =
      stage_record_files(run, *archive, meta_of(options, request, packed), request.key ? request.key->get() : nullptr,
                         packed.digest, &packed.manifest_text);

  stop_if_terminated();
  run.store->publish(staged.files, Existing::refuse);
  PublishedFiles published(*run.store);
  for (const auto* file : staged.files) published.add(file->path());
  stop_if_terminated();
  // A caller that can no longer read these lines is gone: the record goes again.
  progress.summary(outcome.summary);
  transfer.done();  // the last line names the record id
  if (outputs.signature) {
    outputs.signature->write(staged.signature);
    outputs.signature->commit();
  }
  outputs.meta->write(staged.meta_text);
  outputs.meta->commit();
  published.keep();
  return outcome.result;
}

}  // namespace

int run_pack(const Options& options) {
  refuse_mixed_targets(options, options.archive, "-n");
  return options.media_server ? pack_to_store(options) : pack_to_file(options);
}

}  // namespace krfd
