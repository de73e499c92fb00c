// Throughput of the instruction decoder against Zydis.
//
// Both decode the same real machine code (the .text section of a large
// shared library of this machine) sequentially, one instruction after the
// other; where a decoder rejects the bytes it moves on by one byte. The
// decoder is compiled with the image's flags (no SSE, freestanding, its own
// memset); Zydis is Debian's shared library, timed both in its full mode and
// in its minimal mode (which decodes little more than lengths and raw
// fields). Figures only; nothing is asserted.
#include <Zydis/Zydis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/code_samples.h"
#include "boot/confidential/insn_decoder.h"
#include "boot/runtime/elf64.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct code_sample {
  std::string path;
  std::vector<boot::u8> text;
};

// The .text section of the first candidate that has one.
code_sample load_text() {
  std::vector<std::string> candidates = bench::large_code_libraries();
  candidates.push_back("/proc/self/exe");
  for (const std::string& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
    using boot::elf64_header;
    using boot::elf64_section_header;
    if (file.size() < sizeof(elf64_header)) continue;
    elf64_header eh;
    std::memcpy(&eh, file.data(), sizeof(eh));
    if (std::memcmp(eh.e_ident, boot::elf_magic, sizeof boot::elf_magic) != 0 ||
        eh.e_ident[boot::elf_ident_class] != boot::elf_class_64)
      continue;
    if (eh.e_shoff + static_cast<size_t>(eh.e_shnum) * sizeof(elf64_section_header) > file.size()) continue;
    std::vector<elf64_section_header> sh(eh.e_shnum);
    std::memcpy(sh.data(), file.data() + eh.e_shoff, sh.size() * sizeof(elf64_section_header));
    if (eh.e_shstrndx >= sh.size()) continue;
    const elf64_section_header& names = sh[eh.e_shstrndx];
    for (const elf64_section_header& s : sh) {
      if (s.sh_name >= names.sh_size) continue;
      const char* name = file.data() + names.sh_offset + s.sh_name;
      if (std::strcmp(name, ".text") != 0 || s.sh_offset + s.sh_size > file.size()) continue;
      code_sample out{path, {}};
      out.text.assign(file.begin() + static_cast<long>(s.sh_offset),
                      file.begin() + static_cast<long>(s.sh_offset + s.sh_size));
      return out;
    }
  }
  return {};
}

struct run_result {
  double seconds = 0;
  size_t instructions = 0;  // decoded successfully
  size_t rejected = 0;      // positions skipped by one byte
};

template <typename decode_fn>
run_result run(const std::vector<boot::u8>& text, decode_fn decode) {
  run_result best;
  for (int pass = 0; pass < 3; ++pass) {
    run_result r;
    auto start = clock_type::now();
    size_t at = 0;
    const size_t n = text.size();
    while (at < n) {
      int left = static_cast<int>(std::min<size_t>(15, n - at));
      int length = decode(text.data() + at, left);
      if (length > 0) {
        ++r.instructions;
        at += static_cast<size_t>(length);
      } else {
        ++r.rejected;
        at += 1;
      }
    }
    r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (pass == 0 || r.seconds < best.seconds) best = r;
  }
  return best;
}

void report(const char* name, const run_result& r, size_t bytes) {
  std::printf("%-22s %8.3f s  %10zu insns  %8zu rejected  %7.1f M insns/s  %7.1f MB/s\n", name,
              r.seconds, r.instructions, r.rejected, r.instructions / r.seconds / 1e6,
              bytes / r.seconds / 1e6);
}

}  // namespace

int main() {
  code_sample sample = load_text();
  if (sample.text.empty()) {
    std::fprintf(stderr, "decoder_bench: no ELF .text section found\n");
    return 2;
  }
  std::printf("code: .text of %s, %zu bytes, sequential 64-bit decode, best of 3\n",
              sample.path.c_str(), sample.text.size());

  boot::init_attr_table_pointers();
  run_result ours = run(sample.text, [](const boot::u8* p, int n) {
    boot::decoded_insn insn;
    return boot::decode_insn(&insn, p, n, boot::decode_mode_64) == 0 ? insn.length : 0;
  });

  ZydisDecoder full, minimal;
  ZydisDecoderInit(&full, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  ZydisDecoderInit(&minimal, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  ZydisDecoderEnableMode(&minimal, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
  auto zydis_with = [](const ZydisDecoder* decoder) {
    return [decoder](const boot::u8* p, int n) {
      ZydisDecodedInstruction insn;
      return ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(decoder, nullptr, p,
                                                        static_cast<ZyanUSize>(n), &insn))
                 ? static_cast<int>(insn.length)
                 : 0;
    };
  };
  run_result zydis_full = run(sample.text, zydis_with(&full));
  run_result zydis_minimal = run(sample.text, zydis_with(&minimal));

  report("decode_insn", ours, sample.text.size());
  report("Zydis (full)", zydis_full, sample.text.size());
  report("Zydis (minimal mode)", zydis_minimal, sample.text.size());
  std::printf("decode_insn / Zydis full: %.2fx, / Zydis minimal: %.2fx (instructions per second)\n",
              (ours.instructions / ours.seconds) / (zydis_full.instructions / zydis_full.seconds),
              (ours.instructions / ours.seconds) /
                  (zydis_minimal.instructions / zydis_minimal.seconds));
  return 0;
}
