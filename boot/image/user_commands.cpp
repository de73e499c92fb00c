// The table of the user's commands and their command-line reading.
#include "boot/image/user_commands.h"

#include <algorithm>
#include <cstdio>

#include "boot/image/build_support.h"

namespace boot::image {

std::string command_arguments::get(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) fail(command + ": missing --" + name);
  if (it->second.size() != 1) fail(command + ": --" + name + " is given more than once");
  return it->second.front();
}

std::optional<std::string> command_arguments::find(const std::string& name) const {
  if (values.count(name) == 0) return std::nullopt;
  return get(name);
}

std::vector<std::string> command_arguments::all(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

void command_arguments::allow_only(const std::vector<std::string>& known) const {
  for (const auto& [name, list] : values)
    if (std::find(known.begin(), known.end(), name) == known.end())
      fail(command + ": unknown option --" + name + " (see make_image " + command + " --help)");
}

const user_command user_commands[] = {
    {"keygen", keygen_usage, run_keygen},
    {"sign", sign_usage, run_sign},
    {"measure", measure_usage, run_measure},
    {"inspect", inspect_usage, run_inspect},
};
const unsigned user_command_count = sizeof user_commands / sizeof user_commands[0];

std::optional<int> run_user_command(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string name = argv[1];
  const user_command* found = nullptr;
  for (const user_command& c : user_commands)
    if (name == c.name) found = &c;
  if (found == nullptr) return std::nullopt;
  command_arguments args;
  args.command = name;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      args.help = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc)
      fail(name + ": unexpected argument '" + arg + "' (see make_image " + name + " --help)");
    args.values[arg.substr(2)].push_back(argv[++i]);
  }
  if (args.help) {
    std::fputs(found->usage, stdout);
    return 0;
  }
  return found->run(args);
}

}  // namespace boot::image
