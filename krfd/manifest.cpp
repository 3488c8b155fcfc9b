#include "manifest.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include "digest.h"
#include "file_util.h"
#include "krfd_error.h"
#include "termination.h"

#include <boost/json/basic_parser_impl.hpp>

namespace krfd {
namespace {

namespace json = boost::json;

constexpr std::size_t meta_file_limit = std::size_t{1} << 30;

// Eight bytes of plain ASCII at `at`: most names are nothing else, and are passed over so.
bool ascii_word_at(const std::string& text, std::size_t at) {
  constexpr std::uint64_t high_bits = 0x8080808080808080;
  std::uint64_t word = 0;
  if (at + sizeof word > text.size()) return false;
  std::memcpy(&word, text.data() + at, sizeof word);
  return (word & high_bits) == 0;
}

// No control character, no byte above ASCII, no quote and no backslash: text that JSON takes as
// it is. Looked for eight bytes at a time (a zero byte of x is told by (x - 0x01..) & ~x & 0x80..).
bool is_plain_ascii(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t high_bits = 0x8080808080808080;
  const auto has_zero_byte = [](std::uint64_t x) { return ((x - ones) & ~x & high_bits) != 0; };
  std::size_t at = 0;
  for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, sizeof word);
    // Below 0x20 where the high bit is clear: subtracting 0x20 from such a byte borrows.
    const bool control = ((word - 0x20 * ones) & ~word & high_bits) != 0;
    if ((word & high_bits) != 0 || control || has_zero_byte(word ^ ('"' * ones)) ||
        has_zero_byte(word ^ ('\\' * ones))) {
      return false;
    }
  }
  for (; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') return false;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (ascii_word_at(text, i)) {
      i += sizeof(std::uint64_t);
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned min_value = 0;
    unsigned value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2, min_value = 0x80, value = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3, min_value = 0x800, value = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4, min_value = 0x10000, value = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      value = (value << 6) | (next & 0x3f);
    }
    if (value < min_value || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

namespace {

std::string from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw Error("bad hexadecimal name in manifest");
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

std::string get_bytes(const json::object& object, const char* key) {
  if (const auto* text = object.if_contains(key)) return std::string(text->as_string());
  if (const auto* hex = object.if_contains(std::string(key) + "_hex")) return from_hex(std::string(hex->as_string()));
  return {};
}

ManifestEntry entry_from_json(const json::object& object) {
  ManifestEntry entry;
  entry.name = get_bytes(object, "name");
  entry.type = std::string(object.at("type").as_string());
  entry.size = json::value_to<std::uint64_t>(object.at("size"));
  entry.mode = json::value_to<unsigned>(object.at("mode"));
  entry.uid = json::value_to<std::int64_t>(object.at("uid"));
  entry.gid = json::value_to<std::int64_t>(object.at("gid"));
  entry.uname = get_bytes(object, "uname");
  entry.gname = get_bytes(object, "gname");
  entry.mtime = json::value_to<std::int64_t>(object.at("mtime"));
  if (const auto* digest = object.if_contains("sha256")) entry.sha256 = std::string(digest->as_string());
  entry.target = get_bytes(object, "target");
  if (const auto* sparse = object.if_contains("sparse")) entry.sparse = sparse->as_bool();
  if (const auto* defect = object.if_contains("defect")) entry.defect = std::string(defect->as_string());
  return entry;
}

Defect defect_from_json(const json::object& object) {
  return {get_bytes(object, "source"), get_bytes(object, "name"), std::string(object.at("reason").as_string())};
}

// Names are bytes; JSON strings are UTF-8. A name that is not UTF-8 goes in as hexadecimal.
void put_bytes(json::object& object, const char* key, const std::string& bytes) {
  if (is_valid_utf8(bytes)) {
    object[key] = bytes;
  } else {
    object[std::string(key) + "_hex"] = to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
}

// The text of a document, written member by member: the very text json::serialize gives for the
// document built as values (no spaces, members in the order written, strings escaped by the
// library), without building a value for each of many entries.
class JsonWriter {
 public:
  // A text of megabytes gets a huge page of room more: whole huge pages then hold all of it from
  // its first huge-page boundary on, wherever its memory begins.
  explicit JsonWriter(std::size_t reserve) {
    text_.reserve(reserve >= huge_page_size ? reserve + huge_page_size : reserve);
    prefer_huge_pages(text_.data(), text_.capacity());
  }

  void open(char bracket) {
    separate();
    text_ += bracket;
    first_ = true;
  }
  void close(char bracket) {
    text_ += bracket;
    first_ = false;
  }
  // A member's name, before its value; names are plain ASCII.
  void key(std::string_view name) {
    separate();
    text_ += '"';
    text_ += name;
    text_ += "\":";
    first_ = true;  // its value takes no comma
  }
  // Plain ASCII that needs no escape goes in as it is, as the library would write it; anything
  // else is escaped by the library.
  void string(std::string_view value) {
    if (!is_plain_ascii(value)) return raw(json::serialize(json::string_view(value.data(), value.size())));
    separate();
    text_ += '"';
    text_ += value;
    text_ += '"';
  }
  void number(std::uint64_t value) { raw(std::to_string(value)); }
  void number(std::int64_t value) { raw(std::to_string(value)); }
  void boolean(bool value) { raw(value ? "true" : "false"); }
  void value(const json::value& value) { raw(json::serialize(value)); }

  // As put_bytes: a name that is not UTF-8 goes in as hexadecimal.
  void bytes(const char* name, const std::string& bytes) {
    if (is_valid_utf8(bytes)) {
      key(name);
      string(bytes);
    } else {
      key(std::string(name) + "_hex");
      string(to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    }
  }

  // Goes on writing after `text`, a document opened by another writer, whose last member is whole.
  void continue_after(std::string_view text) {
    text_ += text;
    first_ = false;
  }

  std::string take() { return std::move(text_); }

 private:
  void separate() {
    if (!first_) text_ += ',';
    first_ = false;
  }
  void raw(std::string_view text) {
    separate();
    text_ += text;
  }

  std::string text_;
  bool first_ = true;
};

void write_entry(JsonWriter& out, const ManifestEntry& entry) {
  out.open('{');
  out.bytes("name", entry.name);
  out.key("type");
  out.string(entry.type);
  out.key("size");
  out.number(std::uint64_t{entry.size});
  out.key("mode");
  out.number(std::uint64_t{entry.mode});
  out.key("uid");
  out.number(std::int64_t{entry.uid});
  out.key("gid");
  out.number(std::int64_t{entry.gid});
  if (!entry.uname.empty()) out.bytes("uname", entry.uname);
  if (!entry.gname.empty()) out.bytes("gname", entry.gname);
  out.key("mtime");
  out.number(std::int64_t{entry.mtime});
  if (!entry.sha256.empty()) {
    out.key("sha256");
    out.string(entry.sha256);
  }
  if (!entry.target.empty()) out.bytes("target", entry.target);
  if (entry.sparse) {
    out.key("sparse");
    out.boolean(true);
  }
  if (!entry.defect.empty()) {
    out.key("defect");
    out.string(entry.defect);
  }
  out.close('}');
}

void write_defect(JsonWriter& out, const Defect& defect) {
  out.open('{');
  out.bytes("source", defect.source);
  out.bytes("name", defect.name);
  out.key("reason");
  out.string(defect.reason);
  out.close('}');
}

// Room for the text of a manifest: its names and targets and the rest of each entry. Enough but
// for names that need escapes or hexadecimal: a text that must grow moves every byte written so
// far into memory not yet touched, which a tree of long names would pay for again and again.
std::size_t text_size_of(const Manifest& manifest) {
  constexpr std::size_t text_per_entry = 256;
  std::size_t size = manifest.entries.size() * text_per_entry;
  for (const auto& entry : manifest.entries) size += entry.name.size() + entry.target.size();
  for (const auto& defect : manifest.defects) size += text_per_entry + defect.source.size() + defect.name.size();
  return size;
}

// The members a manifest and a meta file share; the document stays open for more.
JsonWriter manifest_members(const Manifest& manifest, const char* format) {
  JsonWriter out(text_size_of(manifest));
  out.open('{');
  out.key("format");
  out.string(format);
  out.key("version");
  out.value(format_version);
  out.key("created");
  out.string(manifest.created);
  out.key("compression");
  out.string(manifest.compression);
  out.key("complete");
  out.boolean(manifest.defects.empty());
  out.key("entries");
  out.open('[');
  for (const auto& entry : manifest.entries) write_entry(out, entry);
  out.close(']');
  out.key("defects");
  out.open('[');
  for (const auto& defect : manifest.defects) write_defect(out, defect);
  out.close(']');
  return out;
}

Manifest manifest_from_object(const json::object& object) {
  Manifest manifest;
  manifest.created = std::string(object.at("created").as_string());
  manifest.compression = std::string(object.at("compression").as_string());
  const auto& entries = object.at("entries").as_array();
  manifest.entries.reserve(entries.size());
  for (const auto& entry : entries) manifest.entries.push_back(entry_from_json(entry.as_object()));
  for (const auto& defect : object.at("defects").as_array()) manifest.defects.push_back(defect_from_json(defect.as_object()));
  return manifest;
}

json::value parse_document(const std::string& text, const char* format) {
  json::value document;
  try {
    document = json::parse(text);
  } catch (const std::exception& error) {
    throw Error(std::string("not a ") + format + " document: " + error.what());
  }
  const auto* object = document.if_object();
  const auto* found = object ? object->if_contains("format") : nullptr;
  if (!found || !found->is_string() || found->as_string() != format) {
    throw Error(std::string("not a ") + format + " document");
  }
  if (object->at("version") != format_version) throw Error(std::string("unknown version of ") + format);
  return document;
}

template <typename Function>
auto guarded(const char* format, Function&& function) {
  try {
    return function();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& error) {
    throw Error(std::string("malformed ") + format + " document: " + error.what());
  }
}

// Reads a manifest as the parser goes through its text, into the Manifest itself: no document of
// values is built for its entries, which for a tree of many files would take more memory and
// time than the entries themselves. It asks what the document form asks (see manifest_from_json).
class ManifestReader {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  using error_code = json::error_code;
  using string_view = json::string_view;

  explicit ManifestReader(Manifest& manifest) : manifest_(manifest) {}

  // Throws krfd::Error as manifest_from_json does, once the whole text is read.
  void check_document() const {
    if (!top_is_object_ || !format_ || *format_ != manifest_format) {
      throw Error(std::string("not a ") + manifest_format + " document");
    }
    if (!version_ok_) throw Error(std::string("unknown version of ") + manifest_format);
    std::string fault = fault_;
    for (const auto& [has, what] : {std::pair{has_created_, "created"}, std::pair{has_compression_, "compression"},
                                    std::pair{has_entries_, "entries"}, std::pair{has_defects_, "defects"}}) {
      if (fault.empty() && !has) fault = std::string("it has no ") + what;
    }
    if (!fault.empty()) throw Error(std::string("malformed ") + manifest_format + " document: " + fault);
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return open(true); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_begin(error_code&) { return open(false); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_key_part(string_view part, std::size_t, error_code&) {
    key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(string_view part, std::size_t, error_code&) {
    key_.append(part.data(), part.size());
    key_done_ = true;
    return true;
  }
  bool on_string_part(string_view part, std::size_t, error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(string_view part, std::size_t, error_code&) {
    text_.append(part.data(), part.size());
    scalar({Kind::string});
    text_.clear();
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t value, string_view, error_code&) {
    return scalar({value >= 0 ? Kind::whole : Kind::negative, static_cast<std::uint64_t>(value), value});
  }
  bool on_uint64(std::uint64_t value, string_view, error_code&) {
    const bool fits = value <= static_cast<std::uint64_t>(INT64_MAX);
    return scalar({Kind::whole, value, fits ? static_cast<std::int64_t>(value) : 0, !fits});
  }
  bool on_double(double, string_view, error_code&) { return scalar({Kind::other}); }
  bool on_bool(bool value, error_code&) { return scalar({Kind::boolean, value ? 1u : 0u}); }
  bool on_null(error_code&) { return scalar({Kind::other}); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  enum class Kind { string, whole, negative, boolean, other };
  // A value that is no container; a string's text is in text_.
  struct Scalar {
    Kind kind;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    bool too_large_for_signed = false;
  };
  // Where the parser is: the top object, a list of the top object's, or an element of one.
  enum class Place { outside, top, entries, defects, entry, defect, ignored };
  // The fields of an element; a name that is not UTF-8 comes as hexadecimal, under NAME_hex.
  enum Field : unsigned {
    name, type, size, mode, uid, gid, uname, gname, mtime, sha256, target, sparse, defect, source, reason,
    field_count, unknown = field_count
  };
  static constexpr std::array<const char*, field_count> field_names{
      "name", "type", "size", "mode", "uid", "gid", "uname", "gname", "mtime", "sha256", "target", "sparse",
      "defect", "source", "reason"};

  void fail(const std::string& fault) {
    if (fault_.empty()) fault_ = fault;
  }

  // The key of the value that comes now; "" for an element of a list.
  std::string take_key() {
    std::string key = key_done_ ? std::move(key_) : std::string();
    key_.clear();
    key_done_ = false;
    return key;
  }

  bool open(bool object) {
    const Place here = places_.empty() ? Place::outside : places_.back();
    const std::string key = take_key();
    Place next = Place::ignored;
    if (here == Place::outside) {
      top_is_object_ = object;
      next = object ? Place::top : Place::ignored;
    } else if (here == Place::top && (key == "entries" || key == "defects")) {
      (key == "entries" ? has_entries_ : has_defects_) = !object;
      if (object) fail("its " + key + " are not a list");
      next = object ? Place::ignored : key == "entries" ? Place::entries : Place::defects;
    } else if (here == Place::top && (key == "format" || key == "version" || key == "created" || key == "compression")) {
      fail("its " + key + " is not a plain value");
    } else if (here == Place::entries || here == Place::defects) {
      if (!object) fail("an element of its lists is a list");
      next = !object ? Place::ignored : here == Place::entries ? Place::entry : Place::defect;
      start_element();
    } else if ((here == Place::entry || here == Place::defect) && field_of(key).first != unknown) {
      fail("the " + key + " of an element holds a list or an object");
    }
    places_.push_back(next);
    return true;
  }

  bool close() {
    const Place closing = places_.back();
    places_.pop_back();
    if (closing == Place::entry) manifest_.entries.push_back(finished_entry());
    if (closing == Place::defect) manifest_.defects.push_back(finished_defect());
    return true;
  }

  bool scalar(const Scalar& value) {
    const Place here = places_.empty() ? Place::outside : places_.back();
    if (here == Place::entry || here == Place::defect) {
      element_value(value);
    } else {
      const std::string key = take_key();
      if (here == Place::top) top_value(key, value);
      if (here == Place::entries || here == Place::defects) fail("an element of its lists is not an object");
    }
    return true;
  }

  void top_value(const std::string& key, const Scalar& value) {
    if (key == "format") {
      format_ = value.kind == Kind::string ? text_ : std::string();
    } else if (key == "version") {
      version_ok_ = value.kind == Kind::whole && value.unsigned_value == static_cast<std::uint64_t>(format_version);
    } else if (key == "created" || key == "compression") {
      if (value.kind != Kind::string) return fail("its " + key + " is not a string");
      (key == "created" ? manifest_.created : manifest_.compression) = text_;
      (key == "created" ? has_created_ : has_compression_) = true;
    } else if (key == "entries" || key == "defects") {
      fail("its " + key + " are not a list");
    }
  }

  void start_element() {
    entry_ = ManifestEntry{};
    defect_ = Defect{};
    seen_ = 0;
    hex_seen_ = 0;
  }

  // Which field the key names, and whether as hexadecimal.
  std::pair<Field, bool> field_of(std::string_view key) const {
    bool hex = false;
    if (key.ends_with("_hex")) {
      key.remove_suffix(4);
      hex = true;
    }
    for (unsigned field = 0; field < field_count; ++field) {
      if (key == field_names[field]) return {static_cast<Field>(field), hex};
    }
    return {unknown, false};
  }

  void element_value(const Scalar& value) {
    const auto [field, hex] = field_of(key_done_ ? std::string_view(key_) : std::string_view());
    const std::string key = take_key();
    if (field == unknown) return;
    const bool entry = places_.back() == Place::entry;
    if (hex) {
      if (value.kind != Kind::string) return fail("the " + key + " of an element is not a string");
      hex_text_[field] = text_;
      hex_seen_ |= 1u << field;
      return;
    }
    seen_ |= 1u << field;
    switch (field) {
      case size: return set_unsigned(value, key, entry_.size, UINT64_MAX);
      case mode: {
        std::uint64_t mode_value = 0;
        set_unsigned(value, key, mode_value, UINT_MAX);
        entry_.mode = static_cast<unsigned>(mode_value);
        return;
      }
      case uid: return set_signed(value, key, entry_.uid);
      case gid: return set_signed(value, key, entry_.gid);
      case mtime: return set_signed(value, key, entry_.mtime);
      case sparse:
        if (value.kind != Kind::boolean) return fail("the " + key + " of an element is not true or false");
        entry_.sparse = value.unsigned_value != 0;
        return;
      default:
        if (value.kind != Kind::string) return fail("the " + key + " of an element is not a string");
        text_field(field, entry) = text_;
    }
  }

  std::string& text_field(Field field, bool entry) {
    switch (field) {
      case name: return entry ? entry_.name : defect_.name;
      case type: return entry_.type;
      case uname: return entry_.uname;
      case gname: return entry_.gname;
      case sha256: return entry_.sha256;
      case target: return entry_.target;
      case defect: return entry_.defect;
      case source: return defect_.source;
      case reason: return defect_.reason;
      default: return ignored_text_;
    }
  }

  void set_unsigned(const Scalar& value, const std::string& key, std::uint64_t& to, std::uint64_t limit) {
    if (value.kind != Kind::whole || value.unsigned_value > limit) {
      return fail("the " + key + " of an element is out of range");
    }
    to = value.unsigned_value;
  }

  void set_signed(const Scalar& value, const std::string& key, std::int64_t& to) {
    if ((value.kind != Kind::whole && value.kind != Kind::negative) || value.too_large_for_signed) {
      return fail("the " + key + " of an element is out of range");
    }
    to = value.signed_value;
  }

  bool seen(Field field) const { return (seen_ & (1u << field)) != 0; }

  // A name given only as hexadecimal becomes its bytes.
  void take_hex(Field field, std::string& to) {
    if (seen(field) || (hex_seen_ & (1u << field)) == 0) return;
    try {
      to = from_hex(hex_text_[field]);
    } catch (const std::exception& error) {
      fail(error.what());
    }
  }

  void require(std::initializer_list<Field> fields) {
    for (const Field field : fields) {
      if (!seen(field)) fail(std::string("an element has no ") + field_names[field]);
    }
  }

  ManifestEntry finished_entry() {
    require({type, size, mode, uid, gid, mtime});
    take_hex(name, entry_.name);
    take_hex(uname, entry_.uname);
    take_hex(gname, entry_.gname);
    take_hex(target, entry_.target);
    return std::move(entry_);
  }

  Defect finished_defect() {
    require({reason});
    take_hex(source, defect_.source);
    take_hex(name, defect_.name);
    return std::move(defect_);
  }

  Manifest& manifest_;
  std::vector<Place> places_;
  std::string key_;
  bool key_done_ = false;
  std::string text_;
  ManifestEntry entry_;
  Defect defect_;
  unsigned seen_ = 0;
  unsigned hex_seen_ = 0;
  std::array<std::string, field_count> hex_text_;
  std::string ignored_text_;
  bool top_is_object_ = false;
  std::optional<std::string> format_;
  bool version_ok_ = false;
  bool has_created_ = false;
  bool has_compression_ = false;
  bool has_entries_ = false;
  bool has_defects_ = false;
  std::string fault_;  // the first thing found wrong
};

}  // namespace

std::string manifest_to_json(const Manifest& manifest) {
  JsonWriter out = manifest_members(manifest, manifest_format);
  out.close('}');
  return out.take() + "\n";
}

// The members a meta file shares with its manifest, taken over from the manifest's text as
// manifest_to_json wrote it, rather than written out entry by entry once more; the document stays
// open for more.
JsonWriter meta_members_from(const std::string& manifest_text) {
  const std::string manifest_head = std::string("{\"format\":\"") + manifest_format + "\"";
  const std::string meta_head = std::string("{\"format\":\"") + meta_format + "\"";
  const std::string_view tail = "}\n";
  if (!manifest_text.starts_with(manifest_head) || !manifest_text.ends_with(tail)) {
    throw Error("the manifest's text to write into the meta file is not a manifest's");
  }
  constexpr std::size_t room_for_the_rest = 4096;
  JsonWriter out(manifest_text.size() + room_for_the_rest);
  out.continue_after(meta_head);
  out.continue_after(std::string_view(manifest_text).substr(
      manifest_head.size(), manifest_text.size() - manifest_head.size() - tail.size()));
  return out;
}

std::string meta_to_json(const MetaFile& meta, const std::string* manifest_text) {
  JsonWriter out = manifest_text ? meta_members_from(*manifest_text) : manifest_members(meta.manifest, meta_format);
  json::object archive;
  put_bytes(archive, "path", meta.archive.path);
  if (!meta.archive.record_id.empty()) put_bytes(archive, "record_id", meta.archive.record_id);
  archive["size"] = meta.archive.size;
  archive["sha256"] = meta.archive.sha256;
  archive["format"] = "pax";
  if (!meta.archive.signature.empty()) put_bytes(archive, "signature", meta.archive.signature);
  if (!meta.archive.cipher.empty()) archive["encryption"] = meta.archive.cipher;  // the name, never the key
  out.key("archive");
  out.value(archive);
  out.key("settings");
  out.value(meta.archive.settings);
  if (meta.archive.reference_meta) {
    json::object reference;
    put_bytes(reference, "meta", *meta.archive.reference_meta);
    // Every backup is a full copy; a reference is recorded, not used to leave data out.
    reference["packed"] = "full copy";
    out.key("reference");
    out.value(reference);
  }
  out.close('}');
  return out.take() + "\n";
}

Manifest manifest_from_json(const std::string& text) {
  Manifest manifest;
  // Room for as many entries as the text can hold (each takes 64 bytes at the least): a list of
  // many is never moved as it grows, and what is not used is never touched.
  manifest.entries.reserve(std::min<std::size_t>(text.size() / 64, std::size_t{1} << 20));
  json::basic_parser<ManifestReader> parser(json::parse_options{}, manifest);
  json::error_code error;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
  if (!error && used < text.size()) error = json::error::extra_data;
  if (error) throw Error(std::string("not a ") + manifest_format + " document: " + error.message());
  parser.handler().check_document();
  return manifest;
}

MetaFile meta_from_json(const std::string& text) {
  const json::value document = parse_document(text, meta_format);
  const auto& object = document.as_object();
  return guarded(meta_format, [&] {
    MetaFile meta;
    meta.manifest = manifest_from_object(object);
    const auto& archive = object.at("archive").as_object();
    meta.archive.path = get_bytes(archive, "path");
    meta.archive.record_id = get_bytes(archive, "record_id");
    meta.archive.size = json::value_to<std::uint64_t>(archive.at("size"));
    meta.archive.sha256 = std::string(archive.at("sha256").as_string());
    meta.archive.signature = get_bytes(archive, "signature");
    if (const auto* cipher = archive.if_contains("encryption")) meta.archive.cipher = std::string(cipher->as_string());
    if (const auto* settings = object.if_contains("settings")) meta.archive.settings = settings->as_object();
    if (const auto* reference = object.if_contains("reference")) {
      meta.archive.reference_meta = get_bytes(reference->as_object(), "meta");
    }
    return meta;
  });
}

MetaFile read_meta_file(const std::string& path) {
  try {
    return meta_from_json(read_small_file(path, meta_file_limit));
  } catch (const Terminated&) {
    throw;  // a FIFO's wait that a termination signal ended: the run ends by it
  } catch (const Error& error) {
    throw Error("meta file " + path + ": " + error.what());
  }
}

std::string utc_now_iso() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace krfd
