// make_image: builds the boot image file around an ELF64 kernel. Its
// commands and what each does are in `command_usages` below, which
// `make_image --help` and `make_image COMMAND --help` print.
//
// Errors go to stderr as "make_image: error: ..." with exit status 1.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/image/build_support.h"
#include "boot/image/image_file.h"
#include "boot/image/kernel_elf.h"
#include "boot/image/payload_assembly.h"
#include "boot/image/payload_pack.h"
#include "boot/image/pe_view.h"
#include "boot/image/relocation_list.h"

namespace boot::image {
namespace {

struct options {
  std::string command;
  std::map<std::string, std::string> values;

  std::string get(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) fail("missing --" + name);
    return it->second;
  }
  std::optional<std::string> find(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  int number(const std::string& name, int otherwise) const {
    auto v = find(name);
    if (!v) return otherwise;
    try {
      size_t used = 0;
      int n = std::stoi(*v, &used);
      if (used != v->size()) throw std::invalid_argument("");
      return n;
    } catch (const std::exception&) {
      fail("--" + name + " takes a number, not '" + *v + "'");
    }
  }
};

// One entry per command: its name, its synopsis and what it does. A new
// command adds its entry here and its branch in run().
struct command_usage {
  const char* name;
  const char* synopsis;
  const char* description;
};

constexpr command_usage command_usages[] = {
    {"check", "make_image check --kernel KERNEL.elf",
     "Checks that the kernel can be carried (the placement rules the extraction\n"
     "relies on, its relocations) and prints its constants.\n"},
    {"pack",
     "make_image pack --kernel KERNEL.elf --asm OUT.S --payload OUT.zst\n"
     "                [--level N] [--window-log N] [--version-text TEXT]\n"
     "                [--sbat-format-url URL] [--sbat-component LINE]",
     "Builds the relocation list, packs ELF file + list as one zstd frame with the\n"
     "size trailer (level 1..22, default 19; window log default 27), and writes\n"
     "the assembly that carries the payload, the build constants, the version\n"
     "text (default: the kernel's file name and \"(zelno boot image)\") and the\n"
     "SBAT record (the format's own line, then the image's component line).\n"},
    {"write",
     "make_image write --kernel KERNEL.elf --elf IMAGE.elf --out IMAGE.img\n"
     "                 [--facts OUT.facts]",
     "Takes the linked protected-mode image, computes the boot footprint from the\n"
     "real frame and writes the file: PE headers and boot-sector area, loader\n"
     "header, setup area with the .compat table and the version text,\n"
     "protected-mode image; the facts file lists every derived figure. Refuses an\n"
     "image that would need base relocations.\n"},
};

bool is_help(const std::string& arg) { return arg == "--help" || arg == "-h" || arg == "help"; }

const command_usage* find_usage(const std::string& name) {
  for (const command_usage& u : command_usages)
    if (name == u.name) return &u;
  return nullptr;
}

std::string command_names() {
  std::string names;
  for (const command_usage& u : command_usages) names += std::string(names.empty() ? "" : ", ") + u.name;
  return names;
}

void print_usage(const command_usage* only) {
  if (only != nullptr) {
    std::printf("usage: %s\n\n%s", only->synopsis, only->description);
    return;
  }
  std::printf("usage: make_image COMMAND --option value ...\n"
              "       make_image COMMAND --help\n\n"
              "Builds the boot image file around an ELF64 kernel. Commands:\n");
  for (const command_usage& u : command_usages) std::printf("\n%s\n%s", u.synopsis, u.description);
  std::printf("\nErrors go to stderr as \"make_image: error: ...\" with exit status 1.\n");
}

options parse_options(int argc, char** argv) {
  if (argc < 2) fail("no command (" + command_names() + "); make_image --help tells more");
  options o;
  o.command = argv[1];
  if (find_usage(o.command) == nullptr)
    fail("unknown command '" + o.command + "' (" + command_names() + "; make_image --help tells more)");
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc)
      fail("unexpected argument '" + arg + "' (make_image " + o.command + " --help tells more)");
    o.values[arg.substr(2)] = argv[++i];
  }
  return o;
}

int run_check(const options& o) {
  elf_file kernel = load_kernel(o.get("kernel"));
  kernel_facts k = analyse_kernel(kernel);
  const u64 unpacked = kernel.bytes().size() + 4 * (k.sites64.size() + k.sites32.size() + 2);
  std::fputs(describe(k, unpacked).c_str(), stdout);
  return 0;
}

int run_pack(const options& o) {
  const std::string kernel_path = o.get("kernel");
  const std::string asm_path = o.get("asm");
  const std::string payload_path = o.get("payload");
  const int level = o.number("level", 19);
  const int window_log = o.number("window-log", 27);
  if (level < 1 || level > ZSTD_maxCLevel())
    fail("--level must lie in 1.." + std::to_string(ZSTD_maxCLevel()));
  std::string version_text = o.find("version-text").value_or("");
  if (version_text.empty()) version_text = default_version_text(kernel_path);
  check_version_text(version_text);
  const std::string sbat = sbat_record(o.find("sbat-format-url").value_or(sbat_default_format_url),
                                       o.find("sbat-component").value_or(sbat_default_component));

  elf_file kernel = load_kernel(kernel_path);
  kernel_facts k = analyse_kernel(kernel);
  std::vector<u8> unpacked = unpacked_kernel(kernel, k);
  std::vector<u8> packed = image::pack_payload(unpacked, level, window_log);
  write_file(payload_path, packed.data(), packed.size());
  write_text(asm_path, payload_assembly(payload_path, packed.size(), unpacked.size(), k, version_text, sbat));
  return 0;
}

int run_write(const options& o) {
  const std::string kernel_path = o.get("kernel");
  const std::string out_path = o.get("out");
  write_image_file(kernel_path, o.get("elf"), out_path, o.find("facts"));
  return 0;
}

int run(int argc, char** argv) {
  // Help comes before any other check: "make_image --help",
  // "make_image help", "make_image COMMAND --help".
  if (argc >= 2 && is_help(argv[1])) {
    print_usage(argc >= 3 ? find_usage(argv[2]) : nullptr);
    return 0;
  }
  for (int i = 2; i < argc; ++i)
    if (is_help(argv[i]) && std::string(argv[i]) != "help") {
      print_usage(find_usage(argv[1]));
      return 0;
    }
  options o = parse_options(argc, argv);
  if (o.command == "check") return run_check(o);
  if (o.command == "pack") return run_pack(o);
  if (o.command == "write") return run_write(o);
  fail("unknown command '" + o.command + "' (" + command_names() + ")");
}

}  // namespace
}  // namespace boot::image

int main(int argc, char** argv) {
  try {
    return boot::image::run(argc, argv);
  } catch (const boot::image::build_error& e) {
    std::fprintf(stderr, "make_image: error: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_image: error: %s\n", e.what());
  }
  return 1;
}
