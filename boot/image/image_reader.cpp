// Reads a finished image file back, part by part.
#include "boot/image/image_reader.h"

#include <cstring>

namespace boot::image {
namespace {

// Loads a whole image file into memory and takes its parts out one after another, refusing the
// file at the first part that is missing or out of bounds. read_image goes from the loader header
// to the DOS, COFF and optional headers, then to the section table, through which find_section
// locates .compat and .sbat. The offsets come from the file itself, so reads go through the bounds
// checks of reader, which works on the image_reading being filled. The certificate table and the
// payload are only located and bounds-checked, for callers to read from the bytes.
struct reader {
  const image_reading& image;

  [[noreturn]] void refuse(const std::string& why) const {
    fail(image.path + " is not a boot image: " + why);
  }
  // Written as a subtraction because offset + sizeof(T) could wrap for a huge offset. In a
  // 100-byte file an 8-byte value at 92 is read, one at 93 refused. The copy also makes unaligned
  // offsets harmless.
  template <typename T>
  T at(u64 offset, const std::string& what) const {
    if (offset > image.bytes.size() || image.bytes.size() - offset < sizeof(T))
      refuse(what + " at " + hex(offset) + " lies beyond the end of the file (" + hex(image.bytes.size()) +
             " bytes)");
    T value;
    std::memcpy(&value, image.bytes.data() + offset, sizeof value);
    return value;
  }
  // NUL-terminated text at offset, at most limit bytes with the NUL.
  std::string text(u64 offset, u64 limit, const std::string& what) const {
    if (offset >= image.bytes.size()) refuse(what + " lies beyond the end of the file");
    const u64 room = std::min<u64>(limit, image.bytes.size() - offset);
    const char* start = reinterpret_cast<const char*>(image.bytes.data() + offset);
    const size_t length = strnlen(start, room);
    // Reaching the limit means no NUL was found. A limit of 0 ends here too, as length and room
    // are then both 0.
    if (length == room) refuse(what + " has no NUL within " + hex(room) + " bytes");
    return std::string(start, length);
  }
};

}  // namespace

std::string section_name(const pe_section_header& s) {
  // A name that fills the whole field has no NUL, so the length is bounded by the field.
  return std::string(s.name, strnlen(s.name, sizeof s.name));
}

// The first match wins. The pointer leads into image.sections and holds only while that vector
// lives unchanged.
const pe_section_header* find_section(const image_reading& image, const std::string& name) {
  for (const pe_section_header& s : image.sections)
    if (section_name(s) == name) return &s;
  return nullptr;
}

image_reading read_image(const std::string& path) {
  image_reading image;
  image.path = path;
  image.bytes = read_file(path);
  const reader r{image};

  image.header = r.at<loader_header>(loader_header_offset, "the loader header");
  const loader_header& h = image.header;
  if (h.boot_sector_magic != header_boot_sector_magic)
    r.refuse("no boot-sector signature 0xaa55 at 0x1fe");
  if (std::memcmp(h.header_magic, "HdrS", 4) != 0) r.refuse("no \"HdrS\" at 0x202");
  // The count leaves out the boot sector, hence the 1: 0x27 setup sectors give 0x28 * 512 =
  // 0x5000.
  image.pm_offset = (u64{h.setup_sector_count} + 1) * 512;
  if (image.pm_offset > image.bytes.size()) r.refuse("the setup sectors run past the end of the file");

  image.dos = r.at<pe_dos_header>(0, "the MZ header");
  if (image.dos.magic[0] != 'M' || image.dos.magic[1] != 'Z') r.refuse("no \"MZ\" at 0");
  const u64 pe = image.dos.e_lfanew;
  const u32 signature = r.at<u32>(pe, "the PE signature");
  if (std::memcmp(&signature, "PE\0\0", 4) != 0) r.refuse("no PE signature at " + hex(pe));
  image.coff = r.at<pe_coff_header>(pe + 4, "the COFF header");
  // Asks only for the fixed fields before the directories; how many directories exist is a
  // separate count, looked at below.
  if (image.coff.size_of_optional_header < offsetof(pe32plus_optional_header, data_directories))
    r.refuse("the optional header is too short");
  image.optional = r.at<pe32plus_optional_header>(pe + 4 + sizeof(pe_coff_header), "the optional header");
  if (image.optional.magic != pe32plus_magic) r.refuse("the optional header is not PE32+");
  // With fewer directories the entry keeps its zero size, which callers take as unsigned.
  if (image.optional.number_of_rva_and_sizes > pe_certificate_table_directory)
    image.certificates = image.optional.data_directories[pe_certificate_table_directory];
  // Uses the optional header size stated in the file, not the size of the struct, since the two
  // may differ.
  const u64 table = pe + 4 + sizeof(pe_coff_header) + image.coff.size_of_optional_header;
  for (u32 i = 0; i < image.coff.number_of_sections; ++i)
    image.sections.push_back(
        r.at<pe_section_header>(table + i * sizeof(pe_section_header), "section header " + std::to_string(i)));

  if (const pe_section_header* compat = find_section(image, ".compat")) {
    for (u64 at = compat->pointer_to_raw_data;; at += sizeof(compat_entry)) {
      // Tested before each read, so a table without an end record is refused when its section runs
      // out.
      if (at + sizeof(compat_entry) > u64{compat->pointer_to_raw_data} + compat->size_of_raw_data)
        r.refuse("the .compat table has no end record");
      const compat_entry e = r.at<compat_entry>(at, ".compat record");
      if (e.type == 0) break;
      // A smaller size would make the subtraction below wrap and send the walk backwards.
      if (e.size < sizeof(compat_entry)) r.refuse(".compat record of " + std::to_string(e.size) + " bytes");
      image.compat.push_back(e);
      // The loop header already steps over one compat_entry; this adds the rest of a longer
      // record.
      at += e.size - sizeof(compat_entry);
    }
  }
  if (const pe_section_header* sbat = find_section(image, ".sbat"))
    image.sbat = r.text(sbat->pointer_to_raw_data, sbat->size_of_raw_data, "the SBAT record");

  // Unlike the other directories, this one's virtual_address is a file offset, so it is compared
  // with the file size directly.
  if (image.certificates.size != 0 &&
      (image.certificates.virtual_address > image.bytes.size() ||
       image.bytes.size() - image.certificates.virtual_address < image.certificates.size))
    r.refuse("the certificate table lies beyond the end of the file");

  if (h.version_text_ptr != 0) {
    // The pointer counts from the end of the boot sector.
    const u64 at = u64{h.version_text_ptr} + 0x200;
    // Also keeps the limit passed to text from wrapping below zero.
    if (at >= image.pm_offset) r.refuse("the version text at " + hex(at) + " lies outside the setup sectors");
    image.version_text = r.text(at, image.pm_offset - at, "the version text");
  }
  image.payload_offset = image.pm_offset + h.payload_start;
  // At least 4 bytes, so that the size trailer can be read from the payload's end.
  if (h.payload_bytes < 4 || image.payload_offset > image.bytes.size() ||
      image.bytes.size() - image.payload_offset < h.payload_bytes)
    r.refuse("the payload (" + hex(h.payload_bytes) + " bytes at " + hex(image.payload_offset) +
             ") lies beyond the end of the file");
  return image;
}

}  // namespace boot::image
