// Resources named by the JSON file of a list backup, tested against the local restrictions.
#pragma once

#include <string>
#include <vector>

class ResourceList {
 public:
  ResourceList() = default;
  ResourceList(const ResourceList&) = default;
  ResourceList& operator=(const ResourceList&) = default;
  ~ResourceList() = default;

  void clear();
  bool is_empty() const;

  // Replaces the content with the "path" values of the file's top-level members.
  bool parse_json_file(const std::string& path);
  // False when any resource of the list equals any of the entries.
  bool check_local_restrictions(const std::vector<std::string>& restrictions) const;

  const std::vector<std::string>& resources() const { return resources_; }

 private:
  std::vector<std::string> resources_;
};
