// Apple's firmware steps over hostile data, in both word sizes:
//   - an SMBIOS 2.x table of the input's structures, its entry point sound,
//     the table ending where an inaccessible page begins: the type-1
//     structure found lies wholly in the table, the product name found ends
//     inside it, and the firmware is told the OS only for a listed model;
//   - the device-properties protocol answering CopyAll with the input's
//     statuses, sizes and bytes: a record reaches the chain only when the
//     firmware wrote it in full inside the block allocated for it, and
//     every other block is given back.
#include <cstring>
#include <string>
#include <vector>

#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "boot/runtime/string_lib.h"
#include "boot/uefi/apple_firmware.h"
#include "boot/firmware/efi_guids.h"
#include "tests/fake/fake_apple.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/block_builder.h"
#include "tests/support/low_memory.h"

using namespace boot;

namespace {

constexpr efi_status answers[] = {efi_status_64::success, efi_status_64::buffer_too_small,
                                  efi_status_64::device_error, efi_status_64::out_of_resources};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz::begin_run();
  fuzz::input in(data, size);
  static test::low_memory smbios_area(0x10000, test::low_memory::guard::after);
  if (!smbios_area.usable()) return 0;
  const bool w64 = in.flag();
  fake::firmware fw(w64 ? fake::firmware_word::bits64 : fake::firmware_word::bits32, 64);
  fake::set_firmware_vendor(fw, u"Apple");

  // The device-properties protocol.
  fake::apple_properties properties(fw, in.flag() ? 0x10000 : in.u32v());
  struct answer {
    efi_status status;
    u32 size;
  };
  std::vector<answer> plan;
  const unsigned answers_planned = in.below(10);
  for (unsigned i = 0; i < answers_planned; ++i)
    plan.push_back({answers[in.below(std::size(answers))], in.flag() ? in.u32v() : static_cast<u32>(in.below(0x400))});
  std::size_t next = 0;
  properties.copy_all = [&](u64 buffer, u32& size) -> u64 {
    if (next >= plan.size()) return efi_status_64::device_error;
    const answer a = plan[next++];
    // The firmware writes at most what it was offered.
    if (buffer != 0 && a.status == efi_status_64::success) std::memset(phys_to_ptr<void>(buffer), 0x5a, std::min(size, a.size));
    size = a.size;
    return a.status;
  };

  // The SMBIOS table: the rest of the input, ending at the guard page.
  const std::vector<u8> structures = in.rest();
  if (structures.size() > 0xff00) return 0;
  std::memset(smbios_area.base(), 0, smbios_area.bytes());
  const u64 table = smbios_area.place_at_end(structures);
  fake::write_smbios2_entry_point(smbios_area.base(), table, static_cast<u16>(structures.size()), 1);
  fw.add_configuration_table(smbios_table_guid, smbios_area.address());
  fake::apple_set_os_fake set_os(fw, 2);

  auto block = test::zeroed_block();
  current_handoff_block = block.get();
  const u8* found = nullptr;
  const u8* end = nullptr;
  const char* name = nullptr;
  fw.run_front_end([&] {
    found = smbios2_system_information(&end);
    if (found != nullptr && found[1] > smbios::system_product_name)
      name = smbios_string_at(found, found + smbios::system_product_name, end);
    apple_firmware_steps();
  });

  const u8* table_start = phys_to_ptr<const u8>(table);
  const u8* table_end = table_start + structures.size();
  if (found != nullptr) {
    FUZZ_CHECK(end == table_end);
    FUZZ_CHECK(found >= table_start && found[1] >= 4 && found[1] <= table_end - found);
    FUZZ_CHECK(found[0] == smbios::type_system_information);
  }
  bool listed = false;
  if (name != nullptr) {
    FUZZ_CHECK(name >= reinterpret_cast<const char*>(found + found[1]));
    FUZZ_CHECK(boot::strnlen(name, table_end - reinterpret_cast<const u8*>(name)) < static_cast<u64>(table_end - reinterpret_cast<const u8*>(name)));
    for (const auto& model : apple_set_os_models) listed = listed || std::strcmp(name, model) == 0;
  }
  FUZZ_CHECK(set_os.texts.empty() == !(listed && w64));

  // The properties: the record, if any, is the one block kept.
  const handoff_record* record = find_handoff_record(*block, handoff_record_kind::apple_props_blob);
  if (record != nullptr) {
    const auto it = fw.pool().find(ptr_to_phys(record));
    FUZZ_CHECK(it != fw.pool().end());
    FUZZ_CHECK(sizeof(handoff_record) + u64{record->payload_bytes} <= it->second.bytes);
    FUZZ_CHECK(fw.pool().size() == 1);
  } else {
    FUZZ_CHECK(fw.pool().empty());
  }
  current_handoff_block = nullptr;
  return 0;
}
