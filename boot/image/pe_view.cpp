// The PE32+ view of the image file: headers, section table, .compat table
// and SBAT record, and the check that the image needs no base relocations.
#include "boot/image/pe_view.h"

#include <cstring>
#include <iterator>

#include "boot/image/relocation_list.h"

namespace boot::image {
namespace {

constexpr size_t sbat_fields = 6;

// The first five fields of the SBAT format's own record.
constexpr const char* sbat_format_fields[] = {"sbat", "1", "SBAT Version", "sbat", "1"};

// Keeps empty fields, so n commas give n + 1 fields: "a,,b" yields "a", "" and "b", and an empty
// line yields one empty field. check_sbat_line needs this to count the fields and to name the
// empty one.
std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    fields.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

// Six non-empty fields of printable characters, the second a generation
// number (decimal, from 1).
void check_sbat_line(const std::string& line, const std::string& what) {
  // Line ends fall below 0x20, so this also stops a component line with an embedded '\n' from
  // adding a further line to the record.
  for (char c : line)
    if (static_cast<u8>(c) < 0x20 || static_cast<u8>(c) > 0x7e)
      fail(what + " holds the byte " + hex(static_cast<u8>(c)) + "; only printable characters belong in it");
  const std::vector<std::string> fields = split_fields(line);
  if (fields.size() != sbat_fields)
    fail(what + " '" + line + "' has " + std::to_string(fields.size()) + " comma-separated fields; it needs " +
         std::to_string(sbat_fields));
  // This must come before the generation test, which reads the first character of the second
  // field.
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].empty()) fail(what + " '" + line + "': field " + std::to_string(i + 1) + " is empty");
  const std::string& generation = fields[1];
  // Refusing a leading zero excludes "0" as well as padded forms: "10" passes, "01" does not.
  if (generation.find_first_not_of("0123456789") != std::string::npos || generation[0] == '0')
    fail(what + " '" + line + "': the generation '" + generation + "' is not a number from 1");
}

// Expects fields that check_sbat_line has accepted, since it indexes the first five without a size
// test. The sixth, the URL, is not compared and may differ from build to build.
void check_format_line(const std::vector<std::string>& fields, const std::string& line) {
  for (size_t i = 0; i < std::size(sbat_format_fields); ++i)
    if (fields[i] != sbat_format_fields[i])
      fail("the SBAT record's first line '" + line + "' is not the format's own record");
}

// Layout figures are 64-bit while the header fields hold 32, so an oversized value stops the build
// here instead of being silently truncated.
u32 fits32(u64 value, const std::string& what) {
  if (value > 0xffffffffu) fail(what + " " + hex(value) + " does not fit the PE view's 32-bit fields");
  return static_cast<u32>(value);
}

// Builds one section-table entry. The address serves as both virtual address and file offset, so
// callers must pass an offset counted from the start of the file, not from the protected-mode
// image.
pe_section_header make_section(const char* name, u64 address, u64 virtual_size, u64 raw_size,
                               u32 characteristics) {
  pe_section_header s{};
  const size_t length = std::strlen(name);
  // A name of exactly 8 bytes is allowed; it fills the field and has no terminating NUL.
  if (length > sizeof s.name) fail(std::string("section name ") + name + " is longer than 8 bytes");
  std::memcpy(s.name, name, length);  // NUL-padded by the zeroed header
  s.virtual_size = fits32(virtual_size, std::string(name) + " size");
  s.virtual_address = fits32(address, std::string(name) + " address");
  s.size_of_raw_data = fits32(raw_size, std::string(name) + " stored size");
  s.pointer_to_raw_data = s.virtual_address;  // virtual address = file offset
  s.characteristics = characteristics;
  return s;
}

}  // namespace

// Both lines are checked before they are joined, and each gets its own '\n'. The result has the
// two-line form that check_sbat_page demands when it reads the page back.
std::string sbat_record(const std::string& format_url, const std::string& component_line) {
  const std::string format_line = "sbat,1,SBAT Version,sbat,1," + format_url;
  check_sbat_line(format_line, "the SBAT format record");
  check_sbat_line(component_line, "the SBAT component record");
  std::string record = format_line + "\n" + component_line + "\n";
  // A record of exactly the page size is refused too, because at least one NUL must follow it:
  // check_sbat_page finds the record's end by that NUL.
  if (record.size() >= sbat_page_bytes)
    fail("the SBAT record takes " + std::to_string(record.size()) + " bytes; at most " +
         std::to_string(sbat_page_bytes - 1) + " fit its page");
  return record;
}

// Reads a finished page back and returns its record without the padding. It applies the same line
// checks as sbat_record and also requires the fixed fields of the first line, which sbat_record
// writes itself.
std::string check_sbat_page(const u8* page, size_t size) {
  if (size != sbat_page_bytes) fail("the SBAT page is " + hex(size) + " bytes long");
  const size_t length = strnlen(reinterpret_cast<const char*>(page), size);
  if (length == size) fail("the SBAT page holds no NUL behind its record");
  for (size_t i = length; i < size; ++i)
    if (page[i] != 0) fail("the SBAT page holds a non-zero byte at " + hex(i) + " behind its record");
  const std::string text(reinterpret_cast<const char*>(page), length);
  if (text.empty()) fail("the SBAT page holds no record");
  // The loop below depends on this: with a final '\n' present, each find succeeds and `end + 1`
  // moves forward until it reaches the end of the text.
  if (text.back() != '\n') fail("the SBAT record does not end with a line end");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() != 2)
    fail("the SBAT record has " + std::to_string(lines.size()) + " lines; it needs 2");
  check_sbat_line(lines[0], "the SBAT format record");
  check_format_line(split_fields(lines[0]), lines[0]);
  check_sbat_line(lines[1], "the SBAT component record");
  return text;
}

// Judges the relocations that the linker kept in the finished image. One that depends on the load
// address would need fixing up by the firmware, so it fails the build; PC-relative ones stay
// correct because the image moves as a whole.
void check_no_base_relocations(const elf_file& elf) {
  const std::string& path = elf.path();
  const std::vector<section>& sections = elf.sections();
  size_t judged = 0;
  for (const section& s : sections) {
    if (s.name == ".reloc" && s.header.sh_size != 0)
      fail(path + ": the image has a .reloc section; the PE view carries no base relocations");
    const elf64_section_header& rh = s.header;
    if (rh.sh_type == elf_section_rel)
      fail(path + ": " + s.name + ": REL relocations; the image's relocations are RELA");
    // sh_info names the section that the relocations apply to. Tables without a valid target are
    // passed over and do not count as judged.
    if (rh.sh_type != elf_section_rela || rh.sh_info == 0 || rh.sh_info >= sections.size()) continue;
    const section& target = sections[rh.sh_info];
    // Sections that are not loaded, such as debug information, may hold absolute addresses without
    // harm.
    if ((target.header.sh_flags & elf_section_flag_alloc) == 0) continue;
    if (rh.sh_entsize != sizeof(elf64_rela))
      fail(path + ": " + s.name + ": relocation entries of " + std::to_string(rh.sh_entsize) + " bytes");
    const u64 count = rh.sh_size / sizeof(elf64_rela);
    for (u64 i = 0; i < count; ++i) {
      const elf64_rela rel = elf.at<elf64_rela>(rh.sh_offset + i * sizeof(elf64_rela), s.name + " entry");
      const relocation_type type = describe_relocation(elf64_r_type(rel.r_info));
      // Counted before the type is examined, so ignored types also show that the image was linked
      // with its relocations kept.
      ++judged;
      if (type.use == relocation_use::pc_relative || type.use == relocation_use::ignore) continue;
      fail(path + ": " + s.name + ": relocation at " + hex(rel.r_offset) + " (" + relocation_name(type) +
           ") must be redone wherever firmware loads the image, but the PE view carries no base "
           "relocations: the image's code must be position-independent");
    }
  }
  // Without this, an image linked without kept relocations would pass simply because there was
  // nothing to look at.
  if (judged == 0)
    fail(path + ": no relocations of the loaded sections to check (link the image with --emit-relocs)");
}

// Turns the linked image's layout into PE headers. Positions in `l` count from the start of the
// protected-mode image, so pm_image_file_offset is added wherever a header needs a file offset or
// virtual address. The layout checks come first because the section table below relies on them.
pe_view_figures make_pe_view(const linked_image& image, const layout& l) {
  const std::string& path = image.elf.path();
  // One-to-one mapping: each section starts on a page of the loaded image,
  // its stored bytes are whole file-alignment units, and the file offset is
  // the virtual address.
  if (l.sbat_start % pe_section_alignment != 0 || l.data_start != l.sbat_start + sbat_page_bytes)
    fail(path + ": the initialised data must follow the SBAT page directly");
  if (l.data_start % pe_section_alignment != 0) fail(path + ": the initialised data is not page-aligned");
  if (l.data_bytes == 0 || l.data_bytes % pe_file_alignment != 0)
    fail(path + ": the initialised data (" + hex(l.data_bytes) + " bytes) is not a whole number of " +
         hex(pe_file_alignment) + "-byte units");
  if (l.stored_bytes != l.data_start + l.data_bytes)
    fail(path + ": the stored image does not end with the initialised data");
  if (l.image_span % pe_section_alignment != 0) fail(path + ": image_span is not page-aligned");

  // Looks up an entry symbol, requires it to lie between the start of the code and the read-only
  // data, and returns its address in the PE view.
  auto entry = [&](const char* name) {
    const u64 at = image.symbol(name);
    if (at < l.code_start || at >= l.rodata_start)
      fail(path + ": " + name + " at " + hex(at) + " does not lie in the code (" + hex(l.code_start) + " to " +
           hex(l.rodata_start) + ")");
    return fits32(pm_image_file_offset + at, name);
  };

  pe_view_figures v;
  v.entry_point = entry("pe_image_entry");
  v.compat_entry = entry("compat_pe_entry_32");

  pe_headers& h = v.headers;
  h.dos.magic[0] = 'M';
  h.dos.magic[1] = 'Z';
  h.dos.kernel_pe_marker = kernel_pe_marker_value;
  h.dos.e_lfanew = offsetof(pe_headers, signature);
  std::memcpy(h.signature, "PE\0\0", 4);

  h.coff.machine = pe_machine_x86_64;
  h.coff.number_of_sections = pe_section_count;
  h.coff.time_date_stamp = 0;
  h.coff.pointer_to_symbol_table = 0;
  h.coff.number_of_symbols = 1;
  h.coff.size_of_optional_header = sizeof(pe32plus_optional_header);
  h.coff.characteristics = pe_characteristics;

  const u64 text_bytes = l.sbat_start;  // the image's first byte through its read-only data
  // Runs to the end of the image's memory, past the stored bytes. With data_start 0x5000,
  // data_bytes 0x2000 and image_span 0x9000, .data spans 0x4000 bytes in memory, and the loader
  // zero-fills the last 0x2000.
  const u64 data_virtual = l.image_span - l.data_start;
  pe32plus_optional_header& o = h.optional;
  o.magic = pe32plus_magic;
  o.major_linker_version = 2;
  o.minor_linker_version = 0x14;
  o.size_of_code = fits32(l.data_start, "SizeOfCode");  // .text and the SBAT page
  o.size_of_initialized_data = fits32(data_virtual, "SizeOfInitializedData");
  // Zero because the memory without stored bytes is already counted in the virtual size of .data.
  o.size_of_uninitialized_data = 0;
  o.address_of_entry_point = v.entry_point;
  o.base_of_code = static_cast<u32>(pm_image_file_offset);
  o.image_base = 0;
  o.section_alignment = pe_section_alignment;
  o.file_alignment = pe_file_alignment;
  o.major_image_version = 3;
  o.minor_image_version = 0;
  o.size_of_image = fits32(pm_image_file_offset + l.image_span, "SizeOfImage");
  o.size_of_headers = pe_headers_size;
  o.check_sum = 0;
  o.subsystem = pe_subsystem_efi_application;
  o.dll_characteristics = pe_dll_nx_compatible;
  o.number_of_rva_and_sizes = pe_data_directory_count;
  // Every data directory stays empty; signing fills the certificate table's.

  h.sections[0] = make_section(".setup", setup_section_offset, compat_section_offset - setup_section_offset,
                               compat_section_offset - setup_section_offset, pe_section_read_only_data);
  h.sections[1] = make_section(".compat", compat_section_offset, compat_section_bytes, compat_section_bytes,
                               pe_section_read_only_data);
  // Ends where the SBAT page starts, so that page gets a section of its own; read-only data is
  // mapped together with the code here.
  h.sections[2] = make_section(".text", pm_image_file_offset, text_bytes, text_bytes, pe_section_code);
  h.sections[3] = make_section(".sbat", pm_image_file_offset + l.sbat_start, sbat_page_bytes, sbat_page_bytes,
                               pe_section_read_only_data);
  h.sections[4] = make_section(".data", pm_image_file_offset + l.data_start, data_virtual, l.data_bytes,
                               pe_section_data);
  return v;
}

// Overwrites the header area and the .compat table in place and leaves the rest of the file alone.
// The buffer must already reach the protected-mode image, since the copies do not extend it.
void write_pe_view(std::vector<u8>& file, const pe_view_figures& view) {
  if (file.size() < pm_image_file_offset) fail("the image file ends inside its setup area");
  std::memcpy(file.data(), &view.headers, sizeof view.headers);
  // Zeroing both entries provides the terminator and clears the fields of the first that are not
  // set below.
  compat_entry table[2]{};
  table[0].type = compat_type_entry_point;
  table[0].size = sizeof(compat_entry);
  table[0].machine = pe_machine_i386;
  // This is the 32-bit entry point, listed for i386, while the optional header carries the 64-bit
  // one.
  table[0].entry = view.compat_entry;
  // table[1], all zero, ends the list.
  std::memcpy(file.data() + compat_section_offset, table, sizeof table);
}

}  // namespace boot::image
