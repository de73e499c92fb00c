// The commands of make_image that a user runs on finished images and on the
// keys that sign them (keygen, sign, measure, inspect), each in a file of
// its own with its own usage text. make_image's main looks a command up in
// user_commands; its help lists their usage texts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace boot::image {

// One command line: "--name value" pairs, a name given more than once keeps
// every value in order; "--help" alone is a request for the usage.
struct command_arguments {
  std::string command;
  std::map<std::string, std::vector<std::string>> values;
  bool help = false;

  // The one value of --name; fails when it is missing or repeated.
  std::string get(const std::string& name) const;
  std::optional<std::string> find(const std::string& name) const;
  std::vector<std::string> all(const std::string& name) const;
  // Fails for an option that is not in known.
  void allow_only(const std::vector<std::string>& known) const;
};

struct user_command {
  const char* name;
  const char* usage;  // the whole usage text, ending in a line end
  int (*run)(const command_arguments& args);
};

extern const user_command user_commands[];
extern const unsigned user_command_count;

// Runs the command argv[1] when it is one of user_commands (its usage on
// stdout for --help); nothing when it is not.
std::optional<int> run_user_command(int argc, char** argv);

// The commands, one per file.
int run_keygen(const command_arguments& args);   // sign_command.cpp
int run_sign(const command_arguments& args);     // sign_command.cpp
int run_measure(const command_arguments& args);  // measure_command.cpp
int run_inspect(const command_arguments& args);  // inspect_command.cpp
extern const char keygen_usage[];
extern const char sign_usage[];
extern const char measure_usage[];
extern const char inspect_usage[];

}  // namespace boot::image
