// The test loader: started by QEMU's Multiboot support, it loads the boot
// image (or, in kernel mode, the test kernel's ELF file) from a module,
// builds the boot parameter block in low memory and enters the image's
// 32-bit or 64-bit entry, or the kernel, the way a boot loader would.

#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "boot/runtime/x86_arch.h"
#include "loader_abi.h"
#include "memory.h"
#include "options.h"
#include "page_tables.h"
#include "support.h"
#include "tests/support/fixture_serial.h"

extern "C" {
extern boot::u64 loader_gdt[6];
extern char __loader_start[], __loader_end[];
extern char long_mode_stub_start[], long_mode_stub_end[];
[[noreturn]] void enter_entry32(boot::u32 entry, boot::u32 block);
[[noreturn]] void enter_long_mode(boot::u32 page);
[[noreturn]] void loader_main(boot::u32 magic, boot::u32 info_address);
}

namespace boot::test_loader {
namespace {

// ---- Multiboot (version 1) information -------------------------------------

constexpr u32 multiboot_boot_magic = 0x2badb002;
constexpr u32 info_has_cmdline = 1u << 2;
constexpr u32 info_has_modules = 1u << 3;
constexpr u32 info_has_memory_map = 1u << 6;

struct __attribute__((packed)) multiboot_info {
  u32 flags;
  u32 mem_lower;
  u32 mem_upper;
  u32 boot_device;
  u32 cmdline;
  u32 mods_count;
  u32 mods_addr;
  u32 syms[4];
  u32 mmap_length;
  u32 mmap_addr;
};
static_assert(offsetof(multiboot_info, cmdline) == 16);
static_assert(offsetof(multiboot_info, mods_count) == 20);
static_assert(offsetof(multiboot_info, mmap_length) == 44);
static_assert(offsetof(multiboot_info, mmap_addr) == 48);

struct __attribute__((packed)) multiboot_module {
  u32 mod_start;
  u32 mod_end;
  u32 string;
  u32 reserved;
};
static_assert(sizeof(multiboot_module) == 16);

// Packed because base_addr sits at offset 4. The size field leaves itself out, so a 24-byte entry
// carries size 20.
struct __attribute__((packed)) multiboot_mmap_entry {
  u32 size;  // of the rest of the entry
  u64 base_addr;
  u64 length;
  u32 type;
};
static_assert(sizeof(multiboot_mmap_entry) == 24);

// ---- ELF64 (kernel mode) -----------------------------------------------------

struct __attribute__((packed)) elf64_header {
  u8 ident[16];
  u16 type;
  u16 machine;
  u32 version;
  u64 entry;
  u64 phoff;
  u64 shoff;
  u32 flags;
  u16 ehsize;
  u16 phentsize;
  u16 phnum;
  u16 shentsize;
  u16 shnum;
  u16 shstrndx;
};
static_assert(sizeof(elf64_header) == 64);

struct __attribute__((packed)) elf64_program_header {
  u32 type;
  u32 flags;
  u64 offset;
  u64 vaddr;
  u64 paddr;
  u64 filesz;
  u64 memsz;
  u64 align;
};
static_assert(sizeof(elf64_program_header) == 56);

constexpr u32 pt_load = 1;
constexpr u16 em_x86_64 = 62;

// ---- What the loader copies out of the Multiboot information first ----------

constexpr u32 max_modules = 16;
constexpr u32 option_capacity = 0x10000;

// Holds the arguments without a terminator; option_length bounds them. The parsed kernel command
// line points into this buffer instead of being copied, so the text must stay intact until
// build_block has run.
char option_text[option_capacity];
u32 option_length;
// The current place of each module. move_module_if_needed rewrites entries, so an address taken
// from here before the moves may be stale afterwards.
span modules[max_modules];
u32 module_count;
loader_options options;

struct kernel_segment {
  u64 source_offset;
  u64 file_bytes;
  span destination;
};
constexpr u32 max_segments = 16;

// The plan of one boot, worked out before anything is written.
struct boot_plan {
  // image
  u64 pm_offset;        // file offset of the protected-mode image
  u64 pm_bytes;         // bytes copied: the rest of the file
  u64 load;
  u64 output;
  span image_used;      // load address through output + boot footprint
  // kernel
  kernel_segment segments[max_segments];
  u32 segment_count;
  // both
  u64 entry;
  u32 levels;           // 0 for the 32-bit entry
  u64 stub_page;
  u64 initrd_address;
  u64 initrd_bytes;
  span_list destinations;  // everything written now or used by the image later
};
boot_plan plan;

const span low_area{LOW_AREA_START, LOW_AREA_END};
const span below_1m{0, 0x100000};

span loader_span() { return {ptr_to_phys(__loader_start), ptr_to_phys(__loader_end)}; }

u64 module_address(u32 index) { return modules[index].start; }
u64 module_bytes(u32 index) { return modules[index].size(); }

void need_module(u32 index) {
  if (index >= module_count) fail("module missing: ", index);
}

// ---- Reading the Multiboot information --------------------------------------

void read_multiboot(u32 info_address) {
  const multiboot_info& info = *at<const multiboot_info>(info_address);
  if (info.flags & info_has_cmdline) {
    const char* text = at<const char>(info.cmdline);
    u32 n = text_length(text);
    if (n >= option_capacity) fail("loader command line too long");
    // QEMU starts the line with the loader's own file name.
    u32 i = 0;
    while (i < n && text[i] == ' ') ++i;
    while (i < n && text[i] != ' ') ++i;
    // Steps over one space only; parse_options skips further ones. For "loader kernel=0", n is 15,
    // i becomes 7 here and option_length is 8. A line with only the name leaves length 0.
    if (i < n) ++i;
    option_length = n - i;
    copy_bytes(ptr_to_phys(option_text), ptr_to_phys(text + i), option_length);
  }
  if (info.flags & info_has_modules) {
    if (info.mods_count > max_modules) fail("too many modules: ", info.mods_count);
    module_count = info.mods_count;
    const multiboot_module* list = at<const multiboot_module>(info.mods_addr);
    for (u32 i = 0; i < module_count; ++i) modules[i] = {list[i].mod_start, list[i].mod_end};
  }
  if (!(info.flags & info_has_memory_map)) fail("no memory map from the firmware");
  u32 offset = 0;
  // A step needs the 4-byte size field inside the map and advances by the stated size plus 4: with
  // size 20 the offsets run 0, 24, 48.
  while (offset + 4 <= info.mmap_length) {
    const multiboot_mmap_entry& e = *at<const multiboot_mmap_entry>(info.mmap_addr + offset);
    if (firmware_map.count == max_map_entries) break;
    firmware_map.entries[firmware_map.count++] = {e.base_addr, e.length, e.type};
    offset += e.size + 4;
  }
  if (firmware_map.count == 0) fail("empty memory map");
}

// ---- Planning ----------------------------------------------------------------

// A range the loader writes or hands to the image must be free RAM below
// 4 GiB, clear of the loader and of its low-memory area.
void check_free(span s, const char* what) {
  // The loader later narrows addresses to 32 bits, hence the 4 GiB limit. An end of exactly 4 GiB
  // passes, since a span excludes its end. Modules aren't tested here, because one in the way can
  // be moved.
  if (s.end > four_gib) fail(what, s.start);
  if (!usable(s)) fail(what, s.start);
  if (overlaps(s, loader_span()) || overlaps(s, low_area) || overlaps(s, below_1m)) fail(what, s.start);
}

// Works out load, output, entry and the memory the image needs, and only records them in plan. The
// header is read from the module where it was found; the copy to plan.load happens in loader_main
// once colliding modules have been moved.
void plan_image() {
  u32 m = options.boot_module;
  u64 file = module_address(m);
  u64 size = module_bytes(m);
  if (size < 0x26c) fail("image file too short for a boot header");
  const loader_header& header = *at<const loader_header>(file + loader_header_offset);
  if (header.boot_sector_magic != header_boot_sector_magic ||
      !text_starts(header.header_magic, 4, "HdrS"))
    fail("image file has no boot header");
  // One boot sector and the setup sectors precede the protected-mode image: a count of 3 gives (3
  // + 1) * 512 = 2048.
  plan.pm_offset = (u64{header.setup_sector_count} + 1) * 512;
  u64 image_bytes = u64{header.image_paragraphs} * 16;
  if (size < plan.pm_offset + image_bytes) fail("image file shorter than its header says");
  plan.pm_bytes = size - plan.pm_offset;
  u64 alignment = header.load_alignment;
  // Zero needs its own test because 0 & (0 - 1) is 0 as well. For 0x200000 the mask is 0x1fffff
  // and the result 0, while 0x300000 leaves 0x200000 and is refused.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0)
    fail("image load_alignment is not a power of two: ", alignment);
  if (options.entry_bits == 64 && !(header.capability_flags & capability_has_entry64))
    fail("image has no 64-bit entry");

  // The stored image, then the 16 KiB boot stack behind its last page.
  u64 reserve = align_up(image_bytes, 0x1000) + 0x4000;
  // The file may carry bytes after the image proper, and all pm_bytes are copied, so the reserve
  // can't be smaller. With image_bytes 0x7ff800 the line above gives 0x800000 + 0x4000 = 0x804000.
  if (reserve < plan.pm_bytes) reserve = plan.pm_bytes;
  u64 footprint = header.boot_footprint;

  // Modules aren't in the taken list, so the place found may lie over the boot module, which is
  // then moved before the copy. The search gets the larger of reserve and footprint: an aligned
  // load address at or above 16 MiB makes output equal to load, so both extents start there.
  if (options.load_at_top) {
    span_list taken{};
    taken.add(low_area);
    taken.add(loader_span());
    u64 bytes = reserve > footprint ? reserve : footprint;
    plan.load = find_free_high(bytes, alignment, four_gib, taken);
    // Catches 0, the answer for no place, and also a place below 16 MiB, where output would be
    // raised above load and the bytes searched for might no longer cover the footprint.
    if (plan.load < 0x1000000) fail("no room for the image near the top of memory");
  } else {
    plan.load = options.load_address;
  }
  if (plan.load < 0x100000) fail("load address below 1 MiB: ", plan.load);
  plan.output = align_up(plan.load, alignment);
  // With load 0x100000 and alignment 0x200000, output is first 0x200000 and then becomes
  // 0x1000000. A load of 0x1234000 gives 0x1400000 and stays.
  if (plan.output < 0x1000000) plan.output = 0x1000000;
  u64 end = plan.output + footprint;
  // The range must hold both the reserve, counted from load, and the footprint, counted from
  // output, so the later end wins. With load 0x100000, output 0x1000000 and footprint 0x2000000 it
  // ends at 0x3000000 unless reserve exceeds 0x2f00000.
  if (plan.load + reserve > end) end = plan.load + reserve;
  plan.image_used = {plan.load, end};
  check_free(plan.image_used, "image does not fit in free memory at ");
  plan.destinations.add(plan.image_used);
  plan.entry = options.entry_bits == 64 ? plan.load + 0x200 : plan.load;
}

// Validates the ELF headers and records where the non-empty loadable segments go, without copying.
// Segments keep file offsets, not addresses, so the plan stays valid when the module is moved.
void plan_kernel() {
  u32 m = options.boot_module;
  u64 file = module_address(m);
  u64 size = module_bytes(m);
  if (size < sizeof(elf64_header)) fail("kernel file too short");
  const elf64_header& h = *at<const elf64_header>(file);
  if (h.ident[0] != 0x7f || h.ident[1] != 'E' || h.ident[2] != 'L' || h.ident[3] != 'F' ||
      h.ident[4] != 2 || h.ident[5] != 1 || h.machine != em_x86_64)
    fail("kernel file is not an x86-64 ELF64 file");
  // The entry size must match because the loop strides by the struct. h.phoff > size is tested
  // first so that size - h.phoff cannot wrap, and the product is formed in 64 bits.
  if (h.phentsize != sizeof(elf64_program_header) || h.phoff > size ||
      u64{h.phnum} * sizeof(elf64_program_header) > size - h.phoff)
    fail("kernel program headers outside the file");
  bool entry_found = false;
  for (u32 i = 0; i < h.phnum; ++i) {
    const elf64_program_header& p =
        *at<const elf64_program_header>(file + h.phoff + u64{i} * sizeof(elf64_program_header));
    if (p.type != pt_load || p.memsz == 0) continue;
    if (plan.segment_count == max_segments) fail("too many kernel segments");
    // A filesz above memsz would make the zero-fill length in loader_main wrap. The offset test
    // precedes the subtraction for the same reason.
    if (p.filesz > p.memsz || p.offset > size || p.filesz > size - p.offset)
      fail("kernel segment outside the file at ", p.paddr);
    // Written as a subtraction so that a huge memsz cannot wrap the sum; after this, paddr + memsz
    // is at most 4 GiB.
    if (p.paddr >= four_gib || p.memsz > four_gib - p.paddr)
      fail("kernel segment above 4 GiB at ", p.paddr);
    kernel_segment& s = plan.segments[plan.segment_count++];
    s = {p.offset, p.filesz, {p.paddr, p.paddr + p.memsz}};
    check_free(s.destination, "kernel segment not in free memory at ");
    plan.destinations.add(s.destination);
    // The entry is a physical address; a virtual one is translated through
    // the segment that holds it.
    if (!entry_found && h.entry >= p.paddr && h.entry < p.paddr + p.memsz) {
      plan.entry = h.entry;
      entry_found = true;
    } else if (!entry_found && h.entry >= p.vaddr && h.entry < p.vaddr + p.memsz) {
      // An entry 0xffffffff81000040 in a segment with vaddr 0xffffffff81000000 and paddr 0x1000000
      // becomes 0x1000040. The first segment that matches either way decides.
      plan.entry = h.entry - p.vaddr + p.paddr;
      entry_found = true;
    }
  }
  if (plan.segment_count == 0) fail("kernel file has no loadable segment");
  if (!entry_found) fail("kernel entry outside its segments: ", h.entry);
}

// Needs the image or kernel already planned, because it avoids plan.destinations. ceiling is the
// highest address the RAM disk may occupy, and only the high placement obeys it. For fixed and
// high, the chosen range joins the destinations, so that a boot or RAM disk module lying there
// gets moved before the copy.
void plan_initrd(u64 ceiling) {
  if (!options.has_initrd) return;
  u32 m = options.initrd_module;
  plan.initrd_bytes = module_bytes(m);
  span_list taken{};
  switch (options.initrd_place) {
    case initrd_placement::in_place:
      plan.initrd_address = module_address(m);  // unless it has to move
      return;
    case initrd_placement::fixed: {
      plan.initrd_address = options.initrd_address;
      span s{plan.initrd_address, plan.initrd_address + plan.initrd_bytes};
      check_free(s, "initial RAM disk not in free memory at ");
      if (plan.destinations.hits(s)) fail("initial RAM disk overlaps the boot at ", s.start);
      plan.destinations.add(s);
      return;
    }
    case initrd_placement::high: {
      // Turns the inclusive ceiling into an exclusive limit: 0x7fffffff becomes 0x80000000. In 64
      // bits 0xffffffff + 1 doesn't wrap but gives 4 GiB, the cap.
      u64 limit = ceiling + 1;
      if (limit > four_gib) limit = four_gib;
      for (u32 i = 0; i < plan.destinations.count; ++i) taken.add(plan.destinations.items[i]);
      taken.add(low_area);
      taken.add(loader_span());
      u32 before_modules = taken.count;
      for (u32 i = 0; i < module_count; ++i) taken.add(modules[i]);
      u64 place = find_free_high(plan.initrd_bytes, 0x1000, limit, taken);
      if (place == 0) {  // then over modules, which move out of its way
        // Truncating the count drops the module spans added last and keeps the rest. The second
        // search may thus land on modules; those still to be read are the boot and RAM disk
        // modules, which move_module_if_needed relocates.
        taken.count = before_modules;
        place = find_free_high(plan.initrd_bytes, 0x1000, limit, taken);
      }
      if (place == 0) fail("no room for the initial RAM disk below ", limit);
      plan.initrd_address = place;
      plan.destinations.add({place, place + plan.initrd_bytes});
      return;
    }
  }
}

// Where QEMU put the modules, and where the loader moved any of them.
span found_modules[max_modules];

// A module that lies where the boot writes (or where the image will work
// later) is first moved to a free place.
void move_module_if_needed(u32 m) {
  if (!plan.destinations.hits(modules[m])) return;
  span_list taken{};
  for (u32 i = 0; i < plan.destinations.count; ++i) taken.add(plan.destinations.items[i]);
  taken.add(low_area);
  taken.add(loader_span());
  // The list includes this module itself, so the new place never overlaps the old one and the copy
  // below has no overlap to handle. Including the others keeps the move from overwriting a module
  // that is still to be read.
  for (u32 i = 0; i < module_count; ++i) taken.add(modules[i]);
  u64 place = find_free_high(modules[m].size(), 0x1000, four_gib, taken);
  if (place == 0) fail("no room to move module ", m);
  copy_bytes(place, modules[m].start, modules[m].size());
  modules[m] = {place, place + modules[m].size()};
}

// ---- Building the block --------------------------------------------------------

u64 build_records(handoff_block& block) {
  u64 cursor = RECORDS_ADDRESS;
  u64 first = 0;
  handoff_record* last = nullptr;
  auto append = [&](u32 kind, u32 payload_bytes) -> handoff_record* {
    u64 bytes = align_up(sizeof(handoff_record) + payload_bytes, 8);
    if (cursor + bytes > RECORDS_ADDRESS + RECORDS_CAPACITY) fail("records do not fit");
    auto* r = at<handoff_record>(cursor);
    // Zeroing leaves next_addr at 0 until a following record or record_link replaces it.
    zero_bytes(cursor, bytes);
    r->kind = kind;
    r->payload_bytes = payload_bytes;
    if (last) last->next_addr = cursor;
    else first = cursor;
    last = r;
    cursor += bytes;
    return r;
  };
  if (options.window_record) {
    handoff_record* r = append(handoff_record_kind::placement_windows, 0x20);
    // The table sits directly behind the record, outside its payload, which holds the table's
    // address and size. cursor has to pass it before the next append.
    u64 table = cursor;
    u64 table_bytes = u64{options.window_count} * sizeof(placement_window);
    if (cursor + table_bytes > RECORDS_ADDRESS + RECORDS_CAPACITY) fail("records do not fit");
    for (u32 i = 0; i < options.window_count; ++i) {
      auto* w = at<placement_window>(cursor + u64{i} * sizeof(placement_window));
      w->start = options.window_starts[i];
      w->size = options.window_sizes[i];
    }
    cursor += align_up(table_bytes, 8);
    store_u64(r->payload + placement_windows_table_offset, table);
    store_u64(r->payload + placement_windows_size_offset,
              options.window_bytes_given ? options.window_table_bytes : table_bytes);
  }
  for (u32 i = 0; i < options.external_data_count; ++i) {
    handoff_record* r = append(handoff_record_kind::external_data, sizeof(external_data_ref));
    external_data_ref ref{options.external_data[i].inner_kind, 0, options.external_data[i].bytes,
                          options.external_data[i].address};
    copy_bytes(ptr_to_phys(r->payload), ptr_to_phys(&ref), sizeof(ref));
  }
  // A link to a record that was never written, wherever the option says.
  if (last) last->next_addr = options.record_link;
  else first = options.record_link;
  block.header_copy.record_chain = first;
  return first;
}

void build_block(handoff_block& block) {
  zero_bytes(BLOCK_ADDRESS, sizeof(handoff_block));
  if (options.target == boot_target::image) {
    u64 file = module_address(options.boot_module);
    if (options.dirty_block) copy_bytes(BLOCK_ADDRESS, file, 512);
    copy_bytes(BLOCK_ADDRESS + loader_header_offset, file + loader_header_offset, sizeof(loader_header));
  }
  if (options.has_cmdline) {
    if (options.cmdline_length >= CMDLINE_CAPACITY) fail("kernel command line too long: ", options.cmdline_length);
    copy_bytes(CMDLINE_ADDRESS, ptr_to_phys(options.cmdline), options.cmdline_length);
    *at<char>(CMDLINE_ADDRESS + options.cmdline_length) = 0;
    set_block_cmdline_address(block, CMDLINE_ADDRESS);
  }
  if (options.has_initrd) {
    set_block_initrd_address(block, plan.initrd_address);
    set_block_initrd_bytes(block, plan.initrd_bytes);
  }
  for (u32 i = 0; i < firmware_map.count; ++i) block.e820_map[i] = firmware_map.entries[i];
  block.e820_used = static_cast<u8>(firmware_map.count);
  build_records(block);
}

// ---- Paging for the 64-bit entries ------------------------------------------------

bool processor_has_la57() {
  // Leaf 7 may be queried only if leaf 0 reports it as supported; LA57 is bit 16 of its ECX.
  if (cpuid(0, 0).eax < 7) return false;
  return (cpuid(7, 0).ecx >> 16) & 1;
}

u32 choose_levels() {
  bool la57 = processor_has_la57();
  switch (options.paging) {
    case paging_choice::four: return 4;
    case paging_choice::five:
      if (!la57) fail("5-level paging asked for, but the processor has no LA57");
      return 5;
    case paging_choice::automatic: return la57 ? 5 : 4;
  }
  return 4;
}

identity_map tables;

// The task segment behind selector 0x20: the 32-bit entries get a loaded
// task register, as from the real-mode setup. Nothing reads the segment.
alignas(16) u8 task_segment[0x68];

void install_task_segment() {
  u32 base = static_cast<u32>(ptr_to_phys(task_segment));
  u32 limit = sizeof(task_segment) - 1;
  // The type must be available, not busy, for a task register load to succeed, and the slot has to
  // be filled before enter_entry32.
  loader_gdt[LOADER_TSS / 8] = x86::segment::descriptor(
      base, limit, x86::segment::present | x86::segment::type_tss_available, 0);
  loader_gdt[LOADER_TSS / 8 + 1] = 0;
}

// Fills one page with everything the switch needs: code, descriptor table, control register values
// and targets. plan.stub_page, plan.levels and plan.entry must be final. The tables behind cr3
// have to identity-map this page, since paging is switched on while running in it.
void prepare_long_mode(u64 cr3) {
  u64 page = plan.stub_page;
  u32 code_bytes = static_cast<u32>(long_mode_stub_end - long_mode_stub_start);
  if (code_bytes > STUB_PARAMS) fail("long-mode switch code too large");
  zero_bytes(page, 0x1000);
  copy_bytes(page, ptr_to_phys(long_mode_stub_start), code_bytes);
  u64* gdt = at<u64>(page + STUB_GDT);
  gdt[0] = 0;
  namespace seg = x86::segment;
  constexpr u8 flat_32 = seg::flag_granularity | seg::flag_default_32;
  // A 64-bit code segment needs the long flag with the default-32 flag clear, which is why flat_32
  // isn't used here.
  gdt[1] = seg::descriptor(0, 0xfffff, seg::code_access, seg::flag_granularity | seg::flag_long);
  gdt[2] = seg::descriptor(0, 0xfffff, seg::code_access, flat_32);  // as the loader's own
  gdt[3] = seg::descriptor(0, 0xfffff, seg::data_access, flat_32);
  store_u16(at<u8>(page + STUB_GDT_POINTER), 4 * 8 - 1);
  store_u32(at<u8>(page + STUB_GDT_POINTER + 2), static_cast<u32>(page + STUB_GDT));
  store_u32(at<u8>(page + STUB_CR3), static_cast<u32>(cr3));
  // Long mode requires PAE. LA57 has to be set before paging is enabled, as it cannot be changed
  // in long mode.
  const u64 cr4 = plan.levels == 5 ? x86::cr4::pae | x86::cr4::la57 : x86::cr4::pae;
  store_u32(at<u8>(page + STUB_CR4), static_cast<u32>(cr4));
  store_u64(at<u8>(page + STUB_ENTRY), plan.entry);
  store_u64(at<u8>(page + STUB_BLOCK), BLOCK_ADDRESS);
}

// ---- Reporting ------------------------------------------------------------------------

void report(const handoff_block& block, u64 cr3) {
  // Command line, RAM disk and memory map facts are read back from the finished block, so the log
  // shows what the entered code will find there, not what the options asked for.
  put_string("loader-facts-begin\n");
  put_string("mode=");
  if (options.target == boot_target::kernel) put_string("kernel\n");
  else put_string(options.entry_bits == 64 ? "head64\n" : "head32\n");
  put_fact_hex("block", BLOCK_ADDRESS);
  put_fact_hex("cmdline_addr", block_cmdline_address(block));
  put_fact_hex("initrd_addr", block_initrd_address(block));
  put_fact_hex("initrd_size", block_initrd_bytes(block));
  put_string("e820_count=");
  put_dec(block.e820_used);
  put_char('\n');
  for (u32 i = 0; i < block.e820_used; ++i) {
    put_string("e820.");
    put_dec(i);
    put_char('=');
    put_hex(block.e820_map[i].base);
    put_char(',');
    put_hex(block.e820_map[i].length);
    put_char(',');
    put_dec(block.e820_map[i].type);
    put_char('\n');
  }
  for (u32 i = 0; i < module_count; ++i) {
    put_string("module.");
    put_dec(i);
    put_char('=');
    put_hex(found_modules[i].start);
    put_char(',');
    put_hex(found_modules[i].size());
    if (modules[i].start != found_modules[i].start) {
      put_string(",moved=");
      put_hex(modules[i].start);
    }
    put_char('\n');
  }
  put_fact_hex("record_chain", block.header_copy.record_chain);
  put_fact_hex("dirty_marker", block.dirty_marker);
  if (options.target == boot_target::image) {
    put_fact_hex("load_addr", plan.load);
    put_fact_hex("output_addr", plan.output);
    put_fact_hex("image_end", plan.image_used.end);
  } else {
    for (u32 i = 0; i < plan.segment_count; ++i) {
      put_string("segment.");
      put_dec(i);
      put_char('=');
      put_hex(plan.segments[i].destination.start);
      put_char(',');
      put_hex(plan.segments[i].destination.size());
      put_char('\n');
    }
  }
  put_fact_hex("entry", plan.entry);
  put_string("paging_levels=");
  put_dec(plan.levels);
  put_char('\n');
  put_fact_hex("cr3", cr3);
  put_fact_hex("table_pages", tables.pages_used());
  put_string("loader-facts-end\n");
}

}  // namespace
}  // namespace boot::test_loader

using namespace boot;
using namespace boot::test_loader;

void loader_main(u32 magic, u32 info_address) {
  fixture_serial::init();
  if (magic != multiboot_boot_magic) fail("not started by a Multiboot loader: ", magic);
  read_multiboot(info_address);
  parse_options(option_text, option_length, options);
  for (u32 i = 0; i < module_count; ++i) found_modules[i] = modules[i];

  if (options.target == boot_target::none) fail("nothing to boot: give kernel=N or image=N");
  need_module(options.boot_module);
  if (options.has_initrd) need_module(options.initrd_module);
  if (!usable(low_area)) fail("low memory area is not usable RAM");
  if (options.target == boot_target::kernel && options.dirty_block)
    fail("a dirty block needs an image file");

  u64 ceiling = header_initrd_ceiling;
  if (options.target == boot_target::image) {
    plan_image();
    ceiling = at<const loader_header>(module_address(options.boot_module) + loader_header_offset)->initrd_ceiling;
  } else {
    plan_kernel();
  }
  plan_initrd(ceiling);

  // Modules out of the way first, then the copies.
  move_module_if_needed(options.boot_module);
  if (options.has_initrd) {
    move_module_if_needed(options.initrd_module);
    if (options.initrd_place == initrd_placement::in_place) plan.initrd_address = module_address(options.initrd_module);
  }
  u64 file = module_address(options.boot_module);
  if (options.target == boot_target::image) {
    copy_bytes(plan.load, file + plan.pm_offset, plan.pm_bytes);
  } else {
    for (u32 i = 0; i < plan.segment_count; ++i) {
      const kernel_segment& s = plan.segments[i];
      copy_bytes(s.destination.start, file + s.source_offset, s.file_bytes);
      zero_bytes(s.destination.start + s.file_bytes, s.destination.size() - s.file_bytes);
    }
  }
  if (options.has_initrd && options.initrd_place != initrd_placement::in_place)
    copy_bytes(plan.initrd_address, module_address(options.initrd_module), plan.initrd_bytes);

  handoff_block& block = *at<handoff_block>(BLOCK_ADDRESS);
  build_block(block);

  bool long_mode = options.target == boot_target::kernel || options.entry_bits == 64;
  u64 cr3 = 0;
  if (long_mode) {
    plan.levels = choose_levels();
    tables.start(plan.levels);
    if (options.target == boot_target::kernel) {
      tables.add({0, four_gib});
      plan.stub_page = KERNEL_STUB_PAGE;
    } else {
      // What the 64-bit entry needs mapped, and nothing more: the image
      // through output + boot footprint, the block, the command line, and
      // on request conventional memory. The switch page is the footprint's
      // last page, which the image fills only later.
      tables.add(plan.image_used);
      tables.add({BLOCK_ADDRESS, BLOCK_ADDRESS + sizeof(handoff_block)});
      if (options.has_cmdline) tables.add({CMDLINE_ADDRESS, CMDLINE_ADDRESS + options.cmdline_length + 1});
      if (options.map_low_memory) tables.add({0, 0x9f000});
      plan.stub_page = align_down(plan.image_used.end - 0x1000, 0x1000);
    }
    cr3 = tables.build();
    prepare_long_mode(cr3);
  }

  report(block, cr3);
  if (cpuid(x86::cpuid::features, 0).edx & x86::cpuid_1::edx_tsc) *at<u64>(TSC_STAMP_ADDRESS) = read_tsc();
  if (long_mode) enter_long_mode(static_cast<u32>(plan.stub_page));
  install_task_segment();
  enter_entry32(static_cast<u32>(plan.entry), BLOCK_ADDRESS);
}
