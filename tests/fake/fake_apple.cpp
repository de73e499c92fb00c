/*
 * Builds the Apple-specific and SMBIOS parts of a simulated machine inside a fake firmware's
 * memory. The protocol fakes register functions with the firmware, lay out an interface that
 * points at them and install it on a fresh handle. Each registered function captures its fake's
 * address, so a fake must stay where it was constructed for as long as the code under test may
 * call in. The SMBIOS helpers work on bytes: structures are assembled first, then added to the
 * protocol or laid out behind an entry point.
 */
#include "tests/fake/fake_apple.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/firmware/efi_tables.h"

namespace boot::fake {
namespace {

using efi64 = efi_status_64;

std::vector<slot_kind> words(std::size_t n) { return std::vector<slot_kind>(n, slot_kind::word); }

void put_word(firmware& fw, u64 base, fw::member m, u64 value) {
  fw.write_word(base + (fw.is_64bit() ? m.offset64 : m.offset32), value);
}

}  // namespace

void set_firmware_vendor(firmware& fw, const std::u16string& vendor) {
  // The count covers the terminating zero that c_str() supplies: a five-letter vendor takes (5 +
  // 1) * 2 = 12 bytes.
  const u64 bytes = (vendor.size() + 1) * 2;
  const u64 text = fw.alloc_data(bytes);
  std::memcpy(phys_to_ptr<void>(text), vendor.c_str(), bytes);
  put_word(fw, fw.system_table(), BOOT_FW_MEMBER(efi_system_table_t, firmware_vendor), text);
}

apple_properties::apple_properties(firmware& fw, u64 version) : fw_(fw) {
  const u64 function = fw_.add_function("AppleProperties.CopyAll", words(3), [this](const std::vector<u64>& a) -> u64 {
    EXPECT_EQ(a[0], interface);
    if (a[2] == 0) return efi64::invalid_parameter;
    // The size is a 32-bit value on either word size, so it is copied as 4 bytes rather than read
    // as a firmware word.
    u32 size;
    std::memcpy(&size, phys_to_ptr<const void>(a[2]), 4);
    copies.push_back({a[1], size});
    u64 status;
    if (copy_all) {
      status = copy_all(a[1], size);
    } else if (a[1] == 0 || size < blob.size()) {
      size = static_cast<u32>(blob.size());
      status = efi64::buffer_too_small;
    } else {
      std::memcpy(phys_to_ptr<void>(a[1]), blob.data(), blob.size());
      size = static_cast<u32>(blob.size());
      status = efi64::success;
    }
    std::memcpy(phys_to_ptr<void>(a[2]), &size, 4);
    return status;
  });
  interface = fw_.add_interface(sizeof(apple_properties_protocol_64), sizeof(apple_properties_protocol_32),
                                {{BOOT_FW_MEMBER(apple_properties_protocol_t, copy_all), function}});
  put_word(fw_, interface, BOOT_FW_MEMBER(apple_properties_protocol_t, version), version);
  fw_.install_protocol(fw_.new_handle(), apple_properties_protocol_guid, interface);
}

apple_set_os_fake::apple_set_os_fake(firmware& fw, u64 version) {
  // answer points at the member and is read at call time, so a test can change vendor_answer or
  // version_answer after construction. The tag is captured by copy because the parameter is gone
  // by then.
  const auto text_function = [&](const std::string& name, const std::string& tag, efi_status* answer) {
    return fw.add_function(name, words(1), [this, tag, answer](const std::vector<u64>& a) -> u64 {
      texts.push_back(tag + ":" + phys_to_ptr<const char>(a[0]));
      return *answer;
    });
  };
  // The protocol's layout is 64-bit only; on 32-bit firmware it is laid out
  // the same way (and never called).
  interface = fw.alloc_data(sizeof(apple_set_os_protocol));
  auto* p = phys_to_ptr<apple_set_os_protocol>(interface);
  p->version = version;
  p->set_os_vendor = text_function("AppleSetOs.SetOsVendor", "vendor", &vendor_answer);
  p->set_os_version = text_function("AppleSetOs.SetOsVersion", "version", &version_answer);
  fw.install_protocol(fw.new_handle(), apple_set_os_protocol_guid, interface);
}

std::vector<u8> smbios_structure(u8 type, std::vector<u8> formatted_after_header,
                                 const std::vector<std::string>& strings) {
  // The length byte counts the 4-byte header and the formatted part but not the strings. The
  // handle bytes are the same in each structure: 0x0100, little-endian.
  std::vector<u8> s = {type, static_cast<u8>(4 + formatted_after_header.size()), 0x00, 0x01};
  s.insert(s.end(), formatted_after_header.begin(), formatted_after_header.end());
  for (const std::string& text : strings) {
    s.insert(s.end(), text.begin(), text.end());
    s.push_back(0);
  }
  // The string set ends in a double zero. Each text brings its own zero and the last push adds the
  // second; without strings both have to be added here.
  if (strings.empty()) s.push_back(0);
  s.push_back(0);
  return s;
}

std::vector<u8> smbios_system_information(const std::string& product) {
  // Manufacturer (string 1), product name (2), version (3), serial (4),
  // then the UUID, wake-up type and the rest of a 2.4 structure.
  std::vector<u8> formatted = {1, 2, 0, 0};
  // 0x1b is the length of the whole structure with its header, hence 23 formatted bytes; the
  // length byte then comes out as 4 + 23 = 0x1b.
  formatted.resize(0x1b - 4, 0);
  return smbios_structure(1, formatted, {"Apple Inc.", product});
}

smbios_protocol_fake::smbios_protocol_fake(firmware& fw) : fw_(fw) {
  const u64 get_next = fw_.add_function("Smbios.GetNext", words(5), [this](const std::vector<u64>& a) -> u64 {
    EXPECT_EQ(a[0], interface);
    u16 handle;
    std::memcpy(&handle, phys_to_ptr<const void>(a[1]), 2);
    EXPECT_EQ(handle, efi_smbios_handle_search_start);
    const bool any = a[2] == 0;
    const u8 type = any ? 0 : *phys_to_ptr<const u8>(a[2]);
    // Each call searches from the first record. The handle given back is the record's position
    // plus one, so 2 for the second record, and not the handle stored inside the structure.
    for (std::size_t i = 0; i < records_.size(); ++i)
      if (any || records_[i].first == type) {
        const u16 found = static_cast<u16>(i + 1);
        std::memcpy(phys_to_ptr<void>(a[1]), &found, 2);
        fw_.write_word(a[3], records_[i].second);
        return efi64::success;
      }
    return efi64::not_found;
  });
  interface = fw_.add_interface(sizeof(efi_smbios_64), sizeof(efi_smbios_32),
                                {{BOOT_FW_MEMBER(efi_smbios_t, get_next), get_next}});
  fw_.install_protocol(fw_.new_handle(), efi_smbios_protocol_guid, interface);
}

void smbios_protocol_fake::add(const std::vector<u8>& structure) {
  const u64 address = fw_.alloc_data(structure.size());
  std::memcpy(phys_to_ptr<void>(address), structure.data(), structure.size());
  records_.push_back({structure[0], address});
}

smbios2_tables::smbios2_tables(const std::vector<std::vector<u8>>& structures, u16 cut_bytes) {
  std::vector<u8> structure_bytes;
  for (const auto& s : structures) structure_bytes.insert(structure_bytes.end(), s.begin(), s.end());
  bytes_ = 0x40 + structure_bytes.size() + 16;
  void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("SMBIOS tables: mmap failed");
  base_ = ptr_to_phys(p);
  std::memcpy(phys_to_ptr<void>(table()), structure_bytes.data(), structure_bytes.size());

  write_smbios2_entry_point(entry_bytes(), table(), static_cast<u16>(structure_bytes.size() - cut_bytes),
                            static_cast<u8>(structures.size()));
}

void write_smbios2_entry_point(u8* ep, u64 table, u16 length, u8 count) {
  const u8 head[] = {'_', 'S', 'M', '_', 0, 0x1f, 2, 8};
  std::memcpy(ep, head, sizeof head);
  std::memcpy(ep + 16, "_DMI_", 5);
  const u32 address = static_cast<u32>(table);
  std::memcpy(ep + 22, &length, 2);
  std::memcpy(ep + 24, &address, 4);
  ep[28] = count;
  // The inner checksum comes first, since the outer one covers it as well. Byte 21 is itself part
  // of the sum, so it must be 0 on entry, as it is in a fresh mapping. If bytes 16 to 30 add up to
  // 0x30, the byte becomes 0xd0 and the total wraps to 0.
  u8 sum = 0;
  for (int i = 16; i < 31; ++i) sum = static_cast<u8>(sum + ep[i]);
  ep[21] = static_cast<u8>(-sum);
  sum = 0;
  for (int i = 0; i < 31; ++i) sum = static_cast<u8>(sum + ep[i]);
  ep[4] = static_cast<u8>(-sum);
}

smbios2_tables::~smbios2_tables() { munmap(phys_to_ptr<void>(base_), bytes_); }

}  // namespace boot::fake
