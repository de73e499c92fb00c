/*
 * Turns the loader's argument text into loader_options, one space-separated word at a time.
 * parse_options sets defaults, cuts out a word and hands it to apply, which splits it at the first
 * '=' and stores the value under the matching key. A later word overrides an earlier one except
 * for the boot target and the counted window and extdata options. A bad or unknown word ends in
 * fail, and a lone "--" stops parsing and leaves the rest as the kernel command line.
 */
#include "options.h"

namespace boot::test_loader {
namespace {

// A view into the argument text, not terminated, so comparisons and messages need the length.
struct word {
  const char* text;
  u32 length;
};

// Splits "key=value"; a word without '=' has an empty value.
void split(word w, word& key, word& value) {
  u32 i = 0;
  while (i < w.length && w.text[i] != '=') ++i;
  key = {w.text, i};
  // For "entry=64", i is 5 and the value has 8 - 5 - 1 = 2 characters. Without '=' the value
  // points at the end of the word with length 0, so the pointer stays valid.
  value = i < w.length ? word{w.text + i + 1, w.length - i - 1} : word{w.text + w.length, 0};
}

u64 number_or_fail(word whole, word value) {
  u64 n;
  if (!parse_number(value.text, value.length, n)) fail("bad number in option ", whole.text, whole.length);
  return n;
}

u32 module_or_fail(word whole, word value) {
  u64 n = number_or_fail(whole, value);
  // A range check only; whether the module exists is tested later by need_module.
  if (n > 0xff) fail("bad module number in option ", whole.text, whole.length);
  return static_cast<u32>(n);
}

// "A+B" as two numbers.
void pair_or_fail(word whole, word value, u64& a, u64& b) {
  u32 plus = 0;
  while (plus < value.length && value.text[plus] != '+') ++plus;
  if (plus == value.length) fail("expected START+SIZE in option ", whole.text, whole.length);
  // For "0x200000+0x1000", plus is 8, and the two numbers are the 8 characters before it and the 6
  // after.
  a = number_or_fail(whole, {value.text, plus});
  b = number_or_fail(whole, {value.text + plus + 1, value.length - plus - 1});
}

void set_target(loader_options& options, boot_target target, word whole, word value) {
  // The target doubles as the mark that a boot module was chosen, so "kernel=0 image=1" fails, as
  // does a repeated kernel word.
  if (options.target != boot_target::none) fail("more than one thing to boot: ", whole.text, whole.length);
  options.target = target;
  options.boot_module = module_or_fail(whole, value);
}

void apply(loader_options& options, word whole) {
  word key, value;
  split(whole, key, value);
  if (text_equal(key.text, key.length, "kernel")) {
    set_target(options, boot_target::kernel, whole, value);
  } else if (text_equal(key.text, key.length, "image")) {
    set_target(options, boot_target::image, whole, value);
  } else if (text_equal(key.text, key.length, "entry")) {
    if (text_equal(value.text, value.length, "32")) options.entry_bits = 32;
    else if (text_equal(value.text, value.length, "64")) options.entry_bits = 64;
    else fail("entry must be 32 or 64: ", whole.text, whole.length);
  } else if (text_equal(key.text, key.length, "load")) {
    if (text_equal(value.text, value.length, "top")) {
      options.load_at_top = true;
    } else {
      // Cleared so that an address given after load=top wins.
      options.load_at_top = false;
      options.load_address = number_or_fail(whole, value);
    }
  } else if (text_equal(key.text, key.length, "block")) {
    if (text_equal(value.text, value.length, "zero")) options.dirty_block = false;
    else if (text_equal(value.text, value.length, "dirty")) options.dirty_block = true;
    else fail("block must be zero or dirty: ", whole.text, whole.length);
  } else if (text_equal(key.text, key.length, "initrd")) {
    options.has_initrd = true;
    options.initrd_module = module_or_fail(whole, value);
  } else if (text_equal(key.text, key.length, "initrd-at")) {
    if (text_equal(value.text, value.length, "inplace")) {
      options.initrd_place = initrd_placement::in_place;
    } else if (text_equal(value.text, value.length, "high")) {
      options.initrd_place = initrd_placement::high;
    } else {
      options.initrd_place = initrd_placement::fixed;
      options.initrd_address = number_or_fail(whole, value);
    }
  } else if (text_equal(key.text, key.length, "paging")) {
    if (text_equal(value.text, value.length, "4")) options.paging = paging_choice::four;
    else if (text_equal(value.text, value.length, "5")) options.paging = paging_choice::five;
    else if (text_equal(value.text, value.length, "auto")) options.paging = paging_choice::automatic;
    else fail("paging must be 4, 5 or auto: ", whole.text, whole.length);
  } else if (text_equal(whole.text, whole.length, "map-lowmem")) {
    options.map_low_memory = true;
  } else if (text_equal(key.text, key.length, "window")) {
    if (options.window_count == max_windows) fail("too many window options");
    // The slot is taken after the capacity test, which keeps i below max_windows.
    u32 i = options.window_count++;
    pair_or_fail(whole, value, options.window_starts[i], options.window_sizes[i]);
    options.window_record = true;
  } else if (text_equal(key.text, key.length, "window-table-bytes")) {
    // Replaces only the stated table size, and asks for the record even if no window was given.
    options.window_bytes_given = true;
    options.window_table_bytes = number_or_fail(whole, value);
    options.window_record = true;
  } else if (text_equal(key.text, key.length, "extdata")) {
    if (options.external_data_count == max_external_data) fail("too many extdata options");
    u32 colon = 0;
    while (colon < value.length && value.text[colon] != ':') ++colon;
    if (colon == value.length) fail("expected KIND:ADDRESS+SIZE in option ", whole.text, whole.length);
    external_data_option& e = options.external_data[options.external_data_count++];
    u64 kind = number_or_fail(whole, {value.text, colon});
    // inner_kind is filled from a 32-bit value, so a larger number is refused rather than cut.
    if (kind > 0xffffffffull) fail("bad kind in option ", whole.text, whole.length);
    e.inner_kind = static_cast<u32>(kind);
    pair_or_fail(whole, {value.text + colon + 1, value.length - colon - 1}, e.address, e.bytes);
  } else if (text_equal(key.text, key.length, "record-link")) {
    options.record_link = number_or_fail(whole, value);
  } else {
    fail("unknown option ", whole.text, whole.length);
  }
}

}  // namespace

void parse_options(const char* text, u32 length, loader_options& options) {
  options = {};
  options.entry_bits = 32;
  options.load_address = 0x100000;
  options.paging = paging_choice::four;
  u32 i = 0;
  while (i < length) {
    while (i < length && text[i] == ' ') ++i;
    // Trailing spaces end here instead of yielding an empty word.
    if (i == length) break;
    u32 start = i;
    while (i < length && text[i] != ' ') ++i;
    word w{text + start, i - start};
    if (text_equal(w.text, w.length, "--")) {
      // The kernel command line: after the one space that ends "--".
      if (i < length) ++i;
      options.has_cmdline = true;
      // The command line is not copied: it points into text, which must outlive its use through
      // options. In "kernel=0 -- quiet", i is 12 and the length 17 - 12 = 5; with nothing after
      // "--" the length is 0.
      options.cmdline = text + i;
      options.cmdline_length = length - i;
      return;
    }
    apply(options, w);
  }
}

}  // namespace boot::test_loader
