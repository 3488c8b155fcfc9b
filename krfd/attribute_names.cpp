#include "attribute_names.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "kr_crypto.h"
#include "manifest.h"

namespace krfd {
namespace {

constexpr std::string_view plain_record_prefix = "SCHILY.xattr.";

// The ustar header of a member: its fields that the rewrite of a pax header touches.
constexpr std::size_t tar_block = 512;
constexpr std::size_t size_offset = 124;
constexpr std::size_t size_digits = 11;
constexpr std::size_t checksum_offset = 148;
constexpr std::size_t checksum_length = 8;
constexpr std::size_t type_offset = 156;
constexpr char pax_header_type = 'x';
constexpr std::size_t longest_length = 20;  // the digits of a record's length, at most

bool is_encoded_byte(unsigned char byte) { return byte < 33 || byte > 126 || byte == '%' || byte == '='; }

bool can_be_named_plainly(const std::string& name) {
  return name.find('=') == std::string::npos && is_valid_utf8(name);
}

// The name that libarchive's encoding gave `encoded`; every '%' it wrote starts an escape.
std::string percent_decoded_name(std::string_view encoded) {
  std::string name;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto byte =
        encoded[i] == '%' && i + 2 < encoded.size() ? korvane::crypto::from_hex(encoded.substr(i + 1, 2)) : std::nullopt;
    if (!byte) {
      name += encoded[i];
      continue;
    }
    name += *byte;
    i += 2;
  }
  return name;
}

// One "LENGTH KEY=VALUE\n" record of a pax header; the length counts its own digits.
std::string pax_record(std::string_view key, std::string_view value) {
  const std::size_t rest = 1 + key.size() + 1 + value.size() + 1;
  std::size_t length = rest;
  while (length != rest + std::to_string(length).size()) length = rest + std::to_string(length).size();
  std::string record = std::to_string(length);
  record += ' ';
  record += key;
  record += '=';
  record += value;
  record += '\n';
  return record;
}

// The data of a pax header with each SCHILY.xattr record named plainly where it can be; nothing
// when the data is not a sequence of well-formed records.
std::optional<std::string> renamed_records(std::string_view data) {
  std::string renamed;
  while (!data.empty()) {
    const std::size_t space = data.find(' ');
    if (space == 0 || space > longest_length) return std::nullopt;  // also when there is no blank
    std::uint64_t length = 0;
    for (const char digit : data.substr(0, space)) {
      if (digit < '0' || digit > '9') return std::nullopt;
      length = length * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') return std::nullopt;
    const std::string_view record = data.substr(space + 1, length - space - 2);
    const std::size_t equals = record.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    std::string name;
    if (key.starts_with(plain_record_prefix)) name = percent_decoded_name(key.substr(plain_record_prefix.size()));
    if (!name.empty() && can_be_named_plainly(name)) {
      renamed += pax_record(std::string(plain_record_prefix) + name, value);
    } else {
      renamed += data.substr(0, length);
    }
    data.remove_prefix(length);
  }
  return renamed;
}

std::optional<std::uint64_t> octal_field(std::string_view field) {
  std::uint64_t value = 0;
  bool digits = false;
  for (const char c : field) {
    if (c == ' ' && !digits) continue;
    if (c == '\0' || c == ' ') break;
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
  return value;
}

std::size_t padded(std::uint64_t size) { return static_cast<std::size_t>((size + tar_block - 1) / tar_block * tar_block); }

// The header block of a pax header whose data now has `size` bytes, its checksum made anew.
std::string resized_header(std::string_view header, std::size_t size) {
  std::string block(header);
  char digits[size_digits + 1];
  std::snprintf(digits, sizeof digits, "%011llo", static_cast<unsigned long long>(size));
  block.replace(size_offset, size_digits, digits, size_digits);
  block.replace(checksum_offset, checksum_length, checksum_length, ' ');
  unsigned sum = 0;
  for (const char c : block) sum += static_cast<unsigned char>(c);
  char checksum[checksum_length];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);  // six digits, then a NUL and the space
  block.replace(checksum_offset, checksum_length - 1, checksum, checksum_length - 1);
  return block;
}

}  // namespace

std::string percent_encoded_name(std::string_view name) {
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (!is_encoded_byte(byte)) {
      encoded += c;
      continue;
    }
    encoded += '%';
    encoded += hex_digits[byte >> 4];
    encoded += hex_digits[byte & 0x0f];
  }
  return encoded;
}

bool has_attribute_to_name_plainly(archive_entry* entry) {
  bool found = false;
  for_each_attribute(entry, [&found](const char* name, const void*, std::size_t) {
    found = found || (percent_encoded_name(name) != name && can_be_named_plainly(name));
  });
  return found;
}

std::string with_plain_attribute_names(std::string_view headers) {
  if (headers.size() < tar_block || headers[type_offset] != pax_header_type) return std::string(headers);
  const auto size = octal_field(headers.substr(size_offset, size_digits + 1));
  if (!size || tar_block + padded(*size) > headers.size()) return std::string(headers);
  const auto records = renamed_records(headers.substr(tar_block, static_cast<std::size_t>(*size)));
  if (!records) return std::string(headers);
  std::string rewritten = resized_header(headers.substr(0, tar_block), records->size());
  rewritten += *records;
  rewritten.append(padded(records->size()) - records->size(), '\0');
  rewritten += headers.substr(tar_block + padded(*size));
  return rewritten;
}

void drop_attribute_copies(archive_entry* entry) {
  using Attribute = std::pair<std::string, std::string>;  // name and value
  std::vector<Attribute> read;
  for_each_attribute(entry, [&read](const char* name, const void* value, std::size_t size) {
    read.emplace_back(name, std::string(static_cast<const char*>(value), size));
  });
  std::map<Attribute, int> copies;
  for (const auto& attribute : read) ++copies[attribute];
  // Every attribute was written twice: plain in both records (two copies of it), or encoded (one
  // copy of it and one under its encoded name, which is longer). Taken from the shortest name up,
  // each name's copies left tell which.
  std::vector<const Attribute*> by_length;
  for (const auto& [attribute, count] : copies) by_length.push_back(&attribute);
  std::stable_sort(by_length.begin(), by_length.end(),
                   [](const Attribute* left, const Attribute* right) { return left->first.size() < right->first.size(); });
  std::set<Attribute> kept;
  for (const Attribute* attribute : by_length) {
    const int count = copies[*attribute];
    if (count <= 0) continue;
    kept.insert(*attribute);
    const std::string encoded = percent_encoded_name(attribute->first);
    const auto encoded_copy = copies.find({encoded, attribute->second});
    if (count == 1 && encoded != attribute->first && encoded_copy != copies.end()) --encoded_copy->second;
  }
  if (kept.size() == read.size()) return;
  archive_entry_xattr_clear(entry);
  // The entry puts each attribute added before the others: added from the last, they keep their order.
  for (auto attribute = read.rbegin(); attribute != read.rend(); ++attribute) {
    if (kept.erase(*attribute) == 0) continue;
    archive_entry_xattr_add_entry(entry, attribute->first.c_str(), attribute->second.data(), attribute->second.size());
  }
}

}  // namespace krfd
