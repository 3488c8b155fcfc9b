/*
 * Rewrites an existing archive with the records of a list file added, either as a file on disk or
 * as a record in the media store. run_add_records picks the target. add_to_file and add_to_store
 * both open the old archive and pass it to rewrite_with_records, which streams every member no
 * record replaces into an ArchiveWriter, checks those copies against the old manifest and then
 * packs the records. The resulting manifest, stored size and digest feed the signature and meta
 * file. Nothing is committed or published until the whole rewrite has returned.
 */
#include "add_records.h"

#include <algorithm>
#include <map>
#include <memory>

#include "archive_reader.h"
#include "archive_writer.h"
#include "atomic_file.h"
#include "cipher.h"
#include "krfd_error.h"
#include "list_file.h"
#include "member_name.h"
#include "server_mode.h"
#include "settings.h"
#include "termination.h"

namespace krfd {
namespace {

namespace fs = std::filesystem;

// A member counts as replaced when is_at_or_below holds for its name against any record's name, so
// one record can drop many old members; with no records nothing is replaced.
bool replaced_by(const std::vector<ListRecord>& records, const std::string& name) {
  return std::any_of(records.begin(), records.end(), [&](const ListRecord& record) { return is_at_or_below(name, record.name); });
}

// Every copied file must match the old manifest, or the old archive was damaged.
void check_copies(const Manifest& old_manifest, const Manifest& written, const std::map<std::string, bool>& copied) {
  // Indexes the old manifest by name; if a name is duplicated, its last digest wins.
  std::map<std::string, std::string> expected;
  for (const auto& entry : old_manifest.entries) expected[entry.name] = entry.sha256;
  for (const auto& entry : written.entries) {
    // Only members copied from the old archive are compared.
    if (copied.count(entry.name) == 0) continue;
    const auto found = expected.find(entry.name);
    // Both a name absent from the old manifest and a differing digest count as damage.
    if (found == expected.end() || found->second != entry.sha256) {
      throw Error("the archive is damaged: the content of '" + printable(entry.name) + "' does not match its checksum");
    }
  }
}

// What a rewrite yields: the new manifest, and the size and SHA-256 of the archive bytes as
// stored, from which the signature and meta file are made.
struct Rewritten {
  Manifest manifest;
  std::uint64_t size = 0;
  Sha256Value digest{};
};

// Writes the old archive's members that no new record replaces, then the new records. Without
// -z the new archive keeps the old one's compression.
// With a cipher the old archive was read decrypted and the new one is encrypted again, under a
// new salt.
Rewritten rewrite_with_records(ArchiveReader& old_archive, ByteSink& sink, const Options& options,
                               const std::vector<ListRecord>& records, const CipherRequest* cipher,
                               Progress& progress) {
  // An explicit -z wins. Otherwise a compressed old archive is rewritten with "optimal" and an
  // uncompressed one with "None".
  const Compression compression = compression_from_option(
      options.compression ? options.compression
                          : std::optional<std::string>(old_archive.compressed() ? "optimal" : "None"));
  std::optional<CipherRequest> encryption;
  if (cipher) encryption = *cipher;
  WriterSettings settings{compression, worker_threads(options), options.numeric_owner, {}, std::move(encryption)};
  ArchiveWriter writer(sink, std::move(settings), progress);
  // One entry object is reused for every header the reader gives.
  const EntryPtr entry(archive_entry_new());
  std::optional<Manifest> old_manifest;
  std::map<std::string, bool> copied;
  while (old_archive.next_member(entry.get())) {
    const std::string name = member_name(entry.get());
    // The manifest must be the last member, so any header after it, including a second manifest,
    // is refused.
    if (old_manifest) throw Error("the archive is damaged: members follow its manifest");
    // The old manifest is read, not copied; the writer makes a fresh one in finish().
    if (name == manifest_member) {
      old_manifest = old_archive.read_manifest(static_cast<std::uint64_t>(archive_entry_size(entry.get())));
    } else if (replaced_by(records, name)) {
      // The replaced member's data is skipped; its record is packed after all copies.
      old_archive.skip_data();
    } else {
      // The trimmed name is stored, so a directory's trailing slash is dropped as member_name
      // drops it.
      archive_entry_copy_pathname(entry.get(), name.c_str());
      writer.copy_member(old_archive, entry.get());
      copied[name] = true;
    }
  }
  // This must come after the last member. It throws unless the archive ended exactly where its tar
  // stream did and, with a record, matches its size and digest.
  old_archive.expect_end();
  if (!old_manifest) throw Error("the archive has no manifest: it was not written by krfd");
  // This is checked before any record is packed, while the writer's manifest still holds only
  // copied members.
  check_copies(*old_manifest, writer.manifest(), copied);
  // A defect is kept only while no record covers its name, so a path re-added by a record loses
  // its old defect.
  for (const auto& defect : old_manifest->defects) {
    if (!replaced_by(records, defect.name)) writer.carry_defect(defect);
  }
  // Records are packed in the list's order, and finish() writes the new manifest as the last
  // member.
  for (const auto& record : records) writer.pack_record(record);
  writer.finish();
  // Size and digest are taken after finish(), once the writer's stages are done.
  return {writer.manifest(), writer.archive_size(), writer.archive_digest()};
}

// The cipher name is set only for an encrypted rewrite. The archive and signature paths are left
// for the caller.
MetaFile meta_of(const Options& options, const Rewritten& rewritten, const CipherRequest* cipher) {
  MetaFile meta{rewritten.manifest, {}};
  if (cipher) meta.archive.cipher = cipher_name(cipher->algorithm);
  meta.archive.size = rewritten.size;
  meta.archive.sha256 = to_hex(rewritten.digest);
  meta.archive.settings = recorded_settings(options);
  return meta;
}

void print_summary(Progress& progress, const std::vector<ListRecord>& records, const Rewritten& rewritten) {
  progress.summary(std::to_string(records.size()) + " records added, archive " + std::to_string(rewritten.size) +
                   " bytes");
}

// A defect in the new manifest, carried over or new, gives exit_defect even though the archive was
// written.
int result_of(const Rewritten& rewritten) { return rewritten.manifest.defects.empty() ? exit_success : exit_defect; }

int add_to_file(const Options& options, const CipherRequest* cipher) {
  if (!options.add_archive || options.add_archive->empty()) throw Error("no archive to add to: give -u ARCHIVE");
  // The list and the key are read before any file is opened or created.
  const auto records = read_list_file(*options.add_list);
  const auto key = signing_key(options);

  // No record is given, so only the archive's ending is checked. The reader is held by pointer so
  // it can be closed before the new file is committed at the same path.
  auto old_archive = std::make_unique<ArchiveReader>(*options.add_archive, std::nullopt, cipher);
  install_cleanup_on_termination();
  AtomicFile target(*options.add_archive);
  std::optional<AtomicFile> signature;
  // The signature file is written only with a signing key; the meta file only with -m.
  if (key) signature.emplace(*options.signature);
  std::optional<AtomicFile> meta_file;
  if (options.meta) meta_file.emplace(*options.meta);

  Progress progress("Packed: ");
  FdSink sink(target.fd(), "the archive");
  const Rewritten rewritten = rewrite_with_records(*old_archive, sink, options, records, cipher, progress);

  // The signature is over the digest of the bytes as stored.
  if (signature) signature->write(sign_digest(key->get(), rewritten.digest));
  if (meta_file) {
    MetaFile meta = meta_of(options, rewritten, cipher);
    // Absolute, normalized paths keep the meta file independent of the working directory.
    meta.archive.path = fs::absolute(*options.add_archive).lexically_normal().string();
    if (signature) meta.archive.signature = fs::absolute(*options.signature).lexically_normal().string();
    meta_file->write(meta_to_json(meta));
  }
  // The old archive is closed before the rewritten one is committed at its path.
  old_archive.reset();
  // Commits run in order: archive, signature, then meta file.
  target.commit();
  if (signature) signature->commit();
  if (meta_file) meta_file->commit();
  print_summary(progress, records, rewritten);
  return result_of(rewritten);
}

// The stored archive is read against the -m meta file of its backup, rewritten into the store
// under a temporary name and then put in place of the old one together with its new signature
// and meta file; the -m meta file and the -g signature are rewritten to match.
int add_to_store(const Options& options, const CipherRequest* cipher) {
  // The -m meta file supplies the size and digest the stored archive is checked against.
  if (!options.meta || options.meta->empty()) throw Error("the media store needs -m (the meta file of the archive)");
  const StoreRun run = store_run_for_add(options);
  const MetaFile old_meta = read_meta_file(*options.meta);
  // The meta file must describe this record and fit the cipher request before anything is read
  // from the store.
  check_meta_describes(old_meta, *options.meta, run.record);
  check_meta_cipher(old_meta, *options.meta, cipher);
  const auto records = read_list_file(*options.add_list);
  const auto key = signing_key(options);

  defer_termination_signals();
  run.store->prepare(run.record, Existing::replace);
  const RecordedArchive recorded{old_meta.archive.size, old_meta.archive.sha256};
  const auto stream = run.store->read(run.record);
  // A streamed archive has no file size the reader could check, so the size the store reports is
  // checked here.
  check_recorded_size(stream->size(), recorded);
  std::optional<AtomicFile> signature;
  if (key) signature.emplace(*options.signature);
  AtomicFile meta_file(*options.meta);

  // The new archive is created under the same record while the old one is still being read from
  // the stream.
  const auto archive = run.store->create(run.record);
  TransferSink transfer(*archive, run.record);
  Progress progress("Packed: ");
  Rewritten rewritten;
  // A failure while reading is reported as the download's own failure when the stream gives one,
  // because a cut stream otherwise looks like a damaged archive. A termination passes through
  // unchanged.
  try {
    ArchiveReader old_archive(stream->data(), recorded, {}, cipher);
    rewritten = rewrite_with_records(old_archive, transfer, options, records, cipher, progress);
  } catch (const Terminated&) {
    throw;
  } catch (const Error&) {
    if (const std::string why = stream->transfer_failure(); !why.empty()) throw Error(why);
    throw;
  }
  // Even a rewrite that succeeded fails when the download reports a failure.
  if (const std::string why = stream->transfer_failure(); !why.empty()) throw Error(why);
  archive->finish();

  // Without a key, nullptr is passed for it.
  const StagedRecordFiles staged = stage_record_files(run, *archive, meta_of(options, rewritten, cipher),
                                                      key ? key->get() : nullptr, rewritten.digest);

  // This is the last termination check before anything is published.
  stop_if_terminated();
  run.store->publish(staged.files, Existing::replace);
  // The local -g and -m files are rewritten to match what was published.
  if (signature) {
    signature->write(staged.signature);
    signature->commit();
  }
  meta_file.write(staged.meta_text);
  meta_file.commit();
  print_summary(progress, records, rewritten);
  transfer.done();
  return result_of(rewritten);
}

}  // namespace

int run_add_records(const Options& options) {
  refuse_mixed_targets(options, options.add_archive, "-u");
  const auto cipher = cipher_request(options.cipher, options.cipher_key);
  // Null stands for no cipher in both paths.
  const CipherRequest* const crypt = cipher ? &*cipher : nullptr;
  // -M selects the media store; otherwise the -u archive file is used.
  return options.media_server ? add_to_store(options, crypt) : add_to_file(options, crypt);
}

}  // namespace krfd
