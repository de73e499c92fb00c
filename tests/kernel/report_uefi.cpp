// The test kernel's report of the UEFI hand-over: the block's UEFI fields,
// the firmware's system table, the final memory map and the configuration
// tables, and what the front end left for the kernel through those tables
// (the initial RAM disk's location, the measurement log copy, the seed).
#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_tables.h"
#include "boot/uefi/measurement.h"
#include "tests/efi_loader/efi_loader_abi.h"
#include "tests/kernel/kernel_facts.h"

namespace boot::test_kernel {
namespace {

// More descriptors than any firmware map holds: a larger count is a broken
// size field, not a map.
constexpr u64 uefi_map_report_limit = 1024;
constexpr u64 uefi_config_report_limit = 256;

// Whether the block says a UEFI front end built it: the four tag bytes read
// "EL64" or "EL32"; any other tag is a non-UEFI boot, whatever the other
// fields hold.
bool uefi_tag_is(const uefi_handoff_info& u, const char* tag) {
  for (int i = 0; i < 4; ++i)
    if (u.loader_tag[i] != tag[i]) return false;
  return true;
}

// The firmware's system table header and the final memory map the front end
// handed over, one descriptor per line. "absent" without a UEFI tag or
// without an address, "unreachable" beyond the kernel's reach.
void print_uefi_tables(const uefi_handoff_info& u) {
  bool uefi = uefi_tag_is(u, "EL64") || uefi_tag_is(u, "EL32");
  u64 table = uefi_system_table_address(u);
  put_text("uefi_system_table_signature=");
  if (!uefi || table == 0) {
    put_text("absent\n");
  } else if (!reachable(table, sizeof(efi_table_header)) ||
             in_run_area(table, sizeof(efi_table_header))) {
    put_text("unreachable\n");
  } else {
    const efi_table_header& header = *phys_to_ptr<const efi_table_header>(table);
    put_hex(header.signature);
    put_char('\n');
    put_fact("uefi_system_table_revision", header.revision);
  }

  put_fact("uefi_descriptor_version", u.descriptor_version);
  u64 map = uefi_memory_map_address(u);
  u64 count = efi_memory_map_count(u.memory_map_bytes, u.descriptor_size);
  put_text("uefi_map_count=");
  if (!uefi || map == 0) {
    put_text("absent\n");
    return;
  }
  if (!reachable(map, count * u.descriptor_size)) {
    put_text("unreachable\n");
    return;
  }
  if (in_run_area(map, count * u.descriptor_size)) fail("UEFI memory map inside the kernel's run area");
  if (count > uefi_map_report_limit) fail("UEFI memory map with more than 1024 descriptors");
  put_decimal(count);
  put_char('\n');
  for (u64 i = 0; i < count; ++i) {
    const efi_memory_descriptor& d = *phys_to_ptr<const efi_memory_descriptor>(map + i * u.descriptor_size);
    put_text("uefi_map.");
    put_decimal(i);
    put_char('=');
    put_decimal(d.type);
    put_char(',');
    put_hex(d.physical_start);
    put_char(',');
    put_hex(d.number_of_pages);
    put_char(',');
    put_hex(d.attribute);
    put_char('\n');
  }
}

// The firmware's configuration tables, as the system table the front end
// handed over lists them (64- or 32-bit entries after the block's tag).
// `config_table_address` finds one by GUID; the report lists them all.
struct uefi_config_tables {
  u64 entries;  // physical address of the array, 0 when absent or unreachable
  u64 count;
  bool wide;  // 64-bit firmware
};

uefi_config_tables uefi_config_tables_of(const uefi_handoff_info& u) {
  uefi_config_tables t{0, 0, uefi_tag_is(u, "EL64")};
  u64 table = uefi_system_table_address(u);
  if ((!t.wide && !uefi_tag_is(u, "EL32")) || table == 0) return t;
  u64 table_bytes = t.wide ? sizeof(efi_system_table_64) : sizeof(efi_system_table_32);
  if (!reachable(table, table_bytes) || in_run_area(table, table_bytes)) return t;
  u64 entries = 0;
  u64 count = 0;
  u64 entry_bytes = 0;
  if (t.wide) {
    const auto& st = *phys_to_ptr<const efi_system_table_64>(table);
    entries = st.configuration_table;
    count = st.number_of_table_entries;
    entry_bytes = sizeof(efi_configuration_table_64);
  } else {
    const auto& st = *phys_to_ptr<const efi_system_table_32>(table);
    entries = st.configuration_table;
    count = st.number_of_table_entries;
    entry_bytes = sizeof(efi_configuration_table_32);
  }
  if (count > uefi_config_report_limit) fail("more than 256 configuration tables");
  if (entries == 0 || !reachable(entries, count * entry_bytes) ||
      in_run_area(entries, count * entry_bytes))
    return t;
  t.entries = entries;
  t.count = count;
  return t;
}

void uefi_config_entry(const uefi_config_tables& t, u64 index, efi_guid& guid, u64& address) {
  if (t.wide) {
    const auto& e = phys_to_ptr<const efi_configuration_table_64>(t.entries)[index];
    guid = e.vendor_guid;
    address = e.vendor_table;
  } else {
    const auto& e = phys_to_ptr<const efi_configuration_table_32>(t.entries)[index];
    guid = e.vendor_guid;
    address = e.vendor_table;
  }
}

// The first table under `guid`, 0 when there is none.
u64 config_table_address(const handoff_block& block, const efi_guid& guid) {
  uefi_config_tables t = uefi_config_tables_of(block.uefi);
  for (u64 i = 0; i < t.count; ++i) {
    efi_guid g;
    u64 address;
    uefi_config_entry(t, i, g, address);
    if (g == guid) return address;
  }
  return 0;
}

// A GUID in its text form (8-4-4-4-12, the first three groups little-endian).
void put_guid(const efi_guid& g) {
  static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) put_char('-');
    put_hex_digits(g.bytes[order[i]], 2);
  }
}

void print_uefi_config_tables(const uefi_handoff_info& u) {
  uefi_config_tables t = uefi_config_tables_of(u);
  put_text("uefi_config_count=");
  put_decimal(t.count);
  put_char('\n');
  for (u64 i = 0; i < t.count; ++i) {
    efi_guid g;
    u64 address;
    uefi_config_entry(t, i, g, address);
    put_text("uefi_config.");
    put_decimal(i);
    put_char('=');
    put_guid(g);
    put_char(',');
    put_hex(address);
    put_char('\n');
  }
}

}  // namespace

// The block's UEFI fields as they stand, then the tables they lead to.
void print_uefi(const handoff_block& block) {
  const uefi_handoff_info& u = block.uefi;
  bool printable = true;
  for (char c : u.loader_tag) printable = printable && c > 0x20 && c < 0x7f;
  put_text("uefi_tag=");
  if (printable) {
    for (char c : u.loader_tag) put_char(c);
  } else {
    // The four bytes in memory order.
    put_text("0x");
    for (char c : u.loader_tag) put_hex_digits(static_cast<u8>(c), 2);
  }
  put_char('\n');
  put_fact("uefi_system_table", uefi_system_table_address(u));
  put_text("uefi_memory_map=");
  put_hex(uefi_memory_map_address(u));
  put_char(',');
  put_hex(u.memory_map_bytes);
  put_char(',');
  put_hex(u.descriptor_size);
  put_char('\n');
  print_uefi_tables(u);
  print_uefi_config_tables(u);
}

// Where the front end says it put the initial RAM disk (its configuration
// table under the RAM disk's media GUID): start,length, or absent.
void print_initrd_location(const handoff_block& block) {
  u64 record = config_table_address(block, initrd_media_guid);
  put_text("initrd_location=");
  if (record == 0) {
    put_text("absent\n");
  } else if (!reachable(record, 16) || in_run_area(record, 16)) {
    put_text("unreachable\n");
  } else {
    const u64* fields = phys_to_ptr<const u64>(record);
    put_hex(fields[0]);
    put_char(',');
    put_hex(fields[1]);
    put_char('\n');
  }
}

namespace {

// The measurement log copy: at most this many bytes are read, this many
// events walked and this many of them reported in full; the walk stops at
// the first figure that leaves the log.
constexpr u64 event_log_report_max_bytes = 16u << 20;
constexpr u32 event_log_walk_limit = 4096;
constexpr u32 event_log_pcr_report_limit = 32;
constexpr u32 event_log_tagged_text_limit = 64;
// The TPM's identifier of SHA-256, whose digests the report shows.
constexpr u16 tpm_algorithm_sha256 = 0x000b;

template <typename T>
T load_unaligned(u64 address) {
  T value;
  memcpy(&value, phys_to_ptr<const void>(address), sizeof value);
  return value;
}

void put_hex_bytes(u64 address, u64 count) {
  for (u64 i = 0; i < count; ++i) put_hex_digits(*phys_to_ptr<const u8>(address + i), 2);
}

// What the walk of a crypto-agile log found: the algorithms its first event
// names, and how far the walk came.
struct event_log_walk {
  u32 algorithms = 0;
  tcg_algorithm_size algorithm[event_log_max_algorithms] = {};
  u32 events = 0;
  u32 reported = 0;
  const char* stopped = nullptr;  // why the walk ended early, nullptr at the log's end
};

// One event of the measured register: type, its SHA-256 digest (or "none"),
// its data size, and for a tagged event its id and data (both hex), else
// the FNV-1a 64 of its data.
void print_measured_event(u32 index, u32 event_type, u64 sha256, u64 data, u32 data_bytes) {
  put_text("event_log_pcr9.");
  put_decimal(index);
  put_char('=');
  put_hex(event_type);
  put_char(',');
  if (sha256 == 0) {
    put_text("none");
  } else {
    put_hex_bytes(sha256, 32);
  }
  put_char(',');
  put_hex(data_bytes);
  put_char(',');
  const u32 tag_head = 8;
  u32 tagged_bytes = data_bytes >= tag_head ? load_unaligned<u32>(data + 4) : 0;
  if (event_type == tcg_event_type_tag && data_bytes >= tag_head && tagged_bytes <= data_bytes - tag_head &&
      tagged_bytes <= event_log_tagged_text_limit) {
    put_text("tag=");
    put_hex(load_unaligned<u32>(data));
    put_char(':');
    put_hex_bytes(data + tag_head, tagged_bytes);
  } else {
    put_text("fnv=");
    put_hex(fnv1a64(phys_to_ptr<const u8>(data), data_bytes));
  }
  put_char('\n');
}

// Walks the crypto-agile log at [log, log + bytes): its first event, a
// TCG 1.2-form "Spec ID Event03" header listing the algorithms and their
// digest sizes, then event after event, each length checked against what
// is left of the log.
void walk_crypto_agile_log(u64 log, u64 bytes, event_log_walk& walk) {
  if (bytes < sizeof(tcg_pcr_event_head)) {
    walk.stopped = "header beyond the log";
    return;
  }
  const tcg_pcr_event_head head = load_unaligned<tcg_pcr_event_head>(log);
  const u64 header_end = u64{sizeof(tcg_pcr_event_head)} + head.event_size;
  if (head.event_size < sizeof(tcg_spec_id_event_head) || header_end > bytes) {
    walk.stopped = "header beyond the log";
    return;
  }
  const tcg_spec_id_event_head spec = load_unaligned<tcg_spec_id_event_head>(log + sizeof head);
  static constexpr char signature[16] = "Spec ID Event03";
  bool signed_header = head.pcr_index == 0 && head.event_type == tcg_event_type_no_action;
  for (u32 i = 0; i < sizeof signature; ++i) signed_header = signed_header && spec.signature[i] == signature[i];
  if (!signed_header) {
    walk.stopped = "no Spec ID Event03 header";
    return;
  }
  if (spec.number_of_algorithms == 0 || spec.number_of_algorithms > event_log_max_algorithms ||
      sizeof spec + u64{spec.number_of_algorithms} * sizeof(tcg_algorithm_size) > head.event_size) {
    walk.stopped = "algorithm count out of bounds";
    return;
  }
  walk.algorithms = spec.number_of_algorithms;
  for (u32 i = 0; i < walk.algorithms; ++i)
    walk.algorithm[i] =
        load_unaligned<tcg_algorithm_size>(log + sizeof head + sizeof spec + i * sizeof(tcg_algorithm_size));

  u64 offset = header_end;
  while (offset < bytes) {
    if (walk.events == event_log_walk_limit) {
      walk.stopped = "too many events";
      return;
    }
    // PCRIndex, EventType, the digest count.
    if (bytes - offset < 12) {
      walk.stopped = "event beyond the log";
      return;
    }
    const u32 pcr = load_unaligned<u32>(log + offset);
    const u32 event_type = load_unaligned<u32>(log + offset + 4);
    const u32 digests = load_unaligned<u32>(log + offset + 8);
    if (digests == 0 || digests > walk.algorithms) {
      walk.stopped = "digest count out of bounds";
      return;
    }
    u64 p = offset + 12;
    u64 sha256 = 0;
    for (u32 d = 0; d < digests; ++d) {
      if (bytes - p < 2) {
        walk.stopped = "event beyond the log";
        return;
      }
      const u16 algorithm = load_unaligned<u16>(log + p);
      p += 2;
      u32 j = 0;
      while (j < walk.algorithms && walk.algorithm[j].algorithm_id != algorithm) ++j;
      if (j == walk.algorithms) {
        walk.stopped = "digest of an algorithm the header does not name";
        return;
      }
      const u16 size = walk.algorithm[j].digest_size;
      if (bytes - p < size) {
        walk.stopped = "event beyond the log";
        return;
      }
      if (algorithm == tpm_algorithm_sha256 && size == 32) sha256 = log + p;
      p += size;
    }
    if (bytes - p < 4) {
      walk.stopped = "event beyond the log";
      return;
    }
    const u32 data_bytes = load_unaligned<u32>(log + p);
    p += 4;
    if (bytes - p < data_bytes) {
      walk.stopped = "event data beyond the log";
      return;
    }
    if (pcr == measured_pcr) {
      if (walk.reported < event_log_pcr_report_limit)
        print_measured_event(walk.reported, event_type, sha256, log + p, data_bytes);
      ++walk.reported;
    }
    ++walk.events;
    offset = p + data_bytes;
  }
}

}  // namespace

// The copy of the firmware's measurement log the front end left for the
// kernel (its header, absent without one), and in a crypto-agile log the
// events of PCR 9, which the front end's own measurements go to.
void print_event_log(const handoff_block& block) {
  const u64 record = config_table_address(block, tcg_log_copy_table_guid);
  put_text("event_log=");
  if (record == 0) {
    put_text("absent\n");
    return;
  }
  if (!reachable(record, sizeof(tcg_log_copy)) || in_run_area(record, sizeof(tcg_log_copy))) {
    put_text("unreachable\n");
    return;
  }
  const tcg_log_copy head = load_unaligned<tcg_log_copy>(record);
  const u64 total = u64{sizeof head} + head.log_bytes + tcg_log_copy_tail_bytes;
  if (head.log_bytes > event_log_report_max_bytes || !reachable(record, total) || in_run_area(record, total)) {
    put_text("unreachable\n");
    return;
  }
  put_hex(record);
  put_char('\n');
  put_fact("event_log_bytes", head.log_bytes);
  put_fact("event_log_final_events_logged", head.final_events_logged);
  put_fact("event_log_format", head.log_format);
  // The firmware's final-events table goes on growing after the copy (the
  // events of leaving the boot services land only there): how many it holds
  // now, beside the bytes it held when the copy was taken.
  const u64 final_table = config_table_address(block, efi_tcg2_final_events_table_guid);
  put_text("event_log_final_table_events=");
  if (final_table == 0) {
    put_text("absent\n");
  } else if (!reachable(final_table, sizeof(efi_final_events_table_head)) ||
             in_run_area(final_table, sizeof(efi_final_events_table_head))) {
    put_text("unreachable\n");
  } else {
    put_hex(load_unaligned<efi_final_events_table_head>(final_table).number_of_events);
    put_char('\n');
  }
  // The three bytes after the log.
  put_fact("event_log_tail", load_unaligned<u32>(record + sizeof head + head.log_bytes) & 0xffffff);
  if (head.log_format != efi_tcg2_event_log_format_tcg_2) return;

  event_log_walk walk;
  walk_crypto_agile_log(record + sizeof head, head.log_bytes, walk);
  put_text("event_log_algorithms=");
  for (u32 i = 0; i < walk.algorithms; ++i) {
    if (i != 0) put_char(',');
    put_hex(walk.algorithm[i].algorithm_id);
    put_char(':');
    put_hex(walk.algorithm[i].digest_size);
  }
  put_char('\n');
  put_fact("event_log_events", walk.events);
  put_fact("event_log_pcr9_count", walk.reported);
  put_text("event_log_walk=");
  put_text(walk.stopped == nullptr ? "ok" : walk.stopped);
  put_char('\n');
}

namespace {

// A seed table longer than this is taken for a broken length field: no
// source the front end merges comes near it.
constexpr u64 boot_seed_report_limit = 1ull << 20;
// Seeds up to this many bytes are also printed byte by byte.
constexpr u64 boot_seed_hex_limit = 1024;
constexpr efi_guid seed_witness_guid = efi_guid_text(EFI_LOADER_SEED_WITNESS_GUID);

// A seed table's u32 length and its bytes, under `prefix`: <prefix>=<address>
// (or absent, unreachable, oversized), then <prefix>_length,
// <prefix>_fnv64 and, when short, <prefix>_hex.
void print_seed_table(const char* prefix, u64 table) {
  auto key = [prefix](const char* suffix) {
    put_text(prefix);
    put_text(suffix);
  };
  key("=");
  if (table == 0) {
    put_text("absent\n");
    return;
  }
  if (!reachable(table, sizeof(u32)) || in_run_area(table, sizeof(u32))) {
    put_text("unreachable\n");
    return;
  }
  u64 length = *phys_to_ptr<const u32>(table);
  bool readable = length <= boot_seed_report_limit && reachable(table + sizeof(u32), length) &&
                  !in_run_area(table + sizeof(u32), length);
  if (readable) {
    put_hex(table);
  } else {
    put_text(length > boot_seed_report_limit ? "oversized" : "unreachable");
  }
  put_char('\n');
  key("_length=");
  put_hex(length);
  put_char('\n');
  if (!readable) return;
  const u8* bytes = phys_to_ptr<const u8>(table + sizeof(u32));
  key("_fnv64=");
  put_hex(fnv1a64(bytes, length));
  put_char('\n');
  if (length <= boot_seed_hex_limit) {
    key("_hex=");
    for (u64 i = 0; i < length; ++i) put_hex_digits(bytes[i], 2);
    put_char('\n');
  }
}

}  // namespace

// The seed the front end left for the kernel (its configuration table under
// rng_seed_table_guid: a u32 length, then that many bytes):
// rng_seed=<address>|absent|unreachable|oversized, then its length, the
// bytes' FNV-1a 64 and, when short, the bytes themselves in hex.
void print_boot_seed(const handoff_block& block) {
  print_seed_table("rng_seed", config_table_address(block, rng_seed_table_guid));
  // A table an EFI test loader left, where it left it: the front end may
  // have merged it into its own and wiped and freed it.
  u64 earlier = config_table_address(block, seed_witness_guid);
  if (earlier != 0) print_seed_table("rng_seed_earlier", earlier);
}

}  // namespace boot::test_kernel
