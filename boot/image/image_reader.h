// Reading a finished image file back: its loader header, PE view, .compat
// table, SBAT record, certificate table, version text and payload, each
// checked against the file's size before it is read. What inspect prints
// and what sign checks before it signs.
#pragma once

#include <string>
#include <vector>

#include "boot/image/pe_view.h"
#include "boot/runtime/handoff.h"

namespace boot::image {

struct image_reading {
  std::string path;
  std::vector<u8> bytes;
  loader_header header{};
  pe_dos_header dos{};
  pe_coff_header coff{};
  pe32plus_optional_header optional{};
  std::vector<pe_section_header> sections;
  std::vector<compat_entry> compat;  // up to the record that ends the table
  std::string sbat;                  // the SBAT section's text up to its NUL
  pe_data_directory certificates{};  // data directory 4: file offset and size
  std::string version_text;
  u64 pm_offset = 0;                 // the protected-mode image in the file
  u64 payload_offset = 0;            // the payload in the file
};

// Reads path; fails with "<path> is not a boot image: <why>" for any file
// that lacks the image's signatures or whose parts lie outside it.
image_reading read_image(const std::string& path);

// The section named name (without its NUL padding), or null.
const pe_section_header* find_section(const image_reading& image, const std::string& name);

// The section's name as text.
std::string section_name(const pe_section_header& s);

}  // namespace boot::image
