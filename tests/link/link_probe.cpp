// Entry of the freestanding link check: references the runtime's public
// routines so that the link must resolve everything they reach.
#include "boot/runtime/args.h"
#include "boot/runtime/bitmap.h"
#include "boot/runtime/cmdline.h"
#include "boot/runtime/console.h"
#include "boot/runtime/cpu_features.h"
#include "boot/runtime/extract.h"
#include "boot/runtime/format.h"
#include "boot/runtime/records.h"
#include "boot/runtime/string_lib.h"

extern "C" void link_probe_entry() {
  using namespace boot;
  // Port access and the heap are set up before the calls that print or unpack.
  install_native_port_access();
  bump_heap_setup();
  char buffer[64];
  if (lookup_option_word("nokaslr") > 0) snprintf(buffer, sizeof buffer, "%d", 1);
  lookup_option_value("console", buffer, sizeof buffer);
  // Two words give the 128 bits searched below. The range starts at bit 3 and reaches past bit 63,
  // so it spans both words, and a search from bit 0 must return 3.
  u64 map[2] = {0, 0};
  bits_set_range(map, 3, 70);
  if (bits_next_set(map, 128, 0) != 3) print_warning("bits");
  if (cpu_has_feature(cpu_feature::rdrand)) console_write_hex64(1);
  char args[] = "a=b";
  char *name, *value;
  split_next_param(args, &name, &value);
  parse_size_suffixed(value, nullptr);
  // halt_with_message is passed by address here, not called.
  u64 entry = unpack_and_relocate_kernel(0x1000000, 0x1000000, halt_with_message);
  console_write_hex64(entry);
  halt_with_format("%s", "done");
}
