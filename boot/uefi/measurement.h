// Measured boot: the initial RAM disk and the raw load options are extended
// into PCR 9 (through the TPM's protocol, or in a confidential guest without
// one through the measurement register PCR 9 maps to), each logged as a
// tagged event; and the firmware's event log is copied into a configuration
// table of our own, so that the kernel still has it once the boot services
// (and with them the protocol that hands out the log) are gone.
#pragma once

#include "boot/runtime/base.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/firmware/efi_types.h"

namespace boot {

// ---- The measured events -------------------------------------------------------------

inline constexpr u32 measured_pcr = 9;
// EV_EVENT_TAG: the event data is a TCG_PCClientTaggedEvent.
inline constexpr u32 tcg_event_type_tag = 6;
inline constexpr u16 efi_tcg2_event_header_version = 1;

inline constexpr u32 initrd_measure_tag = 0x8f3b22ec;
inline constexpr u32 load_options_measure_tag = 0x8f3b22ed;

// The event indices (load_options.h holds load_options_event_index = 1).
inline constexpr u32 initrd_event_index = 0;
inline constexpr u32 measured_event_count = 2;

// One row of the measured events: which tag and which description text the
// event carries. pcr is 9 in every row and not consulted.
struct measured_event_descriptor {
  u32 pcr;
  u32 event_tag;
  u32 text_bytes;  // the text's length with its terminating 0
  char text[52];   // zero-padded
};
static_assert(sizeof(measured_event_descriptor) == 64);
static_assert(offsetof(measured_event_descriptor, pcr) == 0);
static_assert(offsetof(measured_event_descriptor, event_tag) == 4);
static_assert(offsetof(measured_event_descriptor, text_bytes) == 8);
static_assert(offsetof(measured_event_descriptor, text) == 12);

inline constexpr measured_event_descriptor measured_events[measured_event_count] = {
    {measured_pcr, initrd_measure_tag, 13, "Zelno initrd"},
    {measured_pcr, load_options_measure_tag, 26, "LOADED_IMAGE::LoadOptions"},
};
static_assert(sizeof("Zelno initrd") == 13);
static_assert(sizeof("LOADED_IMAGE::LoadOptions") == 26);

// The event record handed to HashLogExtendEvent, packed: the EFI_TCG2_EVENT
// (or EFI_CC_EVENT) head, then a TCG_PCClientTaggedEvent whose data is the
// row's text with its 0.
struct __attribute__((packed)) measured_event_record {
  efi_tcg2_event_head head;
  u32 tagged_event_id;
  u32 tagged_event_data_size;
  // tagged_event_data_size bytes of text follow
};
static_assert(sizeof(measured_event_record) == 26);
static_assert(offsetof(measured_event_record, head) == 0);
static_assert(offsetof(measured_event_record, tagged_event_id) == 18);
static_assert(offsetof(measured_event_record, tagged_event_data_size) == 22);

// Measures size bytes at address into PCR 9 as event event_index (a row of
// measured_events): through the TCG2 protocol when the firmware has it,
// otherwise through the CC measurement protocol. EFI_UNSUPPORTED, silently,
// when it has neither; any other failure is a level-4 warning. The status
// either way; callers go on whatever it is.
efi_status measure_event_data(u64 address, u64 size, u32 event_index);

// What takes the measurement where the initial RAM disk is read:
// measure_event_data in the image, a recorder in the host tests.
using measurement_hook = efi_status (*)(u64 address, u64 size, u32 event_index);

// ---- The event-log copy ---------------------------------------------------------------

// The head of the copy left for the kernel (EfiACPIReclaimMemory pool,
// log_bytes + 12 bytes, zeroed): log_bytes bytes of log follow at offset 9,
// then three zero bytes.
struct __attribute__((packed)) tcg_log_copy {
  u32 log_bytes;
  // The bytes of the events the firmware's final-events table already held
  // when the copy was taken.
  u32 final_events_logged;
  u8 log_format;  // efi_tcg2_event_log_format_tcg_1_2 or _tcg_2
  // u8 log[log_bytes];
};
static_assert(sizeof(tcg_log_copy) == 9);
static_assert(offsetof(tcg_log_copy, log_bytes) == 0);
static_assert(offsetof(tcg_log_copy, final_events_logged) == 4);
static_assert(offsetof(tcg_log_copy, log_format) == 8);
inline constexpr u32 tcg_log_copy_tail_bytes = 3;

// The fixed part of the log's first event, a TCG_PCR_EVENT (the only event
// form of a TCG 1.2 log), and what follows it in a crypto-agile log: the
// TCG_EfiSpecIDEventStruct as event data.
struct __attribute__((packed)) tcg_pcr_event_head {
  u32 pcr_index;
  u32 event_type;
  u8 digest[20];  // SHA-1
  u32 event_size;
  // event_size bytes of event data follow
};
static_assert(sizeof(tcg_pcr_event_head) == 32);
static_assert(offsetof(tcg_pcr_event_head, pcr_index) == 0);
static_assert(offsetof(tcg_pcr_event_head, event_type) == 4);
static_assert(offsetof(tcg_pcr_event_head, digest) == 8);
static_assert(offsetof(tcg_pcr_event_head, event_size) == 28);

struct __attribute__((packed)) tcg_spec_id_event_head {
  char signature[16];  // "Spec ID Event03" and its 0
  u32 platform_class;
  u8 spec_version_minor;
  u8 spec_version_major;
  u8 spec_errata;
  u8 uintn_size;
  u32 number_of_algorithms;
  // number_of_algorithms {u16 algorithm_id, u16 digest_size} follow
};
static_assert(sizeof(tcg_spec_id_event_head) == 28);
static_assert(offsetof(tcg_spec_id_event_head, number_of_algorithms) == 24);
// In log terms: the count at 56, the algorithm list from 60.
static_assert(sizeof(tcg_pcr_event_head) + offsetof(tcg_spec_id_event_head, number_of_algorithms) == 56);
static_assert(sizeof(tcg_pcr_event_head) + sizeof(tcg_spec_id_event_head) == 60);

struct tcg_algorithm_size {
  u16 algorithm_id;
  u16 digest_size;
};
static_assert(sizeof(tcg_algorithm_size) == 4);
static_assert(offsetof(tcg_algorithm_size, digest_size) == 2);

// The head of a final-events table (TCG2 or CC): the events follow at 16.
struct efi_final_events_table_head {
  u64 version;
  u64 number_of_events;
};
static_assert(sizeof(efi_final_events_table_head) == 16);
static_assert(offsetof(efi_final_events_table_head, number_of_events) == 8);

inline constexpr u32 tcg_event_type_no_action = 3;

// What the firmware's figures are held to before anything is read or
// copied: a log (and the final-events table's events together) of at most
// 16 MiB, far above any real log, and at most 16 hash algorithms, more
// than the TPM defines. Beyond either the firmware's figures are not
// trusted.
inline constexpr u32 event_log_max_bytes = 16u << 20;
inline constexpr u32 event_log_max_algorithms = 16;

// The size of the crypto-agile event (TCG_PCR_EVENT2) at event, read
// against the log's first event at log_header (the "Spec ID Event03"
// header that names each algorithm's digest size); 0 when the header is not
// such a header, the event's digests do not match it, or the figures
// exceed the bounds above.
u32 crypto_agile_event_size(u64 event, u64 log_header);

// Copies the firmware's event log (TCG2 protocol, crypto-agile form, else
// TCG 1.2 form; otherwise the CC measurement protocol's crypto-agile log)
// into a tcg_log_copy installed under tcg_log_copy_table_guid. Only an
// allocation failure is reported; otherwise without a log (or with one
// whose figures are out of bounds) nothing is installed.
void publish_event_log_copy();

}  // namespace boot
