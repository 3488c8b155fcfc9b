/*
 * Opens a media store from its location text and holds what every store kind shares: the refusal
 * errors, a one-call small file write and the naming of temporary files. Temporary paths keep the
 * directory and put a random hexadecimal token into the file name; check_store_names measures
 * those names against the store's name limit beforehand, refusing a too-long archive name up
 * front.
 */
#include "media_store.h"

#include "digest.h"
#include "krfd_error.h"

namespace krfd {

std::unique_ptr<MediaStore> open_media_store(const std::string& value) {
  const StoreLocation location = parse_store_location(value);
  // An SSH location makes an SSH store; any other is taken as a directory location.
  if (const auto* ssh = std::get_if<SshLocation>(&location)) return make_ssh_store(*ssh);
  return make_directory_store(std::get<DirectoryLocation>(location));
}

Error unsafe_way_error(const std::string& store, const std::string& said) {
  return Error("the media store " + store + " refuses the directory " + said +
               " on the way to it: the directories that lead to a store must be owned by the login user or root "
               "and writable by neither group nor others, unless they are sticky (as /tmp) and what they lead to "
               "is owned by the login user or root");
}

Error not_a_directory_error(const std::string& store, const std::string& what) {
  return Error("the media store " + store + " holds " + what + ", where a directory belongs; refused");
}

std::unique_ptr<StoreFile> store_small_file(MediaStore& store, const std::string& path, const std::string& content) {
  auto file = store.create(path);
  // The file is finished before it is returned, so the caller receives it written whole.
  file->write(content.data(), content.size());
  file->finish();
  return file;
}

namespace {

constexpr std::size_t token_size = 8;

// How long the file name part of temporary_path_of(path) is.
std::size_t temporary_name_length(const std::string& path) {
  // The token counts as two characters per token byte, the hexadecimal length temporary_path_of
  // puts in.
  return partial_name(file_name_of(path), "").size() + 2 * token_size;
}

}  // namespace

void check_store_names(MediaStore& store, const std::vector<std::string>& paths, const std::string& name,
                       const char* option) {
  const std::size_t limit = store.name_limit();
  // The file whose temporary name adds the most to the archive name sets the bound.
  std::string longest;
  for (const auto& path : paths) {
    if (temporary_name_length(path) > temporary_name_length(longest)) longest = path;
  }
  const std::size_t needed = temporary_name_length(longest);
  if (needed <= limit) return;
  // The file name is taken to begin with the archive name, so the rest is what the files add; e.g.
  // limit 255, needed 270, name 200 gives added 70 and a bound of 185, reported as 0 when the
  // additions alone exceed the limit.
  const std::size_t added = needed - name.size();
  throw Error(std::string("the archive name (") + option + ") has " + std::to_string(name.size()) +
              " characters: too long for the media store, whose file system takes names of at most " +
              std::to_string(limit) + " characters (an archive name of at most " +
              std::to_string(limit > added ? limit - added : 0) + ", for the temporary name of NAME" +
              printable(file_name_of(longest).substr(name.size())) + ")");
}

std::string temporary_path_of(const std::string& path) {
  const std::string name = file_name_of(path);
  return path.substr(0, path.size() - name.size()) + partial_name(name, random_hex_token(token_size));
}

}  // namespace krfd
