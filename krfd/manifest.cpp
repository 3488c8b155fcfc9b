#include "manifest.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "digest.h"
#include "file_util.h"
#include "kr_crypto.h"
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

// What a field of a document holds. A name (`bytes`) is a string, or under NAME_hex, when it is
// not UTF-8, its bytes as pairs of hexadecimal digits.
enum class Holds { text, bytes, whole, integer, boolean, list, object };

// Where the parser is: in an object this reader knows (the top one, an element of its lists, the
// archive or the reference of a meta file; these come first), in one of the lists, in the settings
// of a meta file (kept as they are), or in a value no one reads.
enum class Place { top, entry, defect, archive, reference, entries, defects, settings, ignored };

// The plain members of the top object.
struct Head {
  std::string format;
  // Stays so when it is missing or is no whole number, which is a fault of its own.
  std::uint64_t version = format_version;
  std::string created;
  std::string compression;
};

// The meta file of the backup a meta file's backup was made against.
struct Reference {
  std::string meta;
};

template <typename Record>
using Destination = std::variant<std::monostate, std::string Record::*, std::uint64_t Record::*, unsigned Record::*,
                                 std::int64_t Record::*, bool Record::*>;

// A field: its name, what it holds, where a Record keeps it (nowhere for a field no one reads,
// and for a list or an object), and what is inside it when it is a list or an object.
template <typename Record>
struct Field {
  std::string_view name;
  Holds holds;
  bool required;
  Destination<Record> to = {};
  Place inside = Place::ignored;
};

// A field the writer always writes is required, but for one that tells nothing (the archive's
// format is always "pax"; whether the pack was complete, its defects tell): such a one is taken
// when it is there. Each field has one kind.
constexpr std::array<Field<Head>, 10> head_fields{{
    {"format", Holds::text, true, &Head::format},
    {"version", Holds::whole, true, &Head::version},
    {"created", Holds::text, true, &Head::created},
    {"compression", Holds::text, true, &Head::compression},
    {"complete", Holds::boolean, false},
    {"entries", Holds::list, true, {}, Place::entries},
    {"defects", Holds::list, true, {}, Place::defects},
    // Only in a meta file.
    {"archive", Holds::object, true, {}, Place::archive},
    {"settings", Holds::object, true, {}, Place::settings},
    {"reference", Holds::object, false, {}, Place::reference},
}};
constexpr std::size_t manifest_head_fields = 7;

constexpr std::array<Field<ManifestEntry>, 13> entry_fields{{
    {"name", Holds::bytes, true, &ManifestEntry::name},
    {"type", Holds::text, true, &ManifestEntry::type},
    {"size", Holds::whole, true, &ManifestEntry::size},
    {"mode", Holds::whole, true, &ManifestEntry::mode},
    {"uid", Holds::integer, true, &ManifestEntry::uid},
    {"gid", Holds::integer, true, &ManifestEntry::gid},
    {"uname", Holds::bytes, false, &ManifestEntry::uname},
    {"gname", Holds::bytes, false, &ManifestEntry::gname},
    {"mtime", Holds::integer, true, &ManifestEntry::mtime},
    {"sha256", Holds::text, false, &ManifestEntry::sha256},
    {"target", Holds::bytes, false, &ManifestEntry::target},
    {"sparse", Holds::boolean, false, &ManifestEntry::sparse},
    {"defect", Holds::text, false, &ManifestEntry::defect},
}};

constexpr std::array<Field<Defect>, 3> defect_fields{{
    {"source", Holds::bytes, true, &Defect::source},
    {"name", Holds::bytes, true, &Defect::name},
    {"reason", Holds::text, true, &Defect::reason},
}};

constexpr std::array<Field<ArchiveFacts>, 7> archive_fields{{
    {"path", Holds::bytes, true, &ArchiveFacts::path},
    {"record_id", Holds::bytes, false, &ArchiveFacts::record_id},
    {"size", Holds::whole, true, &ArchiveFacts::size},
    {"sha256", Holds::text, true, &ArchiveFacts::sha256},
    {"format", Holds::text, false},
    {"signature", Holds::bytes, false, &ArchiveFacts::signature},
    {"encryption", Holds::text, false, &ArchiveFacts::cipher},
}};

constexpr std::array<Field<Reference>, 2> reference_fields{{
    {"meta", Holds::bytes, true, &Reference::meta},
    {"packed", Holds::text, false},
}};

// Reads a manifest or a meta file as the parser goes through its text, into the Manifest and the
// ArchiveFacts themselves: no document of values is built for its entries, which for a tree of
// many files would take more memory and time than the entries themselves. Only the settings of a
// meta file, kept as they are, become values. A key given twice in any object, a required field
// missing and a field of another kind are faults; fields it does not know are left alone.
class ManifestReader {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  using error_code = json::error_code;
  using string_view = json::string_view;

  // A meta file's reader is given where its archive's facts go; a manifest's is not.
  ManifestReader(Manifest& manifest, ArchiveFacts* archive)
      : manifest_(manifest),
        archive_(archive),
        format_(archive ? meta_format : manifest_format),
        head_fields_(head_fields.data(), archive ? head_fields.size() : manifest_head_fields) {}

  // Throws krfd::Error on a text that is not a document of the reader's format, once it is all read.
  void finish_document() {
    if (!top_is_object_ || head_.format != format_) throw Error(std::string("not a ") + format_ + " document");
    if (head_.version != format_version) throw Error(std::string("unknown version of ") + format_);
    if (!fault_.empty()) throw Error(std::string("malformed ") + format_ + " document: " + fault_);
    manifest_.created = std::move(head_.created);
    manifest_.compression = std::move(head_.compression);
  }

  const char* format() const { return format_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return open(true); }
  bool on_object_end(std::size_t size, error_code&) { return close(size); }
  bool on_array_begin(error_code&) { return open(false); }
  bool on_array_end(std::size_t size, error_code&) { return close(size); }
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
  bool on_double(double value, string_view, error_code&) { return scalar({Kind::real, 0, 0, false, value}); }
  bool on_bool(bool value, error_code&) { return scalar({Kind::boolean, value ? 1u : 0u}); }
  bool on_null(error_code&) { return scalar({Kind::null}); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  // An integral number is `whole` or `negative`; a number written with a fraction or an exponent
  // is `real`, whatever its value.
  enum class Kind { string, whole, negative, real, boolean, null };
  // A value that is no container; a string's text is in text_.
  struct Scalar {
    Kind kind;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    bool too_large_for_signed = false;
    double real_value = 0;
  };
  // An object or a list the parser is in.
  struct Level {
    Level(Place place, bool object) : place(place), object(object) {}

    Place place;
    bool object;
    unsigned given = 0;         // the fields of a known object given so far, by their place in its table
    unsigned given_as_hex = 0;  // those of them given as NAME_hex
    std::unordered_set<std::string> other_keys;  // every other key of an object
  };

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

  // Calls visit(record, fields) for an object this reader knows.
  template <typename Visit>
  void with_record(Place place, Visit&& visit) {
    switch (place) {
      case Place::top: return visit(head_, head_fields_);
      case Place::entry: return visit(entry_, std::span<const Field<ManifestEntry>>(entry_fields));
      case Place::defect: return visit(defect_, std::span<const Field<Defect>>(defect_fields));
      case Place::archive: return visit(*archive_, std::span<const Field<ArchiveFacts>>(archive_fields));
      case Place::reference: return visit(reference_, std::span<const Field<Reference>>(reference_fields));
      default: return;
    }
  }

  static bool is_record(Place place) { return place <= Place::reference; }

  static const char* owner_of(Place place) {
    switch (place) {
      case Place::archive: return "the archive";
      case Place::reference: return "the reference";
      default: return "an element";
    }
  }

  // How a message names the object at `place`, and one of its fields.
  static std::string subject(Place place) { return place == Place::top ? "it" : owner_of(place); }
  static std::string field_phrase(Place place, const std::string& key) {
    return place == Place::top ? "its " + key : "the " + key + " of " + owner_of(place);
  }

  void note_other_key(Level& level, const std::string& key) {
    if (level.object && !level.other_keys.insert(key).second) fail("the key " + key + " appears twice in one object");
  }

  // The field of a known object `key` names, and whether as NAME_hex; nullptr for a key it does
  // not know. A field given twice, under its name or as NAME_hex, is a fault.
  template <typename Record>
  std::pair<const Field<Record>*, bool> field_given(Level& level, std::span<const Field<Record>> fields,
                                                    const std::string& key) {
    std::string_view name = key;
    const bool hex = name.ends_with("_hex");
    if (hex) name.remove_suffix(4);
    const auto found = std::find_if(fields.begin(), fields.end(), [&](const auto& field) {
      return field.name == name && (!hex || field.holds == Holds::bytes);
    });
    if (found == fields.end()) {
      note_other_key(level, key);
      return {nullptr, false};
    }
    const unsigned bit = 1u << (found - fields.begin());
    if ((level.given & bit) != 0) {
      const bool both = ((level.given_as_hex & bit) != 0) != hex;
      fail(both ? subject(level.place) + " holds both " + std::string(name) + " and " + std::string(name) + "_hex"
                : "the key " + key + " appears twice in one object");
    }
    level.given |= bit;
    if (hex) level.given_as_hex |= bit;
    return {&*found, hex};
  }

  void require_given(const Level& level) {
    with_record(level.place, [&](auto&, auto fields) {
      for (std::size_t at = 0; at < fields.size(); ++at) {
        if (fields[at].required && (level.given & (1u << at)) == 0) {
          fail(subject(level.place) + " has no " + std::string(fields[at].name));
        }
      }
    });
  }

  bool open(bool object) {
    const std::string key = take_key();
    if (levels_.empty()) {
      top_is_object_ = object;
      levels_.emplace_back(object ? Place::top : Place::ignored, object);
      return true;
    }
    Level& parent = levels_.back();
    Place next = Place::ignored;
    if (is_record(parent.place)) {
      with_record(parent.place, [&](auto&, auto fields) { next = container_field(parent, fields, key, object); });
    } else if (parent.place == Place::entries || parent.place == Place::defects) {
      if (!object) fail("an element of its lists is a list");
      next = !object ? Place::ignored : parent.place == Place::entries ? Place::entry : Place::defect;
    } else {
      note_other_key(parent, key);
      if (parent.place == Place::settings) next = Place::settings;
      if (parent.place == Place::settings && parent.object) settings_.push_key(key);
    }
    start(next, parent.place);
    levels_.emplace_back(next, object);
    return true;
  }

  // The place a list or an object under `key` of a known object leads to.
  template <typename Record>
  Place container_field(Level& level, std::span<const Field<Record>> fields, const std::string& key, bool object) {
    const auto [field, hex] = field_given(level, fields, key);
    if (!field) return Place::ignored;
    if (field->holds == (object ? Holds::object : Holds::list)) return field->inside;
    if (field->holds == Holds::list || field->holds == Holds::object) {
      wrong_container(level.place, key, field->holds);
    } else {
      fail(field_phrase(level.place, key) + " holds a list or an object");
    }
    return Place::ignored;
  }

  void wrong_container(Place place, const std::string& key, Holds holds) {
    const char* is = key.ends_with('s') ? " are" : " is";  // entries, defects, settings
    fail(field_phrase(place, key) + is + (holds == Holds::list ? " not a list" : " not an object"));
  }

  // A known object, or the settings, begin: each element begins empty.
  void start(Place place, Place parent) {
    if (place == Place::entry) entry_ = ManifestEntry{};
    if (place == Place::defect) defect_ = Defect{};
    if (place == Place::settings && parent == Place::top) settings_.reset();
  }

  bool close(std::size_t size) {
    const Level& level = levels_.back();
    require_given(level);
    if (level.place == Place::entry) manifest_.entries.push_back(std::move(entry_));
    if (level.place == Place::defect) manifest_.defects.push_back(std::move(defect_));
    if (level.place == Place::reference) archive_->reference_meta = std::move(reference_.meta);
    if (level.place == Place::settings) {
      level.object ? settings_.push_object(size) : settings_.push_array(size);
    }
    const Place closed = level.place;
    levels_.pop_back();
    if (closed == Place::settings && levels_.back().place == Place::top) {
      json::value settings = settings_.release();
      archive_->settings = std::move(settings.as_object());
    }
    return true;
  }

  bool scalar(const Scalar& value) {
    if (levels_.empty()) return true;  // a document that is no object
    Level& parent = levels_.back();
    const std::string key = take_key();
    if (is_record(parent.place)) {
      with_record(parent.place, [&](auto& record, auto fields) {
        const auto [field, hex] = field_given(parent, fields, key);
        if (field) take(record, *field, hex, value, parent.place, key);
      });
    } else if (parent.place == Place::entries || parent.place == Place::defects) {
      fail("an element of its lists is not an object");
    } else {
      note_other_key(parent, key);
      if (parent.place == Place::settings) keep_setting(parent, key, value);
    }
    return true;
  }

  void keep_setting(const Level& level, const std::string& key, const Scalar& value) {
    if (level.object) settings_.push_key(key);
    switch (value.kind) {
      case Kind::string: return settings_.push_string(text_);
      case Kind::whole:
        if (value.too_large_for_signed) return settings_.push_uint64(value.unsigned_value);
        return settings_.push_int64(value.signed_value);
      case Kind::negative: return settings_.push_int64(value.signed_value);
      case Kind::real: return settings_.push_double(value.real_value);
      case Kind::boolean: return settings_.push_bool(value.unsigned_value != 0);
      case Kind::null: return settings_.push_null();
    }
  }

  // A plain value for a field of a known object: of the field's kind, or a fault.
  template <typename Record>
  void take(Record& record, const Field<Record>& field, bool hex, const Scalar& value, Place place,
            const std::string& key) {
    const bool integral = value.kind == Kind::whole || value.kind == Kind::negative;
    switch (field.holds) {
      case Holds::text:
      case Holds::bytes:
        if (value.kind != Kind::string) return fail(field_phrase(place, key) + " is not a string");
        if (!hex) return put(record, field.to, text_);
        if (auto bytes = korvane::crypto::from_hex(text_)) return put(record, field.to, std::move(*bytes));
        return fail("bad hexadecimal " + std::string(field.name) + " in " + (archive_ ? "meta file" : "manifest"));
      case Holds::whole: {
        if (!integral) return fail(field_phrase(place, key) + " is not a whole number");
        const bool narrow = std::holds_alternative<unsigned Record::*>(field.to);
        if (value.kind == Kind::negative || value.unsigned_value > (narrow ? UINT_MAX : UINT64_MAX)) {
          return fail(field_phrase(place, key) + " is out of range");
        }
        if (narrow) return put(record, field.to, static_cast<unsigned>(value.unsigned_value));
        return put(record, field.to, value.unsigned_value);
      }
      case Holds::integer:
        if (!integral) return fail(field_phrase(place, key) + " is not a whole number");
        if (value.too_large_for_signed) return fail(field_phrase(place, key) + " is out of range");
        return put(record, field.to, value.signed_value);
      case Holds::boolean:
        if (value.kind != Kind::boolean) return fail(field_phrase(place, key) + " is not true or false");
        return put(record, field.to, value.unsigned_value != 0);
      case Holds::list:
      case Holds::object: return wrong_container(place, key, field.holds);
    }
  }

  template <typename Record, typename Value>
  static void put(Record& record, const Destination<Record>& to, Value&& value) {
    using Member = std::decay_t<Value> Record::*;
    if (const auto* member = std::get_if<Member>(&to)) record.*(*member) = std::forward<Value>(value);
  }

  Manifest& manifest_;
  ArchiveFacts* archive_;
  const char* format_;
  std::span<const Field<Head>> head_fields_;
  std::vector<Level> levels_;
  std::string key_;
  bool key_done_ = false;
  std::string text_;
  Head head_;
  ManifestEntry entry_;
  Defect defect_;
  Reference reference_;
  json::value_stack settings_;
  bool top_is_object_ = false;
  std::string fault_;  // the first thing found wrong
};

// Reads `text`, a manifest or, when `archive` is given, a meta file. Throws krfd::Error on a text
// that is not a document of that format.
void read_document(const std::string& text, Manifest& manifest, ArchiveFacts* archive) {
  // Room for as many entries as the text can hold (each takes 64 bytes at the least): a list of
  // many is never moved as it grows, and what is not used is never touched.
  manifest.entries.reserve(std::min<std::size_t>(text.size() / 64, std::size_t{1} << 20));
  json::basic_parser<ManifestReader> parser(json::parse_options{}, manifest, archive);
  json::error_code error;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
  if (!error && used < text.size()) error = json::error::extra_data;
  if (error) throw Error(std::string("not a ") + parser.handler().format() + " document: " + error.message());
  parser.handler().finish_document();
}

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
  read_document(text, manifest, nullptr);
  return manifest;
}

MetaFile meta_from_json(const std::string& text) {
  MetaFile meta;
  read_document(text, meta.manifest, &meta.archive);
  return meta;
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
