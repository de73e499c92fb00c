// make_image's command-line reading and its help, for every command alike.
#include "boot/image/commands.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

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

int command_arguments::number(const std::string& name, int otherwise) const {
  std::optional<std::string> v = find(name);
  if (!v) return otherwise;
  try {
    size_t used = 0;
    int n = std::stoi(*v, &used);
    if (used != v->size()) throw std::invalid_argument("");
    return n;
  } catch (const std::exception&) {
    fail(command + ": --" + name + " takes a number, not '" + *v + "'");
  }
}

void command_arguments::allow_only(const std::vector<std::string>& known) const {
  for (const auto& [name, list] : values)
    if (std::find(known.begin(), known.end(), name) == known.end())
      fail(command + ": unknown option --" + name + " (see make_image " + command + " --help)");
}

namespace {

bool is_help(const std::string& arg) { return arg == "--help" || arg == "-h" || arg == "help"; }

const command* find_command(const command* table, unsigned count, const std::string& name) {
  for (unsigned i = 0; i < count; ++i)
    if (name == table[i].name) return &table[i];
  return nullptr;
}

std::string command_names(const command* table, unsigned count) {
  std::string names;
  for (unsigned i = 0; i < count; ++i) names += std::string(i == 0 ? "" : ", ") + table[i].name;
  return names;
}

void print_usage(const command* table, unsigned count, const char* overview, const command* only) {
  if (only != nullptr) {
    std::printf("usage: %s\n\n%s", only->synopsis, only->description);
    return;
  }
  std::printf("usage: make_image COMMAND --option value ...\n"
              "       make_image COMMAND --help\n\n%s Commands:\n", overview);
  for (unsigned i = 0; i < count; ++i) std::printf("\n%s\n%s", table[i].synopsis, table[i].description);
  std::printf("\nErrors go to stderr as \"make_image: error: ...\" with exit status 1.\n");
}

}  // namespace

int run_commands(const command* table, unsigned count, const char* overview, int argc, char** argv) {
  // Help comes before any other check: "make_image --help",
  // "make_image help [COMMAND]", "make_image COMMAND --help".
  if (argc >= 2 && is_help(argv[1])) {
    print_usage(table, count, overview, argc >= 3 ? find_command(table, count, argv[2]) : nullptr);
    return 0;
  }
  for (int i = 2; i < argc; ++i)
    if (is_help(argv[i]) && std::string(argv[i]) != "help") {
      print_usage(table, count, overview, find_command(table, count, argv[1]));
      return 0;
    }
  const std::string names = command_names(table, count);
  if (argc < 2) fail("no command (" + names + "); make_image --help tells more");
  const command* found = find_command(table, count, argv[1]);
  if (found == nullptr)
    fail("unknown command '" + std::string(argv[1]) + "' (" + names + "; make_image --help tells more)");
  command_arguments args;
  args.command = found->name;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc)
      fail(args.command + ": unexpected argument '" + arg + "' (see make_image " + args.command + " --help)");
    args.values[arg.substr(2)].push_back(argv[++i]);
  }
  return found->run(args);
}

}  // namespace boot::image
