// The PE32+ view of the image file: the headers laid over the boot-sector
// area, the section table that maps the boot-protocol layout one to one
// (virtual address = file offset, image base 0), the .compat table that
// names the 32-bit entry for 32-bit firmware, and the SBAT record.
//
// Firmware loads the sections at their offsets and never relocates the
// image: the view carries no base relocations, so the linked image must not
// need any. The certificate table (data directory 4) stays empty here;
// signing the file appends the signature and fills the entry.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "boot/image/image_file.h"
#include "boot/runtime/handoff.h"

namespace boot::image {

// ---------------------------------------------------------------------------
// Layouts (little-endian, at fixed file offsets).

struct pe_dos_header {
  u8 magic[2];               // "MZ"
  u8 unused[0x36];           // zero
  u32 kernel_pe_marker;      // lets a loader recognise the image
  u32 e_lfanew;              // file offset of the PE signature
};
static_assert(sizeof(pe_dos_header) == 0x40);
static_assert(offsetof(pe_dos_header, magic) == 0x00);
static_assert(offsetof(pe_dos_header, unused) == 0x02);
static_assert(offsetof(pe_dos_header, kernel_pe_marker) == 0x38);
static_assert(offsetof(pe_dos_header, e_lfanew) == 0x3c);

struct pe_coff_header {
  u16 machine;
  u16 number_of_sections;
  u32 time_date_stamp;
  u32 pointer_to_symbol_table;
  u32 number_of_symbols;
  u16 size_of_optional_header;
  u16 characteristics;
};
static_assert(sizeof(pe_coff_header) == 20);
static_assert(offsetof(pe_coff_header, machine) == 0);
static_assert(offsetof(pe_coff_header, number_of_sections) == 2);
static_assert(offsetof(pe_coff_header, time_date_stamp) == 4);
static_assert(offsetof(pe_coff_header, pointer_to_symbol_table) == 8);
static_assert(offsetof(pe_coff_header, number_of_symbols) == 12);
static_assert(offsetof(pe_coff_header, size_of_optional_header) == 16);
static_assert(offsetof(pe_coff_header, characteristics) == 18);

struct pe_data_directory {
  u32 virtual_address;  // a file offset for the certificate table
  u32 size;
};
static_assert(sizeof(pe_data_directory) == 8);
static_assert(offsetof(pe_data_directory, virtual_address) == 0);
static_assert(offsetof(pe_data_directory, size) == 4);

inline constexpr u32 pe_data_directory_count = 6;
inline constexpr u32 pe_certificate_table_directory = 4;

struct pe32plus_optional_header {
  u16 magic;
  u8 major_linker_version;
  u8 minor_linker_version;
  u32 size_of_code;
  u32 size_of_initialized_data;
  u32 size_of_uninitialized_data;
  u32 address_of_entry_point;
  u32 base_of_code;
  u64 image_base;
  u32 section_alignment;
  u32 file_alignment;
  u16 major_operating_system_version;
  u16 minor_operating_system_version;
  u16 major_image_version;
  u16 minor_image_version;
  u16 major_subsystem_version;
  u16 minor_subsystem_version;
  u32 win32_version_value;
  u32 size_of_image;
  u32 size_of_headers;
  u32 check_sum;
  u16 subsystem;
  u16 dll_characteristics;
  u64 size_of_stack_reserve;
  u64 size_of_stack_commit;
  u64 size_of_heap_reserve;
  u64 size_of_heap_commit;
  u32 loader_flags;
  u32 number_of_rva_and_sizes;
  pe_data_directory data_directories[pe_data_directory_count];
};
static_assert(sizeof(pe32plus_optional_header) == 0xa0);
static_assert(offsetof(pe32plus_optional_header, magic) == 0x00);
static_assert(offsetof(pe32plus_optional_header, major_linker_version) == 0x02);
static_assert(offsetof(pe32plus_optional_header, minor_linker_version) == 0x03);
static_assert(offsetof(pe32plus_optional_header, size_of_code) == 0x04);
static_assert(offsetof(pe32plus_optional_header, size_of_initialized_data) == 0x08);
static_assert(offsetof(pe32plus_optional_header, size_of_uninitialized_data) == 0x0c);
static_assert(offsetof(pe32plus_optional_header, address_of_entry_point) == 0x10);
static_assert(offsetof(pe32plus_optional_header, base_of_code) == 0x14);
static_assert(offsetof(pe32plus_optional_header, image_base) == 0x18);
static_assert(offsetof(pe32plus_optional_header, section_alignment) == 0x20);
static_assert(offsetof(pe32plus_optional_header, file_alignment) == 0x24);
static_assert(offsetof(pe32plus_optional_header, major_operating_system_version) == 0x28);
static_assert(offsetof(pe32plus_optional_header, minor_operating_system_version) == 0x2a);
static_assert(offsetof(pe32plus_optional_header, major_image_version) == 0x2c);
static_assert(offsetof(pe32plus_optional_header, minor_image_version) == 0x2e);
static_assert(offsetof(pe32plus_optional_header, major_subsystem_version) == 0x30);
static_assert(offsetof(pe32plus_optional_header, minor_subsystem_version) == 0x32);
static_assert(offsetof(pe32plus_optional_header, win32_version_value) == 0x34);
static_assert(offsetof(pe32plus_optional_header, size_of_image) == 0x38);
static_assert(offsetof(pe32plus_optional_header, size_of_headers) == 0x3c);
static_assert(offsetof(pe32plus_optional_header, check_sum) == 0x40);
static_assert(offsetof(pe32plus_optional_header, subsystem) == 0x44);
static_assert(offsetof(pe32plus_optional_header, dll_characteristics) == 0x46);
static_assert(offsetof(pe32plus_optional_header, size_of_stack_reserve) == 0x48);
static_assert(offsetof(pe32plus_optional_header, size_of_stack_commit) == 0x50);
static_assert(offsetof(pe32plus_optional_header, size_of_heap_reserve) == 0x58);
static_assert(offsetof(pe32plus_optional_header, size_of_heap_commit) == 0x60);
static_assert(offsetof(pe32plus_optional_header, loader_flags) == 0x68);
static_assert(offsetof(pe32plus_optional_header, number_of_rva_and_sizes) == 0x6c);
static_assert(offsetof(pe32plus_optional_header, data_directories) == 0x70);

struct pe_section_header {
  char name[8];  // NUL-padded
  u32 virtual_size;
  u32 virtual_address;
  u32 size_of_raw_data;
  u32 pointer_to_raw_data;
  u32 pointer_to_relocations;
  u32 pointer_to_line_numbers;
  u16 number_of_relocations;
  u16 number_of_line_numbers;
  u32 characteristics;
};
static_assert(sizeof(pe_section_header) == 40);
static_assert(offsetof(pe_section_header, name) == 0);
static_assert(offsetof(pe_section_header, virtual_size) == 8);
static_assert(offsetof(pe_section_header, virtual_address) == 12);
static_assert(offsetof(pe_section_header, size_of_raw_data) == 16);
static_assert(offsetof(pe_section_header, pointer_to_raw_data) == 20);
static_assert(offsetof(pe_section_header, pointer_to_relocations) == 24);
static_assert(offsetof(pe_section_header, pointer_to_line_numbers) == 28);
static_assert(offsetof(pe_section_header, number_of_relocations) == 32);
static_assert(offsetof(pe_section_header, number_of_line_numbers) == 34);
static_assert(offsetof(pe_section_header, characteristics) == 36);

inline constexpr u32 pe_section_count = 5;

// Everything from file offset 0 to the end of the section table.
struct pe_headers {
  pe_dos_header dos;
  u8 signature[4];  // "PE\0\0"
  pe_coff_header coff;
  pe32plus_optional_header optional;
  pe_section_header sections[pe_section_count];
};
static_assert(sizeof(pe_headers) == 0x1c0);
static_assert(offsetof(pe_headers, dos) == 0x00);
static_assert(offsetof(pe_headers, signature) == 0x40);
static_assert(offsetof(pe_headers, coff) == 0x44);
static_assert(offsetof(pe_headers, optional) == 0x58);
static_assert(offsetof(pe_headers, sections) == 0xf8);
static_assert(sizeof(pe_headers) <= boot_sector_fill_end && boot_sector_fill_end == loader_header_offset,
              "the PE headers must end before loader_header");

// One record of the .compat table; a record with type 0 ends the table.
struct compat_entry {
  u8 type;
  u8 size;
  u16 machine;
  u32 entry;  // address of the entry in the loaded PE image
};
static_assert(sizeof(compat_entry) == 8);
static_assert(offsetof(compat_entry, type) == 0);
static_assert(offsetof(compat_entry, size) == 1);
static_assert(offsetof(compat_entry, machine) == 2);
static_assert(offsetof(compat_entry, entry) == 4);

// ---------------------------------------------------------------------------
// Values.

inline constexpr u32 kernel_pe_marker_value = 0x818223cd;
inline constexpr u16 pe_machine_x86_64 = 0x8664;
inline constexpr u16 pe_machine_i386 = 0x014c;
inline constexpr u16 pe_characteristics = 0x206;  // executable, no line numbers, no debug information
inline constexpr u16 pe32plus_magic = 0x20b;
inline constexpr u16 pe_subsystem_efi_application = 10;
inline constexpr u16 pe_dll_nx_compatible = 0x100;
inline constexpr u32 pe_section_alignment = 0x1000;
inline constexpr u32 pe_file_alignment = 0x200;
inline constexpr u32 pe_headers_size = 0x1000;  // boot sector, loader_header, start of the setup code

inline constexpr u32 pe_section_read_only_data = 0x42000040;  // initialised data, discardable, readable
inline constexpr u32 pe_section_code = 0x60000020;            // code, executable, readable
inline constexpr u32 pe_section_data = 0xc0000040;            // initialised data, readable, writable

// The setup sectors behind the header page, and the page at 0x4000 whose
// first bytes are the .compat table (the version text at 0x4500 shares it).
inline constexpr u32 setup_section_offset = 0x1000;
inline constexpr u32 compat_section_offset = 0x4000;
inline constexpr u32 compat_section_bytes = 0x1000;
static_assert(compat_section_offset + compat_section_bytes == pm_image_file_offset);
inline constexpr u8 compat_type_entry_point = 1;
static_assert(compat_section_offset + 2 * sizeof(compat_entry) <= version_text_file_offset,
              "the .compat table must end before the version text");

// ---------------------------------------------------------------------------
// The SBAT record: two lines of six comma-separated fields, the format's
// own record and the image's component record.

// Both are build settings (BOOT_SBAT_FORMAT_URL, BOOT_SBAT_COMPONENT). The
// project has no web address of its own, so the defaults point at the
// README's section on the record, which describes the format and how a
// distributor sets its own line; the component line names the project and
// its version (ZELNO_VERSION, the build's project version).
#ifndef ZELNO_VERSION
#error "ZELNO_VERSION (the project's version) must be defined by the build"
#endif
inline constexpr const char* sbat_default_format_url = "README.md#the-sbat-record";
inline constexpr const char* sbat_default_component = "zelno,1,Zelno,zelno," ZELNO_VERSION ",README.md#the-sbat-record";

// The record for the given format URL and component line (without "\n");
// fails when either line is not six well-formed fields or the record does
// not fit the SBAT page with a NUL behind it.
std::string sbat_record(const std::string& format_url, const std::string& component_line);

// Fails unless the page holds one record as sbat_record makes it, followed
// by zero bytes; returns the record's text.
std::string check_sbat_page(const u8* page, size_t size);

// ---------------------------------------------------------------------------
// The view.

// Fails when the linked image holds a relocation that a loader would have to
// redo when it moves the image (anything but a PC-relative one), since the
// PE view carries no base relocations; also when it kept no relocations to
// judge by (--emit-relocs).
void check_no_base_relocations(const elf_file& elf);

struct pe_view_figures {
  u32 entry_point = 0;   // AddressOfEntryPoint: pe_image_entry in the loaded PE image
  u32 compat_entry = 0;  // compat_pe_entry_32 in the loaded PE image
  pe_headers headers{};
};

// Checks that the layout can be mapped one to one (page-aligned sections,
// initialised data in whole file-alignment units ending the stored image,
// both entries inside the code) and computes the headers.
pe_view_figures make_pe_view(const linked_image& image, const layout& l);

// Writes the headers over the start of the boot-sector area and the .compat
// table into the setup area of file (the whole image file, certificate
// table not yet appended).
void write_pe_view(std::vector<u8>& file, const pe_view_figures& view);

}  // namespace boot::image
