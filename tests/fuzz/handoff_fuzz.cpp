// A loader's block and its record chain: records laid out in one buffer at
// offsets the input picks, linked to each other, to themselves, to nothing
// or to addresses beyond the physical-address width. Checked against a plain
// model of the bounded walk:
//   - the walk visits each record only while its header and payload lie
//     below the limit, and never more than the walk limit;
//   - find_handoff_record answers the model's first record of a kind (null
//     when that one is too short);
//   - append_handoff_record either links the new record as the last one
//     with the chain ended there, or refuses and changes nothing;
//   - scrubbing keeps the kept ranges and zeroes the rest.
#include <cstring>
#include <vector>

#include "boot/runtime/cpu_features.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/block_builder.h"

using namespace boot;

namespace {

constexpr u64 arena_bytes = 0x4000;

// The records the model visits, in order: addresses.
std::vector<u64> model_walk(u64 head, u64 limit) {
  std::vector<u64> out;
  u64 address = head;
  for (u32 visited = 0; address != 0 && visited < handoff_record_walk_limit; ++visited) {
    if (address >= limit || limit - address < sizeof(handoff_record)) break;
    const auto* r = phys_to_ptr<const handoff_record>(address);
    if (limit - address - sizeof(handoff_record) < r->payload_bytes) break;
    out.push_back(address);
    address = r->next_addr;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz::begin_run();
  fuzz::input in(data, size);
  std::vector<u8> arena(arena_bytes + sizeof(handoff_record));
  const u64 base = ptr_to_phys(arena.data());
  const u64 new_record_at = base + arena_bytes;  // the record to append, outside the chain's room

  // Up to 24 records at input-chosen offsets (headers may overlap).
  const unsigned count = in.below(25);
  std::vector<u64> places;
  // On 16-byte steps, so that no two headers overlap in part (a record's
  // payload may still run over others).
  for (unsigned i = 0; i < count; ++i) places.push_back(base + 16 * in.below(arena_bytes / 16 - 1));
  const u32 kinds[] = {handoff_record_kind::e820_overflow, handoff_record_kind::pci_rom,
                       handoff_record_kind::firmware_tables, handoff_record_kind::placement_windows,
                       handoff_record_kind::cc_blob_pointer, handoff_record_kind::external_data};
  for (unsigned i = 0; i < count; ++i) {
    handoff_record r{};
    r.kind = in.flag() ? kinds[in.below(6)] : in.u32v();
    r.payload_bytes = in.flag() ? in.below(64) : in.u32v();
    const u8 link = in.byte();
    if (link < 0x20) r.next_addr = 0;
    else if (link < 0x30) r.next_addr = u64{1} << (52 + link % 12);  // beyond the width
    else if (link < 0x38) r.next_addr = base + arena_bytes - 8 * (1 + in.below(2));  // at the limit's edge
    else r.next_addr = count ? places[link % count] : 0;
    std::memcpy(phys_to_ptr<void>(places[i]), &r, sizeof(r));
  }

  auto block = test::zeroed_block();
  block->header_copy.record_chain = count ? places[0] : 0;
  // Every record lies in the arena: a limit at its end keeps the walk there.
  const u64 limit = base + arena_bytes;
  std::vector<u64> model = model_walk(block->header_copy.record_chain, limit);
  std::vector<u64> seen;
  walk_handoff_records_below(*block, limit, [&](const handoff_record& r) {
    seen.push_back(ptr_to_phys(&r));
    FUZZ_CHECK(ptr_to_phys(&r) >= base && ptr_to_phys(&r) + sizeof(r) + r.payload_bytes <= limit);
    return true;
  });
  FUZZ_CHECK(seen == model);
  FUZZ_CHECK(seen.size() <= handoff_record_walk_limit);

  // find: the first of the kind decides. Walked with the width as the limit,
  // so only when the chain stays in the arena.
  const std::vector<u64> wide = model_walk(block->header_copy.record_chain, physical_limit());
  bool in_arena = true;
  for (u64 a : wide) in_arena = in_arena && a >= base && a < limit;
  for (u32 kind : kinds) {
    if (!in_arena) break;
    const handoff_record* expected = nullptr;
    for (u64 a : wide) {
      const auto* r = phys_to_ptr<const handoff_record>(a);
      if (r->kind != kind) continue;
      if (r->payload_bytes >= handoff_record_min_payload(kind)) expected = r;
      break;
    }
    FUZZ_CHECK(find_handoff_record(*block, kind) == expected);
  }

  // append: the new record becomes the last one, or nothing changes.
  if (in_arena) {
    auto* fresh = phys_to_ptr<handoff_record>(new_record_at);
    fresh->next_addr = 0x1234;
    fresh->kind = handoff_record_kind::pci_rom;
    fresh->payload_bytes = 0;
    const std::vector<u8> before(arena.begin(), arena.begin() + arena_bytes);
    const u64 head_before = block->header_copy.record_chain;
    const bool appended = append_handoff_record(*block, fresh, nullptr);
    if (appended) {
      const std::vector<u64> after = model_walk(block->header_copy.record_chain, physical_limit());
      FUZZ_CHECK(!after.empty() && after.back() == new_record_at && fresh->next_addr == 0);
    } else {
      FUZZ_CHECK(std::memcmp(before.data(), arena.data(), arena_bytes) == 0);
      FUZZ_CHECK(block->header_copy.record_chain == head_before);
    }
  }

  // Scrubbing.
  std::vector<u8> original(reinterpret_cast<u8*>(block.get()), reinterpret_cast<u8*>(block.get()) + sizeof(handoff_block));
  const std::vector<u8> noise = in.rest();
  for (std::size_t i = 0; i < noise.size() && i < original.size(); ++i) original[i] ^= noise[i];
  std::memcpy(block.get(), original.data(), original.size());
  std::vector<u8> scratch(4096);
  scrub_handoff_block(*block, scratch.data());
  const u8* now = reinterpret_cast<const u8*>(block.get());
  std::vector<bool> kept(sizeof(handoff_block), false);
  for (const keep_range& k : handoff_keep_list)
    for (u32 i = 0; i < k.length; ++i) kept[k.offset + i] = true;
  const bool dirty = reinterpret_cast<const handoff_block*>(original.data())->dirty_marker != 0;
  for (std::size_t i = 0; i < sizeof(handoff_block); ++i)
    FUZZ_CHECK(now[i] == ((!dirty || kept[i]) ? original[i] : 0));
  return 0;
}
