// Throughput of the extraction against zstd alone.
//
// The runtime's unpack_payload (decompress, place the LOAD segments, apply
// the relocation list) and the zstd decompressor are compiled here with the
// image's flags (no SSE, no red zone, freestanding; only what user space
// needs differs: this is an ordinary executable). The reference is Debian's
// libzstd ZSTD_decompressDCtx on the same frame, loaded with dlopen so that
// its symbols stay apart from the image build's copy of zstd.
//
// The payload is realistic: at least 64 MiB unpacked, with machine code
// taken from a large shared library of this machine when one is found, and
// about 100,000 relocation sites. Figures only; nothing is asserted.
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

#include "bench/code_samples.h"
#include "boot/runtime/extract.h"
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

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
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
  std::vector<u8> packed = test::pack_payload(unpacked, 19);
  size_t frame = test::frame_bytes(packed);
  test::payload_area area(packed, static_cast<u32>(unpacked.size()), test::describe_kernel(kernel),
                          test::area_layout::in_place);
  // Keep a pristine copy of the area's upper part: the in-place run
  // overwrites nothing of the frame, but restoring keeps every round equal.
  std::vector<u8> area_copy(area.bytes(), area.bytes() + area.size());

  libzstd z = load_libzstd();
  void* reference_context = z.create();
  std::vector<u8> reference_output(unpacked.size());

  const u64 virtual_base = kernel_link_address + 0x25400000;
  double best_ours = 1e9, best_zstd = 1e9;
  for (int round = 0; round < rounds; ++round) {
    std::memcpy(area.bytes(), area_copy.data(), area_copy.size());
    auto start = clock_type::now();
    u64 entry = unpack_payload(area.constants(), area.output(), virtual_base, failure_handler);
    double ours = seconds_since(start);
    if (entry != kernel.entry_offset) fail("wrong entry offset");

    start = clock_type::now();
    size_t n = z.decompress(reference_context, reference_output.data(), reference_output.size(),
                            packed.data(), frame);
    double theirs = seconds_since(start);
    if (z.is_error(n) || n != unpacked.size()) fail("libzstd failed");
    best_ours = std::min(best_ours, ours);
    best_zstd = std::min(best_zstd, theirs);
  }
  std::vector<u8> expected = test::expected_output(kernel, unpacked, virtual_base - kernel_link_address);
  if (std::memcmp(area.bytes(), expected.data(), expected.size()) != 0) fail("output differs from the model");

  const double mib = static_cast<double>(unpacked.size()) / (1 << 20);
  std::printf("payload: %.1f MiB unpacked (%s), %.1f MiB packed, %zu relocation sites\n", mib,
              content, static_cast<double>(packed.size()) / (1 << 20),
              kernel.sites32.size() + kernel.sites64.size());
  std::printf("unpack_payload (image flags, zstd %s, in place, relocated): %8.1f MiB/s\n",
              BOOT_ZSTD_VERSION_TEXT, mib / best_ours);
  std::printf("libzstd %s ZSTD_decompressDCtx alone:                      %8.1f MiB/s\n", z.version(),
              mib / best_zstd);
  std::printf("ratio (ours / libzstd alone): %.3f  (best of %d rounds each, interleaved)\n",
              best_zstd / best_ours, rounds);
  return 0;
}
