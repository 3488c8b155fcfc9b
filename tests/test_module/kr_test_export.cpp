/*
 * Turns an export spec into files in a directory. make_export_files splits the spec on ';' and
 * each entry on ':', then writes, sizes or removes the named file and records it. ByteSource seeds
 * a 64-bit Mersenne Twister from the std::hash of the file name, so within a run the same name
 * yields the same bytes. Sparse files are first created empty and sized with resize_file, then a
 * few blocks are written over that zero-filled length.
 */
#include "kr_test_export.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

namespace kr_test_module {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t data_block_size = 4096;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    // substr with npos takes the rest of the text, and empty pieces are kept: "a;;b" gives "a",
    // "", "b", and a trailing separator gives an empty last piece.
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

// std::stoull reads the leading number and reports how many characters it used; the remainder must
// be empty, "K" or "M". For example "20M" gives 20 << 20 = 20971520. Text without a leading number
// makes stoull throw.
std::uint64_t parse_size(const std::string& text) {
  std::size_t used = 0;
  const std::uint64_t number = std::stoull(text, &used);
  const std::string unit = text.substr(used);
  if (unit.empty()) return number;
  if (unit == "K") return number << 10;
  if (unit == "M") return number << 20;
  throw std::invalid_argument("bad size: " + text);
}

// The data of a file depends on its name only, so a test can make the same file twice.
class ByteSource {
 public:
  explicit ByteSource(const std::string& name) : generator_(std::hash<std::string>{}(name)) {}

  void write(std::ostream& out, std::uint64_t count) {
    // 8192 words make 65536 bytes per pass. The generator advances by the whole block even when
    // fewer bytes are written, so the bytes produced depend on the size of each write call as well
    // as on the name.
    std::vector<std::uint64_t> block(8192);
    while (count > 0) {
      for (auto& word : block) word = generator_();
      const auto piece = std::min<std::uint64_t>(count, block.size() * sizeof(std::uint64_t));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(piece));
      count -= piece;
    }
  }

 private:
  std::mt19937_64 generator_;
};

void check_written(const std::ofstream& file, const fs::path& path) {
  if (!file) throw std::runtime_error("can't write " + path.string());
}

void write_random_file(const fs::path& path, std::uint64_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  ByteSource(path.filename().string()).write(file, size);
  file.close();
  // Close first so that a failure while flushing also sets the stream state that check_written
  // tests.
  check_written(file, path);
}

// Data blocks at the start, in the middle and at the end; the rest stays a hole.
void write_sparse_file(const fs::path& path, std::uint64_t size) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // The empty file must exist before resize_file can extend it.
    check_written(file, path);
  }
  fs::resize_file(path, size);
  // A file smaller than one block stays all hole, with no data written.
  if (size < data_block_size) return;
  // Opening with in|out keeps the sized content instead of truncating it again.
  std::ofstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  ByteSource bytes(path.filename().string());
  // Rounds half the size down to a block multiple. For 300M = 314572800 bytes this gives
  // 157286400; for 10000 bytes it gives 4096, and the last block starts at 5904, overlapping it.
  // At exactly 4096 bytes all three offsets are 0.
  const std::uint64_t middle = size / 2 / data_block_size * data_block_size;
  for (const std::uint64_t offset : {std::uint64_t{0}, middle, size - data_block_size}) {
    file.seekp(static_cast<std::streamoff>(offset));
    bytes.write(file, data_block_size);
  }
  file.close();
  check_written(file, path);
}

}  // namespace

// An empty spec yields no records. Records are keyed by the full source path, so a repeated name
// keeps only its last entry. A "missing" entry removes any existing file and is still recorded.
std::map<std::string, std::string> make_export_files(const std::string& directory, const std::string& spec) {
  std::map<std::string, std::string> records;
  if (spec.empty()) return records;
  for (const std::string& entry : split(spec, ';')) {
    const auto fields = split(entry, ':');
    const fs::path path = fs::path(directory) / fields[0];
    // fields[0] always exists, because split returns at least one piece.
    if (fields[0].empty() || fields.size() < 2 || fields.size() > 3) {
      throw std::invalid_argument("bad export entry: " + entry);
    }
    if (fields.size() == 2 && fields[1] == "missing") {
      fs::remove(path);
    } else if (fields.size() == 2) {
      write_random_file(path, parse_size(fields[1]));
    } else if (fields[2] == "sparse") {
      write_sparse_file(path, parse_size(fields[1]));
    } else {
      throw std::invalid_argument("bad export entry: " + entry);
    }
    records[path.string()] = fields[0];
  }
  return records;
}

}  // namespace kr_test_module
