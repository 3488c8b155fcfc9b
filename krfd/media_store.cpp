#include "media_store.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "digest.h"
#include "krfd_error.h"

namespace krfd {

std::unique_ptr<MediaStore> open_media_store(const std::string& value) {
  const StoreLocation location = parse_store_location(value);
  if (const auto* ssh = std::get_if<SshLocation>(&location)) return make_ssh_store(*ssh);
  return make_directory_store(std::get<DirectoryLocation>(location));
}

std::unique_ptr<StoreFile> store_small_file(MediaStore& store, const std::string& path, const std::string& content) {
  auto file = store.create(path);
  file->write(content.data(), content.size());
  file->finish();
  return file;
}

std::string temporary_path_of(const std::string& path) {
  unsigned char token[8];
  if (::getrandom(token, sizeof token, 0) != static_cast<ssize_t>(sizeof token)) {
    throw Error(std::string("cannot draw a random name: ") + std::strerror(errno));
  }
  const auto slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  return directory + "." + name + ".krfd-partial." + to_hex(token, sizeof token);
}

}  // namespace krfd
