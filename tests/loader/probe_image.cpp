// The probe image's 64-bit side: reports the long-mode state the loader
// entered head64 with, every range its page tables map, and the block it
// built (header copy, command line, initial RAM disk, memory map, records).
//
// It first reads only what the entry must have mapped (its own image and
// the block), then switches to a 4 GiB identity map of its own, in its own
// zero-initialised area, to walk the loader's tables and the records.

#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "boot/runtime/x86_arch.h"
#include "tests/support/fact_lines.h"
#include "tests/support/fixture_serial.h"

extern "C" {
// Slot order must match register_names in probe64_main: slot 0 is printed as rax, slot 15 as
// rflags.
extern boot::u64 probe_saved64[16];
[[noreturn]] void probe64_main(boot::u64 block_address, boot::u64 image_base);
void* memcpy(void* destination, const void* source, size_t count);
void* memset(void* destination, int value, size_t count);
}

namespace boot::test_probe {
namespace {

void put_char(char c) { fixture_serial::put(c); }
void put_string(const char* s) { fact_lines::text(put_char, s); }
void put_hex(u64 value) { fact_lines::hex(put_char, value); }
void put_fact(const char* key, u64 value) { fact_lines::fact(put_char, key, value); }
void put_dec(u32 value) { fact_lines::dec(put_char, value); }
// key.index=0xa,0xb
void put_indexed_pair(const char* key, u32 index, u64 a, u64 b) {
  put_string(key);
  put_char('.');
  put_dec(index);
  put_char('=');
  put_hex(a);
  put_char(',');
  put_hex(b);
  put_char('\n');
}

template <typename T>
T* at(u64 address) {
  uintptr_t p = static_cast<uintptr_t>(address);
  asm("" : "+r"(p));
  return reinterpret_cast<T*>(p);
}

u64 read_cr(int n) {
  u64 v = 0;
  switch (n) {
    case 0: asm volatile("mov %%cr0, %0" : "=r"(v)); break;
    case 3: asm volatile("mov %%cr3, %0" : "=r"(v)); break;
    case 4: asm volatile("mov %%cr4, %0" : "=r"(v)); break;
  }
  return v;
}

u64 read_efer() {
  u32 lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(x86::msr::efer));
  return (u64{hi} << 32) | lo;
}

// 64-bit FNV-1a: each byte goes in by xor before the multiply, and the product is meant to wrap.
// With count 0 the result is the starting value, not 0.
u64 fnv1a64(const u8* bytes, u64 count) {
  u64 h = 0xcbf29ce484222325ull;
  for (u64 i = 0; i < count; ++i) {
    h ^= bytes[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// ---- The probe's own identity map ----------------------------------------------

alignas(4096) u64 own_tables[7][512];
constexpr u64 table_link = x86::pte::present | x86::pte::writable;

// Table 0 is the level-5 table, 1 the level-4 table, 2 the page-directory-pointer table, and 3 to
// 6 are page directories for 1 GiB each. For d = 1 and i = 3 the entry maps (512 + 3) * 2 MiB =
// 0x40600000 to itself. Table pointers serve as physical addresses, which holds only while the
// image runs identity-mapped.
void switch_to_own_map(bool five_levels) {
  u64* pml5 = own_tables[0];
  u64* pml4 = own_tables[1];
  u64* pdpt = own_tables[2];
  for (u32 t = 0; t < 7; ++t)
    for (u32 i = 0; i < 512; ++i) own_tables[t][i] = 0;
  for (u32 d = 0; d < 4; ++d) {
    u64* pd = own_tables[3 + d];
    for (u32 i = 0; i < 512; ++i)
      pd[i] = ((u64{d} * 512 + i) << x86::paging::pd_shift) | table_link | x86::pte::page_size;
    pdpt[d] = reinterpret_cast<uintptr_t>(pd) | table_link;
  }
  pml4[0] = reinterpret_cast<uintptr_t>(pdpt) | table_link;
  pml5[0] = reinterpret_cast<uintptr_t>(pml4) | table_link;
  // The paging depth can't change while long mode is on, so the top table must match the depth in
  // force.
  u64 top = reinterpret_cast<uintptr_t>(five_levels ? pml5 : pml4);
  // Takes effect at once, so the code, the stack and these tables have to lie below 4 GiB. The
  // memory clobber keeps the compiler from moving loads and stores across the switch.
  asm volatile("mov %0, %%cr3" : : "r"(top) : "memory");
}

// ---- Walking the loader's tables ---------------------------------------------------

struct mapping_run {
  u64 start;
  u64 size;
};
constexpr u32 max_runs = 64;
mapping_run runs[max_runs];
u32 run_count;
bool runs_overflow;
bool identity = true;

// Joins a leaf to the last run when it starts where that run ends, whatever the page sizes: 4 KiB
// at 0x1ff000 and then 2 MiB at 0x200000 give one run of 0x201000 bytes. Looking at the last run
// alone is enough because walk() goes through the entries in ascending order.
void record_leaf(u64 virt, u64 phys, u64 size) {
  if (virt != phys) identity = false;
  if (run_count > 0 && runs[run_count - 1].start + runs[run_count - 1].size == virt) {
    runs[run_count - 1].size += size;
    return;
  }
  if (run_count == max_runs) {
    runs_overflow = true;
    return;
  }
  runs[run_count++] = {virt, size};
}

// Visits the present entries depth first. Tables are read at their physical addresses, so they
// must lie below 4 GiB and switch_to_own_map must have run.
void walk(u64 table_address, u32 level, u64 virt_base, u32 levels) {
  const u64* table = at<const u64>(table_address);
  // Gives 12, 21, 30, 39 and 48 for levels 1 to 5.
  u32 shift = 12 + 9 * (level - 1);
  for (u32 i = 0; i < 512; ++i) {
    u64 e = table[i];
    if (!(e & x86::pte::present)) continue;
    u64 virt = virt_base | (u64{i} << shift);
    // With 4 levels, entry 256 starts at 0x800000000000 and becomes 0xffff800000000000; the lower
    // levels inherit the high bits through virt_base.
    if (level == levels && i >= 256) virt |= ~0ull << (12 + 9 * levels);  // canonical upper half
    u64 size = u64{1} << shift;
    // Bit 7 means a large page only at levels 2 and 3; in a level-1 entry it is a memory-type bit,
    // so the level decides first.
    if (level == 1 || ((level == 2 || level == 3) && (e & x86::pte::page_size))) {
      // In a large-page entry bit 12 is a memory-type bit and not part of the address, hence the
      // second mask.
      record_leaf(virt, e & x86::pte::address_mask & ~(size - 1), size);
    } else {
      walk(e & x86::pte::address_mask, level - 1, virt, levels);
    }
  }
}

// ---- The block ------------------------------------------------------------------------

// The end of what the probe's own map reaches: only records inside it can
// be read.
constexpr u64 own_map_end = u64{4} << 30;

void report_records(const handoff_block& block) {
  u32 index = 0;
  walk_handoff_records_below(block, own_map_end, [&](const handoff_record& r) {
    put_string("record.");
    put_dec(index);
    put_char('=');
    put_hex(r.kind);
    put_char(',');
    put_hex(r.payload_bytes);
    put_char('\n');
    if (r.kind == handoff_record_kind::placement_windows && r.payload_bytes >= 0x20) {
      u64 table = load_u64(r.payload + placement_windows_table_offset);
      u64 bytes = load_u64(r.payload + placement_windows_size_offset);
      put_indexed_pair("windows", index, table, bytes);
      u64 count = bytes / sizeof(placement_window);
      // Prints at most 32 windows; the windows line above still gives the full size in bytes, so a
      // cut can be seen.
      if (count > 32) count = 32;
      for (u32 w = 0; w < count; ++w) {
        const placement_window& pw = *at<const placement_window>(table + u64{w} * sizeof(placement_window));
        put_string("window.");
        put_dec(index);
        put_indexed_pair("", w, pw.start, pw.size);
      }
    }
    if (r.kind == handoff_record_kind::external_data && r.payload_bytes >= sizeof(external_data_ref)) {
      external_data_ref ref;
      // Copying makes the reads independent of how the payload is aligned.
      memcpy(&ref, r.payload, sizeof(ref));
      put_string("extdata.");
      put_dec(index);
      put_char('=');
      put_hex(ref.inner_kind);
      put_char(',');
      put_hex(ref.data_addr);
      put_char(',');
      put_hex(ref.data_bytes);
      put_char('\n');
    }
    ++index;
    return true;
  });
  put_fact("record_count", index);
}

}  // namespace
}  // namespace boot::test_probe

using namespace boot;
using namespace boot::test_probe;

void probe64_main(u64 block_address, u64 image_base) {
  // Names inline, not as a table of pointers: the probe is linked at 0 and
  // a stored address would be wrong wherever it is loaded.
  static const char register_names[16][8] = {"rax", "rbx", "rcx", "rdx", "rdi", "rbp", "rsp", "r8",
                                             "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rflags"};
  put_string("probe-facts-begin\n");
  put_fact("entry", 64);
  put_fact("image_base", image_base);
  put_fact("rsi", block_address);
  for (u32 i = 0; i < 16; ++i) put_fact(register_names[i], probe_saved64[i]);
  u16 cs, ds, ss;
  asm volatile("mov %%cs, %0; mov %%ds, %1; mov %%ss, %2" : "=r"(cs), "=r"(ds), "=r"(ss));
  put_fact("cs", cs);
  put_fact("ds", ds);
  put_fact("ss", ss);
  // Kept from before the switch: the walk below needs the loader's CR3, which switch_to_own_map
  // overwrites.
  u64 cr3 = read_cr(3);
  u64 cr4 = read_cr(4);
  put_fact("cr0", read_cr(0));
  put_fact("cr3", cr3);
  put_fact("cr4", cr4);
  put_fact("efer", read_efer());
  // CR4 bit 12 is LA57, which selects 5-level paging.
  bool five = (cr4 >> 12) & 1;
  put_fact("paging_levels", five ? 5 : 4);
  // sidt and sgdt store a 2-byte limit directly followed by an 8-byte base. Without packed, base
  // would sit at offset 8 and be read wrongly.
  struct __attribute__((packed)) {
    u16 limit;
    u64 base;
  } idtr, gdtr;
  asm volatile("sidt %0; sgdt %1" : "=m"(idtr), "=m"(gdtr));
  put_fact("idt_limit", idtr.limit);
  put_fact("gdt_limit", gdtr.limit);
  put_fact("gdt_base", gdtr.base);

  // What the entry contract promises to be mapped: the block.
  const handoff_block& block = *at<const handoff_block>(block_address);
  put_fact("dirty_marker", block.dirty_marker);
  put_fact("header_fnv64", fnv1a64(reinterpret_cast<const u8*>(&block.header_copy), sizeof(loader_header)));
  put_fact("block_fnv64", fnv1a64(reinterpret_cast<const u8*>(&block), sizeof(handoff_block)));
  put_fact("cmdline_addr", block_cmdline_address(block));
  put_fact("initrd_addr", block_initrd_address(block));
  put_fact("initrd_size", block_initrd_bytes(block));
  put_fact("record_chain", block.header_copy.record_chain);
  put_string("e820_count=");
  put_dec(block.e820_used);
  put_char('\n');
  for (int i = 0; i < block_e820_count(block); ++i) {
    put_string("e820.");
    put_dec(static_cast<u32>(i));
    put_char('=');
    put_hex(block.e820_map[i].base);
    put_char(',');
    put_hex(block.e820_map[i].length);
    put_char(',');
    put_hex(block.e820_map[i].type);
    put_char('\n');
  }
  u64 cmdline = block_cmdline_address(block);
  put_string("cmdline=");
  if (cmdline != 0) {
    const char* text = at<const char>(cmdline);
    // Still read through the loader's map. The bound is tested before text[i], so a text without a
    // terminator stops after 2047 characters.
    for (u32 i = 0; i < 2047 && text[i]; ++i) put_char(text[i]);
  }
  put_char('\n');

  // From here on, everything through the probe's own map.
  switch_to_own_map(five);
  walk(cr3 & x86::pte::address_mask, five ? 5 : 4, 0, five ? 5 : 4);
  put_fact("map_count", run_count);
  for (u32 i = 0; i < run_count; ++i) put_indexed_pair("map", i, runs[i].start, runs[i].size);
  put_string(identity ? "map_identity=yes\n" : "map_identity=no\n");
  if (runs_overflow) put_string("map_overflow=yes\n");
  // The loader's time-stamp counter reading, taken just before its jump.
  put_fact("tsc_stamp", *at<const u64>(0x500));
  u64 initrd = block_initrd_address(block);
  u64 initrd_bytes = block_initrd_bytes(block);
  // An empty disk is reported as 0 and its address isn't read.
  put_fact("initrd_fnv64", initrd_bytes ? fnv1a64(at<const u8>(initrd), initrd_bytes) : 0);
  report_records(block);
  // Printed last, so a run that faults on the way lacks both lines.
  put_string("probe-facts-end\nresult=ok\n");
  // QEMU's debug-exit device turns a value v into status 2v + 1, here 0x31 into 99.
  fixture_ports::out8(fixture_serial::debug_exit_port, 0x31);
  for (;;) asm volatile("hlt");
}

extern "C" {
void* memcpy(void* destination, const void* source, size_t count) {
  // The volatile destination keeps the compiler from turning this loop into a call to memcpy,
  // which would recurse without end; memset below does the same. The copy runs upwards, so the
  // ranges must not overlap.
  auto* d = static_cast<volatile u8*>(destination);
  auto* s = static_cast<const u8*>(source);
  for (size_t i = 0; i < count; ++i) d[i] = s[i];
  return destination;
}
void* memset(void* destination, int value, size_t count) {
  auto* d = static_cast<volatile u8*>(destination);
  for (size_t i = 0; i < count; ++i) d[i] = static_cast<u8>(value);
  return destination;
}
}
