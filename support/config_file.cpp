/*
 * Reads a settings file into an ordered list of comment and variable lines plus a map from
 * variable names to their list positions, and writes it back by replacing the whole file. Loading
 * trims each line, drops blank ones and splits the rest at the first run of blanks. A repeated
 * name updates the existing line instead of adding one. Each Variable points at its name's key
 * inside the map, so the list and the map are changed together. Copies rebuild their lines through
 * addComment and addVariable.
 */
#include "config_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <locale>
#include <sstream>
#include <string>

#include <boost/algorithm/string/trim.hpp>

#include "kr_file_io.h"
#include "kr_quoting.h"

namespace kr_config {

namespace {

// Only space and tab separate name from value; other whitespace inside a line stays in the name or
// value.
bool is_blank(const char c) { return c == ' ' || c == '\t'; }

}  // namespace

namespace {

// Read from the kernel's status of the process, which leaves the mask as it is; asked of umask
// itself (set and set back) where that status has no such line.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) != 0) continue;
    char* end = nullptr;
    // Parses octal after the six-character prefix; strtoul skips the tab first, so "Umask:\t0022"
    // gives 022 (decimal 18).
    const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
    if (end != line.c_str() + 6 && mask <= 0777) return static_cast<mode_t>(mask);
    break;
  }
  // umask can only be read by setting it, so the old mask is written straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

bool replace_file_contents(const std::string& path, const std::string& content, std::string* failure) {
  // Private from its creation on: whoever opens the file keeps the access it had then.
  korvane::ReplacingFile temporary(path, 0600);
  // The owner, ACL and mode the file will have are set before any of the new content is in it.
  // A new file gets the bits a plain creation gives.
  const bool replaced = temporary.is_open() &&
                        temporary.take_over_owner_attributes_and_mode(0666 & ~current_umask()) &&
                        temporary.write(content) && temporary.commit();
  // `failure` is written only when the replacement fails and the caller passed a place for it.
  if (!replaced && failure != nullptr) *failure = temporary.failure();
  return replaced;
}

ConfigFile::ConfigFile(const std::string& path) { load(path); }

ConfigFile::ConfigFile(const ConfigFile& other) { copy_lines_from(other); }

ConfigFile& ConfigFile::operator=(const ConfigFile& other) {
  // Built aside first: a failed copy leaves the target as it was, and self-assignment is safe.
  ConfigFile copy(other);
  // Swapping only after the copy is fully built means an exception leaves this object unchanged.
  entities_.swap(copy.entities_);
  variables_.swap(copy.variables_);  // map nodes keep their addresses, so the name pointers stay valid
  // Like the copy constructor, the target ends up with no file name.
  file_name_.clear();
  return *this;
}

void ConfigFile::copy_lines_from(const ConfigFile& other) {
  for (const auto& entity : other.entities_) {
    if (const auto* comment = dynamic_cast<const Comment*>(entity.get())) {
      // The pure text is passed so that addComment does not get a second '#'.
      addComment(comment->getPure());
    } else if (const auto* variable = dynamic_cast<const Variable*>(entity.get())) {
      // addVariable re-indexes the name here, so the new Variable points into this object's map
      // and not into `other`'s.
      addVariable(variable->getName(), variable->getValue());
    } else {
      throw WrongConfigException("Unsupported format data " + korvane_common::single_quoted(entity->get()));
    }
  }
}

bool ConfigFile::loadConfig(std::string& error) {
  std::ifstream file(file_name_);
  if (!file.is_open()) {
    error = "Can't open file " + korvane_common::single_quoted(file_name_);
    return false;
  }
  std::string line;
  while (std::getline(file, line)) {
    // Lines are trimmed at both ends, so blank lines and indentation are lost on save.
    boost::algorithm::trim(line, std::locale::classic());
    if (!line.empty()) {
      add_line(line);
    }
  }
  return true;
}

void ConfigFile::add_line(const std::string& trimmed_line) {
  if (trimmed_line.front() == commentSign) {
    addComment(trimmed_line.substr(1));
    return;
  }
  std::size_t name_end = 0;
  // "port  8080" gives name "port" and value "8080"; a line with no blank gets an empty value.
  while (name_end < trimmed_line.size() && !is_blank(trimmed_line[name_end])) {
    ++name_end;
  }
  std::size_t value_start = name_end;
  while (value_start < trimmed_line.size() && is_blank(trimmed_line[value_start])) {
    ++value_start;
  }
  addVariable(trimmed_line.substr(0, name_end), trimmed_line.substr(value_start));
}

void ConfigFile::load(const std::string& path) {
  file_name_ = path;
  std::string error;
  // loadConfig appends to what is already held; it does not clear first.
  if (!loadConfig(error)) {
    throw WrongConfigException(error);
  }
}

std::string ConfigFile::to_text() const {
  std::ostringstream text;
  for (const auto& entity : entities_) {
    // The ConfigEntity operator ends each line with std::endl, so the text always ends with a
    // newline.
    text << *entity;
  }
  return text.str();
}

bool ConfigFile::save(const std::string& path, std::string* failure) const {
  return replace_file_contents(path, to_text(), failure);
}

std::string ConfigFile::operator[](const std::string& name) const {
  const auto found = variables_.find(name);
  if (found == variables_.end()) {
    throw VariableAbsentException(name);
  }
  // The static_cast relies on only Variable lines ever being indexed in variables_.
  return static_cast<const Variable&>(**found->second).getValue();
}

void ConfigFile::addVariable(const std::string& name, const std::string& value) {
  // A repeated name keeps its first line and position and takes the newer value.
  if (const auto found = variables_.find(name); found != variables_.end()) {
    static_cast<Variable&>(**found->second).setValue(value);
    return;
  }
  // The map node comes first so that the Variable can point at its key. If push_back throws, the
  // node is erased so that no index entry is left without a line.
  const auto indexed = variables_.emplace(name, entities_.end()).first;
  try {
    entities_.push_back(std::make_shared<Variable>(&indexed->first, value));
  } catch (...) {
    variables_.erase(indexed);
    throw;
  }
  indexed->second = std::prev(entities_.end());
}

void ConfigFile::addComment(const std::string& text) { entities_.push_back(std::make_shared<Comment>(text)); }

void ConfigFile::removeVariable(const std::string& name) {
  const auto found = variables_.find(name);
  if (found == variables_.end()) {
    throw VariableAbsentException(name);
  }
  entities_.erase(found->second);
  variables_.erase(found);
}

void ConfigFile::removeComment(const std::string& line) {
  for (auto entity = entities_.begin(); entity != entities_.end(); ++entity) {
    // The comparison uses get(), which includes the leading '#'.
    if ((*entity)->getType() == CommentType && (*entity)->get() == line) {
      entities_.erase(entity);
      return;
    }
  }
}

bool ConfigFile::commentExists(const std::string& line) const {
  for (const auto& entity : entities_) {
    if (entity->getType() == CommentType && entity->get() == line) {
      return true;
    }
  }
  return false;
}

bool ConfigFile::variableExists(const std::string& name) const { return variables_.count(name) != 0; }

void ConfigFile::clear() {
  variables_.clear();
  entities_.clear();
  file_name_.clear();
}

std::ostream& operator<<(std::ostream& stream, ConfigEntity& entity) { return stream << entity.get() << std::endl; }

}  // namespace kr_config
