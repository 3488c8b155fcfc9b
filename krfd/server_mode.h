// The options of a run against the media store (-M), checked before anything is written: the
// store value, the record the run works on and the task secret file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "cipher.h"
#include "digest.h"
#include "manifest.h"
#include "media_store.h"
#include "options.h"

namespace krfd {

struct StoreRun {
  std::unique_ptr<MediaStore> store;
  std::string record;  // the archive's path relative to the store root: its record id
};

// Backup (-M -N -T -s): the record "<task>/<name>.krfd".
StoreRun store_run_for_backup(const Options& options);

// Restore and replica (-M -R -s [-T]): the record -R names.
StoreRun store_run_for_restore(const Options& options);

// Adding records (-M -U -T -s): the record "<task>/<name>.krfd".
StoreRun store_run_for_add(const Options& options);

// Signature check of a stored archive (-M -R): no task secret is needed to read.
StoreRun store_run_for_verify(const Options& options);

// The signature (with a key) and the meta file of the run's record, staged in the store beside its
// finished archive. Publishing `files` makes the three visible together; the texts are kept for
// the local copies the run writes afterwards.
struct StagedRecordFiles {
  std::vector<StoreFile*> files;  // the archive, then the signature and the meta file
  std::string signature;          // "" without a key
  std::string meta_text;
  std::unique_ptr<StoreFile> stored_signature;
  std::unique_ptr<StoreFile> stored_meta;
};

// Names the record in the meta file (path, record id and, with a key, the signature) first.
// `manifest_text`, when given, is the text of the meta file's manifest as the archive holds it.
StagedRecordFiles stage_record_files(const StoreRun& run, StoreFile& archive, MetaFile meta, EVP_PKEY* key,
                                     const Sha256Value& digest, const std::string* manifest_text = nullptr);

// Refuses the media-store options (-N, -R, -U, -T, -s) in a run without -M, and -M together
// with the archive-file option of the same run (-n, -r, -u).
void refuse_mixed_targets(const Options& options, const std::optional<std::string>& file_option,
                          const char* file_option_name);

// A meta file that names a record must name this one.
void check_meta_describes(const MetaFile& meta, const std::string& meta_path, const std::string& record);

// The cipher a meta file records ("encryption"; none for a plain archive) must be the one the run
// was given: a restore never trusts an archive whose meta file tells another story.
void check_meta_cipher(const MetaFile& meta, const std::string& meta_path, const CipherRequest* asked);

// The task secret file must exist and hold something; its content is never shown anywhere.
void check_task_secret(const std::optional<std::string>& path);

}  // namespace krfd
