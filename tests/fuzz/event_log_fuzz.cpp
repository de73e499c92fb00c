// The event-log copy over a firmware log of the input's bytes, in both word
// sizes: the TCG2 protocol (or the confidential-computing one) answers
// GetEventLog per format with the input's statuses and with first and last
// events anywhere in the log, and a final-events table of the input's
// events may be there. The log lies in a 17 MiB area, so that the most the
// copy may take (16 MiB) never leaves it. When a copy is installed it holds
// exactly the firmware's bytes from the first event through the last one,
// at most 16 MiB, the pool block is exactly that plus its head and tail,
// the tail is zero, and a TCG 1.2 log's length is the last event's end.
#include <cstring>
#include <vector>

#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/uefi/measurement.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fake/fake_measurement.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/low_memory.h"

using namespace boot;

namespace {

constexpr efi_status statuses[] = {efi_status_64::success, efi_status_64::success, efi_status_64::invalid_parameter,
                                   efi_status_64::device_error};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz::begin_run();
  static test::low_memory area(17u << 20);
  if (!area.usable()) return 0;
  fuzz::input in(data, size);
  const bool w64 = in.flag();
  const bool cc = in.flag();
  fake::firmware fw(w64 ? fake::firmware_word::bits64 : fake::firmware_word::bits32, 64);
  fake::measurement_protocol protocol(fw, cc ? fake::measurement_protocol::kind::cc : fake::measurement_protocol::kind::tcg2);

  const u32 log_bytes = static_cast<u32>(in.below(0x2000));
  const u32 formats[] = {efi_tcg2_event_log_format_tcg_1_2, efi_tcg2_event_log_format_tcg_2};
  for (u32 format : formats) {
    if (!in.flag()) continue;
    fake::measurement_protocol::log_answer a{};
    a.status = statuses[in.below(std::size(statuses))];
    a.location = in.flag() ? 0 : area.address() + in.below(log_bytes + 1);
    a.last = in.flag() ? 0 : area.address() + in.below(log_bytes + 1);
    a.truncated = in.byte();
    protocol.logs[format] = a;
  }
  std::vector<u8> finals;
  const bool final_table = in.flag();
  if (final_table) finals = in.bytes(in.below(0x400));
  const std::vector<u8> log = in.bytes(log_bytes);
  if (!log.empty()) std::memcpy(area.base(), log.data(), log.size());
  std::memset(area.base() + log.size(), 0, log_bytes - log.size() + 0x100);
  // The final-events table: its head (version, count) and events, after the log.
  const u64 final_at = area.address() + ((log_bytes + 0x100 + 15) & ~u64{15});
  if (final_table) {
    std::memset(phys_to_ptr<u8>(final_at), 0, finals.size() + 0x100);
    if (!finals.empty()) std::memcpy(phys_to_ptr<u8>(final_at), finals.data(), finals.size());
    fw.add_configuration_table(cc ? efi_cc_final_events_table_guid : efi_tcg2_final_events_table_guid, final_at);
  }

  fw.run_front_end([&] { publish_event_log_copy(); });

  const std::optional<u64> copy = fw.configuration_table(tcg_log_copy_table_guid);
  if (!copy.has_value()) return 0;
  const auto* head = phys_to_ptr<const tcg_log_copy>(*copy);
  FUZZ_CHECK(head->log_bytes <= event_log_max_bytes && head->final_events_logged <= event_log_max_bytes);
  const auto block = fw.pool().find(*copy);
  FUZZ_CHECK(block != fw.pool().end());
  FUZZ_CHECK(block->second.bytes == u64{head->log_bytes} + sizeof(tcg_log_copy) + tcg_log_copy_tail_bytes);
  const u8* bytes = phys_to_ptr<const u8>(*copy) + sizeof(tcg_log_copy);
  for (u32 i = 0; i < tcg_log_copy_tail_bytes; ++i) FUZZ_CHECK(bytes[head->log_bytes + i] == 0);
  // Which answer was used: the format it names.
  const auto used = protocol.logs.find(head->log_format);
  FUZZ_CHECK(used != protocol.logs.end() && used->second.status == efi_status_64::success && used->second.location != 0);
  const u64 location = used->second.location, last = used->second.last;
  FUZZ_CHECK(std::memcmp(bytes, phys_to_ptr<const u8>(location), head->log_bytes) == 0);
  if (last == 0) {
    FUZZ_CHECK(head->log_bytes == 0);
  } else {
    FUZZ_CHECK(last >= location && head->log_bytes >= last - location);
    if (head->log_format == efi_tcg2_event_log_format_tcg_1_2) {
      const u32 event_size = load_u32(phys_to_ptr<const u8>(last) + offsetof(tcg_pcr_event_head, event_size));
      FUZZ_CHECK(head->log_bytes == last - location + sizeof(tcg_pcr_event_head) + event_size);
    }
  }
  // Without a final-events table, or for a TCG 1.2 log, no final events.
  if (!final_table || head->log_format == efi_tcg2_event_log_format_tcg_1_2) FUZZ_CHECK(head->final_events_logged == 0);
  return 0;
}
