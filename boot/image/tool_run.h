// Running the Debian tools that make_image leaves the cryptography to
// (openssl, sbsign, sbverify): a program and its arguments, no shell
// between, its output collected.
#pragma once

#include <string>
#include <vector>

namespace boot::image {

struct tool_result {
  int status = -1;     // the exit status; -1 when it did not end normally
  std::string output;  // stdout and stderr together
};

// Runs argv[0] (looked up on PATH) with argv; fails when it cannot be
// started (a missing program is named, with the package that has it).
tool_result run_tool(const std::vector<std::string>& argv, const std::string& package);

// run_tool, failing with the tool's own output unless it ends with 0.
std::string run_tool_checked(const std::vector<std::string>& argv, const std::string& package,
                             const std::string& what);

}  // namespace boot::image
