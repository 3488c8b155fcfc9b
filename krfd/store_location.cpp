/*
 * Turns the -M value into either a local absolute directory or an ssh location, and checks the
 * record ids used inside a store. The whole value is screened for control characters first; an ssh
 * value is then split into user, host, port and directory, with each part kept to a narrow set of
 * characters so that ssh cannot read it as an option. The record helpers build and check
 * "T/N.krfd" style paths component by component.
 */
#include "store_location.h"

#include <algorithm>
#include <charconv>

#include "console.h"
#include "krfd_error.h"

namespace krfd {
namespace {

constexpr std::string_view ssh_scheme = "ssh://";

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // The cast makes bytes from 0x80 up, which are negative as plain char, count as ordinary; only
  // bytes below 0x20 and 0x7f (DEL) count as control.
  return byte < 0x20 || byte == 0x7f;
}

bool has_control(const std::string& text) { return std::any_of(text.begin(), text.end(), is_control); }

[[noreturn]] void unsupported(const std::string& value, const std::string& why) {
  throw Error("unsupported media store '" + printable(value) + "' (" + why +
              "): give an absolute directory or ssh://[user@]host[:port]/absolute/directory");
}

// Names ssh takes as they are: never an option word, never anything a shell would read.
bool is_plain_name(const std::string& text, std::string_view extra) {
  // A leading '-' would let ssh read the name as an option word, so it is refused, as is an empty
  // name.
  if (text.empty() || text.front() == '-') return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

bool is_port(const std::string& text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text ("22x"), and the range refuses "0" and "70000"; from_chars
  // reports a value too large for unsigned as an error too.
  return !text.empty() && error == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

SshLocation parse_ssh(const std::string& value) {
  SshLocation location;
  location.text = value;
  const std::string rest = value.substr(ssh_scheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos) unsupported(value, "no absolute directory after the host");
  location.directory = rest.substr(slash);
  std::string authority = rest.substr(0, slash);
  // The last '@' splits off the user; an earlier '@' stays in the user and fails the name check.
  if (const auto at = authority.rfind('@'); at != std::string::npos) {
    location.user = authority.substr(0, at);
    authority.erase(0, at + 1);
    if (!is_plain_name(location.user, "._-")) unsupported(value, "not a user name: '" + location.user + "'");
  }
  // "[::1]:2222" gives host "::1" and leaves ":2222" for the port; "[]" leaves an empty host,
  // which the name check refuses.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) unsupported(value, "an IPv6 address needs its closing ']'");
    location.host = authority.substr(1, close - 1);
    if (!is_plain_name(location.host, ":.")) unsupported(value, "not an IPv6 address: '" + location.host + "'");
    authority.erase(0, close + 1);
    if (!authority.empty() && authority.front() != ':') unsupported(value, "text after the IPv6 address");
  } else {
    // "h:22" gives host "h" and ":22"; without a colon the authority is emptied.
    const auto colon = authority.find(':');
    location.host = authority.substr(0, colon);
    authority.erase(0, colon == std::string::npos ? authority.size() : colon);
    if (!is_plain_name(location.host, ".-_")) unsupported(value, "not a host name: '" + location.host + "'");
  }
  // Here the authority is empty or starts with ':'; "h:" leaves an empty port, which is_port
  // refuses.
  if (!authority.empty()) {
    location.port = authority.substr(1);
    if (!is_port(location.port)) unsupported(value, "not a port: '" + location.port + "'");
  }
  return location;
}

}  // namespace

StoreLocation parse_store_location(const std::string& value) {
  // Checked before the form is told apart, so every form refuses control characters.
  if (has_control(value)) unsupported(value, "it holds control characters");
  if (value.compare(0, ssh_scheme.size(), ssh_scheme) == 0) return parse_ssh(value);
  if (value.find("://") != std::string::npos) unsupported(value, "only ssh:// reaches another host");
  if (value.empty() || value.front() != '/') unsupported(value, "not an absolute directory");
  return DirectoryLocation{value};
}

bool is_valid_store_component(const std::string& word) {
  return !word.empty() && word != "." && word != ".." && word.find('/') == std::string::npos && !has_control(word);
}

bool is_valid_record_id(const std::string& id) {
  // A trailing slash or "a//b" yields an empty component below, so both fail as well.
  if (id.empty() || id.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = id.find('/', start);
    // "T/N.krfd" is checked as "T", then "N.krfd" (the last taken to the end), giving true.
    if (!is_valid_store_component(id.substr(start, slash == std::string::npos ? std::string::npos : slash - start))) {
      return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

void check_record_id(const std::string& id) {
  if (!is_valid_record_id(id)) {
    throw Error("not a record id of a media store: '" + printable(id) +
                "' (a relative path without empty, '.' or '..' components and without control characters)");
  }
}

std::string record_id_for(const std::string& task_id, const std::string& archive_name) {
  if (!is_valid_store_component(task_id)) {
    throw Error("the task id (-T) '" + printable(task_id) + "' cannot name a directory of the media store");
  }
  if (!is_valid_store_component(archive_name)) {
    throw Error("the archive name (-N/-U) '" + printable(archive_name) + "' cannot name a file of the media store");
  }
  // Task "T" and archive "N" give "T/N.krfd"; since both parts passed the check, the result is a
  // valid record id.
  return task_id + "/" + archive_name + ".krfd";
}

std::string meta_path_of(const std::string& record_id) { return record_id + ".meta"; }
std::string signature_path_of(const std::string& record_id) { return record_id + ".signature"; }

}  // namespace krfd
