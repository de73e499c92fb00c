#include "boot/uefi/measurement.h"

#include "boot/runtime/string_lib.h"
#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_memory.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/memory_protection.h"
#include "boot/uefi/stub_messages.h"

namespace boot {

namespace {

#define TCG2(field) BOOT_FW_MEMBER(efi_tcg2_t, field)
#define CC(field) BOOT_FW_MEMBER(efi_cc_measurement_t, field)

// The two protocols place GetEventLog and HashLogExtendEvent alike.
static_assert(offsetof(efi_tcg2_64, get_event_log) == offsetof(efi_cc_measurement_64, get_event_log));
static_assert(offsetof(efi_tcg2_32, get_event_log) == offsetof(efi_cc_measurement_32, get_event_log));
static_assert(offsetof(efi_tcg2_64, hash_log_extend_event) ==
              offsetof(efi_cc_measurement_64, hash_log_extend_event));
static_assert(offsetof(efi_tcg2_32, hash_log_extend_event) ==
              offsetof(efi_cc_measurement_32, hash_log_extend_event));

u64 locate(const efi_guid& guid) {
  u64 interface = 0;
  if (fw::locate_protocol(&guid, 0, &interface) != efi_status_64::success) return 0;
  return interface;
}

constexpr char spec_id_signature[16] = "Spec ID Event03";

// Whether the event at log_header is a "Spec ID Event03" header, and the
// number of algorithms it lists (0 when it is not one, or lists more than
// its own event data holds or than we accept).
u32 spec_id_algorithms(u64 log_header) {
  const tcg_pcr_event_head head = load_efi<tcg_pcr_event_head>(log_header);
  if (head.pcr_index != 0 || head.event_type != tcg_event_type_no_action) return 0;
  for (u8 b : head.digest)
    if (b != 0) return 0;
  const u64 data = log_header + sizeof(tcg_pcr_event_head);
  char signature[sizeof spec_id_signature];
  memcpy(signature, phys_to_ptr<const void>(data), sizeof signature);
  if (memcmp(signature, spec_id_signature, sizeof signature) != 0) return 0;
  const u32 count = load_efi<u32>(data + offsetof(tcg_spec_id_event_head, number_of_algorithms));
  if (count == 0 || count > event_log_max_algorithms) return 0;
  // The list must lie inside the header's own event data.
  if (head.event_size < sizeof(tcg_spec_id_event_head) + count * sizeof(tcg_algorithm_size)) return 0;
  return count;
}

}  // namespace

u32 crypto_agile_event_size(u64 event, u64 log_header) {
  const u32 algorithms = spec_id_algorithms(log_header);
  if (algorithms == 0) return 0;
  const u64 list = log_header + sizeof(tcg_pcr_event_head) + sizeof(tcg_spec_id_event_head);

  // PCRIndex, EventType, then TPML_DIGEST_VALUES.
  const u32 event_type = load_efi<u32>(event + 4);
  const u32 count = load_efi<u32>(event + 8);
  if (count != algorithms) return 0;
  u64 p = event + 12;
  for (u32 i = 0; i < count; ++i) {
    const u16 hash_alg = load_efi<u16>(p);
    p += 2;
    // The first entry of the header's list for this algorithm names its size.
    u32 j = 0;
    tcg_algorithm_size entry = {};
    for (; j < algorithms; ++j) {
      entry = load_efi<tcg_algorithm_size>(list + j * sizeof(tcg_algorithm_size));
      if (entry.algorithm_id == hash_alg) break;
    }
    if (j == algorithms) return 0;
    p += entry.digest_size;
  }
  const u32 event_size = load_efi<u32>(p);
  if (event_type == 0 && event_size == 0) return 0;
  // At most 16 digests of at most 64 KiB each lie behind us; the event data
  // is what may be out of all proportion.
  const u64 size = (p + 4 - event) + event_size;
  if (size > event_log_max_bytes) return 0;
  return static_cast<u32>(size);
}

efi_status measure_event_data(u64 address, u64 size, u32 event_index) {
  if (event_index >= measured_event_count) return efi_status_64::invalid_parameter;
  const measured_event_descriptor& row = measured_events[event_index];

  efi_status status = efi_status_64::success;
  u32 register_index = measured_pcr;
  u64 protocol = locate(efi_tcg2_protocol_guid);
  if (protocol == 0) {
    protocol = locate(efi_cc_measurement_protocol_guid);
    if (protocol == 0) return efi_status_64::unsupported;
    u32 mr_index = 0;
    status = fw::call_member(protocol, CC(map_pcr_to_mr_index), fw::word{measured_pcr}, fw::ptr(&mr_index));
    register_index = mr_index;
  }

  u64 record = 0;
  if (status == efi_status_64::success) {
    const u32 record_bytes = sizeof(measured_event_record) + row.text_bytes;
    status = fw::allocate_pool(efi_loader_data, record_bytes, &record);
    if (status == efi_status_64::success) {
      measured_event_record head = {};
      head.head.size = record_bytes;
      head.head.header_size = efi_tcg2_event_header_bytes;
      head.head.header_version = efi_tcg2_event_header_version;
      head.head.pcr_index = register_index;
      head.head.event_type = tcg_event_type_tag;
      head.tagged_event_id = row.event_tag;
      head.tagged_event_data_size = row.text_bytes;
      u8* out = phys_to_ptr<u8>(record);
      memcpy(out, &head, sizeof head);
      memcpy(out + sizeof head, row.text, row.text_bytes);
      status = fw::call_member(protocol, TCG2(hash_log_extend_event), fw::wide{0}, fw::wide{address},
                               fw::wide{size}, fw::word{record});
    } else {
      record = 0;
    }
  }

  if (status != efi_status_64::success)
    stub_printf(BOOT_STUB_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n",
                static_cast<int>(event_index), static_cast<unsigned long>(status));
  if (record != 0) fw::free_pool(record);
  return status;
}

namespace {

struct event_log {
  u64 location = 0;
  u64 last = 0;
  u32 format = 0;
  u64 final_table = 0;
};

efi_status get_event_log(u64 protocol, u32 format, event_log* log) {
  u64 location = 0, last = 0;
  u8 truncated = 0;
  // Two EFI_PHYSICAL_ADDRESS (8 bytes on either firmware) and a BOOLEAN.
  const efi_status status = fw::call_member(protocol, TCG2(get_event_log), fw::word{format}, fw::ptr(&location),
                                            fw::ptr(&last), fw::ptr(&truncated));
  log->location = location;
  log->last = last;
  log->format = format;
  return status;
}

// Finds the firmware's log; false when there is none to copy.
bool find_event_log(event_log* log) {
  const u64 tcg2 = locate(efi_tcg2_protocol_guid);
  if (tcg2 != 0) {
    if (get_event_log(tcg2, efi_tcg2_event_log_format_tcg_2, log) == efi_status_64::success && log->location != 0) {
      log->final_table = lookup_config_table(efi_tcg2_final_events_table_guid);
    } else if (get_event_log(tcg2, efi_tcg2_event_log_format_tcg_1_2, log) != efi_status_64::success) {
      return false;
    }
  } else {
    const u64 cc = locate(efi_cc_measurement_protocol_guid);
    if (cc == 0) return false;
    if (get_event_log(cc, efi_tcg2_event_log_format_tcg_2, log) != efi_status_64::success) return false;
    log->final_table = lookup_config_table(efi_cc_final_events_table_guid);
  }
  return log->location != 0;
}

// The bytes from the log's first event through its last; false when the
// firmware's figures are out of bounds (the last event before the first,
// or a log beyond event_log_max_bytes).
bool event_log_bytes(const event_log& log, u32* bytes) {
  if (log.last == 0) {
    *bytes = 0;
    return true;
  }
  if (log.last < log.location || log.last - log.location > event_log_max_bytes) return false;
  u64 last_size = 0;
  if (log.format == efi_tcg2_event_log_format_tcg_1_2)
    last_size = u64{load_efi<u32>(log.last + offsetof(tcg_pcr_event_head, event_size))} + sizeof(tcg_pcr_event_head);
  else
    last_size = crypto_agile_event_size(log.last, log.location);
  const u64 total = (log.last - log.location) + last_size;
  if (total > event_log_max_bytes) return false;
  *bytes = static_cast<u32>(total);
  return true;
}

// The bytes of the events the final-events table holds, walked as far as
// their sizes are sound and their total within event_log_max_bytes.
u32 final_events_bytes(const event_log& log) {
  if (log.final_table == 0) return 0;
  const u64 events = load_efi<u64>(log.final_table + offsetof(efi_final_events_table_head, number_of_events));
  const s32 count = static_cast<s32>(static_cast<u32>(events));
  u64 offset = 0;
  for (s32 i = 0; i < count; ++i) {
    const u32 size = crypto_agile_event_size(log.final_table + sizeof(efi_final_events_table_head) + offset,
                                             log.location);
    if (size == 0 || offset + size > event_log_max_bytes) break;
    offset += size;
  }
  return static_cast<u32>(offset);
}

}  // namespace

void publish_event_log_copy() {
  event_log log;
  if (!find_event_log(&log)) return;
  u32 log_bytes = 0;
  if (!event_log_bytes(log, &log_bytes)) return;

  const u64 record_bytes = u64{log_bytes} + sizeof(tcg_log_copy) + tcg_log_copy_tail_bytes;
  u64 record = 0;
  if (fw::allocate_pool(efi_acpi_reclaim_memory, record_bytes, &record) != efi_status_64::success) {
    stub_printf(BOOT_STUB_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }

  tcg_log_copy head = {};
  head.log_bytes = log_bytes;
  head.final_events_logged = final_events_bytes(log);
  head.log_format = static_cast<u8>(log.format);
  u8* out = phys_to_ptr<u8>(record);
  memset(out, 0, record_bytes);
  memcpy(out, &head, sizeof head);
  memcpy(out + sizeof head, phys_to_ptr<const void>(log.location), log_bytes);

  if (fw::install_configuration_table(&tcg_log_copy_table_guid, record) != efi_status_64::success)
    fw::free_pool(record);
}

}  // namespace boot
