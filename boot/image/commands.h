// make_image's commands: one table of them (name, synopsis, what it does,
// the function that runs it), read by the command line, `make_image --help`
// and `make_image COMMAND --help` alike, and the one reading of a command
// line. The build's commands (check, pack, write) are in make_image.cpp;
// those a user runs on finished images and on the keys that sign them
// (keygen, sign, measure, inspect) each in a file of its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace boot::image {

// One command line: "--name value" pairs, a name given more than once keeps
// every value in order.
struct command_arguments {
  std::string command;
  std::map<std::string, std::vector<std::string>> values;

  // The one value of --name; fails when it is missing or repeated.
  std::string get(const std::string& name) const;
  std::optional<std::string> find(const std::string& name) const;
  std::vector<std::string> all(const std::string& name) const;
  // The value of --name as a whole number, otherwise when it is not given.
  int number(const std::string& name, int otherwise) const;
  // Fails for an option that is not in known.
  void allow_only(const std::vector<std::string>& known) const;
};

struct command {
  const char* name;
  const char* synopsis;     // "make_image NAME --option VALUE ...", no line end
  const char* description;  // what it does, each line ending in a line end
  int (*run)(const command_arguments& args);
};

// Runs make_image's command line with the table: help for "--help", "-h" or
// "help" first or anywhere after the command (all commands, or the one
// named), else the command's run with its options.
int run_commands(const command* table, unsigned count, const char* overview, int argc, char** argv);

// The user's commands, one per file.
int run_keygen(const command_arguments& args);   // sign_command.cpp
int run_sign(const command_arguments& args);     // sign_command.cpp
int run_measure(const command_arguments& args);  // measure_command.cpp
int run_inspect(const command_arguments& args);  // inspect_command.cpp
extern const char keygen_synopsis[], keygen_description[];
extern const char sign_synopsis[], sign_description[];
extern const char measure_synopsis[], measure_description[];
extern const char inspect_synopsis[], inspect_description[];

}  // namespace boot::image
