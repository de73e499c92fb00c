// Throughput of the extraction against zstd alone.
//
// The runtime's unpack_payload (decompress, place the LOAD segments, apply
// the relocation list) and the zstd decompressor are compiled here with the
// image's flags (no SSE, no red zone, freestanding; only what user space
// needs differs: this is an ordinary executable). The reference is Debian's
// libzstd ZSTD_decompressDCtx on the same frame, its entry points taken from
// the library itself (dlsym); it picks its own code paths (BMI2 and its
// assembly Huffman loops where the processor has BMI2). The library is
// linked here anyway (the payload is packed with it), so the image build's
// zstd is compiled with every symbol hidden: an exported ZSTD_* symbol here
// would capture the library's own internal calls and time the image's code
// under the reference's name (bench.reference_symbols_apart checks the
// dynamic symbol tables).
//
// Both sides decompress in place in the same output area, restored from one
// copy before every timed run, so that neither finds its input or output in
// a state an earlier run left behind; the rounds interleave them. The
// extraction runs three ways: decoded into place (the kernel has room for
// the scratch area in its zero-initialised tail) through zstd's BMI2 paths
// and through its plain ones, and by the whole-frame road (one call, then
// the segment moves); the image build's zstd runs once more alone (no
// placement, no relocation), for its own share.
//
// The payload is realistic: at least 64 MiB unpacked, with machine code
// taken from a large shared library of this machine when one is found, and
// about 100,000 relocation sites. Figures only; nothing is asserted.
//
// usage: unpack_bench [ROUNDS [PAYLOAD_CACHE [ONLY]]]. Packing the payload at
// level 19 takes most of a run; with PAYLOAD_CACHE the packed payload is
// read from that file, or packed and written there when the file is absent,
// so that repeated runs (builds compared against each other) time the same
// frame. Every run checks its output against the unpacked data all the same.
// ONLY (extraction, extraction-whole, extraction-plain, zstd or reference)
// runs that one contestant alone, for timing whole processes of two builds
// against each other.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_cpu.h"
#include "bench/code_samples.h"
#include "boot/runtime/extract.h"
#include "boot/runtime/zstd_adapter.h"
#include "boot_zstd_config.h"
#include "tests/support/payload_builder.h"

namespace {

using namespace boot;
using clock_type = std::chrono::steady_clock;

[[noreturn]] void fail(const char* message) {
  std::fprintf(stderr, "unpack_bench: %s\n", message);
  std::exit(2);
}

void failure_handler(const char* message) { fail(message); }

std::vector<u8> code_sample() {
  std::vector<std::string> candidates = bench::large_code_libraries();
  for (const std::string& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (in) return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
  }
  return {};
}

struct libzstd {
  using create_fn = void* (*)();
  using decompress_fn = size_t (*)(void*, void*, size_t, const void*, size_t);
  using is_error_fn = unsigned (*)(size_t);
  create_fn create = nullptr;
  decompress_fn decompress = nullptr;
  is_error_fn is_error = nullptr;
  const char* (*version)() = nullptr;
};

libzstd load_libzstd() {
  void* handle = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (handle == nullptr) fail("cannot load libzstd.so.1");
  libzstd z;
  z.create = reinterpret_cast<libzstd::create_fn>(dlsym(handle, "ZSTD_createDCtx"));
  z.decompress = reinterpret_cast<libzstd::decompress_fn>(dlsym(handle, "ZSTD_decompressDCtx"));
  z.is_error = reinterpret_cast<libzstd::is_error_fn>(dlsym(handle, "ZSTD_isError"));
  z.version = reinterpret_cast<const char* (*)()>(dlsym(handle, "ZSTD_versionString"));
  if (!z.create || !z.decompress || !z.is_error || !z.version) fail("libzstd lacks a symbol");
  return z;
}

// Whether n bytes match, word by word: this executable's memcmp is the
// image's byte-at-a-time one, far slower than the runs it checks.
bool same_bytes(const u8* a, const u8* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (load_u64(a + i) != load_u64(b + i)) return false;
  for (; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The payload packed at level 19, through the cache file when one is named.
std::vector<u8> cached_payload(const char* cache, const std::vector<u8>& unpacked) {
  if (cache != nullptr) {
    std::ifstream in(cache, std::ios::binary);
    std::vector<u8> packed(std::istreambuf_iterator<char>(in), {});
    if (packed.size() > 4) return packed;
  }
  std::vector<u8> packed = test::pack_payload(unpacked, 19);
  if (cache != nullptr) {
    std::ofstream out(cache, std::ios::binary);
    out.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
    if (!out) fail("cannot write the payload cache");
  }
  return packed;
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  if (rounds < 1) rounds = 1;

  // 40 MiB of code and 25 MiB of data: 65 MiB of segments, more unpacked.
  test::synthetic_kernel kernel = test::default_synthetic_kernel(40u << 20, 25u << 20, 7);
  kernel.sites32.clear();
  kernel.sites64.clear();
  const test::synthetic_segment& code = kernel.segments[0];
  const test::synthetic_segment& data = kernel.segments[1];
  for (u64 at = 0; at + 4 <= code.file_bytes; at += 512) kernel.sites32.push_back(code.destination + at + 3);
  for (u64 at = 0; at + 8 <= data.file_bytes; at += 1024) kernel.sites64.push_back(data.destination + at);
  kernel.relocation_bound = data.destination + data.file_bytes;
  // A zero-initialised tail as a kernel has, long enough beyond the unpacked
  // data for the scratch area of the straight road (decoded into place).
  kernel.segments[1].memory_bytes = data.file_bytes + (8u << 20);

  test::kernel_file_layout layout;
  std::vector<u8> unpacked = test::build_unpacked_kernel(kernel, &layout);
  std::vector<u8> sample = code_sample();
  const char* content = "synthetic";
  if (!sample.empty()) {
    content = "machine code from a shared library";
    for (size_t s = 0; s < kernel.segments.size(); ++s) {
      u8* dst = unpacked.data() + layout.segment_offsets[s];
      u64 n = kernel.segments[s].file_bytes;
      for (u64 done = 0; done < n;) {
        u64 chunk = std::min<u64>(n - done, sample.size());
        std::memcpy(dst + done, sample.data(), chunk);
        done += chunk;
      }
    }
    // Sites hold link-time addresses again, as a real kernel's do.
    for (u64 site : kernel.sites64) {
      u64 value = test::kernel_virtual_link_address + site;
      std::memcpy(unpacked.data() + test::file_offset_of(kernel, site), &value, 8);
    }
    for (u64 site : kernel.sites32) {
      u32 value = static_cast<u32>(test::kernel_virtual_link_address + site);
      std::memcpy(unpacked.data() + test::file_offset_of(kernel, site), &value, 4);
    }
  }
  std::vector<u8> packed = cached_payload(argc > 2 ? argv[2] : nullptr, unpacked);
  size_t frame = test::frame_bytes(packed);
  test::payload_area area(packed, static_cast<u32>(unpacked.size()), test::describe_kernel(kernel),
                          test::area_layout::in_place);
  // Every timed run starts from this copy of the whole area: the frame in the
  // upper part, the rest as it was before any run. Both sides work in place
  // in that same area, from the same frame bytes to the same output bytes.
  const std::vector<u8> area_copy(area.bytes(), area.bytes() + area.size());
  const u64 virtual_base = kernel_link_address + 0x25400000;
  const std::vector<u8> expected =
      test::expected_output(kernel, unpacked, virtual_base - kernel_link_address);

  libzstd z = load_libzstd();
  void* reference_context = z.create();

  // The image build's zstd alone, through the adapter, in a workspace of
  // its own: what the extraction adds to it is the segment moves and the
  // relocation.
  std::vector<u64> workspace(zstd_workspace_bytes / 8 + 1);

  // The contestants; each round runs them all, in an order that rotates from
  // round to round.
  enum contestant { ours_bmi2, ours_whole, ours_plain, image_zstd, reference, contestants };
  const char* const names[contestants] = {
      "extraction, into place, BMI2 paths",
      "extraction, whole frame, BMI2 paths",
      "extraction, into place, plain paths",
      "image build's zstd alone, BMI2 paths",
      "libzstd ZSTD_decompressDCtx alone",
  };
  bool runs[contestants] = {true, true, true, true, true};
  if (argc > 3 && std::strcmp(argv[3], "all") != 0) {
    const char* const only[contestants] = {"extraction", "extraction-whole", "extraction-plain",
                                           "zstd", "reference"};
    for (int who = 0; who < contestants; ++who) runs[who] = std::strcmp(argv[3], only[who]) == 0;
    if (std::find(std::begin(runs), std::end(runs), true) == std::end(runs))
      fail("ONLY is one of all, extraction, extraction-whole, extraction-plain, zstd, reference");
  }
  std::vector<double> times[contestants];
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < contestants; ++turn) {
      const int who = (round + turn) % contestants;
      if (!runs[who]) continue;
      std::memcpy(area.bytes(), area_copy.data(), area_copy.size());
      double seconds;
      if (who == image_zstd) {
        bench::bmi2_allowed = true;
        auto start = clock_type::now();
        zstd_context* context = zstd_context_in(workspace.data(), zstd_workspace_bytes);
        u64 n = context == nullptr ? 0
                                   : zstd_decompress(context, area.bytes(), unpacked.size(),
                                                     area.packed(), frame);
        seconds = seconds_since(start);
        if (context == nullptr || zstd_is_error(n) || n != unpacked.size())
          fail("the image build's zstd failed");
        if (!same_bytes(area.bytes(), unpacked.data(), unpacked.size()))
          fail("the image build's zstd gave other bytes");
      } else if (who == reference) {
        auto start = clock_type::now();
        size_t n = z.decompress(reference_context, area.bytes(), unpacked.size(), area.packed(),
                                frame);
        seconds = seconds_since(start);
        if (z.is_error(n) || n != unpacked.size()) fail("libzstd failed");
        if (!same_bytes(area.bytes(), unpacked.data(), unpacked.size()))
          fail("libzstd's output differs from the payload");
      } else {
        bench::bmi2_allowed = who != ours_plain;
        const unpack_road road = who == ours_whole ? unpack_road::whole_frame : unpack_road::any;
        auto start = clock_type::now();
        const unpack_result result =
            unpack_payload(area.constants(), area.output(), virtual_base, failure_handler, road);
        seconds = seconds_since(start);
        if (result != unpacked_at(kernel.entry_offset)) fail("wrong entry offset");
        if (!same_bytes(area.bytes(), expected.data(), expected.size()))
          fail("output differs from the model");
      }
      times[who].push_back(seconds);
    }
  }
  double best[contestants], median[contestants];
  for (int who = 0; who < contestants; ++who) {
    std::vector<double>& t = times[who];
    if (t.empty()) continue;
    std::sort(t.begin(), t.end());
    best[who] = t.front();
    median[who] = t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
  }

  const double mib = static_cast<double>(unpacked.size()) / (1 << 20);
  std::printf("payload: %.1f MiB unpacked (%s), %.1f MiB packed, %zu relocation sites\n", mib,
              content, static_cast<double>(packed.size()) / (1 << 20),
              kernel.sites32.size() + kernel.sites64.size());
  std::printf("zstd %s with the image's flags (in place, placed and relocated) against libzstd %s\n"
              "(in place, decompression only); %d rounds, each run from the same restored area\n",
              BOOT_ZSTD_VERSION_TEXT, z.version(), rounds);
  std::printf("%-38s %12s %12s\n", "", "best MiB/s", "median MiB/s");
  for (int who = 0; who < contestants; ++who)
    if (runs[who])
      std::printf("%-38s %12.1f %12.1f\n", names[who], mib / best[who], mib / median[who]);
  if (!runs[reference]) return 0;
  for (int who : {ours_bmi2, ours_whole, ours_plain, image_zstd})
    if (runs[who]) std::printf("ratio (%s / libzstd alone): best %.3f, median %.3f\n", names[who],
                best[reference] / best[who], median[reference] / median[who]);
  return 0;
}
