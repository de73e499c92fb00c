// The EFI test loaders: small EFI applications that start the boot image the
// way a boot loader running under UEFI does. One source, three programs:
//
//   x64 hand-over   (EFI_LOADER_COMPAT undefined, x86-64): handover_entry_64
//   ia32 hand-over  (EFI_LOADER_COMPAT undefined, i386):   handover_entry_32
//   ia32 compat     (EFI_LOADER_COMPAT defined, i386):     compat_pe_entry_32
//
// Each reads the image file from its own volume (the loaded-image protocol's
// device handle and the simple file system), reports what it found and where
// it put things as an "efi-loader" fact section on the console (which OVMF
// copies to COM1), takes the time-stamp counter and jumps. It ends QEMU
// through isa-debug-exit itself when it cannot jump (efi_loader_abi.h).
//
// The firmware's structures come from the image's own typed layouts
// (boot/uefi), instantiated with this program's word; their function members
// are words that this program calls through the firmware's convention.

#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "boot/runtime/x86_arch.h"
#include "efi_loader_abi.h"
#include "tests/support/fixture_serial.h"
#include "tools/efi_app/efi_app.h"

namespace boot::efi_loader {
namespace {

using namespace efi_app;

#if defined(__x86_64__)
constexpr u32 firmware_bits = 64;
#else
constexpr u32 firmware_bits = 32;
#endif

constexpr u64 page_bytes = 4096;
constexpr u64 below_4g = 0xffffffffull;

u64 align_up(u64 value, u64 alignment) { return (value + alignment - 1) & ~(alignment - 1); }

void copy(void* destination, const void* source, u64 count) {
  auto* d = static_cast<volatile u8*>(destination);
  auto* s = static_cast<const u8*>(source);
  for (u64 i = 0; i < count; ++i) d[i] = s[i];
}
void zero(void* destination, u64 count) {
  auto* d = static_cast<volatile u8*>(destination);
  for (u64 i = 0; i < count; ++i) d[i] = 0;
}

// ---- Processor --------------------------------------------------------------------

static_assert(EFI_LOADER_EXIT_PORT == fixture_serial::debug_exit_port);
using fixture_serial::exit_qemu;

struct cpuid_result {
  u32 eax, ebx, ecx, edx;
};
cpuid_result cpuid(u32 leaf) {
  cpuid_result r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(0));
  return r;
}

u64 read_tsc() {
  u32 lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return static_cast<u64>(hi) << 32 | lo;
}

// ---- Firmware access ----------------------------------------------------------------

boot_services* bs;

void put_fact(const char* key, u64 value) {
  put(key);
  put("=");
  put_hex(value);
  put("\n");
}

void put_fact_text(const char* key, const char* value) {
  put(key);
  put("=");
  put(value);
  put("\n");
}

[[noreturn]] void fail(const char* reason, u64 status) {
  put("efi-loader-error: ");
  put(reason);
  put(" (");
  put_hex(status);
  put(")\n");
  exit_qemu(EFI_LOADER_EXIT_ERROR);
}

[[noreturn]] void fail(const char* reason) {
  put("efi-loader-error: ");
  put(reason);
  put("\n");
  exit_qemu(EFI_LOADER_EXIT_ERROR);
}

#if defined(EFI_LOADER_COMPAT)
void* allocate_pool(u64 bytes) {
  word buffer = 0;
  word status = call(bs->allocate_pool, static_cast<u32>(efi_loader_data), static_cast<word>(bytes), &buffer);
  if (is_error(status)) fail("AllocatePool failed", status);
  return ptr<void>(buffer);
}
#endif

void free_pages(u64 address, u64 pages) {
  if (pages) call(bs->free_pages, address, static_cast<word>(pages));
}

// Pages of the given type at an address that is a multiple of alignment
// (a power of two, at least a page), ending at or below limit. preferred,
// when not 0, is tried first at its own address; with relocatable false
// nothing else is taken.
u64 allocate_aligned(u64 bytes, u64 alignment, u64 limit, u64 preferred, bool relocatable, u32 type) {
  u64 pages = align_up(bytes, page_bytes) / page_bytes;
  if (alignment < page_bytes) alignment = page_bytes;
  if (preferred != 0 && (preferred & (alignment - 1)) == 0 && preferred + pages * page_bytes - 1 <= limit) {
    u64 at = preferred;
    word status = call(bs->allocate_pages, static_cast<u32>(efi_allocate_address), type,
                       static_cast<word>(pages), &at);
    if (!is_error(status)) return at;
  }
  if (!relocatable) fail("the image's preferred address is taken and it cannot move");
  // Over-allocate by the alignment, keep the aligned part, give back the rest.
  u64 slack = alignment / page_bytes - 1;
  u64 at = limit;
  word status = call(bs->allocate_pages, static_cast<u32>(efi_allocate_max_address), type,
                     static_cast<word>(pages + slack), &at);
  if (is_error(status)) fail("AllocatePages failed", status);
  u64 start = align_up(at, alignment);
  u64 head = (start - at) / page_bytes;
  free_pages(at, head);
  free_pages(start + pages * page_bytes, slack - head);
  return start;
}

u64 allocate_low_pages(u64 bytes, u64 preferred = 0) {
  u64 at = allocate_aligned(bytes, page_bytes, below_4g, preferred, true, efi_loader_data);
  zero(ptr<void>(static_cast<word>(at)), align_up(bytes, page_bytes));
  return at;
}

// ---- Files of the loader's own volume ----------------------------------------------------

// The whole file at path, or {null, 0} when it does not exist and optional.
file_bytes read_file(file_protocol* root, const char16_t* path, bool optional) {
  const file_bytes f = efi_app::read_file(root, path);
  if (!f.opened) {
    if (optional) return {};
    fail("cannot open the image file", f.status);
  }
  if (is_error(f.status)) fail("reading a file failed", f.status);
  return f;
}

// ---- The command line ---------------------------------------------------------------

// The command line for the image: cmdline.txt of the loader's volume up to
// its first line end, else this program's own load options when they are
// UTF-16 text. Returns its length, or -1 for no command line at all.
s64 find_cmdline(file_protocol* root, const loaded_image& self, char* out, u64 capacity) {
  file_bytes f = read_file(root, EFI_LOADER_CMDLINE_PATH, true);
  u64 n = 0;
  if (f.data != nullptr) {
    while (n < f.size && n < capacity && f.data[n] != '\n' && f.data[n] != '\r' && f.data[n] != 0) {
      out[n] = static_cast<char>(f.data[n]);
      ++n;
    }
    return static_cast<s64>(n);
  }
  if (self.load_options == 0 || self.load_options_size < 2 || (self.load_options_size & 1)) return -1;
  const char16_t* text = ptr<const char16_t>(self.load_options);
  u64 chars = self.load_options_size / 2;
  for (u64 i = 0; i < chars && text[i] != 0; ++i) {
    if (text[i] < 0x20 || text[i] > 0x7e) return -1;  // not text: a firmware boot option's data
    if (n < capacity) out[n++] = static_cast<char>(text[i]);
  }
  return static_cast<s64>(n);
}

// ---- Hostile values ---------------------------------------------------------------------

// What hostile.txt asks the loader to hand over instead of sound values:
// each a word "name=0x<hex>" (or "name=null", "name=zeroed" for the system
// table). Absent names keep the sound value.
struct hostile_values {
  bool cmdline_at = false;  // the block's command-line address (nothing is written there)
  u64 cmdline_address = 0;
  bool chain_head = false;  // the block's record_chain
  u64 chain_address = 0;
  bool chain_link = false;  // a record of the loader's own at the head, linking there
  u64 link_address = 0;
  int system_table = 0;     // 0 sound, 1 null, 2 a zeroed table
};

bool word_is(const u8* at, u64 n, const char* name) {
  u64 i = 0;
  for (; name[i] != 0; ++i)
    if (i >= n || at[i] != static_cast<u8>(name[i])) return false;
  return i == n;
}

u64 parse_hex(const u8* at, u64 n) {
  u64 value = 0;
  for (u64 i = 2; i < n; ++i) {
    const u8 c = at[i];
    const u64 digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 16;
    if (digit == 16 || n < 3 || at[0] != '0' || at[1] != 'x') fail("hostile.txt: not a hex value");
    value = value << 4 | digit;
  }
  return value;
}

hostile_values read_hostile(file_protocol* root) {
  hostile_values v;
  file_bytes f = read_file(root, EFI_LOADER_HOSTILE_PATH, true);
  u64 at = 0;
  while (f.data != nullptr && at < f.size) {
    while (at < f.size && (f.data[at] == ' ' || f.data[at] == '\n' || f.data[at] == '\r')) ++at;
    u64 end = at;
    while (end < f.size && f.data[end] != ' ' && f.data[end] != '\n' && f.data[end] != '\r') ++end;
    if (end == at) break;
    u64 eq = at;
    while (eq < end && f.data[eq] != '=') ++eq;
    if (eq == end) fail("hostile.txt: a word without '='");
    const u8* name = f.data + at;
    const u8* value = f.data + eq + 1;
    const u64 name_n = eq - at, value_n = end - eq - 1;
    if (word_is(name, name_n, "cmdline-at")) {
      v.cmdline_at = true;
      v.cmdline_address = parse_hex(value, value_n);
    } else if (word_is(name, name_n, "chain-head")) {
      v.chain_head = true;
      v.chain_address = parse_hex(value, value_n);
    } else if (word_is(name, name_n, "chain-link")) {
      v.chain_link = true;
      v.link_address = parse_hex(value, value_n);
    } else if (word_is(name, name_n, "system-table")) {
      if (word_is(value, value_n, "null")) v.system_table = 1;
      else if (word_is(value, value_n, "zeroed")) v.system_table = 2;
      else fail("hostile.txt: system-table is null or zeroed");
    } else {
      fail("hostile.txt: an unknown name");
    }
    at = end;
  }
  if (f.data != nullptr) put("efi-loader: hand-over values from hostile.txt\n");
  return v;
}

// The system table the entry is given.
word table_for(const hostile_values& v) {
  if (v.system_table == 1) return 0;
  if (v.system_table == 2) return static_cast<word>(allocate_low_pages(sizeof(system_table)));
  return addr(st);
}

// ---- A seed left for the image ---------------------------------------------------------

// seed.bin of the loader's volume, when there is one, as the seed table an
// earlier boot stage leaves: a u32 length and the bytes, in pool memory,
// installed under the seed table's GUID (and under the witness GUID, which
// the image does not know). The image may merge and free it.
void install_seed_file(file_protocol* root) {
  file_bytes f = read_file(root, EFI_LOADER_SEED_PATH, true);
  if (f.data == nullptr) return;
  if (f.size > 0xffffffffu - 4) fail("seed.bin is too large");
  word table = 0;
  word status = call(bs->allocate_pool, static_cast<u32>(efi_acpi_reclaim_memory), static_cast<word>(4 + f.size),
                     &table);
  if (is_error(status)) fail("AllocatePool failed", status);
  store_u32(ptr<void>(table), static_cast<u32>(f.size));
  copy(ptr<u8>(table) + 4, f.data, f.size);
  status = call(bs->install_configuration_table, &rng_seed_table_guid, table);
  if (is_error(status)) fail("InstallConfigurationTable failed", status);
  static constexpr efi_guid witness = efi_guid_text(EFI_LOADER_SEED_WITNESS_GUID);
  status = call(bs->install_configuration_table, &witness, table);
  if (is_error(status)) fail("InstallConfigurationTable failed", status);
  put("efi-loader: installed a seed table of ");
  put_hex(f.size);
  put(" bytes at ");
  put_hex(table);
  put("\n");
}

// ---- The image -----------------------------------------------------------------------

const loader_header& header_of(const file_bytes& image) {
  if (image.size < loader_header_offset + sizeof(loader_header)) fail("the image file is too short");
  const auto& h = *reinterpret_cast<const loader_header*>(image.data + loader_header_offset);
  if (h.boot_sector_magic != header_boot_sector_magic) fail("no boot-sector signature", h.boot_sector_magic);
  if (h.header_magic[0] != 'H' || h.header_magic[1] != 'd' || h.header_magic[2] != 'r' || h.header_magic[3] != 'S')
    fail("no header signature");
  return h;
}

// The PE view of the image file: SizeOfImage, SectionAlignment and the
// section table, as far as the loaders need them.
struct pe_view {
  u32 size_of_image;
  u32 section_alignment;
  u32 size_of_headers;
  u32 sections;      // file offset of the section table
  u16 section_count;
  u32 reloc_bytes;   // size of the base-relocation directory
};

bool read_pe(const file_bytes& image, pe_view& pe) {
  const u8* d = image.data;
  if (image.size < 0x40 || d[0] != 'M' || d[1] != 'Z') return false;
  u32 pe_at = load_u32(d + 0x3c);
  if (pe_at > image.size - 0x18 || load_u32(d + pe_at) != 0x00004550) return false;
  u32 coff = pe_at + 4;
  u16 optional_bytes = load_u16(d + coff + 0x10);
  u32 optional = coff + 0x14;
  if (optional + optional_bytes > image.size || optional_bytes < 0x70) return false;
  u16 magic = load_u16(d + optional);
  if (magic != 0x20b) return false;  // the image is PE32+ for both firmware word sizes
  pe.section_count = load_u16(d + coff + 2);
  pe.section_alignment = load_u32(d + optional + 0x20);
  pe.size_of_image = load_u32(d + optional + 0x38);
  pe.size_of_headers = load_u32(d + optional + 0x3c);
  u32 directories = load_u32(d + optional + 0x6c);
  pe.reloc_bytes = directories > 5 ? load_u32(d + optional + 0x70 + 5 * 8 + 4) : 0;
  pe.sections = optional + optional_bytes;
  return pe.sections + 40u * pe.section_count <= image.size;
}

void report_common(const file_bytes& image, const loader_header& h) {
  put("efi-loader-facts-begin\n");
  put_fact("firmware_bits", firmware_bits);
  put_fact("image_handle", image_handle);
  put_fact("system_table", addr(st));
  put_fact("image_file_bytes", image.size);
  put_fact("setup_sector_count", h.setup_sector_count);
  put_fact("protocol_version", h.protocol_version);
  put_fact("capability_flags", h.capability_flags);
  put_fact("load_alignment", h.load_alignment);
  put_fact("min_align_shift", h.min_align_shift);
  put_fact("preferred_base", h.preferred_base);
  put_fact("boot_footprint", h.boot_footprint);
  put_fact("fw_handover_entry", h.fw_handover_entry);
}

u64* tsc_stamp;

// The last facts and the line before the jump; then the time-stamp counter,
// as the Multiboot test loader takes it, for the boot-cost benchmark.
void announce_jump(const char* entry_name, u64 entry, s64 cmdline_length) {
  put_fact("cmdline_bytes", cmdline_length >= 0 ? static_cast<u64>(cmdline_length) : 0);
  put_fact("entry", entry);
  put_fact("tsc_stamp_addr", addr(tsc_stamp));
  put("efi-loader-facts-end\n");
  put("efi-loader: entering ");
  put(entry_name);
  put(" at ");
  put_hex(entry);
  put("\n");
  if (cpuid(x86::cpuid::features).edx & x86::cpuid_1::edx_tsc) *tsc_stamp = read_tsc();
}

#if !defined(EFI_LOADER_COMPAT)

// The hand-over route: the protected-mode image placed at an aligned address,
// a zeroed block with the header copied in and the loader's fields set, and
// the hand-over entry of the firmware's word size.
[[noreturn]] void boot_handover(const file_bytes& image, const loader_header& h, const char* cmdline, s64 cmdline_length,
                                const hostile_values& hostile) {
  constexpr bool wide = firmware_bits == 64;
  constexpr u16 capability = wide ? capability_has_handover64 : capability_has_handover32;
  const char* entry_name = wide ? "handover_entry_64" : "handover_entry_32";

  u64 pm_offset = (u64{h.setup_sector_count} + 1) * 512;
  u64 pm_bytes = u64{h.image_paragraphs} * 16;
  if (pm_offset > image.size || pm_bytes > image.size - pm_offset) fail("the image file is shorter than its header says");
  // What the image occupies from its first byte: the stored part, its
  // zero-initialised data and tables (the PE view's span), and what it needs
  // while it unpacks.
  u64 span = pm_bytes;
  pe_view pe{};
  if (read_pe(image, pe) && pe.size_of_image > pm_offset && pe.size_of_image - pm_offset > span)
    span = pe.size_of_image - pm_offset;
  u64 footprint = span > h.boot_footprint ? span : h.boot_footprint;
  u64 alignment = h.load_alignment;
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) fail("load_alignment is not a power of two", alignment);
  u64 min_alignment = h.min_align_shift < 32 ? u64{1} << h.min_align_shift : 0;
  if (h.can_relocate && min_alignment > alignment) alignment = min_alignment;
  // The 32-bit entry runs before paging: it must lie below 4 GiB.
  u64 limit = wide && (h.capability_flags & capability_loads_above_4g) ? ~u64{0} : below_4g;

  report_common(image, h);
  put_fact_text("route", wide ? "handover64" : "handover32");
  put_fact("pm_offset", pm_offset);
  put_fact("pm_bytes", pm_bytes);
  put_fact("image_span", span);

  if (h.fw_handover_entry == 0 || !(h.capability_flags & capability)) {
    put("efi-loader-facts-end\n");
    put(h.fw_handover_entry == 0 ? "efi-loader: image has no hand-over entry\n"
                                 : "efi-loader: image has no hand-over entry of this word size\n");
    exit_qemu(EFI_LOADER_EXIT_NO_HANDOVER);
  }
  if (h.fw_handover_entry + (wide ? 0x200u : 0u) >= pm_bytes) fail("the hand-over entry lies outside the image", h.fw_handover_entry);

  u64 load = allocate_aligned(footprint, alignment, limit, h.preferred_base, h.can_relocate != 0, efi_loader_code);
  u8* at = ptr<u8>(static_cast<word>(load));
  copy(at, image.data + pm_offset, pm_bytes);
  zero(at + pm_bytes, span - pm_bytes);

  u64 block_address = allocate_low_pages(sizeof(handoff_block));
  auto& block = *ptr<handoff_block>(static_cast<word>(block_address));
  copy(&block.header_copy, &h, sizeof(loader_header));
  block.header_copy.loader_kind = 0xff;  // a loader without an assigned identifier
  u64 cmdline_address = 0;
  if (cmdline_length >= 0) {
    cmdline_address = allocate_low_pages(static_cast<u64>(cmdline_length) + 1);
    copy(ptr<void>(static_cast<word>(cmdline_address)), cmdline, static_cast<u64>(cmdline_length));
    set_block_cmdline_address(block, cmdline_address);
  }
  if (hostile.cmdline_at) {
    cmdline_address = hostile.cmdline_address;
    set_block_cmdline_address(block, cmdline_address);
  }
  if (hostile.chain_head) block.header_copy.record_chain = hostile.chain_address;
  if (hostile.chain_link) {
    // One record of the loader's own, of a kind nobody reads, at the head.
    auto* record = ptr<handoff_record>(static_cast<word>(allocate_low_pages(sizeof(handoff_record))));
    record->next_addr = hostile.link_address;
    record->kind = 0x7777;
    record->payload_bytes = 0;
    block.header_copy.record_chain = addr(record);
    put_fact("chain_record", addr(record));
  }
  const word table = table_for(hostile);

  u64 entry = load + h.fw_handover_entry + (wide ? 0x200 : 0);
  put_fact("load_addr", load);
  put_fact("footprint", footprint);
  put_fact("block", block_address);
  put_fact("cmdline_addr", cmdline_address);
  announce_jump(entry_name, entry, cmdline_length);
#if defined(__x86_64__)
  // RDI image handle, RSI system table, RDX block: this program's own
  // convention, so a plain call passes them.
  using handover = word (*)(word, word, u64);
#else
  // The IA-32 convention: handle, system table, block on the stack.
  using handover = word (*)(word, word, word);
#endif
  word returned = reinterpret_cast<handover>(static_cast<word>(entry))(image_handle, table,
                                                                      static_cast<word>(block_address));
  put("efi-loader: the hand-over entry returned ");
  put_hex(returned);
  put("\n");
  exit_qemu(EFI_LOADER_EXIT_ENTRY_RETURNED);
}

#else  // EFI_LOADER_COMPAT

// The 32-bit entry named by the image's .compat table: the offset (in the
// PE view) of the first entry-point record for the 32-bit machine.
u32 find_compat_entry(const file_bytes& image, const pe_view& pe) {
  for (u16 i = 0; i < pe.section_count; ++i) {
    const u8* s = image.data + pe.sections + 40u * i;
    const char name[8] = {'.', 'c', 'o', 'm', 'p', 'a', 't', 0};
    bool match = true;
    for (int k = 0; k < 8; ++k) match = match && s[k] == static_cast<u8>(name[k]);
    if (!match) continue;
    u32 raw_bytes = load_u32(s + 16), raw_at = load_u32(s + 20);
    if (raw_at > image.size || raw_bytes > image.size - raw_at) fail("the .compat section lies outside the file");
    put_fact("compat_table", raw_at);
    for (u32 at = 0; at + 8 <= raw_bytes;) {
      const u8* r = image.data + raw_at + at;
      if (r[0] == 0) break;
      if (r[1] == 0) fail("a .compat record of size 0");
      if (r[0] == 1 && r[1] >= 8 && load_u16(r + 2) == 0x014c) return load_u32(r + 4);
      at += r[1];
    }
    fail("the .compat table names no 32-bit entry");
  }
  fail("the image has no .compat section");
}

// The compat route: the image's PE view loaded as the firmware would load it,
// a loaded-image protocol for it on a handle of its own, and the 32-bit entry
// called with that handle and the system table.
[[noreturn]] void boot_compat(const file_bytes& image, const loader_header& h, const loaded_image& self,
                              const char* cmdline, s64 cmdline_length, const hostile_values& hostile) {
  pe_view pe{};
  if (!read_pe(image, pe)) fail("the image is not a PE32+ file");
  report_common(image, h);
  put_fact_text("route", "compat32");
  put_fact("size_of_image", pe.size_of_image);
  put_fact("section_alignment", pe.section_alignment);
  u32 entry_offset = find_compat_entry(image, pe);
  put_fact("compat_entry", entry_offset);
  if (entry_offset == 0 || entry_offset >= pe.size_of_image) fail("the 32-bit entry lies outside the image", entry_offset);
  // The image is position-independent: its PE view carries no base
  // relocations, and this loader applies none.
  if (pe.reloc_bytes != 0) fail("the image carries base relocations", pe.reloc_bytes);

  u64 alignment = pe.section_alignment;
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) fail("SectionAlignment is not a power of two", alignment);
  u64 base = allocate_aligned(pe.size_of_image, alignment, below_4g, 0, true, efi_loader_code);
  u8* at = ptr<u8>(static_cast<word>(base));
  zero(at, pe.size_of_image);
  copy(at, image.data, pe.size_of_headers < image.size ? pe.size_of_headers : image.size);
  for (u16 i = 0; i < pe.section_count; ++i) {
    const u8* s = image.data + pe.sections + 40u * i;
    u32 virtual_size = load_u32(s + 8), virtual_at = load_u32(s + 12);
    u32 raw_bytes = load_u32(s + 16), raw_at = load_u32(s + 20);
    u32 bytes = raw_bytes < virtual_size ? raw_bytes : virtual_size;
    if (virtual_at > pe.size_of_image || virtual_size > pe.size_of_image - virtual_at ||
        raw_at > image.size || bytes > image.size - raw_at)
      fail("a section lies outside the image", i);
    copy(at + virtual_at, image.data + raw_at, bytes);
  }

  // The loaded image's load options: the command line in UTF-16 with its NUL.
  u64 option_chars = cmdline_length >= 0 ? static_cast<u64>(cmdline_length) + 1 : 0;
  char16_t* options = option_chars ? static_cast<char16_t*>(allocate_pool(option_chars * 2)) : nullptr;
  for (u64 i = 0; i + 1 < option_chars; ++i) options[i] = static_cast<u8>(cmdline[i]);
  if (options) options[option_chars - 1] = 0;

  auto* li = static_cast<loaded_image*>(allocate_pool(sizeof(loaded_image)));
  zero(li, sizeof *li);
  li->revision = 0x1000;
  li->parent_handle = image_handle;
  li->system_table = addr(st);
  li->device_handle = self.device_handle;  // "initrd=" files come from the same volume
  li->load_options_size = static_cast<u32>(option_chars * 2);
  li->load_options = addr(options);
  li->image_base = static_cast<word>(base);
  li->image_size = pe.size_of_image;
  li->image_code_type = efi_loader_code;
  li->image_data_type = efi_loader_data;
  word child = 0;
  word status = call(bs->install_protocol_interface, &child, &efi_loaded_image_protocol_guid, u32{0}, li);
  if (is_error(status) || child == 0) fail("InstallProtocolInterface failed", status);

  u64 entry = base + entry_offset;
  put_fact("pe_base", base);
  put_fact("child_handle", child);
  announce_jump("compat_pe_entry_32", entry, cmdline_length);
  using compat_entry = word (*)(word, word);  // the IA-32 convention
  word returned = reinterpret_cast<compat_entry>(static_cast<word>(entry))(child, table_for(hostile));
  put("efi-loader: compat_pe_entry_32 returned ");
  put_hex(returned);
  put("\n");
  exit_qemu(EFI_LOADER_EXIT_ENTRY_RETURNED);
}

#endif  // EFI_LOADER_COMPAT

[[noreturn]] void run() {
  if (st->hdr.signature != efi_system_table_signature) exit_qemu(EFI_LOADER_EXIT_ERROR);
  bs = ptr<boot_services>(st->boot_services);
  put("efi-loader: started\n");
  // No watchdog: a slow emulated boot must not be reset under the test.
  call(bs->set_watchdog_timer, word{0}, u64{0}, word{0}, word{0});

  const loaded_image* own = nullptr;
  const char* what = nullptr;
  word status = 0;
  file_protocol* root = own_volume(&own, &what, &status);
  if (root == nullptr) fail(what, status);
  const loaded_image& self = *own;

  file_bytes image = read_file(root, EFI_LOADER_IMAGE_PATH, false);
  put("efi-loader: read the image, ");
  put_hex(image.size);
  put(" bytes\n");
  const loader_header& h = header_of(image);

  static char cmdline[header_cmdline_limit + 1];
  u64 limit = h.cmdline_limit && h.cmdline_limit < header_cmdline_limit ? h.cmdline_limit : header_cmdline_limit;
  s64 cmdline_length = find_cmdline(root, self, cmdline, limit);
  install_seed_file(root);
  const hostile_values hostile = read_hostile(root);

  tsc_stamp = ptr<u64>(static_cast<word>(allocate_low_pages(sizeof(u64), EFI_LOADER_TSC_STAMP_ADDRESS)));
#if defined(EFI_LOADER_COMPAT)
  boot_compat(image, h, self, cmdline, cmdline_length, hostile);
#else
  boot_handover(image, h, cmdline, cmdline_length, hostile);
#endif
}

}  // namespace
}  // namespace boot::efi_loader

// The PE entry point, called by the firmware with its own convention.
extern "C" boot::efi_app::word EFI_APP_API efi_main(boot::efi_app::word handle, boot::efi_app::word system) {
  boot::efi_app::image_handle = handle;
  boot::efi_app::st = reinterpret_cast<boot::efi_app::system_table*>(system);
  boot::efi_loader::run();
}

// The compiler may call these for copies and fills of its own.
extern "C" void* memcpy(void* d, const void* s, size_t n) {
  boot::efi_loader::copy(d, s, n);
  return d;
}
extern "C" void* memset(void* d, int c, size_t n) {
  auto* p = static_cast<volatile unsigned char*>(d);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(c);
  return d;
}
