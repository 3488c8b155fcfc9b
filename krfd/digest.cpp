/*
 * Hashes data with SHA-256 through an EVP context that is set up once per object and reset by each
 * finish(), so one Sha256 can digest many files in turn. Holes are fed from a shared 1 MiB zero
 * buffer, with a callback after each piece. Files and descriptors are read in 1 MiB pieces until
 * read returns 0, retrying on EINTR. Hex text and random tokens are built on the same encoder.
 */
#include "digest.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "file_util.h"
#include "krfd_error.h"
#include "termination.h"

namespace krfd {
namespace {

void check(int ok, const char* what) {
  // Each EVP call returns 1 on success; any other value becomes an Error that names the step.
  if (ok != 1) throw Error(std::string("SHA-256: ") + what + " failed");
}

// Fetched once for the process (and never freed: it may be used until the very end): looking the
// algorithm up on every start costs more than the digest of a small file.
const EVP_MD* sha256_algorithm() {
  // A static local is initialised once, even with many threads. When the fetch fails, the built-in
  // EVP_sha256 is used instead.
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_) throw Error("SHA-256: out of memory");
  check(EVP_DigestInit_ex(context_.get(), sha256_algorithm(), nullptr), "init");
}

void Sha256::update(const void* data, std::size_t size) {
  if (size != 0) check(EVP_DigestUpdate(context_.get(), data, size), "update");
}

void Sha256::update_zeros(std::uint64_t count, const std::function<void()>& between) {
  // Example: a 2.5 MiB hole is fed as 1 MiB, 1 MiB and 0.5 MiB, and `between` runs three times.
  static const std::vector<unsigned char> zeros(1 << 20, 0);
  while (count > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
    update(zeros.data(), piece);
    count -= piece;
    if (between) between();
  }
}

Sha256Value Sha256::finish() {
  Sha256Value value{};
  unsigned int size = 0;
  check(EVP_DigestFinal_ex(context_.get(), value.data(), &size), "final");
  // A null type reuses the algorithm already set on the context.
  check(EVP_DigestInit_ex(context_.get(), nullptr, nullptr), "init");  // the same algorithm again
  return value;
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first: the byte 0xa5 gives "a5".
    text += digits[data[i] >> 4];
    text += digits[data[i] & 0xf];
  }
  return text;
}

std::string random_hex_token(std::size_t bytes) {
  std::vector<unsigned char> token(bytes);
  // Anything short of the full count is treated as a failure.
  if (::getrandom(token.data(), token.size(), 0) != static_cast<ssize_t>(token.size())) {
    throw Error(std::string("cannot draw a random name: ") + std::strerror(errno));
  }
  return to_hex(token.data(), token.size());
}

Sha256Value sha256_of_file(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw Error("cannot open " + path + ": " + std::strerror(errno));
  return sha256_of_descriptor(file.get(), path);
}

Sha256Value sha256_of_descriptor(int fd, const std::string& what) {
  Sha256 digest;
  std::vector<unsigned char> buffer(1 << 20);
  while (true) {
    wait_ready(fd, POLLIN);
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // An interrupted read is retried.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error("cannot read " + what + ": " + std::strerror(errno));
    if (got == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(got));
  }
  return digest.finish();
}

}  // namespace krfd
