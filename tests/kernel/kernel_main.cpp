// The test kernel, once it runs at its virtual addresses: it reports what it
// was handed (one key=value fact per line on COM1), checks that every
// relocation site holds what a correct relocation gives and that its sealed
// bytes arrived intact, and ends QEMU through the debug-exit port: 0x31 when
// every check passed, 0x11 after "result=fail <reason>".
//
// This file holds the entry side: the output, the failure exit, the checks
// of where a handed-over range lies, the facts of the block itself and
// kernel_main, which fixes the order of the facts. The reports of the UEFI
// hand-over, of PCI and of the display are in report_uefi.cpp,
// report_pci.cpp and report_display.cpp (kernel_facts.h).
//
// Built with the kernel code model (-mcmodel=kernel, no PIC): the compiler
// addresses globals through sign-extended 32-bit immediates and
// displacements, so the code itself is full of relocation sites.
#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "boot/runtime/x86_arch.h"
#include "tests/efi_loader/efi_loader_abi.h"
#include "tests/kernel/entry_state.h"
#include "tests/kernel/kernel_facts.h"
#include "tests/support/fact_lines.h"
#include "tests/support/fixture_serial.h"

using boot::u16;
using boot::u32;
using boot::u64;
using boot::u8;
using boot::test_kernel::entry_state;
using boot::test_kernel::probe_record;

// Written by the build after linking (seal_kernel.py): the FNV-1a 64 of the
// read-only data and of the data blob. The range sizes guard against a
// layout the seal did not see.
struct kernel_seal_record {
  u64 magic;
  u64 rodata_bytes;
  u64 rodata_fnv64;
  u64 data_blob_bytes;
  u64 data_blob_fnv64;
};
static_assert(sizeof(kernel_seal_record) == 40);

extern "C" {
extern const u8 __rodata_start[];
extern const u8 __rodata_end[];
extern const u8 kernel_data_blob[];
extern const u8 kernel_data_blob_end[];
extern u64 zero_area_tail[2];
extern u8 _text[];
extern u8 _einittext[];
extern u8 _end[];
u64 collect_reloc_probes(probe_record* out, u64 with_loads);
u64 map_identity(u64 start, u64 end);
[[noreturn]] void kernel_main();

// Whether the last character sent ended a line (the exception report in
// entry.S reads it too).
bool kernel_at_line_start = true;

__attribute__((section(".data.seal"), used)) kernel_seal_record kernel_seal = {
    0x44454c4145534e55,  // "UNSEALED"
    0, 0, 0, 0};
}

// The compiler must not call out of the kernel (there is no C library);
// should it still emit a copy or fill, these serve it (and the report files).
extern "C" void* memset(void* destination, int value, size_t count) {
  u8* d = static_cast<u8*>(destination);
  for (size_t i = 0; i < count; ++i) d[i] = static_cast<u8>(value);
  return destination;
}
extern "C" void* memcpy(void* destination, const void* source, size_t count) {
  u8* d = static_cast<u8*>(destination);
  const u8* s = static_cast<const u8*>(source);
  for (size_t i = 0; i < count; ++i) d[i] = s[i];
  return destination;
}

namespace boot::test_kernel {
namespace {

constexpr u64 sealed_magic = 0x44454c4145534b5a;  // "ZKSEALED"
constexpr u64 fnv_offset_basis = 0xcbf29ce484222325;
constexpr u64 fnv_prime = 0x100000001b3;
constexpr u8 exit_passed = 0x31;
constexpr u8 exit_failed = 0x11;
// Record chains longer than this are taken for a loop.
constexpr int record_walk_limit = 64;

#if defined(TEST_KERNEL_LARGE)
// The second, larger kernel: a big zero-initialised area (its run size).
constexpr u64 large_area_bytes = 48ull << 20;
alignas(4096) u8 large_zero_area[large_area_bytes];
#endif

// Sites of the kinds the compiler makes under the kernel code model: a
// pointer initialised with an address (64-bit word in the data) and an array
// indexed at run time (32-bit displacement in the code).
u32 indexed_table[4] = {0x6b657231, 0x6b657232, 0x6b657233, 0x6b657234};
const u32* table_pointer = &indexed_table[1];
volatile u64 table_index = 2;

// Polls of the line status before a character goes out regardless.
constexpr u32 serial_polls = 0x100000;

using fixture_serial::exit_qemu;

}  // namespace

void put_char(char c) {
  fixture_serial::put(c, serial_polls);
  kernel_at_line_start = c == '\n';
}

void put_text(const char* text) { fact_lines::text(put_char, text); }
void put_hex(u64 value) { fact_lines::hex(put_char, value); }

void put_hex_digits(u64 value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    put_char("0123456789abcdef"[(value >> shift) & 0xf]);
}

void put_decimal(u64 value) { fact_lines::dec(put_char, value); }
void put_fact(const char* key, u64 value) { fact_lines::fact(put_char, key, value); }

namespace {

// "result=fail " and the caller's reason follow; fail_end closes the line.
void fail_begin() {
  if (!kernel_at_line_start) put_char('\n');
  put_text("result=fail ");
}
[[noreturn]] void fail_end() {
  put_char('\n');
  exit_qemu(exit_failed);
}

}  // namespace

[[noreturn]] void fail(const char* reason) {
  fail_begin();
  put_text(reason);
  fail_end();
}

// Whether [address, address + bytes) can be read where it lies: the entry
// code maps the first 4 GiB and the kernel's own range onto themselves, and
// this maps anything else on demand (2 MiB pages from the entry code's
// table pool), below the processor's physical width.
bool reachable(u64 address, u64 bytes) {
  if (bytes > ~u64{0} - address) return false;
  return map_identity(address, address + bytes) != 0;
}

// Whether [address, address + bytes) meets the memory the kernel occupies
// while it runs: whatever lay there was overwritten when the zero-initialised
// area was cleared.
bool in_run_area(u64 address, u64 bytes) {
  const entry_state& entry = kernel_entry_state;
  u64 start = entry.phys_base;
  u64 end = start + static_cast<u64>(_end - _text);
  return bytes != 0 && address < end && address + bytes > start;
}

u64 fnv1a64(const u8* bytes, u64 count) {
  u64 hash = fnv_offset_basis;
  for (u64 i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * fnv_prime;
  return hash;
}

namespace {

// The counter the loader left in low memory, through the identity map. The
// empty asm keeps the compiler from treating the low address as a null
// pointer.
u64 loader_tsc() {
  u64 address = LOADER_TSC_ADDRESS;
  asm("" : "+r"(address));
  return *reinterpret_cast<const volatile u64*>(address);
}

const char* probe_kind_name(u64 kind) {
  switch (kind) {
    case PROBE_KIND_DATA64: return "64-bit data word";
    case PROBE_KIND_DATA32S: return "32-bit data word";
    case PROBE_KIND_CODE32S: return "32-bit code immediate";
    case PROBE_KIND_CODE64: return "64-bit code immediate";
    case PROBE_KIND_LOAD32S: return "32-bit code displacement";
    default: return "unknown";
  }
}

[[noreturn]] void fail_relocation(const char* what, u64 site, u64 value, u64 expected) {
  fail_begin();
  put_text("relocation of ");
  put_text(what);
  put_text(" at ");
  put_hex(site);
  put_text(" gives ");
  put_hex(value);
  put_text(", expected ");
  put_hex(expected);
  fail_end();
}

void check_relocations() {
  probe_record probes[PROBE_CAPACITY];
  u64 count = collect_reloc_probes(probes, 1);
  if (count == 0 || count > PROBE_CAPACITY) fail("relocation probes: bad probe count");
  for (u64 i = 0; i < count; ++i) {
    const probe_record& p = probes[i];
    if (p.value != p.expected) fail_relocation(probe_kind_name(p.kind), p.site, p.value, p.expected);
  }

  // The compiler's own sites: the addresses below come from 32-bit
  // immediates and 64-bit data words, the references from RIP-relative lea.
  const u32* table_here;
  const void* function_here;
  asm("leaq %c1(%%rip), %0" : "=r"(table_here) : "i"(indexed_table));
  asm("leaq %c1(%%rip), %0" : "=r"(function_here) : "i"(collect_reloc_probes));
  const u32* pointer = table_pointer;
  if (pointer != table_here + 1)
    fail_relocation("a compiled pointer word", reinterpret_cast<u64>(&table_pointer),
                    reinterpret_cast<u64>(pointer), reinterpret_cast<u64>(table_here + 1));
  u64 (*volatile function)(probe_record*, u64) = collect_reloc_probes;
  if (reinterpret_cast<const void*>(function) != function_here)
    fail_relocation("a compiled function address", 0, reinterpret_cast<u64>(function),
                    reinterpret_cast<u64>(function_here));
  u64 index = table_index;
  if (indexed_table[index] != table_here[index])
    fail_relocation("a compiled array index", 0, indexed_table[index], table_here[index]);
}

void check_sealed_bytes() {
  const volatile kernel_seal_record& seal = kernel_seal;
  if (seal.magic != sealed_magic) fail("segment checksum: the build did not seal this kernel");
  u64 rodata_bytes = static_cast<u64>(__rodata_end - __rodata_start);
  u64 blob_bytes = static_cast<u64>(kernel_data_blob_end - kernel_data_blob);
  if (seal.rodata_bytes != rodata_bytes || seal.data_blob_bytes != blob_bytes)
    fail("segment checksum: sealed ranges differ from this kernel's");
  u64 rodata_hash = fnv1a64(__rodata_start, rodata_bytes);
  if (rodata_hash != seal.rodata_fnv64) {
    fail_begin();
    put_text("segment checksum: read-only data FNV-1a ");
    put_hex(rodata_hash);
    put_text(", sealed ");
    put_hex(seal.rodata_fnv64);
    fail_end();
  }
  u64 blob_hash = fnv1a64(kernel_data_blob, blob_bytes);
  if (blob_hash != seal.data_blob_fnv64) {
    fail_begin();
    put_text("segment checksum: data blob FNV-1a ");
    put_hex(blob_hash);
    put_text(", sealed ");
    put_hex(seal.data_blob_fnv64);
    fail_end();
  }
}

// The whole zero-initialised area is ours, cleared and mapped: its tail
// (and in the larger kernel the big area) reads zero and holds what we store.
void check_zero_area() {
  volatile u64* tail = zero_area_tail;
#if defined(TEST_KERNEL_LARGE)
  volatile u8* area = large_zero_area;
  for (u64 offset = 0; offset < large_area_bytes; offset += 0x100000)
    if (area[offset] != 0) fail("zero-initialised area not cleared");
  if (area[large_area_bytes - 1] != 0) fail("zero-initialised area not cleared");
  area[large_area_bytes - 1] = 0xa5;
  if (area[large_area_bytes - 1] != 0xa5) fail("zero-initialised area does not hold data");
  area[large_area_bytes - 1] = 0;
#endif
  if (tail[0] != 0 || tail[1] != 0) fail("zero-initialised area not cleared");
  tail[1] = 0x7a65726f61726561;
  if (tail[1] != 0x7a65726f61726561) fail("zero-initialised area does not hold data");
  tail[1] = 0;
}

void print_cmdline(const handoff_block& block) {
  u64 address = block_cmdline_address(block);
  if (address != 0 && in_run_area(address, cmdline_max + 1))
    fail("command line inside the kernel's run area");
  put_text("cmdline=");
  if (address != 0) {
    for (u32 i = 0; i < cmdline_max; ++i) {
      if (!reachable(address + i, 1)) {
        fail("command line beyond the kernel's reach");
      }
      char c = *phys_to_ptr<const char>(address + i);
      if (c == 0) break;
      put_char(c);
    }
  }
  put_char('\n');
  put_fact("cmdline_addr", address);
  // The same bytes in hex, so that blanks, quotes and any byte the log's
  // text decoding would change reach the harness as they are; and where the
  // terminating NUL lies: a line cut to the limit has it at byte 2047.
  put_text("cmdline_hex=");
  u32 length = 0;
  bool terminated = address == 0;
  if (address != 0) {
    for (; length <= cmdline_max; ++length) {
      if (!reachable(address + length, 1)) fail("command line beyond the kernel's reach");
      u8 c = *phys_to_ptr<const u8>(address + length);
      if (c == 0) {
        terminated = true;
        break;
      }
      if (length < cmdline_max) put_hex_digits(c, 2);
    }
  }
  put_char('\n');
  put_text("cmdline_bytes=");
  if (terminated) {
    put_decimal(length);
  } else {
    put_text("unterminated");
  }
  put_char('\n');
}

void print_initrd(const handoff_block& block) {
  u64 address = block_initrd_address(block);
  u64 size = block_initrd_bytes(block);
  put_fact("initrd_addr", address);
  put_fact("initrd_size", size);
  u64 hash = 0;
  if (size != 0) {
    if (!reachable(address, size)) fail("initial RAM disk beyond the kernel's reach");
    if (in_run_area(address, size)) fail("initial RAM disk inside the kernel's run area");
    hash = fnv1a64(phys_to_ptr<const u8>(address), size);
  }
  put_fact("initrd_fnv64", hash);
}

void print_e820_entry(const char* prefix, u64 index, const e820_range& r) {
  put_text(prefix);
  put_decimal(index);
  put_char('=');
  put_hex(r.base);
  put_char(',');
  put_hex(r.length);
  put_char(',');
  put_decimal(r.type);
  put_char('\n');
}

// The record chain as far as the kernel can follow it: the entries of every
// memory-map overflow record (the part of the map beyond the block's 128),
// how many records it passed and the address it stopped at (0: the chain's
// end). A link beyond the kernel's reach or into the run area ends the walk
// without a failure: the image's own readers stop there too.
void print_records(const handoff_block& block) {
  u64 address = block.header_copy.record_chain;
  u64 records = 0;
  u64 extension_entries = 0;
  while (address != 0 && records < record_walk_limit) {
    if (!reachable(address, sizeof(handoff_record)) ||
        in_run_area(address, sizeof(handoff_record)))
      break;
    const handoff_record& record = *phys_to_ptr<const handoff_record>(address);
    if (record.kind == handoff_record_kind::pci_rom) print_pci_rom_record(address, record);
    if (record.kind == handoff_record_kind::e820_overflow) {
      u64 payload = address + sizeof(handoff_record);
      u64 count = record.payload_bytes / sizeof(e820_range);
      if (!reachable(payload, count * sizeof(e820_range)) ||
          in_run_area(payload, count * sizeof(e820_range)))
        fail("memory-map overflow record beyond the kernel's reach or inside the run area");
      const e820_range* entries = phys_to_ptr<const e820_range>(payload);
      for (u64 i = 0; i < count; ++i) print_e820_entry("e820_ext.", extension_entries++, entries[i]);
    }
    ++records;
    address = record.next_addr;
  }
  put_text("e820_ext_count=");
  put_decimal(extension_entries);
  put_char('\n');
  put_text("records=");
  put_decimal(records);
  put_char('\n');
  put_fact("records_end", address);
}

// The kernel's code range [_text, _einittext) in the page tables it was
// entered on (CR3 at entry, read through the kernel's own identity map:
// the kernel writes nothing outside its run area, so those tables are as it
// inherited them unless they lay inside it, which is reported). At entry the
// code runs at its physical address, so every page must be present and
// executable at every level and lead back to itself.
struct inherited_code_walk {
  const char* problem;  // null: every page as required
  int level;
  u64 address;
  u64 leaves[3];       // 4 KiB, 2 MiB and 1 GiB pages met
  u64 writable_bytes;  // of the range, writable at every level
};

void walk_inherited_code(u64 start, u64 end, inherited_code_walk& walk) {
  const entry_state& entry = kernel_entry_state;
  int top_level = (entry.cr4 & x86::cr4::la57) != 0 ? 5 : 4;
  u64 va = start;
  while (va < end) {
    u64 table = entry.cr3 & x86::pte::address_mask;
    bool writable = true;
    for (int level = top_level; level >= 1; --level) {
      walk.level = level;
      walk.address = va;
      if (!reachable(table, 4096)) {
        walk.problem = "table beyond reach";
        return;
      }
      if (in_run_area(table, 4096)) {
        walk.problem = "table inside the run area";
        return;
      }
      unsigned shift = 12 + 9 * static_cast<unsigned>(level - 1);
      u64 e = phys_to_ptr<const u64>(table)[(va >> shift) & 511];
      if ((e & x86::pte::present) == 0) {
        walk.problem = "not present";
        return;
      }
      if ((e & x86::pte::no_execute) != 0) {
        walk.problem = "no-execute";
        return;
      }
      writable = writable && (e & x86::pte::writable) != 0;
      bool leaf = level == 1 || ((level == 2 || level == 3) && (e & x86::pte::page_size) != 0);
      if (!leaf) {
        table = e & x86::pte::address_mask;
        continue;
      }
      u64 size = u64{1} << shift;
      u64 page = va & ~(size - 1);
      if ((e & x86::pte::address_mask & ~(size - 1)) != page) {
        walk.problem = "mapped elsewhere";
        return;
      }
      ++walk.leaves[level - 1];
      u64 next = page + size;
      u64 covered_end = next < end ? next : end;
      if (writable) walk.writable_bytes += covered_end - va;
      va = next;
      break;
    }
  }
  walk.problem = nullptr;
}

// The counter an EFI test loader left at its usual page, 0 where that page
// lies inside the run area (overwritten). A boot by another loader, or one
// whose loader found the page taken, reads whatever is there: the benchmark
// takes this figure only when the loader reported its stamp at this page.
u64 efi_loader_tsc() {
  u64 address = EFI_LOADER_TSC_STAMP_ADDRESS;
  if (in_run_area(address, sizeof(u64)) || !reachable(address, sizeof(u64))) return 0;
  return *phys_to_ptr<const volatile u64>(address);
}

void print_inherited_code() {
  const entry_state& entry = kernel_entry_state;
  u64 start = entry.phys_base;
  u64 bytes = static_cast<u64>(_einittext - _text);
  inherited_code_walk walk{};
  walk_inherited_code(start, start + bytes, walk);
  put_text("inherited_code_range=");
  put_hex(start);
  put_char(',');
  put_hex(bytes);
  put_char('\n');
  put_text("inherited_code_map=");
  if (walk.problem == nullptr) {
    put_text("ok");
  } else {
    put_text(walk.problem);
    put_text(" level ");
    put_decimal(static_cast<u64>(walk.level));
    put_text(" at ");
    put_hex(walk.address);
  }
  put_char('\n');
  put_text("inherited_code_pages=");
  put_decimal(walk.leaves[0]);
  put_char(',');
  put_decimal(walk.leaves[1]);
  put_char(',');
  put_decimal(walk.leaves[2]);
  put_char('\n');
  put_fact("inherited_code_writable", walk.writable_bytes);
}

void print_e820(const handoff_block& block) {
  put_text("e820_count=");
  put_decimal(block.e820_used);
  put_char('\n');
  int count = block_e820_count(block);
  for (int i = 0; i < count; ++i) print_e820_entry("e820.", static_cast<u64>(i), block.e820_map[i]);
  print_records(block);
}

}  // namespace
}  // namespace boot::test_kernel

extern "C" [[noreturn]] void kernel_main() {
  using namespace boot;
  using namespace boot::test_kernel;
  fixture_serial::init();
  const entry_state& entry = kernel_entry_state;

  put_text("kernel-facts-begin\n");
  put_fact("phys_base", entry.phys_base);
  put_fact("virt_base", entry.virt_base);
  put_text("paging_levels=");
  put_text((entry.cr4 & x86::cr4::la57) != 0 ? "5" : "4");
  put_char('\n');
  put_fact("cr3", entry.cr3);
  put_fact("idt_limit", entry.idtr.limit);
  put_fact("gdt_limit", entry.gdtr.limit);
  put_fact("block", entry.block);
  put_fact("entry_tsc", entry.tsc);
  put_fact("efer", entry.efer);
  put_fact("loader_tsc", loader_tsc());
  put_fact("efi_loader_tsc", efi_loader_tsc());
  if (entry.block == 0) fail("no boot parameter block (RSI was 0)");
  if (!reachable(entry.block, sizeof(handoff_block)))
    fail("boot parameter block beyond the kernel's reach");
  if (in_run_area(entry.block, sizeof(handoff_block)))
    fail("boot parameter block inside the kernel's run area");
  const handoff_block& block = *phys_to_ptr<const handoff_block>(entry.block);

  print_inherited_code();
  print_cmdline(block);
  print_initrd(block);
  print_e820(block);
  put_fact("boot_state_flags", block.header_copy.boot_state_flags);
  put_fact("capability_flags", block.header_copy.capability_flags);
  put_fact("rsdp_phys", block.rsdp_phys);
  print_uefi(block);
  print_initrd_location(block);
  print_event_log(block);

  print_boot_seed(block);
  put_fact("uefi_sb_state", block.uefi_sb_state);
  print_display(block.display);

  draw_display_pattern(block.display);
  put_fact("dirty_marker", block.dirty_marker);
  print_pci_devices();

  if ((entry.rflags & x86::rflags::if_) != 0) fail("interrupts were enabled at entry");
  check_zero_area();
  check_relocations();
  put_text("relocations=ok\n");
  check_sealed_bytes();
  put_text("segment_checksum=ok\n");
  put_text("kernel-facts-end\n");
  put_text("result=ok\n");
  exit_qemu(exit_passed);
}
