#pragma once
// The names a directory holds, for seeing that nothing is left behind in it.

#include <filesystem>
#include <string>
#include <vector>

namespace telwire::test {

/// The names of the entries in the directory, sorted.
std::vector<std::string> NamesIn(const std::filesystem::path& directory);

}  // namespace telwire::test
