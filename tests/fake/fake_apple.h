// Simulated Apple firmware pieces on the simulated firmware
// (fake_firmware.h): the FirmwareVendor text, the device-properties
// protocol, the set-OS protocol, and SMBIOS (EFI_SMBIOS_PROTOCOL and the
// 2.x entry point as a configuration table).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/fake/fake_firmware.h"

namespace boot::fake {

// Points the system table's FirmwareVendor at a copy of `vendor` (UTF-16,
// with its terminating zero).
void set_firmware_vendor(firmware& fw, const std::u16string& vendor);

// The device-properties protocol, installed on a handle of its own.
struct apple_properties {
  explicit apple_properties(firmware& fw, u64 version = 0x10000);
  // The blob CopyAll writes.
  std::vector<u8> blob;
  // When set, CopyAll answers through it instead (buffer 0 when null; size
  // in/out), for firmware that changes its mind between calls.
  std::function<u64(u64 buffer, u32& size)> copy_all;
  // Each CopyAll: the buffer and the size it was handed.
  std::vector<std::pair<u64, u32>> copies;
  u64 interface = 0;

 private:
  firmware& fw_;
};

// The set-OS protocol (64-bit layout), installed on a handle of its own.
struct apple_set_os_fake {
  apple_set_os_fake(firmware& fw, u64 version);
  // Each text handed over, as "vendor:..." or "version:...".
  std::vector<std::string> texts;
  efi_status vendor_answer = efi_status_64::success;
  efi_status version_answer = efi_status_64::success;
  u64 interface = 0;
};

// One SMBIOS structure: the formatted part (type and length filled in from
// `formatted`'s size) and its strings.
std::vector<u8> smbios_structure(u8 type, std::vector<u8> formatted_after_header,
                                 const std::vector<std::string>& strings);
// A type-1 structure whose product name is string 2 (after a manufacturer).
std::vector<u8> smbios_system_information(const std::string& product);

// EFI_SMBIOS_PROTOCOL over structures kept in firmware memory: GetNext from
// the start-of-search handle finds the first of the type asked.
struct smbios_protocol_fake {
  explicit smbios_protocol_fake(firmware& fw);
  void add(const std::vector<u8>& structure);
  u64 interface = 0;

 private:
  firmware& fw_;
  std::vector<std::pair<u8, u64>> records_;  // type, address
};

// The SMBIOS 2.x entry point with its structure table (structures laid one
// after the other) below 4 GiB, as its 32-bit table address needs, in
// either word size. Checksums are right unless a test spoils them. The
// entry point states the table's length as the structures' bytes less
// `cut_bytes` (the bytes past it are still there, for a careless reader to
// find).
class smbios2_tables {
 public:
  explicit smbios2_tables(const std::vector<std::vector<u8>>& structures, u16 cut_bytes = 0);
  ~smbios2_tables();
  smbios2_tables(const smbios2_tables&) = delete;
  smbios2_tables& operator=(const smbios2_tables&) = delete;
  u64 entry_point() const { return base_; }
  u8* entry_bytes() const { return phys_to_ptr<u8>(base_); }
  u64 table() const { return base_ + 0x40; }

 private:
  u64 base_ = 0;
  u64 bytes_ = 0;
};

// Writes a sound SMBIOS 2.x entry point (31 bytes, checksums right) at ep
// for a structure table of `length` bytes at `table` (below 4 GiB) holding
// `count` structures.
void write_smbios2_entry_point(u8* ep, u64 table, u16 length, u8 count);

}  // namespace boot::fake
