// Simulated file protocols on top of the simulated firmware: volumes
// (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) holding files that EFI_FILE_PROTOCOL
// opens, reads, describes (EFI_FILE_INFO) and closes, and a boot loader's
// EFI_LOAD_FILE2_PROTOCOL on a device path. Both count what stays open and
// let a test bend their answers (sizes, short or long reads).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/fake/fake_firmware.h"

namespace boot::fake {

class file_system {
 public:
  explicit file_system(firmware& fw);

  // A new handle carrying the simple-file-system protocol (and, when path is
  // given, that device path); its handle.
  u64 add_volume(const std::vector<u8>& device_path = {});
  // A file of the volume, its name as Open must be given it (case-sensitive).
  void add_file(u64 volume, const std::u16string& name, std::vector<u8> data);
  // The FileSize that GetInfo reports for the file, in place of its length.
  void set_reported_size(u64 volume, const std::u16string& name, u64 size);

  // The bytes Read reports (and copies, at most `asked` of them) for a
  // request of `asked` bytes with `left` bytes left in the file; by default
  // min(asked, left).
  std::function<u64(u64 asked, u64 left)> read_answer;

  // What the code under test did.
  std::vector<std::u16string> opened;  // each Open's name
  std::vector<u64> read_requests;      // each Read's asked size
  unsigned open_count() const { return static_cast<unsigned>(open_.size()); }  // volumes and files open now
  unsigned volumes_opened = 0;

 private:
  struct open_file {
    u64 volume;
    bool root;
    std::u16string name;
    u64 position;
  };
  struct file_entry {
    std::vector<u8> data;
    std::optional<u64> reported_size;
  };
  u64 new_file_interface();

  firmware& fw_;
  u64 open_volume_ = 0, open_fn_ = 0, close_ = 0, read_ = 0, get_info_ = 0;
  std::map<u64, u64> volume_of_interface_;  // simple-file-system interface -> volume handle
  std::map<std::pair<u64, std::u16string>, file_entry> files_;
  std::map<u64, open_file> open_;  // file interface -> what it is
};

// A boot loader's LoadFile2 on the media device path it is installed with.
class load_file2 {
 public:
  load_file2(firmware& fw, const std::vector<u8>& device_path, std::vector<u8> data);
  u64 handle() const { return handle_; }
  u64 interface() const { return interface_; }

  // The status and size the size query (Buffer null) answers; by default
  // EFI_BUFFER_TOO_SMALL with the data's length.
  std::optional<efi_status> query_status;
  std::optional<u64> query_size;
  // The size the load reports (it copies at most the buffer's size given);
  // by default the data's length.
  std::optional<u64> load_size;
  std::vector<u64> loaded_into;  // each load's buffer address
  std::vector<u64> paths;        // the FilePath of each call

 private:
  firmware& fw_;
  std::vector<u8> data_;
  u64 handle_ = 0, interface_ = 0;
};

}  // namespace boot::fake
