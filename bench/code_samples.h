// Where the benchmarks find large machine code to work on: big shared
// libraries of this machine, wherever its library folders are.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

// The paths of `names` in the folders under /usr/lib, in the order named.
inline std::vector<std::string> library_candidates(std::initializer_list<const char*> names) {
  std::vector<std::string> paths;
  std::error_code error;
  for (const char* name : names)
    for (const auto& folder : std::filesystem::directory_iterator("/usr/lib", error))
      if (folder.is_directory(error) && std::filesystem::exists(folder.path() / name, error))
        paths.push_back((folder.path() / name).string());
  return paths;
}

// The libraries both benchmarks take their code from, best first.
inline std::vector<std::string> large_code_libraries() {
  return library_candidates({"libLLVM-15.so.1", "libLLVM-14.so.1", "libclang-14.so.14.0.6"});
}

}  // namespace bench
