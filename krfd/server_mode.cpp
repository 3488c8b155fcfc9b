/*
 * Checks the options of a media-store run (-M) and opens the store before anything is written.
 * Each `store_run_for_*` function fills a StoreRun: the opened store and the record the run works
 * on. For a backup or an added record, that record is made from the task id and the archive name.
 * For a restore or a verify, it is -R as given. Backup, add and restore also check the task secret
 * file; verify does not. After the archive is written, `stage_record_files` stores the signature
 * and the meta file beside it and collects the three files, so that publishing them shows them
 * together.
 */
#include "server_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cipher.h"
#include "console.h"
#include "krfd_error.h"
#include "signature.h"
#include "store_location.h"

namespace krfd {
namespace {

// Throws when the option is absent or given as an empty string. The reference it returns points
// into `value`, so it stays valid only while the caller's optional does.
const std::string& required(const std::optional<std::string>& value, const char* option, const char* meaning) {
  if (!value || value->empty()) throw Error(std::string("the media store needs ") + option + " (" + meaning + ")");
  return *value;
}

std::unique_ptr<MediaStore> store_of(const Options& options) { return open_media_store(options.media_server.value_or("")); }

}  // namespace

void check_task_secret(const std::optional<std::string>& path) {
  const std::string& file = required(path, "-s", "the task secret file");
  // O_NOCTTY keeps a terminal given as the secret file from becoming the controlling terminal;
  // O_CLOEXEC keeps the descriptor out of child processes.
  const FileDescriptor secret(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!secret) throw Error("cannot read the task secret file " + printable(file) + ": " + std::strerror(errno));
  // One byte tells whether it holds anything; the secret itself is not read.
  char first = 0;
  ssize_t got = 0;
  // Only an interrupted read is retried; any other error is reported below.
  do {
    got = ::read(secret.get(), &first, 1);
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw Error("cannot read the task secret file " + printable(file) + ": " + std::strerror(errno));
  // A file whose first byte is a newline also counts as empty, even if later lines hold text.
  if (got == 0 || first == '\n') throw Error("the task secret file " + printable(file) + " is empty");
}

void refuse_mixed_targets(const Options& options, const std::optional<std::string>& file_option,
                          const char* file_option_name) {
  // The conflict is checked first; with -M present nothing else is refused here.
  if (options.media_server && file_option) {
    throw Error(std::string("give either ") + file_option_name + " (an archive file) or -M (the media store), not both");
  }
  if (options.media_server) return;
  // The options are checked in this order, and the first one set ends the run, so with both -N and
  // -R only -N is named.
  const std::pair<const std::optional<std::string>*, const char*> store_options[] = {
      {&options.server_archive, "-N"}, {&options.record_id, "-R"}, {&options.server_add_archive, "-U"},
      {&options.task_id, "-T"},        {&options.task_secret, "-s"}};
  for (const auto& [value, name] : store_options) {
    if (*value) throw Error(std::string(name) + " works only with a media store (-M)");
  }
}

void check_meta_describes(const MetaFile& meta, const std::string& meta_path, const std::string& record) {
  // A meta file with no record id passes for any record.
  if (!meta.archive.record_id.empty() && meta.archive.record_id != record) {
    throw Error("the meta file " + meta_path + " describes the record " + printable(meta.archive.record_id) +
                ", not " + printable(record));
  }
}

void check_meta_cipher(const MetaFile& meta, const std::string& meta_path, const CipherRequest* asked) {
  // An empty cipher field stands for no cipher. A meta file without one matches a run without -C,
  // since both sides become no_cipher_name.
  const std::string recorded = meta.archive.cipher.empty() ? std::string(no_cipher_name) : meta.archive.cipher;
  const std::string given = asked ? cipher_name(asked->algorithm) : std::string(no_cipher_name);
  if (recorded == given) return;
  const std::string told = meta.archive.cipher.empty() ? "no cipher (" + recorded + ")" : "the cipher " + recorded;
  throw Error("the meta file " + meta_path + " records " + told + ", but the run was given " +
              (asked ? "-C " + given : std::string("no -C")) +
              ": give the cipher and key file the archive was written with");
}

namespace {

// The run of a task's archive named by `archive` (the value of `option`): "T/N.krfd". The names
// of the archive, its meta file and (with -g) its signature must fit the store before a byte is
// packed.
StoreRun store_run_for_task_archive(const Options& options, const std::optional<std::string>& archive,
                                    const char* option) {
  // The record stays empty until the task id and archive name give it.
  StoreRun run{store_of(options), ""};
  const std::string& name = required(archive, option, "the archive name");
  run.record = record_id_for(required(options.task_id, "-T", "the task id"), name);
  // The signature name is checked only when -g asks for one. All names are checked before the
  // secret, so a bad name is reported even when the secret file is also wrong.
  std::vector<std::string> created{run.record, meta_path_of(run.record)};
  if (options.signature) created.push_back(signature_path_of(run.record));
  check_store_names(*run.store, created, name, option);
  check_task_secret(options.task_secret);
  return run;
}

}  // namespace

StoreRun store_run_for_backup(const Options& options) {
  return store_run_for_task_archive(options, options.server_archive, "-N");
}

StoreRun store_run_for_restore(const Options& options) {
  StoreRun run{store_of(options), required(options.record_id, "-R", "the record id")};
  check_record_id(run.record);
  check_task_secret(options.task_secret);
  return run;
}

StoreRun store_run_for_add(const Options& options) {
  return store_run_for_task_archive(options, options.server_add_archive, "-U");
}

StoreRun store_run_for_verify(const Options& options) {
  StoreRun run{store_of(options), required(options.record_id, "-R", "the record id")};
  check_record_id(run.record);
  return run;
}

StagedRecordFiles stage_record_files(const StoreRun& run, StoreFile& archive, MetaFile meta, EVP_PKEY* key,
                                     const Sha256Value& digest, const std::string* manifest_text) {
  StagedRecordFiles staged;
  staged.files.push_back(&archive);
  // `meta` is taken by value, so these edits never reach the caller's copy.
  meta.archive.path = run.store->location(run.record);
  meta.archive.record_id = run.record;
  if (key != nullptr) {
    staged.signature = sign_digest(key, digest);
    // The signature's location is set before meta_to_json below, so the meta file names the
    // signature it travels with.
    meta.archive.signature = run.store->location(signature_path_of(run.record));
    staged.stored_signature = store_small_file(*run.store, signature_path_of(run.record), staged.signature);
    staged.files.push_back(staged.stored_signature.get());
  }
  staged.meta_text = meta_to_json(meta, manifest_text);
  staged.stored_meta = store_small_file(*run.store, meta_path_of(run.record), staged.meta_text);
  // `staged` owns the stored signature and meta file; `files` holds raw pointers to them and to
  // `archive`, which the caller must keep alive while `files` is used.
  staged.files.push_back(staged.stored_meta.get());
  return staged;
}

}  // namespace krfd
