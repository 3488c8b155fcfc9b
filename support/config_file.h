// Plain-text settings files made of comment lines ("#text") and variable lines ("name value"),
// kept in memory as an ordered list of lines with an index of the variables.
#pragma once

#include <exception>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace kr_config {

inline constexpr char commentSign = '#';

enum ConfigEntityType { CommentType = 0, VariableType = 1 };

// One line of a configuration file.
class ConfigEntity {
 public:
  explicit ConfigEntity(ConfigEntityType type) : type_(type) {}
  virtual ~ConfigEntity() = default;
  // The line as written to the file.
  virtual std::string get() const = 0;
  ConfigEntityType getType() const { return type_; }

 private:
  ConfigEntityType type_;
};

class Comment : public ConfigEntity {
 public:
  explicit Comment(const std::string& text) : ConfigEntity(CommentType), text_(text) {}
  std::string get() const override { return commentSign + text_; }
  std::string getPure() const { return text_; }

 private:
  std::string text_;
};

// A variable line. The name belongs to the owning file's index; the line only points at it.
class Variable : public ConfigEntity {
 public:
  Variable(const std::string* name, const std::string& value)
      : ConfigEntity(VariableType), name_(name), value_(value) {}
  std::string get() const override { return *name_ + ' ' + value_; }
  std::string getName() const { return *name_; }
  std::string getValue() const { return value_; }
  void setValue(const std::string& value) { value_ = value; }

 private:
  const std::string* name_;
  std::string value_;
};

class WrongConfigException : public std::exception {
 public:
  explicit WrongConfigException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class VariableAbsentException : public std::exception {
 public:
  explicit VariableAbsentException(std::string name) : message_(std::move(name)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class ConfigFile {
 public:
  using Entities = std::list<std::shared_ptr<ConfigEntity>>;
  using const_iterator = Entities::const_iterator;

  ConfigFile() = default;
  // Reads the file; throws WrongConfigException when it cannot be opened.
  explicit ConfigFile(const std::string& path);
  // Copies hold copies of the lines and an empty file name.
  ConfigFile(const ConfigFile& other);
  ConfigFile& operator=(const ConfigFile& other);
  virtual ~ConfigFile() = default;

  // Adds the lines of the file named by the file name to the current content.
  bool loadConfig(std::string& error);
  // Sets the file name and adds the file's lines; throws WrongConfigException on failure.
  void load(const std::string& path);
  // Replaces the file at `path` (through a temporary file and a rename); false when the file
  // cannot be written completely, in which case the old file is left as it was and `failure`
  // (when given) says why.
  bool save(const std::string& path, std::string* failure = nullptr) const;

  // The value of a variable; throws VariableAbsentException(name) when there is none.
  std::string operator[](const std::string& name) const;

  void addVariable(const std::string& name, const std::string& value);
  void addComment(const std::string& text);
  void removeVariable(const std::string& name);
  // `line` is the comment as written, '#' included.
  void removeComment(const std::string& line);
  bool commentExists(const std::string& line) const;
  bool variableExists(const std::string& name) const;
  void clear();

  const_iterator begin() const { return entities_.cbegin(); }
  const_iterator end() const { return entities_.cend(); }

  // The whole content in the written form.
  std::string to_text() const;

 private:
  void copy_lines_from(const ConfigFile& other);
  void add_line(const std::string& trimmed_line);

  std::string file_name_;
  Entities entities_;
  std::map<std::string, Entities::iterator> variables_;
};

std::ostream& operator<<(std::ostream& stream, ConfigEntity& entity);

// Replaces the file at `path` with `content` through a temporary file in the same directory and
// a rename, so that readers see the old or the new content, never a part. An existing file keeps
// its owner, group, extended attributes (its ACL among them) and permission bits; a symbolic link
// at `path` stays, and the file it names is replaced. A saver who is not root cannot see
// `trusted.*` attributes, so the new file goes without them. False, with the old file untouched
// and why in `failure` (when given), when anything fails.
bool replace_file_contents(const std::string& path, const std::string& content, std::string* failure = nullptr);

}  // namespace kr_config
