/*
 * Lists one directory level without descending, and sorts because directory_iterator gives entries
 * in no specified order; a missing directory throws.
 */
#include "DirectoryNames.h"

#include <algorithm>

namespace telwire::test {

std::vector<std::string> NamesIn(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace telwire::test
