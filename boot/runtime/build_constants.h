// Constants the image build fixes for the kernel it packs. In the image they
// come from the generated payload assembly; the host build lets tests set
// them (tests/fake/fake_payload.cpp).
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/x86_arch.h"

namespace boot {

// Physical address the kernel is linked for, and the link-time virtual
// address of physical 0 in the kernel's mapping.
inline constexpr u64 kernel_link_address = 0x1000000;
inline constexpr u64 kernel_virtual_map_base = 0xffffffff80000000ull;
// Where the kernel's first byte lies in the virtual map, as linked.
inline constexpr u64 kernel_virtual_link_address = kernel_virtual_map_base + kernel_link_address;

// The kernel lies on large-page (2 MiB) boundaries, physically and
// virtually, and moves in steps of that size.
inline constexpr u64 kernel_alignment = x86::paging::page_2m_bytes;

// The kernel's virtual mapping spans 1 GiB from kernel_virtual_map_base; the
// kernel, linked kernel_link_address into it, keeps its whole virtual image
// (randomised or not) in the rest of that window.
inline constexpr u64 kernel_mapping_bytes = x86::paging::page_1g_bytes;
inline constexpr u64 kernel_virtual_window = kernel_mapping_bytes - kernel_link_address;
static_assert(kernel_virtual_window == 0x3f000000);

struct payload_constants {
  const u8* packed_kernel;         // the zstd frame and its size trailer
  u32 packed_kernel_size;          // bytes of packed_kernel, trailer included
  u32 unpacked_kernel_size;        // ELF image followed by the relocation list
  u64 kernel_run_size;             // bytes the kernel occupies while it runs
  u64 kernel_text_span;            // main code region from the load address
  u64 kernel_init_text_offset;     // initialisation-code region (holds the entry)
  u64 kernel_init_text_span;
  u64 kernel_relocation_bound;     // sites lie in [output, output + bound]
};

payload_constants image_payload();

// The kernel's version text, NUL-terminated, as the image build stored it in
// the read-only data (a build setting; on the host, tests/fake/fake_version.cpp).
const char* image_version_text();

}  // namespace boot
