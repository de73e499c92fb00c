// The firmware's final memory map into the block's E820 map (with the
// overflow record), and the unaccepted-memory table built over it.
//   - The conversion succeeds and every descriptor of a kept type lies
//     inside an E820 entry of its type; entries never wrap; the block never
//     claims more than 128 entries, the rest is in the record.
//   - The table built for the map's unaccepted memory is one its own check
//     accepts, and covers that memory.
//   - Recording the unaccepted descriptors in it (the rest accepted through
//     a simulated TDX module) marks only whole units inside unaccepted
//     memory, and every unaccepted page ends up either marked or accepted.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "boot/confidential/accept_memory.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "boot/uefi/boot_options.h"
#include "boot/uefi/e820_convert.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fake/fake_machine.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/block_builder.h"

using namespace boot;

namespace {

struct span {
  u64 start, end;  // [start, end)
};

// Merged, sorted spans.
std::vector<span> merged(std::vector<span> spans) {
  std::sort(spans.begin(), spans.end(), [](const span& a, const span& b) { return a.start < b.start; });
  std::vector<span> out;
  for (const span& s : spans) {
    if (s.end <= s.start) continue;
    if (!out.empty() && s.start <= out.back().end) {
      out.back().end = std::max(out.back().end, s.end);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// Whether merged, sorted spans hold all of s.
bool covered(const std::vector<span>& spans, span s) {
  auto it = std::upper_bound(spans.begin(), spans.end(), s.start, [](u64 v, const span& c) { return v < c.start; });
  if (it == spans.begin()) return false;
  --it;
  return it->start <= s.start && s.end <= it->end;
}

// A table of this many bitmap bytes is built and filled; a larger one is
// only checked (its memory would not be worth the time).
constexpr u64 table_build_limit = 1 << 20;

struct too_slow {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz::begin_run();
  fuzz::input in(data, size);
  opt_nosoftreserve = in.flag() ? 1 : 0;
  const bool honour_sp = honour_specific_purpose();
  u64 stride = sizeof(efi_memory_descriptor);
  if (in.flag()) stride += 8 * in.below(4);
  const u64 count = in.below(300);

  std::vector<u8> map_bytes(count * stride + 1);
  std::vector<efi_memory_descriptor> descriptors;
  for (u64 i = 0; i < count; ++i) {
    efi_memory_descriptor d{};
    d.type = in.flag() ? in.u32v() : in.below(16);
    if (in.flag()) {
      d.physical_start = in.u64v() & ~u64{0xfff};
      d.number_of_pages = in.u64v();
    } else {
      // Mostly small, neighbouring pieces: the merges and the unit edges.
      d.physical_start = (in.u32v() % 0x100000) * efi_page_bytes;
      d.number_of_pages = in.below(0x2000);
    }
    d.attribute = in.flag() ? efi_memory_sp : 0;
    std::memcpy(map_bytes.data() + i * stride, &d, sizeof(d));
    descriptors.push_back(d);
  }
  const efi_memory_map_view map{ptr_to_phys(map_bytes.data()), count * stride, stride};

  // The conversion.
  auto block = test::zeroed_block();
  const u64 extension_bytes = e820_extension_bytes(count);
  std::unique_ptr<u8[]> extension(extension_bytes ? new u8[extension_bytes] : nullptr);
  auto* record = reinterpret_cast<handoff_record*>(extension.get());
  // Unaccepted memory is accepted through a simulated TDX module (during
  // the conversion, with no table, all of it).
  tdx_probe_done = 1;
  tdx_guest_flag = 1;
  active_accept_bitmap = nullptr;
  std::vector<span> accepted;
  fake::machine.tdcall_handler = [&](u64, hw::tdcall_regs& regs) -> u64 {
    const u64 level = regs.rcx & 7;
    const u64 address = regs.rcx & ~u64{0xfff};
    accepted.push_back({address, address + (u64{0x1000} << (9 * level))});
    if (accepted.size() > 8192) throw too_slow{};  // far too slow a case to follow
    return 0;
  };
  try {
    FUZZ_CHECK(convert_memory_map_to_e820(*block, map, record, extension_bytes) == efi_status_64::success);
  } catch (const too_slow&) {
    return 0;
  }
  std::vector<e820_range> entries(block->e820_map, block->e820_map + block->e820_used);
  FUZZ_CHECK(block->e820_used <= e820_map_capacity);
  if (block->header_copy.record_chain != 0) {
    FUZZ_CHECK(record != nullptr && block->header_copy.record_chain == ptr_to_phys(record));
    FUZZ_CHECK(block->e820_used == e820_map_capacity && record->kind == handoff_record_kind::e820_overflow);
    FUZZ_CHECK(sizeof(handoff_record) + record->payload_bytes <= extension_bytes);
    const auto* more = reinterpret_cast<const e820_range*>(record->payload);
    entries.insert(entries.end(), more, more + record->payload_bytes / sizeof(e820_range));
  }
  FUZZ_CHECK(entries.size() <= count);
  for (const e820_range& e : entries) FUZZ_CHECK(e.length != 0 && e.base + e.length > e.base);
  for (const efi_memory_descriptor& d : descriptors) {
    const u32 type = e820_type_for(d, honour_sp);
    const u64 bytes = efi_descriptor_bytes(d);
    if (type == e820_type_none || bytes == 0) continue;
    bool found = false;
    for (const e820_range& e : entries)
      if (e.type == type && e.base <= d.physical_start && d.physical_start - e.base + bytes <= e.length) found = true;
    FUZZ_CHECK(found);
  }

  // The unaccepted-memory table over the same map.
  const unaccepted_extent extent = scan_unaccepted_memory(map);
  if (!extent.found) return 0;
  unaccepted_bitmap_table head{};
  head.format_version = 1;
  head.bytes_per_bit = unaccepted_unit_bytes;
  head.first_address = unaccepted_table_first(extent);
  head.bitmap_bytes = unaccepted_table_bitmap_bytes(extent);
  FUZZ_CHECK(check_unaccepted_table(head) == unaccepted_table_verdict::usable);
  u64 table_span = 0;
  FUZZ_CHECK(unaccepted_table_span(head, &table_span));
  FUZZ_CHECK(head.first_address <= extent.low);
  // All of it, but for what lies in the last unit below 2^64, where no
  // table can reach.
  const u64 top = 0 - u64{unaccepted_unit_bytes};
  FUZZ_CHECK(extent.high - head.first_address <= table_span || head.first_address + table_span == top);
  if (head.bitmap_bytes > table_build_limit) return 0;

  // Built by the front end's preparation, over a simulated firmware that
  // has no table yet, in a pool block of exactly its size.
  fake::firmware firmware(fake::firmware_word::bits64, 1);
  efi_status prepared = 1;
  firmware.run_front_end([&] { prepared = prepare_unaccepted_table(map); });
  FUZZ_CHECK(prepared == efi_status_64::success && active_accept_bitmap != nullptr);
  unaccepted_bitmap_table* table = active_accept_bitmap;
  FUZZ_CHECK(firmware.pool().at(ptr_to_phys(table)).bytes == sizeof(unaccepted_bitmap_table) + head.bitmap_bytes);
  FUZZ_CHECK(std::memcmp(table, &head, sizeof(head)) == 0);
  accepted.clear();
  std::vector<span> unaccepted;
  for (const efi_memory_descriptor& d : descriptors) {
    if (d.type != efi_unaccepted_memory) continue;
    const u64 bytes = efi_descriptor_bytes(d);
    if (bytes == 0) continue;
    unaccepted.push_back({d.physical_start, d.physical_start + bytes});
    try {
      record_unaccepted_range(d.physical_start, d.physical_start + bytes);
    } catch (const too_slow&) {
      return 0;
    }
  }
  const std::vector<span> memory = merged(unaccepted);
  std::vector<span> marked;
  const u8* bits = unaccepted_bits(table);
  for (u64 i = 0; i < head.bitmap_bytes * 8; ++i) {
    if (bits[i / 8] == 0) {
      i += 7;
      continue;
    }
    if ((bits[i / 8] >> (i % 8) & 1) == 0) continue;
    const u64 unit_start = head.first_address + i * unaccepted_unit_bytes;
    const span unit{unit_start, unit_start + unaccepted_unit_bytes};
    FUZZ_CHECK(unit.end > unit.start && covered(memory, unit));
    marked.push_back(unit);
  }
  const std::vector<span> accepted_runs = merged(accepted);
  for (const span& a : accepted_runs) FUZZ_CHECK(covered(memory, a));
  std::vector<span> handled = merged(marked);
  handled.insert(handled.end(), accepted_runs.begin(), accepted_runs.end());
  const std::vector<span> all = merged(handled);
  for (const span& s : memory) FUZZ_CHECK(covered(all, s));
  return 0;
}
