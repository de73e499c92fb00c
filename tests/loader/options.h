// The loader's options: the words of the Multiboot command line up to a
// lone "--"; everything after "-- " is the kernel command line, verbatim.
// tests/loader/README.md lists them.
#pragma once

#include "support.h"

namespace boot::test_loader {

enum class boot_target { none, kernel, image };
enum class initrd_placement { in_place, fixed, high };
enum class paging_choice { four, five, automatic };

struct external_data_option {
  u32 inner_kind;
  u64 address;
  u64 bytes;
};

inline constexpr u32 max_windows = 32;
inline constexpr u32 max_external_data = 16;

struct loader_options {
  boot_target target;
  u32 boot_module;
  u32 entry_bits;        // 32 or 64 (image only)
  bool load_at_top;
  u64 load_address;      // image only
  bool dirty_block;
  bool has_initrd;
  u32 initrd_module;
  initrd_placement initrd_place;
  u64 initrd_address;    // initrd_placement::fixed
  paging_choice paging;
  bool map_low_memory;
  bool window_record;    // a placement-windows record is built
  u32 window_count;
  u64 window_starts[max_windows];
  u64 window_sizes[max_windows];
  bool window_bytes_given;
  u64 window_table_bytes;
  u32 external_data_count;
  external_data_option external_data[max_external_data];
  u64 record_link;       // next_addr of the chain's last record (0: the chain ends)
  bool has_cmdline;
  const char* cmdline;
  u32 cmdline_length;
};

// Parses `text` (the options without the loader's own file name); fails the
// boot on a word it does not know.
void parse_options(const char* text, u32 length, loader_options& options);

}  // namespace boot::test_loader
