/*
 * Simulates EFI file access by registering one set of functions with the fake firmware and telling
 * callers apart by the interface address they pass. Files are stored by volume handle and name.
 * OpenVolume and Open each create a new interface in firmware memory and an entry in open_, which
 * Read and GetInfo look up and Close removes. Misuse, such as closing a handle twice, is reported
 * as a test failure. The LoadFile2 fake is separate, holds its own data and answers both the size
 * query and the load in one function.
 */
#include "tests/fake/fake_file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_protocols.h"

namespace boot::fake {
namespace {

using efi64 = efi_status_64;

std::vector<slot_kind> words(std::size_t n) { return std::vector<slot_kind>(n, slot_kind::word); }

std::u16string read_name(u64 address) {
  std::u16string name;
  for (u64 at = address; load_efi<u16>(at) != 0; at += 2) name.push_back(static_cast<char16_t>(load_efi<u16>(at)));
  return name;
}

u64 place_bytes(firmware& fw, const std::vector<u8>& bytes) {
  const u64 at = fw.alloc_data(bytes.size());
  std::memcpy(phys_to_ptr<void>(at), bytes.data(), bytes.size());
  return at;
}

}  // namespace

file_system::file_system(firmware& fw) : fw_(fw) {
  // The functions capture this, so the file_system must not move or go away while the firmware may
  // still call them.
  open_volume_ = fw_.add_function("OpenVolume", words(2), [this](const std::vector<u64>& a) -> u64 {
    // Files are keyed by the volume's handle while the caller passes the interface;
    // volume_of_interface_ makes the step between the two.
    const auto volume = volume_of_interface_.find(a[0]);
    if (volume == volume_of_interface_.end()) {
      ADD_FAILURE() << "OpenVolume on an unknown interface";
      return efi64::invalid_parameter;
    }
    const u64 root = new_file_interface();
    open_[root] = {volume->second, true, u"", 0};
    ++volumes_opened;
    fw_.write_word(a[1], root);
    return efi64::success;
  });
  // Open(This, NewHandle, FileName, OpenMode (64), Attributes (64))
  open_fn_ = fw_.add_function("Open", {slot_kind::word, slot_kind::word, slot_kind::word, slot_kind::wide, slot_kind::wide},
                           [this](const std::vector<u64>& a) -> u64 {
                             const auto self = open_.find(a[0]);
                             if (self == open_.end() || !self->second.root) {
                               ADD_FAILURE() << "Open on a handle that is not an open root";
                               return efi64::invalid_parameter;
                             }
                             const std::u16string name = read_name(a[2]);
                             // Recorded before the lookup, so names that are not found show up
                             // too.
                             opened.push_back(name);
                             if (a[3] != efi_file_mode_read || a[4] != 0) ADD_FAILURE() << "Open not for reading";
                             if (files_.count({self->second.volume, name}) == 0) return efi64::not_found;
                             const u64 file = new_file_interface();
                             // self is still valid here: inserting into a std::map does not move
                             // its other elements.
                             open_[file] = {self->second.volume, false, name, 0};
                             fw_.write_word(a[1], file);
                             return efi64::success;
                           });
  close_ = fw_.add_function("Close", words(1), [this](const std::vector<u64>& a) -> u64 {
    if (open_.erase(a[0]) == 0) ADD_FAILURE() << "Close of a handle that is not open";
    return efi64::success;
  });
  // Read(This, BufferSize (in/out), Buffer)
  read_ = fw_.add_function("Read", words(3), [this](const std::vector<u64>& a) -> u64 {
    const auto self = open_.find(a[0]);
    if (self == open_.end() || self->second.root) {
      ADD_FAILURE() << "Read of a handle that is not an open file";
      return efi64::invalid_parameter;
    }
    const auto& data = files_.at({self->second.volume, self->second.name}).data;
    const u64 asked = fw_.read_word(a[1]);
    read_requests.push_back(asked);
    // The min keeps the subtraction from wrapping if a test replaced the data by something shorter
    // while the file was open.
    const u64 left = data.size() - std::min<u64>(self->second.position, data.size());
    const u64 answer = read_answer ? read_answer(asked, left) : std::min(asked, left);
    // The reported count and the copied count are separate. With 150 bytes left, 100 asked and
    // read_answer returning 200, the caller is told 200, but 100 bytes are copied and the position
    // moves by 100, so neither the buffer nor the data is overrun.
    const u64 copied = std::min({answer, asked, left});
    if (copied != 0) std::memcpy(phys_to_ptr<void>(a[2]), data.data() + self->second.position, copied);
    self->second.position += copied;
    fw_.write_word(a[1], answer);
    return efi64::success;
  });
  // GetInfo(This, InformationType, BufferSize (in/out), Buffer)
  get_info_ = fw_.add_function("GetInfo", words(4), [this](const std::vector<u64>& a) -> u64 {
    const auto self = open_.find(a[0]);
    if (self == open_.end() || self->second.root) {
      ADD_FAILURE() << "GetInfo of a handle that is not an open file";
      return efi64::invalid_parameter;
    }
    if (load_efi<efi_guid>(a[1]) != efi_file_info_id) return efi64::unsupported;
    const auto& entry = files_.at({self->second.volume, self->second.name});
    // The name follows the fixed part in UTF-16 with its zero: a 9-character name adds 20 bytes.
    // The need is written back before the room check, so a probe with size 0 learns it from the
    // EFI_BUFFER_TOO_SMALL answer.
    const u64 need = sizeof(efi_file_info) + 2 * (self->second.name.size() + 1);
    const u64 given = fw_.read_word(a[2]);
    fw_.write_word(a[2], need);
    if (given < need) return efi64::buffer_too_small;
    efi_file_info info{};
    info.size = need;
    info.file_size = entry.reported_size.value_or(entry.data.size());
    info.physical_size = entry.data.size();
    std::memcpy(phys_to_ptr<void>(a[3]), &info, sizeof info);
    std::memcpy(phys_to_ptr<u8>(a[3]) + sizeof info, self->second.name.c_str(), 2 * (self->second.name.size() + 1));
    return efi64::success;
  });
}

u64 file_system::new_file_interface() {
  // Each open gets a new address. The firmware does not hand the same one out again, so use of a
  // closed handle misses in open_ instead of hitting a file opened later.
  return fw_.add_interface(sizeof(efi_file_64), sizeof(efi_file_32),
                           {{BOOT_FW_MEMBER(efi_file_t, open), open_fn_},
                            {BOOT_FW_MEMBER(efi_file_t, close), close_},
                            {BOOT_FW_MEMBER(efi_file_t, read), read_},
                            {BOOT_FW_MEMBER(efi_file_t, get_info), get_info_}});
}

u64 file_system::add_volume(const std::vector<u8>& device_path) {
  const u64 handle = fw_.new_handle();
  const u64 interface = fw_.add_interface(sizeof(efi_simple_file_system_64), sizeof(efi_simple_file_system_32),
                                          {{BOOT_FW_MEMBER(efi_simple_file_system_t, open_volume), open_volume_}});
  fw_.install_protocol(handle, efi_simple_file_system_protocol_guid, interface);
  if (!device_path.empty()) fw_.install_protocol(handle, efi_device_path_protocol_guid, place_bytes(fw_, device_path));
  volume_of_interface_[interface] = handle;
  return handle;
}

void file_system::add_file(u64 volume, const std::u16string& name, std::vector<u8> data) {
  // Creates the entry or replaces the data of an existing one; a reported size set earlier stays.
  files_[{volume, name}].data = std::move(data);
}

void file_system::set_reported_size(u64 volume, const std::u16string& name, u64 size) {
  // at() throws for an unknown file, so add_file has to come first.
  files_.at({volume, name}).reported_size = size;
}

load_file2::load_file2(firmware& fw, const std::vector<u8>& device_path, std::vector<u8> data)
    : fw_(fw), data_(std::move(data)) {
  // LoadFile(This, FilePath, BootPolicy, BufferSize (in/out), Buffer)
  const u64 function = fw_.add_function("LoadFile", words(5), [this](const std::vector<u64>& a) -> u64 {
    paths.push_back(a[1]);
    if (a[2] != 0) ADD_FAILURE() << "LoadFile2 with BootPolicy set";
    const u64 given = fw_.read_word(a[3]);
    if (a[4] == 0) {
      fw_.write_word(a[3], query_size.value_or(data_.size()));
      return query_status.value_or(efi64::buffer_too_small);
    }
    loaded_into.push_back(a[4]);
    // A buffer smaller than the data receives just the first part, while the size reported by
    // default is still that of the whole: given 10 for 16 bytes, 10 are copied and 16 are reported
    // with success.
    if (!data_.empty()) std::memcpy(phys_to_ptr<void>(a[4]), data_.data(), std::min<u64>(given, data_.size()));
    fw_.write_word(a[3], load_size.value_or(data_.size()));
    return efi64::success;
  });
  interface_ = fw_.add_interface(sizeof(efi_load_file2_64), sizeof(efi_load_file2_32),
                                 {{BOOT_FW_MEMBER(efi_load_file2_t, load_file), function}});
  handle_ = fw_.new_handle();
  fw_.install_protocol(handle_, efi_load_file2_protocol_guid, interface_);
  fw_.install_protocol(handle_, efi_device_path_protocol_guid, place_bytes(fw_, device_path));
}

}  // namespace boot::fake
