// The "initrd=" files of the load options, in both word sizes: names the
// input picks among the volume's files (and some it lacks), other words
// between them, file sizes as GetInfo reports them, reads that give less
// than asked, failing services, and a preferred limit that may lie below
// every free page. On success the RAM disk is one page allocation holding
// exactly the named files' bytes in order; on failure nothing is kept and
// nothing stays open. Raw load options (the input's own UTF-16) must leave
// nothing open or allocated on failure either.
#include <cstring>
#include <string>
#include <vector>

#include "boot/uefi/boot_options.h"
#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/firmware/efi_tables.h"
#include "boot/uefi/initrd.h"
#include "boot/uefi/load_options.h"
#include "boot/uefi/stub_messages.h"
#include "tests/fake/fake_file_system.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/uefi_state.h"

using namespace boot;

namespace {

constexpr const char16_t* names[] = {u"a", u"b", u"dir\\c", u"missing"};
constexpr const char16_t* spelled[] = {u"a", u"b", u"dir/c", u"missing"};
constexpr efi_status answers[] = {efi_status_64::out_of_resources, efi_status_64::not_found,
                                  efi_status_64::device_error, efi_status_64::volume_corrupted};
constexpr const char* services[] = {"AllocatePages", "Open", "Read", "GetInfo", "OpenVolume", "HandleProtocol",
                                    "AllocatePool"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz::begin_run();
  test::reset_uefi_state();
  fuzz::input in(data, size);
  const bool w64 = in.flag();
  fake::firmware fw(w64 ? fake::firmware_word::bits64 : fake::firmware_word::bits32, 256);
  fake::file_system files(fw);
  const u64 volume = files.add_volume();
  std::vector<std::vector<u8>> contents(3);
  std::vector<u64> reported(3);
  for (int i = 0; i < 3; ++i) {
    contents[i] = in.bytes(in.below(0x3000));
    reported[i] = contents[i].size();
    files.add_file(volume, names[i], contents[i]);
    if (in.below(4) == 0) {
      reported[i] = in.flag() ? in.u64v() : in.below(0x4000);
      files.set_reported_size(volume, names[i], reported[i]);
    }
  }
  const u8 read_mode = in.byte() % 4;  // 0 honest, 1 short, 2 nothing, 3 more
  const u64 short_by = 1 + in.below(0x800);
  if (read_mode != 0)
    files.read_answer = [&](u64 asked, u64 left) -> u64 {
      const u64 honest = asked < left ? asked : left;
      if (read_mode == 1) return honest > short_by ? honest - short_by : honest;
      if (read_mode == 2) return honest == 0 ? 0 : (honest & 1 ? honest : 0);
      return honest + 1;
    };
  const unsigned failures = in.below(3);
  for (unsigned i = 0; i < failures; ++i)
    fw.fail(services[in.below(std::size(services))], answers[in.below(std::size(answers))], 1 + in.below(4));
  opt_nochunk = in.flag() ? 1 : 0;
  const u64 preferred = in.flag() ? ~u64{0} : (in.flag() ? fw.arena_start() - 1 : fw.arena_start() + in.below(0x100000));

  // The load options: picked names among other words, or raw units.
  const bool raw = in.flag();
  std::u16string options;
  std::vector<int> picked;
  if (raw) {
    const std::vector<u8> rest = in.rest();
    for (std::size_t i = 0; i + 1 < rest.size(); i += 2) options.push_back(static_cast<char16_t>(rest[i] | rest[i + 1] << 8));
  } else {
    const unsigned words = in.below(6);
    for (unsigned i = 0; i < words; ++i) {
      if (!options.empty()) options += in.flag() ? u" " : u"  ";
      if (in.flag()) {
        const int n = static_cast<int>(in.below(4));
        options += u"initrd=";
        options += spelled[n];
        picked.push_back(n);
      } else {
        options += in.flag() ? u"quiet" : u"initrd";
      }
    }
  }
  const u64 image = fw.add_interface(sizeof(efi_loaded_image_64), sizeof(efi_loaded_image_32), {});
  const u64 text = fw.alloc_data(2 * options.size() + 2);
  std::memcpy(phys_to_ptr<void>(text), options.data(), 2 * options.size());
  const auto at = [&](fw::member m) { return image + (w64 ? m.offset64 : m.offset32); };
  fw.write_word(at(BOOT_FW_MEMBER(efi_loaded_image_t, device_handle)), volume);
  fw.write_word(at(BOOT_FW_MEMBER(efi_loaded_image_t, load_options)), text);
  store_u32(phys_to_ptr<u8>(at(BOOT_FW_MEMBER(efi_loaded_image_t, load_options_size))),
            static_cast<u32>(2 * options.size()));
  efi_status status = 0;
  u64 address = 0, bytes = 0;
  const u64 hard = ~u64{0};
  fw.run_front_end([&] { status = load_option_files(image, u"initrd=", 14, preferred, hard, &address, &bytes); });

  FUZZ_CHECK(files.open_count() == 0);
  if (status == efi_status_64::success) {
    FUZZ_CHECK(fw.pages().size() == 1 && fw.pages().begin()->first == address);
    FUZZ_CHECK(fw.pages().begin()->second.pages * efi_page_bytes >= bytes);
    if (!raw) {
      // Every file named was there, and the RAM disk is as long as their
      // sizes say; with honest reads (short ones included) it holds their
      // bytes. A firmware that claims bytes it has not got cannot be caught.
      FUZZ_CHECK(!picked.empty());
      std::vector<u8> expected;
      u64 total = 0;
      for (int n : picked) {
        FUZZ_CHECK(n < 3);
        total += reported[n];
        if (read_mode <= 1) {
          FUZZ_CHECK(reported[n] <= contents[n].size());
          expected.insert(expected.end(), contents[n].begin(), contents[n].begin() + reported[n]);
        }
      }
      FUZZ_CHECK(bytes == total);
      if (read_mode <= 1) FUZZ_CHECK(bytes == 0 || std::memcmp(phys_to_ptr<const u8>(address), expected.data(), bytes) == 0);
    }
  } else {
    FUZZ_CHECK(address == 0 && bytes == 0);
    FUZZ_CHECK(fw.pages().empty());
    if (status != efi_status_64::not_ready && stub_log_level > stub_log_level_quiet) FUZZ_CHECK(!fw.con_out_text.empty());
  }
  return 0;
}
