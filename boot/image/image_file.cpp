// The linked protected-mode image, its layout checks, the boot footprint,
// the loader header and writing the image file with its facts.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "boot/image/image_file.h"

#include "boot/image/pe_view.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "boot/runtime/page_table_area.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"

namespace boot::image {
namespace {

// Turns a linked protected-mode ELF into the finished boot image file. write_image_file drives the
// steps: read_linked_image flattens the sections into one byte array and a symbol map,
// check_layout proves the offsets the later steps use, and compute_footprint works out how much
// memory unpacking in place needs. Those results feed make_loader_header, and the pieces are then
// laid over one another in a zeroed buffer. The checks all run before the image file is written,
// and a failed one ends the run through fail, so a rejected input produces no image.
constexpr u64 page_bytes = x86::paging::page_4k_bytes;
// The jump's displacement 0xfd is -3, counted from the end of the four bytes: 4 - 3 = 1, the hlt.
// A CPU woken from hlt therefore goes straight back to it.
constexpr u8 setup_stop[4] = {0xfa, 0xf4, 0xeb, 0xfd};  // cli; hlt; jmp back to hlt
// What the linked layout must hold to.
constexpr u64 head64_entry_offset = 0x200;
constexpr u64 boot_stack_bytes = 0x4000;
// The page-table area with its spare top-level page (identity_map.h).
constexpr u64 page_table_span = page_table_area_bytes + page_bytes;
// Upper bound on the size of .data; exactly 0x1200 bytes still pass.
constexpr u64 initialised_data_limit = 0x1200;
constexpr u64 footprint_unit = page_bytes;

// The header fields that differ from image to image. make_loader_header fills the rest from
// constants.
struct header_inputs {
  // Stored size in units of 16 bytes, rounded up.
  u32 image_paragraphs;
  // Counted from the start of the protected-mode image, not of the file.
  u32 payload_start;
  // Includes the 4-byte size trailer behind the zstd frame.
  u32 payload_bytes;
  u32 boot_footprint;
  // 0 stands for no hand-over entry.
  u32 fw_handover_entry;
  u32 info_block_offset;
};

// Starts from a zeroed header, so a field without an assignment here would read as 0.
loader_header make_loader_header(const header_inputs& in) {
  loader_header h{};
  h.setup_sector_count = setup_sectors;
  h.root_readonly = 1;
  h.image_paragraphs = in.image_paragraphs;
  h.legacy_ram_word = 0;
  h.video_mode_request = 0xffff;
  h.root_device_id = 0;
  h.boot_sector_magic = header_boot_sector_magic;
  h.entry_jump[0] = 0xeb;
  // A short jump counts from the end of its own two bytes. With the jump at 0x200 the displacement
  // is 0x26c - 0x202 = 0x6a. The cast keeps one byte, so setup_entry_16 must stay within 0x7f
  // bytes of the jump's end.
  h.entry_jump[1] = static_cast<u8>(setup_entry_16 - (loader_header_offset +
                                                      offsetof(loader_header, entry_jump) + 2));
  std::memcpy(h.header_magic, "HdrS", 4);
  h.protocol_version = header_protocol_version;
  h.pre_pm_hook = 0;
  h.legacy_load_segment = header_legacy_load_segment;
  // Counts from the end of the 512-byte boot sector: 0x4300 here means file offset 0x4500.
  h.version_text_ptr = version_text_ptr;
  h.loader_kind = 0;
  h.boot_state_flags = header_boot_state_flags;
  h.setup_span_bytes = header_setup_span_bytes;
  h.pm_entry_address = header_pm_entry_address;
  h.initrd_addr_lo = 0;
  h.initrd_bytes_lo = 0;
  h.obsolete_hook = 0;
  h.setup_heap_limit = header_setup_heap_limit;
  h.loader_rev_extra = 0;
  h.loader_kind_extra = 0;
  h.cmdline_addr_lo = 0;
  h.initrd_ceiling = header_initrd_ceiling;
  h.load_alignment = header_load_alignment;
  h.can_relocate = 1;
  h.min_align_shift = header_min_align_shift;
  h.capability_flags = header_capability_flags;
  h.cmdline_limit = header_cmdline_limit;
  h.platform_kind = 0;
  h.platform_data = 0;
  h.payload_start = in.payload_start;
  h.payload_bytes = in.payload_bytes;
  h.record_chain = 0;
  h.preferred_base = header_preferred_base;
  h.boot_footprint = in.boot_footprint;
  h.fw_handover_entry = in.fw_handover_entry;
  h.info_block_offset = in.info_block_offset;
  return h;
}

std::string read_version_text(const linked_image& image) {
  // The image is linked at 0, so the symbol's address is directly an index into the stored bytes.
  const u64 at = image.symbol("kernel_version_text");
  if (at >= image.stored.size()) fail(image.elf.path() + ": kernel_version_text outside the stored image");
  const char* start = reinterpret_cast<const char*>(image.stored.data() + at);
  // The scan stops at the end of the stored bytes. A length equal to all that remained means no
  // NUL was met, which the next line turns into a failure.
  const size_t length = strnlen(start, image.stored.size() - at);
  if (length == image.stored.size() - at) fail(image.elf.path() + ": kernel_version_text has no NUL");
  return std::string(start, length);
}

// Largest end address a section may have, so offsets into the stored image fit the header's 32-bit
// fields.
constexpr u64 max_linked_image_bytes = 0xffffffffull;

// Collects the symbols and the stored bytes of the linked image.
linked_image read_linked_image(const elf_file& elf) {
  // Keeps a reference to elf, not a copy: the elf_file must outlive the returned image.
  linked_image image{elf, {}, {}};
  const std::vector<section>& sections = elf.sections();
  for (const section& s : sections) {
    if (s.header.sh_type != elf_section_symtab) continue;
    // For a symbol table, sh_link is the index of the string table holding its names. at() throws
    // when the index is out of range.
    const section& strtab = sections.at(s.header.sh_link);
    // Entry 0 of an ELF symbol table is the reserved null symbol, so the walk begins at 1.
    for (u64 i = 1; i < s.header.sh_size / sizeof(elf64_symbol); ++i) {
      elf64_symbol sym = elf.at<elf64_symbol>(s.header.sh_offset + i * sizeof(elf64_symbol), "symbol");
      std::string name = elf.string_at(strtab, sym.st_name);
      const bool global = elf64_st_bind(sym.st_info) != elf_symbol_bind_local;
      // File symbols carry source file names, which must not enter the map as if they were
      // addresses.
      if (name.empty() || elf64_st_type(sym.st_info) == elf_symbol_type_file) continue;
      // A global definition wins over a local one of the same name.
      if (global || image.symbols.count(name) == 0) image.symbols[name] = sym.st_value;
    }
  }

  // The stored image: every section with bytes, at its address; zero
  // between them. Nothing with bytes may follow the zero-initialised area.
  u64 stored_end = 0;
  // Stays at the largest value when no zero-initialised section exists, so the comparison after
  // the loop cannot fail then.
  u64 first_nobits = ~0ull;
  for (const section& s : sections) {
    // Empty sections are passed over so that their addresses do not stretch the stored image or
    // count as the start of the zero-initialised area.
    if ((s.header.sh_flags & elf_section_flag_alloc) == 0 || s.header.sh_size == 0) continue;
    // The image is linked at 0 and its header counts it in 32-bit fields:
    // anything else (a kernel given in its place, say) is not a boot image.
    if (s.header.sh_addr > max_linked_image_bytes || s.header.sh_size > max_linked_image_bytes - s.header.sh_addr)
      fail(elf.path() + ": section " + hex(s.header.sh_addr) + "+" + hex(s.header.sh_size) +
           " lies beyond 4 GiB: not a boot image linked at address 0");
    // Tracks the lowest address without bytes and the highest end with bytes. Stored data at
    // 0x5000 of size 0x200 gives stored_end 0x5200; a zero-initialised section at 0x6000 is then
    // accepted, one at 0x5100 is not.
    if (s.header.sh_type == elf_section_nobits)
      first_nobits = std::min(first_nobits, s.header.sh_addr);
    else
      stored_end = std::max(stored_end, s.header.sh_addr + s.header.sh_size);
  }
  // Equality is fine: the zero-initialised area may begin right where the stored bytes end.
  if (first_nobits < stored_end)
    fail(elf.path() + ": a zero-initialised section lies inside the stored image");
  // Sets the size and the zero fill in one step; the gaps between sections keep these zeros.
  image.stored.assign(stored_end, 0);
  for (const section& s : sections) {
    if ((s.header.sh_flags & elf_section_flag_alloc) == 0 || s.header.sh_type == elf_section_nobits)
      continue;
    // The address doubles as the index. A non-empty section that gets here took part in stored_end
    // above, so the copy ends inside the buffer.
    std::memcpy(image.stored.data() + s.header.sh_addr, elf.contents(s), s.header.sh_size);
  }
  return image;
}

// Checks the linked layout that the header and the entry code rely on.
layout check_layout(const linked_image& image) {
  const std::string& path = image.elf.path();
  layout l{};
  // The 32-bit entry has to be the image's first byte, since the header has no field that could
  // give another offset.
  if (image.symbol("head32_entry") != 0) fail(path + ": head32_entry is not at offset 0");
  if (image.symbol("head64_entry") != head64_entry_offset)
    fail(path + ": head64_entry is not at offset 0x200");
  const section& head64 = image.named(".head64");
  l.payload_start = image.symbol("packed_kernel");
  // Demands the exact end of .head64, so even alignment padding before the payload is refused.
  if (l.payload_start != head64.header.sh_addr + head64.header.sh_size)
    fail(path + ": packed_kernel does not follow the 64-bit entry");
  // The symbol marks where the size is stored; the size itself is the u32 read from that place.
  l.payload_bytes = image.value_at<u32>(image.symbol("packed_kernel_size"), "packed_kernel_size");
  // Four bytes is the size trailer alone. The later subtractions of 4 rely on this minimum.
  if (l.payload_bytes < 4) fail(path + ": no payload");
  const section& payload = image.named(".payload");
  // Ties the symbols to the section from both ends, so no other data can slip in before or behind
  // the packed kernel.
  if (payload.header.sh_addr != l.payload_start || payload.header.sh_size != l.payload_bytes)
    fail(path + ": the .payload section is not exactly the packed kernel");
  // This offset goes into rule 2 of compute_footprint: what lies from here on in the moved image
  // must stay above the kernel. Code placed before it would not be covered.
  l.code_start = image.symbol("head64_after_copy");
  const section& text = image.named(".text");
  if (text.header.sh_addr != l.code_start) fail(path + ": the code does not begin with head64_after_copy");
  // A gap between payload and code is allowed, an overlap is not.
  if (l.code_start < l.payload_start + l.payload_bytes) fail(path + ": the code overlaps the payload");
  const section& rodata = image.named(".rodata");
  l.rodata_start = rodata.header.sh_addr;
  l.rodata_end = rodata.header.sh_addr + rodata.header.sh_size;
  const section& sbat = image.named(".sbat");
  l.sbat_start = sbat.header.sh_addr;
  // The size must match exactly, because the page is later handed to check_sbat_page as
  // sbat_page_bytes bytes of the stored image.
  if (sbat.header.sh_size != sbat_page_bytes || l.sbat_start % page_bytes != 0 ||
      sbat.header.sh_type == elf_section_nobits)
    fail(path + ": the SBAT page is not one stored, page-aligned page");
  const section& data = image.named(".data");
  l.data_start = data.header.sh_addr;
  l.data_bytes = data.header.sh_size;
  if (l.data_bytes > initialised_data_limit)
    fail(path + ": the initialised data takes " + hex(l.data_bytes) + " bytes; at most " +
         hex(initialised_data_limit) + " are allowed");
  l.stored_bytes = image.stored.size();
  l.image_bss = image.symbol("image_bss");
  l.head_stack_top = image.symbol("head_stack_top");
  l.head_page_tables = image.symbol("head_page_tables");
  l.image_span = image.symbol("image_span");
  // image_bss may lie above the end of the stored bytes, through rounding up to a page, but never
  // below it.
  if (l.image_bss % page_bytes != 0 || l.image_bss < l.stored_bytes)
    fail(path + ": image_bss is not page aligned behind the stored image");
  // The stack grows down from head_stack_top, so it fills image_bss up to image_bss + 0x4000.
  if (l.head_stack_top != l.image_bss + boot_stack_bytes)
    fail(path + ": the boot stack is not the first 16 KiB of image_bss");
  // The area must be the last thing in the image: its start plus its full span, spare page
  // included, gives image_span.
  if (l.image_span != l.head_page_tables + page_table_span || l.head_page_tables % page_bytes != 0)
    fail(path + ": the page-table area is not " + hex(page_table_span) + " bytes ending the image");
  l.info_block = image.symbol("image_info_block_in_image");
  // The whole block must fit in .rodata, not just its first byte.
  if (l.info_block < l.rodata_start || l.info_block + sizeof(image_info_block) > l.rodata_end)
    fail(path + ": the image-information block is not in the read-only data");
  const image_info_block info = image.value_at<image_info_block>(l.info_block, "image_info_block");
  // Compares the linked bytes with the constant this program holds, so an image linked with a
  // different block is refused.
  if (std::memcmp(&info, &image_info_block_value, sizeof info) != 0)
    fail(path + ": the image-information block does not hold its value");
  return l;
}

// The boot footprint, from the real frame of the payload, and the figures
// it comes from.
struct footprint_figures {
  u64 needed = 0;        // max(unpacked, run size) rounded up to 2 MiB
  u64 frame_bytes = 0;   // the zstd frame without the trailer
  u64 margin = 0;        // zstd's in-place decompression margin for the frame
  u64 rule2 = 0;         // least footprint that keeps the moved code above the kernel
  u64 rule3 = 0;         // least footprint that keeps the input ahead of the output
  // The largest of rule2, rule3 and image_span, rounded up to a page.
  u64 footprint = 0;
};

// The moved image ends at output + footprint (its first byte, the
// relocation target, at output + footprint - image_span). The footprint
// must keep the code, data and page tables of the moved image above
// everything the kernel will occupy, and the unread zstd input ahead of
// the output while the payload is unpacked in place.
footprint_figures compute_footprint(u64 image_span, u64 code_start, u64 payload_start,
                                    const u8* packed, u64 packed_size, u64 unpacked_size,
                                    u64 run_size) {
  footprint_figures f;
  // The unpacked file and the running kernel use the same memory, so the larger one counts. With
  // 0x1234567 unpacked and a run size of 0x1500000, rounding up to 2 MiB gives 0x1600000.
  f.needed = align_up(std::max(unpacked_size, run_size), kernel_alignment);
  if (packed_size < 4) fail("no payload in the image");
  // Measures the first frame only. Requiring it to fill everything before the trailer refuses both
  // stray bytes and a second frame.
  const size_t frame = ZSTD_findFrameCompressedSize(packed, packed_size - 4);
  if (ZSTD_isError(frame) || frame != packed_size - 4)
    fail("the payload is not one zstd frame followed by its size trailer");
  f.frame_bytes = frame;
  // Bytes by which the end of the input must lie beyond the end of the output, so that writing
  // does not overtake reading.
  const size_t margin = ZSTD_decompressionMargin(packed, frame);
  if (ZSTD_isError(margin)) fail(std::string("zstd: decompression margin: ") + ZSTD_getErrorName(margin));
  f.margin = margin;

  // Rule 2: target + code_start >= output + needed.
  const s64 rule2 = static_cast<s64>(f.needed + image_span) - static_cast<s64>(code_start);
  // Rule 3: target + payload_start + frame >= output + unpacked + margin.
  const s64 rule3 = static_cast<s64>(unpacked_size + f.margin + image_span) -
                    static_cast<s64>(payload_start + f.frame_bytes);
  // Both rules come from putting output + footprint - image_span in place of target. With needed
  // 0x1600000, image_span 0x820000 and code_start 0x800000, rule 2 gives 0x1620000. The
  // differences are signed because they may be negative; such a rule demands nothing and becomes
  // 0.
  f.rule2 = static_cast<u64>(std::max<s64>(rule2, 0));
  f.rule3 = static_cast<u64>(std::max<s64>(rule3, 0));
  // image_span is the floor: with less, the moved image would start below the output. Rounding
  // goes upward, since rounding down could break a rule; 0x1265167 becomes 0x1266000.
  f.footprint = align_up(std::max({f.rule2, f.rule3, image_span}), footprint_unit);
  if (f.footprint > 0xffffffffu)
    fail("the boot footprint " + hex(f.footprint) + " does not fit loader_header.boot_footprint (32 bits)");
  return f;
}

}  // namespace

std::string default_version_text(const std::string& kernel_path) {
  // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole path is taken
  // as the name.
  std::string name = kernel_path.substr(kernel_path.find_last_of('/') + 1);
  return name + " (zelno boot image)";
}

void check_version_text(const std::string& text) {
  if (text.find('\0') != std::string::npos) fail("the version text holds a NUL byte");
  // The added 1 is the NUL. The limit is 0x5000 - 0x4500 = 0xb00, so the longest text has 2815
  // bytes.
  if (text.size() + 1 > version_text_limit)
    fail("the version text is " + std::to_string(text.size()) + " bytes long; at most " +
         std::to_string(version_text_limit - 1) + " fit the setup area");
}

void write_image_file(const std::string& kernel_path, const std::string& elf_path,
                      const std::string& out_path, const std::optional<std::string>& facts_path) {
  elf_file image_elf(elf_path, read_file(elf_path));
  // Section addresses and symbol values are final only in a linked executable, and everything
  // below uses them as offsets.
  if (image_elf.header().e_type != elf_type_executable) fail(image_elf.path() + ": not an executable");
  linked_image image = read_linked_image(image_elf);
  const layout l = check_layout(image);
  // Firmware loads the PE view wherever it likes and redoes nothing.
  check_no_base_relocations(image_elf);
  const pe_view_figures pe = make_pe_view(image, l);
  const std::string sbat = check_sbat_page(image.stored.data() + l.sbat_start, sbat_page_bytes);

  // The constants the code will read, as linked.
  const u32 unpacked_size = image.value_at<u32>(image.symbol("unpacked_kernel_size"), "unpacked_kernel_size");
  const u64 run_size = image.value_at<u64>(image.symbol("kernel_run_size"), "kernel_run_size");
  // Points into image.stored, which must not be resized while packed is in use.
  const u8* packed = image.stored.data() + l.payload_start;
  u32 trailer;
  // Copied bytewise because the trailer follows a frame of arbitrary length and may be unaligned.
  std::memcpy(&trailer, packed + l.payload_bytes - 4, 4);
  if (trailer != unpacked_size) fail(image_elf.path() + ": the payload's size trailer disagrees with unpacked_kernel_size");

  // They must belong to this kernel (a stale payload would boot another).
  elf_file kernel = load_kernel(kernel_path);
  kernel_facts k = analyse_kernel(kernel);
  // The unpacked payload is the kernel file plus a 4-byte word for each relocation site and two
  // more words. For 0x1000000 bytes with 1000 and 200 sites that is 4 * 1202 = 0x12c8 more,
  // 0x10012c8 in all.
  const u64 expected_unpacked = kernel.bytes().size() + 4 * (k.sites64.size() + k.sites32.size() + 2);
  struct pair {
    const char* name;
    u64 linked, derived;
  };
  // Sets each constant linked into the image beside the same figure worked out afresh from the
  // kernel file.
  const pair pairs[] = {
      {"unpacked_kernel_size", unpacked_size, expected_unpacked},
      {"kernel_run_size", run_size, k.run_size},
      {"kernel_text_span", image.value_at<u64>(image.symbol("kernel_text_span"), "kernel_text_span"), k.text_span},
      {"kernel_init_text_offset",
       image.value_at<u64>(image.symbol("kernel_init_text_offset"), "kernel_init_text_offset"), k.init_text_offset},
      {"kernel_init_text_span",
       image.value_at<u64>(image.symbol("kernel_init_text_span"), "kernel_init_text_span"), k.init_text_span},
      {"kernel_relocation_bound",
       image.value_at<u64>(image.symbol("kernel_relocation_bound"), "kernel_relocation_bound"), k.relocation_bound},
  };
  // Stops at the first difference and reports both values.
  for (const pair& p : pairs)
    if (p.linked != p.derived)
      fail(image_elf.path() + ": " + p.name + " " + hex(p.linked) + " does not belong to " + kernel_path +
           " (" + hex(p.derived) + ")");

  const std::string version_text = read_version_text(image);
  // The copy into the setup area below relies on this limit; a longer text would run into the
  // protected-mode image at 0x5000.
  check_version_text(version_text);

  const footprint_figures f = compute_footprint(l.image_span, l.code_start, l.payload_start, packed,
                                                l.payload_bytes, unpacked_size, run_size);

  // No hand-over entry is linked in yet: the field stays 0 until one is.
  u64 handover = image.find_symbol("handover_entry_32").value_or(0);
  // Guards the narrowing to the 32-bit header field below.
  if (handover > 0xffffffffu) fail(image_elf.path() + ": handover_entry_32 beyond 4 GiB");

  header_inputs in{};
  // 0x801234 stored bytes round up to 0x801240, which makes 0x80124 paragraphs.
  in.image_paragraphs = static_cast<u32>(align_up(l.stored_bytes, 16) / 16);
  in.payload_start = static_cast<u32>(l.payload_start);
  in.payload_bytes = static_cast<u32>(l.payload_bytes);
  in.boot_footprint = static_cast<u32>(f.footprint);
  in.fw_handover_entry = static_cast<u32>(handover);
  // Narrowing loses nothing: check_layout read the block from the stored bytes, and these end
  // below 4 GiB.
  in.info_block_offset = static_cast<u32>(l.info_block);
  const loader_header header = make_loader_header(in);

  // Sized to whole paragraphs so that the file agrees with the header's count: 0x80124 of them
  // give 0x5000 + 0x801240 = 0x806240 bytes. Bytes not written below stay zero.
  std::vector<u8> file(pm_image_file_offset + u64{in.image_paragraphs} * 16, 0);
  // Must come before the PE view, whose headers it would otherwise overwrite.
  std::memset(file.data(), 0xff, boot_sector_fill_end);
  write_pe_view(file, pe);  // the headers over the start of the 0xff area, the .compat table
  std::memcpy(file.data() + loader_header_offset, &header, sizeof header);
  // Placed where entry_jump lands, so a start through the 16-bit entry halts there.
  std::memcpy(file.data() + setup_entry_16, setup_stop, sizeof setup_stop);
  // The extra byte copies the NUL that readers of the text search for.
  std::memcpy(file.data() + version_text_file_offset, version_text.c_str(), version_text.size() + 1);
  // From here on a file offset is the image offset plus 0x5000: a payload at 0x400 is found at
  // 0x5400.
  std::memcpy(file.data() + pm_image_file_offset, image.stored.data(), image.stored.size());
  write_file(out_path, file.data(), file.size());

  std::ostringstream facts;
  facts << "kernel = " << kernel_path << "\n"
        << "image_elf = " << image_elf.path() << "\n"
        << "image_file = " << out_path << "\n"
        << "payload_start = " << hex(l.payload_start) << "\n"
        << "packed_kernel_size = " << hex(l.payload_bytes) << "\n"
        << describe(k, unpacked_size) << "code_start = " << hex(l.code_start) << "\n"
        << "rodata_start = " << hex(l.rodata_start) << "\n"
        << "sbat_start = " << hex(l.sbat_start) << "\n"
        << "data_start = " << hex(l.data_start) << "\n"
        << "data_bytes = " << hex(l.data_bytes) << "\n"
        << "stored_bytes = " << hex(l.stored_bytes) << "\n"
        << "image_bss = " << hex(l.image_bss) << "\n"
        << "head_stack_top = " << hex(l.head_stack_top) << "\n"
        << "head_page_tables = " << hex(l.head_page_tables) << "\n"
        << "image_span = " << hex(l.image_span) << "\n"
        << "info_block_offset = " << hex(l.info_block) << "\n"
        << "needed_size = " << hex(f.needed) << "\n"
        << "frame_bytes = " << hex(f.frame_bytes) << "\n"
        << "in_place_margin = " << hex(f.margin) << "\n"
        << "footprint_rule2 = " << hex(f.rule2) << "\n"
        << "footprint_rule3 = " << hex(f.rule3) << "\n"
        << "boot_footprint = " << hex(f.footprint) << "\n"
        << "pe_entry_point = " << hex(pe.entry_point) << "\n"
        << "pe_compat_entry = " << hex(pe.compat_entry) << "\n"
        << "pe_size_of_image = " << hex(pe.headers.optional.size_of_image) << "\n"
        << "sbat_bytes = " << hex(sbat.size()) << "\n";
  // These lines give the addresses of the constants, not their contents. Hence packed_kernel_size
  // turns up twice: its value above, its place here under the symbol. prefix.
  for (const char* name : {"packed_kernel_size", "unpacked_kernel_size", "kernel_run_size", "kernel_text_span",
                           "kernel_init_text_offset", "kernel_init_text_span", "kernel_relocation_bound",
                           "kernel_version_text"})
    facts << "symbol." << name << " = " << hex(image.symbol(name)) << "\n";
  if (facts_path) write_text(*facts_path, facts.str());

  std::printf("%s: payload %s bytes at %s, image_span %s, in-place margin %s, boot_footprint %s\n",
              out_path.c_str(), hex(l.payload_bytes).c_str(), hex(l.payload_start).c_str(),
              hex(l.image_span).c_str(), hex(f.margin).c_str(), hex(f.footprint).c_str());
}

}  // namespace boot::image
