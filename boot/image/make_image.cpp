// make_image: builds the boot image file around an ELF64 kernel.
//
//   make_image check --kernel KERNEL.elf
//       Checks that the kernel can be carried (the placement rules the
//       extraction relies on, its relocations) and prints its constants.
//   make_image pack --kernel KERNEL.elf --asm OUT.S --payload OUT.zst
//                   [--level N] [--window-log N] [--version-text TEXT]
//                   [--sbat-format-url URL] [--sbat-component LINE]
//       Builds the relocation list, packs ELF file + list as one zstd frame
//       with the size trailer, and writes the assembly that carries the
//       payload, the build constants, the version text and the SBAT record
//       (the format's own line, then the image's component line) into the
//       image.
//   make_image write --kernel KERNEL.elf --elf IMAGE.elf --out IMAGE.img
//                    [--facts OUT.facts]
//       Takes the linked protected-mode image, computes the boot footprint
//       from the real frame, and writes the file: PE headers and boot-sector
//       area, loader header, setup area with the .compat table and the
//       version text, protected-mode image. Refuses an image that would need
//       base relocations.
//
// The commands a user runs on finished images (keygen, sign, measure,
// inspect) live in files of their own (user_commands.h).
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
#include "boot/image/user_commands.h"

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

options parse_options(int argc, char** argv) {
  if (argc < 2) fail("usage: make_image check|pack|write --option value ...");
  options o;
  o.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) fail("unexpected argument '" + arg + "'");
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
  if (std::optional<int> status = run_user_command(argc, argv)) return *status;
  options o = parse_options(argc, argv);
  if (o.command == "check") return run_check(o);
  if (o.command == "pack") return run_pack(o);
  if (o.command == "write") return run_write(o);
  fail("unknown command '" + o.command + "' (check, pack or write)");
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
