// make_image: builds the boot image file around an ELF64 kernel and works on
// finished images. Its commands and what each does are in `commands` below,
// which `make_image --help` and `make_image COMMAND --help` print; the
// command line is read for all of them alike (commands.h). The commands a
// user runs on finished images (keygen, sign, measure, inspect) live in
// files of their own.
//
// Errors go to stderr as "make_image: error: ..." with exit status 1.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "boot/image/build_support.h"
#include "boot/image/commands.h"
#include "boot/image/image_file.h"
#include "boot/image/kernel_elf.h"
#include "boot/image/payload_assembly.h"
#include "boot/image/payload_pack.h"
#include "boot/image/pe_view.h"
#include "boot/image/relocation_list.h"

namespace boot::image {
namespace {

int run_check(const command_arguments& o) {
  elf_file kernel = load_kernel(o.get("kernel"));
  kernel_facts k = analyse_kernel(kernel);
  const u64 unpacked = kernel.bytes().size() + 4 * (k.sites64.size() + k.sites32.size() + 2);
  std::fputs(describe(k, unpacked).c_str(), stdout);
  return 0;
}

int run_pack(const command_arguments& o) {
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

int run_write(const command_arguments& o) {
  const std::string kernel_path = o.get("kernel");
  const std::string out_path = o.get("out");
  write_image_file(kernel_path, o.get("elf"), out_path, o.find("facts"));
  return 0;
}

// One entry per command: its name, its synopsis, what it does and its
// run. A new command adds its entry here.
constexpr command commands[] = {
    {"check", "make_image check --kernel KERNEL.elf",
     "Checks that the kernel can be carried (the placement rules the extraction\n"
     "relies on, its relocations) and prints its constants.\n",
     run_check},
    {"pack",
     "make_image pack --kernel KERNEL.elf --asm OUT.S --payload OUT.zst\n"
     "                [--level N] [--window-log N] [--version-text TEXT]\n"
     "                [--sbat-format-url URL] [--sbat-component LINE]",
     "Builds the relocation list, packs ELF file + list as one zstd frame with the\n"
     "size trailer (level 1..22, default 19; window log default 27), and writes\n"
     "the assembly that carries the payload, the build constants, the version\n"
     "text (default: the kernel's file name and \"(zelno boot image)\") and the\n"
     "SBAT record (the format's own line, then the image's component line).\n",
     run_pack},
    {"write",
     "make_image write --kernel KERNEL.elf --elf IMAGE.elf --out IMAGE.img\n"
     "                 [--facts OUT.facts]",
     "Takes the linked protected-mode image, computes the boot footprint from the\n"
     "real frame and writes the file: PE headers and boot-sector area, loader\n"
     "header, setup area with the .compat table and the version text,\n"
     "protected-mode image; the facts file lists every derived figure. Refuses an\n"
     "image that would need base relocations.\n",
     run_write},
    {"keygen", keygen_synopsis, keygen_description, run_keygen},
    {"sign", sign_synopsis, sign_description, run_sign},
    {"measure", measure_synopsis, measure_description, run_measure},
    {"inspect", inspect_synopsis, inspect_description, run_inspect},
};

}  // namespace
}  // namespace boot::image

int main(int argc, char** argv) {
  try {
    return boot::image::run_commands(boot::image::commands, std::size(boot::image::commands),
                                     "Builds the boot image file around an ELF64 kernel (check, pack,\n"
                                     "write: the build's steps) and works on finished images and their\n"
                                     "keys (keygen, sign, measure, inspect).",
                                     argc, argv);
  } catch (const boot::image::build_error& e) {
    std::fprintf(stderr, "make_image: error: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_image: error: %s\n", e.what());
  }
  return 1;
}
