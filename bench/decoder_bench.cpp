// Throughput of the instruction decoder against Zydis.
//
// Both decode the same real machine code (the .text section of a large
// shared library of this machine) sequentially, one instruction after the
// other; where a decoder rejects the bytes it moves on by one byte. The
// decoder is compiled with the image's flags (no SSE, freestanding, its own
// memset); Zydis is Debian's shared library, timed both in its full mode and
// in its minimal mode (which decodes little more than lengths and raw
// fields), each without operands (no decoder context), as decode_insn has
// none. The three take turns within each round, so that a drift of the
// machine's speed falls on all of them alike; the ratios are per round.
// Usage: decoder_bench [ROUNDS] (default 7). Figures only; nothing is
// asserted: the goal (2.5x Zydis full) is printed beside the figures.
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

struct pass_result {
  double seconds = 0;
  size_t instructions = 0;  // decoded successfully
  size_t rejected = 0;      // positions skipped by one byte
};

// One sequential pass over `text`.
template <typename decode_fn>
pass_result pass(const std::vector<boot::u8>& text, decode_fn decode) {
  pass_result r;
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
  return r;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Instructions per second of each pass of one decoder.
struct series {
  const char* name;
  pass_result last;
  std::vector<double> rates;
  void add(const pass_result& r) {
    last = r;
    rates.push_back(static_cast<double>(r.instructions) / r.seconds);
  }
  double best() const { return *std::max_element(rates.begin(), rates.end()); }
  double median() const { return median_of(rates); }
};

void report(const series& s, size_t bytes) {
  double bytes_per_insn = static_cast<double>(bytes) / static_cast<double>(s.last.instructions);
  std::printf("%-22s %10zu insns %8zu rejected  best %6.1f, median %6.1f M insns/s  (%6.1f MB/s)\n",
              s.name, s.last.instructions, s.last.rejected, s.best() / 1e6, s.median() / 1e6,
              s.median() * bytes_per_insn / 1e6);
}

// The ratio ours / theirs: best and median of the per-round ratios.
void report_ratio(const series& ours, const series& theirs, double goal) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.rates.size(); ++i) ratios.push_back(ours.rates[i] / theirs.rates[i]);
  double best = *std::max_element(ratios.begin(), ratios.end());
  double median = median_of(ratios);
  std::printf("%s / %s: best %.2fx, median %.2fx", ours.name, theirs.name, best, median);
  if (goal > 0) std::printf("  (goal %.1fx: %s)", goal, median >= goal ? "met" : "missed");
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (rounds < 1 || rounds > 100) {
    std::fprintf(stderr, "decoder_bench: ROUNDS must be 1 to 100\n");
    return 2;
  }
  code_sample sample = load_text();
  if (sample.text.empty()) {
    std::fprintf(stderr, "decoder_bench: no ELF .text section found\n");
    return 2;
  }
  std::printf("code: .text of %s, %zu bytes, sequential 64-bit decode, %d interleaved rounds\n",
              sample.path.c_str(), sample.text.size(), rounds);

  boot::init_attr_table_pointers();
  auto ours = [](const boot::u8* p, int n) {
    boot::decoded_insn insn;
    return boot::decode_insn(&insn, p, n, boot::decode_mode_64) == 0 ? insn.length : 0;
  };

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

  series s_ours{"decode_insn", {}, {}};
  series s_full{"Zydis (full)", {}, {}};
  series s_minimal{"Zydis (minimal mode)", {}, {}};
  pass(sample.text, ours);  // a warm-up pass each: the code and the text in the caches
  pass(sample.text, zydis_with(&full));
  pass(sample.text, zydis_with(&minimal));
  for (int round = 0; round < rounds; ++round) {
    s_ours.add(pass(sample.text, ours));
    s_full.add(pass(sample.text, zydis_with(&full)));
    s_minimal.add(pass(sample.text, zydis_with(&minimal)));
  }

  report(s_ours, sample.text.size());
  report(s_full, sample.text.size());
  report(s_minimal, sample.text.size());
  report_ratio(s_ours, s_full, 2.5);
  report_ratio(s_ours, s_minimal, 0);
  return 0;
}
