// The test kernel, once it runs at its virtual addresses: it reports what it
// was handed (one key=value fact per line on COM1), checks that every
// relocation site holds what a correct relocation gives and that its sealed
// bytes arrived intact, and ends QEMU through the debug-exit port: 0x31 when
// every check passed, 0x11 after "result=fail <reason>".
//
// Built with the kernel code model (-mcmodel=kernel, no PIC): the compiler
// addresses globals through sign-extended 32-bit immediates and
// displacements, so the code itself is full of relocation sites.
#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "boot/runtime/x86_arch.h"
#include "boot/uefi/efi_guids.h"
#include "boot/uefi/efi_memory.h"
#include "boot/uefi/efi_tables.h"
#include "boot/uefi/measurement.h"
#include "boot/uefi/pci_roms.h"
#include "tests/efi_loader/efi_loader_abi.h"
#include "tests/kernel/entry_state.h"
#include "tests/support/fact_lines.h"
#include "tests/support/fixture_ports.h"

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
extern entry_state kernel_entry_state;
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

// The compiler must not call out of this file (there is no C library);
// should it still emit a copy or fill, these serve it.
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
constexpr u16 com1 = 0x3f8;
constexpr u16 exit_port = 0xf4;
constexpr u8 exit_passed = 0x31;
constexpr u8 exit_failed = 0x11;
constexpr u32 cmdline_max = 2047;
// More descriptors than any firmware map holds: a larger count is a broken
// size field, not a map.
constexpr u64 uefi_map_report_limit = 1024;
constexpr u64 uefi_config_report_limit = 256;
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

using fixture_ports::in8;
using fixture_ports::out8;

void serial_init() {
  out8(com1 + 1, 0x00);  // no interrupts
  out8(com1 + 3, 0x80);  // divisor latch
  out8(com1 + 0, 0x01);  // 115200
  out8(com1 + 1, 0x00);
  out8(com1 + 3, 0x03);  // 8N1
  out8(com1 + 2, 0xc7);  // FIFOs on and cleared
  out8(com1 + 4, 0x03);  // DTR, RTS
}

void put_char(char c) {
  for (u32 spins = 0; spins < 0x100000 && (in8(com1 + 5) & 0x20) == 0; ++spins) {
  }
  out8(com1, static_cast<u8>(c));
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

[[noreturn]] void exit_qemu(u8 code) {
  out8(exit_port, code);
  for (;;) asm volatile("cli; hlt");
}

// "result=fail " and the caller's reason follow; fail_end closes the line.
void fail_begin() {
  if (!kernel_at_line_start) put_char('\n');
  put_text("result=fail ");
}
[[noreturn]] void fail_end() {
  put_char('\n');
  exit_qemu(exit_failed);
}
[[noreturn]] void fail(const char* reason) {
  fail_begin();
  put_text(reason);
  fail_end();
}

// The counter the loader left in low memory, through the identity map. The
// empty asm keeps the compiler from treating the low address as a null
// pointer.
u64 loader_tsc() {
  u64 address = LOADER_TSC_ADDRESS;
  asm("" : "+r"(address));
  return *reinterpret_cast<const volatile u64*>(address);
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

// PCI configuration space as the kernel finds it after the boot services
// ended, through the configuration ports (mechanism #1). The scan starts at
// bus 0 and follows the secondary buses of the bridges it meets, at most
// pci_scan_bus_limit buses, each visited once.
constexpr u16 pci_config_address_port = 0xcf8;
constexpr u16 pci_config_data_port = 0xcfc;
constexpr u32 pci_config_enable = 0x80000000u;
constexpr u32 pci_header_type_offset = 0x0e;    // bit 7: multi-function
constexpr u32 pci_secondary_bus_offset = 0x19;  // bridges (header type 1)
constexpr u32 pci_header_type_bridge = 1;
constexpr u32 pci_scan_bus_limit = 16;

u32 pci_config_read32(u32 bus, u32 device, u32 function, u32 offset) {
  fixture_ports::out32(pci_config_address_port,
                       pci_config_enable | bus << 16 | device << 11 | function << 8 | (offset & 0xfc));
  return fixture_ports::in32(pci_config_data_port);
}

u32 pci_config_read16(u32 bus, u32 device, u32 function, u32 offset) {
  return (pci_config_read32(bus, device, function, offset) >> ((offset & 2) * 8)) & 0xffff;
}

u32 pci_config_read8(u32 bus, u32 device, u32 function, u32 offset) {
  return (pci_config_read32(bus, device, function, offset) >> ((offset & 3) * 8)) & 0xff;
}

// pci.B.D.F=vendor,device,class word,command,header type,secondary bus (0
// for anything but a bridge) for every function present.
void print_pci_devices() {
  u32 buses[pci_scan_bus_limit] = {0};
  u32 bus_count = 1;
  for (u32 next = 0; next < bus_count; ++next) {
    const u32 bus = buses[next];
    for (u32 device = 0; device < 32; ++device) {
      for (u32 function = 0; function < 8; ++function) {
        const u32 vendor = pci_config_read16(bus, device, function, pci_config::vendor_id);
        if (vendor == 0xffff) {
          if (function == 0) break;
          continue;
        }
        const u32 header = pci_config_read8(bus, device, function, pci_header_type_offset);
        u32 secondary = 0;
        if ((header & 0x7f) == pci_header_type_bridge) {
          secondary = pci_config_read8(bus, device, function, pci_secondary_bus_offset);
          bool known = secondary == 0;
          for (u32 i = 0; i < bus_count && !known; ++i) known = buses[i] == secondary;
          if (!known && bus_count < pci_scan_bus_limit) buses[bus_count++] = secondary;
        }
        put_text("pci.");
        put_decimal(bus);
        put_char('.');
        put_decimal(device);
        put_char('.');
        put_decimal(function);
        put_char('=');
        const u32 values[] = {vendor, pci_config_read16(bus, device, function, pci_config::device_id),
                              pci_config_read16(bus, device, function, pci_config::class_word),
                              pci_config_read16(bus, device, function, pci_config::command), header,
                              secondary};
        for (u32 i = 0; i < sizeof(values) / sizeof(values[0]); ++i) {
          if (i != 0) put_char(',');
          put_hex(values[i]);
        }
        put_char('\n');
        if (function == 0 && (header & 0x80) == 0) break;
      }
    }
  }
}

// The record chain as far as the kernel can follow it: the entries of every
// memory-map overflow record (the part of the map beyond the block's 128),
// how many records it passed and the address it stopped at (0: the chain's
// end). A link beyond the kernel's reach or into the run area ends the walk
// without a failure: the image's own readers stop there too.
// One option ROM the front end copied for the kernel (a record of the chain
// at `address`).
//
// pci_rom.N=vendor,device,segment,bus,device,function,rom_bytes,payload_bytes,fnv64
// (N counts the records in chain order; fnv64 over the rom_bytes bytes of
// the image), pci_rom.N.head= the image's first bytes in hex; "unreachable"
// or "short" in place of the values when the record cannot be read or its
// payload does not hold the fixed fields and the image.
u64 pci_rom_records_seen;
constexpr u64 pci_rom_head_bytes = 32;

void print_pci_rom_record(u64 address, const handoff_record& record) {
  const u64 index = pci_rom_records_seen++;
  put_text("pci_rom.");
  put_decimal(index);
  put_char('=');
  const u64 payload = address + sizeof(handoff_record);
  if (!reachable(payload, record.payload_bytes) || in_run_area(payload, record.payload_bytes)) {
    put_text("unreachable\n");
    return;
  }
  if (record.payload_bytes < sizeof(pci_rom_record)) {
    put_text("short\n");
    return;
  }
  const pci_rom_record& rom = *phys_to_ptr<const pci_rom_record>(payload);
  if (rom.rom_bytes > record.payload_bytes - sizeof(pci_rom_record)) {
    put_text("short\n");
    return;
  }
  const u64 values[] = {rom.vendor,        rom.devid,           rom.segment_number,
                        rom.bus_number,    rom.device_number,   rom.function_number,
                        rom.rom_bytes,     record.payload_bytes, fnv1a64(rom.rom_image, rom.rom_bytes)};
  for (u64 i = 0; i < sizeof(values) / sizeof(values[0]); ++i) {
    if (i != 0) put_char(',');
    put_hex(values[i]);
  }
  put_char('\n');
  put_text("pci_rom.");
  put_decimal(index);
  put_text(".head=");
  for (u64 i = 0; i < rom.rom_bytes && i < pci_rom_head_bytes; ++i) put_hex_digits(rom.rom_image[i], 2);
  put_char('\n');
}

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

// Whether the block says a UEFI front end built it: the four tag bytes read
// "EL64" or "EL32"; any other tag is a non-UEFI boot, whatever the other
// fields hold.
bool uefi_tag_is(const uefi_handoff_info& u, const char* tag) {
  for (int i = 0; i < 4; ++i)
    if (u.loader_tag[i] != tag[i]) return false;
  return true;
}

// The firmware's system table header and the final memory map the front end
// handed over, one descriptor per line. "absent" without a UEFI tag or
// without an address, "unreachable" beyond the kernel's reach.
void print_uefi_tables(const uefi_handoff_info& u) {
  bool uefi = uefi_tag_is(u, "EL64") || uefi_tag_is(u, "EL32");
  u64 table = uefi_system_table_address(u);
  put_text("uefi_system_table_signature=");
  if (!uefi || table == 0) {
    put_text("absent\n");
  } else if (!reachable(table, sizeof(efi_table_header)) ||
             in_run_area(table, sizeof(efi_table_header))) {
    put_text("unreachable\n");
  } else {
    const efi_table_header& header = *phys_to_ptr<const efi_table_header>(table);
    put_hex(header.signature);
    put_char('\n');
    put_fact("uefi_system_table_revision", header.revision);
  }

  put_fact("uefi_descriptor_version", u.descriptor_version);
  u64 map = uefi_memory_map_address(u);
  u64 count = efi_memory_map_count(u.memory_map_bytes, u.descriptor_size);
  put_text("uefi_map_count=");
  if (!uefi || map == 0) {
    put_text("absent\n");
    return;
  }
  if (!reachable(map, count * u.descriptor_size)) {
    put_text("unreachable\n");
    return;
  }
  if (in_run_area(map, count * u.descriptor_size)) fail("UEFI memory map inside the kernel's run area");
  if (count > uefi_map_report_limit) fail("UEFI memory map with more than 1024 descriptors");
  put_decimal(count);
  put_char('\n');
  for (u64 i = 0; i < count; ++i) {
    const efi_memory_descriptor& d = *phys_to_ptr<const efi_memory_descriptor>(map + i * u.descriptor_size);
    put_text("uefi_map.");
    put_decimal(i);
    put_char('=');
    put_decimal(d.type);
    put_char(',');
    put_hex(d.physical_start);
    put_char(',');
    put_hex(d.number_of_pages);
    put_char(',');
    put_hex(d.attribute);
    put_char('\n');
  }
}

// The firmware's configuration tables, as the system table the front end
// handed over lists them (64- or 32-bit entries after the block's tag).
// `config_table_address` finds one by GUID; the report lists them all.
struct uefi_config_tables {
  u64 entries;  // physical address of the array, 0 when absent or unreachable
  u64 count;
  bool wide;  // 64-bit firmware
};

uefi_config_tables uefi_config_tables_of(const uefi_handoff_info& u) {
  uefi_config_tables t{0, 0, uefi_tag_is(u, "EL64")};
  u64 table = uefi_system_table_address(u);
  if ((!t.wide && !uefi_tag_is(u, "EL32")) || table == 0) return t;
  u64 table_bytes = t.wide ? sizeof(efi_system_table_64) : sizeof(efi_system_table_32);
  if (!reachable(table, table_bytes) || in_run_area(table, table_bytes)) return t;
  u64 entries = 0;
  u64 count = 0;
  u64 entry_bytes = 0;
  if (t.wide) {
    const auto& st = *phys_to_ptr<const efi_system_table_64>(table);
    entries = st.configuration_table;
    count = st.number_of_table_entries;
    entry_bytes = sizeof(efi_configuration_table_64);
  } else {
    const auto& st = *phys_to_ptr<const efi_system_table_32>(table);
    entries = st.configuration_table;
    count = st.number_of_table_entries;
    entry_bytes = sizeof(efi_configuration_table_32);
  }
  if (count > uefi_config_report_limit) fail("more than 256 configuration tables");
  if (entries == 0 || !reachable(entries, count * entry_bytes) ||
      in_run_area(entries, count * entry_bytes))
    return t;
  t.entries = entries;
  t.count = count;
  return t;
}

void uefi_config_entry(const uefi_config_tables& t, u64 index, efi_guid& guid, u64& address) {
  if (t.wide) {
    const auto& e = phys_to_ptr<const efi_configuration_table_64>(t.entries)[index];
    guid = e.vendor_guid;
    address = e.vendor_table;
  } else {
    const auto& e = phys_to_ptr<const efi_configuration_table_32>(t.entries)[index];
    guid = e.vendor_guid;
    address = e.vendor_table;
  }
}

// The first table under `guid`, 0 when there is none.
u64 config_table_address(const handoff_block& block, const efi_guid& guid) {
  uefi_config_tables t = uefi_config_tables_of(block.uefi);
  for (u64 i = 0; i < t.count; ++i) {
    efi_guid g;
    u64 address;
    uefi_config_entry(t, i, g, address);
    if (g == guid) return address;
  }
  return 0;
}

// A GUID in its text form (8-4-4-4-12, the first three groups little-endian).
void put_guid(const efi_guid& g) {
  static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) put_char('-');
    put_hex_digits(g.bytes[order[i]], 2);
  }
}

void print_uefi_config_tables(const uefi_handoff_info& u) {
  uefi_config_tables t = uefi_config_tables_of(u);
  put_text("uefi_config_count=");
  put_decimal(t.count);
  put_char('\n');
  for (u64 i = 0; i < t.count; ++i) {
    efi_guid g;
    u64 address;
    uefi_config_entry(t, i, g, address);
    put_text("uefi_config.");
    put_decimal(i);
    put_char('=');
    put_guid(g);
    put_char(',');
    put_hex(address);
    put_char('\n');
  }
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

void print_uefi(const handoff_block& block) {
  const uefi_handoff_info& u = block.uefi;
  bool printable = true;
  for (char c : u.loader_tag) printable = printable && c > 0x20 && c < 0x7f;
  put_text("uefi_tag=");
  if (printable) {
    for (char c : u.loader_tag) put_char(c);
  } else {
    // The four bytes in memory order.
    put_text("0x");
    for (char c : u.loader_tag) put_hex_digits(static_cast<u8>(c), 2);
  }
  put_char('\n');
  put_fact("uefi_system_table", uefi_system_table_address(u));
  put_text("uefi_memory_map=");
  put_hex(uefi_memory_map_address(u));
  put_char(',');
  put_hex(u.memory_map_bytes);
  put_char(',');
  put_hex(u.descriptor_size);
  put_char('\n');
  print_uefi_tables(u);
  print_uefi_config_tables(u);
}

// Where the front end says it put the initial RAM disk (its configuration
// table under the RAM disk's media GUID): start,length, or absent.
void print_initrd_location(const handoff_block& block) {
  u64 record = config_table_address(block, initrd_media_guid);
  put_text("initrd_location=");
  if (record == 0) {
    put_text("absent\n");
  } else if (!reachable(record, 16) || in_run_area(record, 16)) {
    put_text("unreachable\n");
  } else {
    const u64* fields = phys_to_ptr<const u64>(record);
    put_hex(fields[0]);
    put_char(',');
    put_hex(fields[1]);
    put_char('\n');
  }
}

// The measurement log copy: at most this many bytes are read, this many
// events walked and this many of them reported in full; the walk stops at
// the first figure that leaves the log.
constexpr u64 event_log_report_max_bytes = 16u << 20;
constexpr u32 event_log_walk_limit = 4096;
constexpr u32 event_log_pcr_report_limit = 32;
constexpr u32 event_log_tagged_text_limit = 64;
// The TPM's identifier of SHA-256, whose digests the report shows.
constexpr u16 tpm_algorithm_sha256 = 0x000b;

template <typename T>
T load_unaligned(u64 address) {
  T value;
  memcpy(&value, phys_to_ptr<const void>(address), sizeof value);
  return value;
}

void put_hex_bytes(u64 address, u64 count) {
  for (u64 i = 0; i < count; ++i) put_hex_digits(*phys_to_ptr<const u8>(address + i), 2);
}

// What the walk of a crypto-agile log found: the algorithms its first event
// names, and how far the walk came.
struct event_log_walk {
  u32 algorithms = 0;
  tcg_algorithm_size algorithm[event_log_max_algorithms] = {};
  u32 events = 0;
  u32 reported = 0;
  const char* stopped = nullptr;  // why the walk ended early, nullptr at the log's end
};

// One event of the measured register: type, its SHA-256 digest (or "none"),
// its data size, and for a tagged event its id and data (both hex), else
// the FNV-1a 64 of its data.
void print_measured_event(u32 index, u32 event_type, u64 sha256, u64 data, u32 data_bytes) {
  put_text("event_log_pcr9.");
  put_decimal(index);
  put_char('=');
  put_hex(event_type);
  put_char(',');
  if (sha256 == 0) {
    put_text("none");
  } else {
    put_hex_bytes(sha256, 32);
  }
  put_char(',');
  put_hex(data_bytes);
  put_char(',');
  const u32 tag_head = 8;
  u32 tagged_bytes = data_bytes >= tag_head ? load_unaligned<u32>(data + 4) : 0;
  if (event_type == tcg_event_type_tag && data_bytes >= tag_head && tagged_bytes <= data_bytes - tag_head &&
      tagged_bytes <= event_log_tagged_text_limit) {
    put_text("tag=");
    put_hex(load_unaligned<u32>(data));
    put_char(':');
    put_hex_bytes(data + tag_head, tagged_bytes);
  } else {
    put_text("fnv=");
    put_hex(fnv1a64(phys_to_ptr<const u8>(data), data_bytes));
  }
  put_char('\n');
}

// Walks the crypto-agile log at [log, log + bytes): its first event, a
// TCG 1.2-form "Spec ID Event03" header listing the algorithms and their
// digest sizes, then event after event, each length checked against what
// is left of the log.
void walk_crypto_agile_log(u64 log, u64 bytes, event_log_walk& walk) {
  if (bytes < sizeof(tcg_pcr_event_head)) {
    walk.stopped = "header beyond the log";
    return;
  }
  const tcg_pcr_event_head head = load_unaligned<tcg_pcr_event_head>(log);
  const u64 header_end = u64{sizeof(tcg_pcr_event_head)} + head.event_size;
  if (head.event_size < sizeof(tcg_spec_id_event_head) || header_end > bytes) {
    walk.stopped = "header beyond the log";
    return;
  }
  const tcg_spec_id_event_head spec = load_unaligned<tcg_spec_id_event_head>(log + sizeof head);
  static constexpr char signature[16] = "Spec ID Event03";
  bool signed_header = head.pcr_index == 0 && head.event_type == tcg_event_type_no_action;
  for (u32 i = 0; i < sizeof signature; ++i) signed_header = signed_header && spec.signature[i] == signature[i];
  if (!signed_header) {
    walk.stopped = "no Spec ID Event03 header";
    return;
  }
  if (spec.number_of_algorithms == 0 || spec.number_of_algorithms > event_log_max_algorithms ||
      sizeof spec + u64{spec.number_of_algorithms} * sizeof(tcg_algorithm_size) > head.event_size) {
    walk.stopped = "algorithm count out of bounds";
    return;
  }
  walk.algorithms = spec.number_of_algorithms;
  for (u32 i = 0; i < walk.algorithms; ++i)
    walk.algorithm[i] =
        load_unaligned<tcg_algorithm_size>(log + sizeof head + sizeof spec + i * sizeof(tcg_algorithm_size));

  u64 offset = header_end;
  while (offset < bytes) {
    if (walk.events == event_log_walk_limit) {
      walk.stopped = "too many events";
      return;
    }
    // PCRIndex, EventType, the digest count.
    if (bytes - offset < 12) {
      walk.stopped = "event beyond the log";
      return;
    }
    const u32 pcr = load_unaligned<u32>(log + offset);
    const u32 event_type = load_unaligned<u32>(log + offset + 4);
    const u32 digests = load_unaligned<u32>(log + offset + 8);
    if (digests == 0 || digests > walk.algorithms) {
      walk.stopped = "digest count out of bounds";
      return;
    }
    u64 p = offset + 12;
    u64 sha256 = 0;
    for (u32 d = 0; d < digests; ++d) {
      if (bytes - p < 2) {
        walk.stopped = "event beyond the log";
        return;
      }
      const u16 algorithm = load_unaligned<u16>(log + p);
      p += 2;
      u32 j = 0;
      while (j < walk.algorithms && walk.algorithm[j].algorithm_id != algorithm) ++j;
      if (j == walk.algorithms) {
        walk.stopped = "digest of an algorithm the header does not name";
        return;
      }
      const u16 size = walk.algorithm[j].digest_size;
      if (bytes - p < size) {
        walk.stopped = "event beyond the log";
        return;
      }
      if (algorithm == tpm_algorithm_sha256 && size == 32) sha256 = log + p;
      p += size;
    }
    if (bytes - p < 4) {
      walk.stopped = "event beyond the log";
      return;
    }
    const u32 data_bytes = load_unaligned<u32>(log + p);
    p += 4;
    if (bytes - p < data_bytes) {
      walk.stopped = "event data beyond the log";
      return;
    }
    if (pcr == measured_pcr) {
      if (walk.reported < event_log_pcr_report_limit)
        print_measured_event(walk.reported, event_type, sha256, log + p, data_bytes);
      ++walk.reported;
    }
    ++walk.events;
    offset = p + data_bytes;
  }
}

// The copy of the firmware's measurement log the front end left for the
// kernel (its header, absent without one), and in a crypto-agile log the
// events of PCR 9, which the front end's own measurements go to.
void print_event_log(const handoff_block& block) {
  const u64 record = config_table_address(block, tcg_log_copy_table_guid);
  put_text("event_log=");
  if (record == 0) {
    put_text("absent\n");
    return;
  }
  if (!reachable(record, sizeof(tcg_log_copy)) || in_run_area(record, sizeof(tcg_log_copy))) {
    put_text("unreachable\n");
    return;
  }
  const tcg_log_copy head = load_unaligned<tcg_log_copy>(record);
  const u64 total = u64{sizeof head} + head.log_bytes + tcg_log_copy_tail_bytes;
  if (head.log_bytes > event_log_report_max_bytes || !reachable(record, total) || in_run_area(record, total)) {
    put_text("unreachable\n");
    return;
  }
  put_hex(record);
  put_char('\n');
  put_fact("event_log_bytes", head.log_bytes);
  put_fact("event_log_final_events_logged", head.final_events_logged);
  put_fact("event_log_format", head.log_format);
  // The firmware's final-events table goes on growing after the copy (the
  // events of leaving the boot services land only there): how many it holds
  // now, beside the bytes it held when the copy was taken.
  const u64 final_table = config_table_address(block, efi_tcg2_final_events_table_guid);
  put_text("event_log_final_table_events=");
  if (final_table == 0) {
    put_text("absent\n");
  } else if (!reachable(final_table, sizeof(efi_final_events_table_head)) ||
             in_run_area(final_table, sizeof(efi_final_events_table_head))) {
    put_text("unreachable\n");
  } else {
    put_hex(load_unaligned<efi_final_events_table_head>(final_table).number_of_events);
    put_char('\n');
  }
  // The three bytes after the log.
  put_fact("event_log_tail", load_unaligned<u32>(record + sizeof head + head.log_bytes) & 0xffffff);
  if (head.log_format != efi_tcg2_event_log_format_tcg_2) return;

  event_log_walk walk;
  walk_crypto_agile_log(record + sizeof head, head.log_bytes, walk);
  put_text("event_log_algorithms=");
  for (u32 i = 0; i < walk.algorithms; ++i) {
    if (i != 0) put_char(',');
    put_hex(walk.algorithm[i].algorithm_id);
    put_char(':');
    put_hex(walk.algorithm[i].digest_size);
  }
  put_char('\n');
  put_fact("event_log_events", walk.events);
  put_fact("event_log_pcr9_count", walk.reported);
  put_text("event_log_walk=");
  put_text(walk.stopped == nullptr ? "ok" : walk.stopped);
  put_char('\n');
}

// A seed table longer than this is taken for a broken length field: no
// source the front end merges comes near it.
constexpr u64 boot_seed_report_limit = 1ull << 20;
// Seeds up to this many bytes are also printed byte by byte.
constexpr u64 boot_seed_hex_limit = 1024;
constexpr efi_guid seed_witness_guid = efi_guid_text(EFI_LOADER_SEED_WITNESS_GUID);

// A seed table's u32 length and its bytes, under `prefix`: <prefix>=<address>
// (or absent, unreachable, oversized), then <prefix>_length,
// <prefix>_fnv64 and, when short, <prefix>_hex.
void print_seed_table(const char* prefix, u64 table) {
  auto key = [prefix](const char* suffix) {
    put_text(prefix);
    put_text(suffix);
  };
  key("=");
  if (table == 0) {
    put_text("absent\n");
    return;
  }
  if (!reachable(table, sizeof(u32)) || in_run_area(table, sizeof(u32))) {
    put_text("unreachable\n");
    return;
  }
  u64 length = *phys_to_ptr<const u32>(table);
  bool readable = length <= boot_seed_report_limit && reachable(table + sizeof(u32), length) &&
                  !in_run_area(table + sizeof(u32), length);
  if (readable) {
    put_hex(table);
  } else {
    put_text(length > boot_seed_report_limit ? "oversized" : "unreachable");
  }
  put_char('\n');
  key("_length=");
  put_hex(length);
  put_char('\n');
  if (!readable) return;
  const u8* bytes = phys_to_ptr<const u8>(table + sizeof(u32));
  key("_fnv64=");
  put_hex(fnv1a64(bytes, length));
  put_char('\n');
  if (length <= boot_seed_hex_limit) {
    key("_hex=");
    for (u64 i = 0; i < length; ++i) put_hex_digits(bytes[i], 2);
    put_char('\n');
  }
}

// The seed the front end left for the kernel (its configuration table under
// rng_seed_table_guid: a u32 length, then that many bytes):
// rng_seed=<address>|absent|unreachable|oversized, then its length, the
// bytes' FNV-1a 64 and, when short, the bytes themselves in hex.
void print_boot_seed(const handoff_block& block) {
  print_seed_table("rng_seed", config_table_address(block, rng_seed_table_guid));
  // A table an EFI test loader left, where it left it: the front end may
  // have merged it into its own and wiped and freed it.
  u64 earlier = config_table_address(block, seed_witness_guid);
  if (earlier != 0) print_seed_table("rng_seed_earlier", earlier);
}

// The display the loader described; the fields keep their block names.
void print_display(const display_info& d) {
  put_fact("display_kind", d.display_kind);
  put_fact("display_x_resolution", d.x_resolution);
  put_fact("display_y_resolution", d.y_resolution);
  put_fact("display_bits_per_pixel", d.bits_per_pixel);
  put_fact("display_bytes_per_scan_line", d.bytes_per_scan_line);
  put_fact("display_phys_base", (u64{d.phys_base_hi} << 32) | d.phys_base_lo);
  put_fact("display_fb_memory", d.fb_memory);
  put_fact("display_fb_flags", d.fb_flags);
}

// ---- The framebuffer pattern ----
// The harness recomputes the pattern from the reported geometry and compares
// it with a screenshot and with the memory at the reported base.

// Larger than any framebuffer a test machine offers: a bigger size is a
// broken description, not a screen.
constexpr u64 display_pattern_limit = 256ull << 20;
// With this word on the command line the kernel holds the pattern on the
// screen for the harness's screenshot until a key reaches the keyboard
// controller (the harness sends one once it has the picture), for at most
// about this many TSC ticks (some seconds at any rate QEMU lets the counter
// run), and then goes on as before.
constexpr const char* display_hold_word = "test-hold-display";
constexpr u64 display_hold_ticks = 1ull << 35;
constexpr u64 display_hold_spins = 1ull << 32;
// The keyboard controller: its status port, whose bit 0 says a byte waits
// in the data port. Bytes left from before are dropped first (a bounded
// number: a controller that never empties is no keyboard).
constexpr u16 keyboard_data_port = 0x60;
constexpr u16 keyboard_status_port = 0x64;
constexpr u8 keyboard_output_full = 0x01;
constexpr int keyboard_drain_limit = 64;

struct pattern_colour {
  u8 red;
  u8 green;
  u8 blue;
};

// Every pixel its own colour on screens up to 4096 x 4096: red holds the
// column's low eight bits and green the row's, blue the high four bits of
// each (the column's below the row's). A swapped channel, a wrong line
// length or a wrong base each show.
pattern_colour display_pattern_colour(u32 x, u32 y) {
  return {static_cast<u8>(x), static_cast<u8>(y), static_cast<u8>(((x >> 8) & 0xf) | (((y >> 8) & 0xf) << 4))};
}

// An 8-bit level placed in a channel of `size` bits at `position`.
u32 channel_bits(u8 level, u8 size, u8 position) {
  if (size == 0) return 0;
  const u32 value = size >= 8 ? u32{level} << (size - 8) : u32{level} >> (8 - size);
  return value << position;
}

bool channel_fits(u8 size, u8 position) { return size <= 16 && u32{size} + position <= 32; }

// Whether the command line the block carries holds `word` as a word of
// its own (bounded by the command-line limit and the kernel's reach).
bool cmdline_has_word(const handoff_block& block, const char* word) {
  const u64 address = block_cmdline_address(block);
  if (address == 0) return false;
  u32 at = 0;         // bytes of `word` matched so far in the current word
  bool whole = true;  // the current word matched from its start
  for (u32 i = 0; i <= cmdline_max; ++i) {
    if (!reachable(address + i, 1)) return false;
    const char c = i == cmdline_max ? '\0' : *phys_to_ptr<const char>(address + i);
    if (c == '\0' || c == ' ') {
      if (whole && word[at] == '\0') return true;
      if (c == '\0') return false;
      at = 0;
      whole = true;
    } else if (whole && word[at] == c) {
      ++at;
    } else {
      whole = false;
    }
  }
  return false;
}

u64 read_tsc() {
  u32 low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  return (u64{high} << 32) | low;
}

bool keyboard_byte_waiting() { return (in8(keyboard_status_port) & keyboard_output_full) != 0; }

// The reason the hold ended: "key" or "time".
const char* hold_display() {
  for (int i = 0; i < keyboard_drain_limit && keyboard_byte_waiting(); ++i) in8(keyboard_data_port);
  const u64 start = read_tsc();
  for (u64 spins = 0; spins < display_hold_spins && read_tsc() - start < display_hold_ticks; ++spins) {
    if (keyboard_byte_waiting()) {
      in8(keyboard_data_port);
      return "key";
    }
    asm volatile("pause");
  }
  return "time";
}

// Why the framebuffer cannot take the pattern, or nullptr when it can.
const char* display_pattern_refusal(const display_info& d) {
  if (d.display_kind != display_kind_uefi_gop) return "no-framebuffer";
  if ((d.fb_flags & display_fb_linear) == 0) return "not-linear";
  if (d.bits_per_pixel != 32) return "unsupported-depth";
  if (!channel_fits(d.red_mask_size, d.red_field_pos) || !channel_fits(d.green_mask_size, d.green_field_pos) ||
      !channel_fits(d.blue_mask_size, d.blue_field_pos) || d.red_mask_size == 0 || d.green_mask_size == 0 ||
      d.blue_mask_size == 0)
    return "unsupported-channels";
  const u64 base = (u64{d.phys_base_hi} << 32) | d.phys_base_lo;
  const u64 line = d.bytes_per_scan_line;
  const u64 bytes = line * d.y_resolution;
  if (d.x_resolution == 0 || d.y_resolution == 0 || line < u64{d.x_resolution} * 4 || line % 4 != 0 ||
      base == 0 || base % 4 != 0)
    return "bad-geometry";
  if (bytes > d.fb_memory) return "beyond-fb-memory";
  if (bytes > display_pattern_limit) return "too-large";
  if (!reachable(base, bytes)) return "unreachable";
  if (in_run_area(base, bytes)) return "in-run-area";
  const u64 block = kernel_entry_state.block;
  if (base < block + sizeof(handoff_block) && block < base + bytes) return "meets-block";
  return nullptr;
}

// The display's EDID as the block carries it, in hexadecimal.
void print_display_edid(const handoff_block& block) {
  put_text("display_edid=");
  for (u8 byte : block.edid) put_hex_digits(byte, 2);
  put_char('\n');
}

// display_<channel>_mask_size and display_<channel>_field_pos.
void put_channel_facts(const char* channel, u8 size, u8 position) {
  put_text("display_");
  put_text(channel);
  put_text("_mask_size=");
  put_hex(size);
  put_text("\ndisplay_");
  put_text(channel);
  put_text("_field_pos=");
  put_hex(position);
  put_char('\n');
}

// Draws a known pattern into the framebuffer the block describes, for the
// harness to compare with a screenshot.
void draw_display_pattern(const display_info& d) {
  const handoff_block& block = *phys_to_ptr<const handoff_block>(kernel_entry_state.block);
  print_display_edid(block);
  put_channel_facts("red", d.red_mask_size, d.red_field_pos);
  put_channel_facts("green", d.green_mask_size, d.green_field_pos);
  put_channel_facts("blue", d.blue_mask_size, d.blue_field_pos);
  put_channel_facts("rsvd", d.rsvd_mask_size, d.rsvd_field_pos);
  const char* refusal = display_pattern_refusal(d);
  put_text("display_pattern=");
  put_text(refusal != nullptr ? refusal : "drawn");
  put_char('\n');
  if (refusal == nullptr) {
    const u64 base = (u64{d.phys_base_hi} << 32) | d.phys_base_lo;
    for (u32 y = 0; y < d.y_resolution; ++y) {
      volatile u32* row = phys_to_ptr<u32>(base + u64{y} * d.bytes_per_scan_line);
      for (u32 x = 0; x < d.x_resolution; ++x) {
        const pattern_colour c = display_pattern_colour(x, y);
        row[x] = channel_bits(c.red, d.red_mask_size, d.red_field_pos) |
                 channel_bits(c.green, d.green_mask_size, d.green_field_pos) |
                 channel_bits(c.blue, d.blue_mask_size, d.blue_field_pos);
      }
    }
  }
  // Held with or without a pattern: the screen shows what it shows.
  if (cmdline_has_word(block, display_hold_word)) {
    put_text("display_hold=on\n");
    const char* end = hold_display();
    put_text("display_hold_end=");
    put_text(end);
    put_char('\n');
  }
}

}  // namespace
}  // namespace boot::test_kernel

extern "C" [[noreturn]] void kernel_main() {
  using namespace boot;
  using namespace boot::test_kernel;
  serial_init();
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
