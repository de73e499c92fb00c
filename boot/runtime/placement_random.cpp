#include "boot/runtime/placement_random.h"

#include "boot/runtime/build_constants.h"
#include "boot/runtime/console.h"
#include "boot/runtime/cpu_features.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/machine.h"
#include "boot/runtime/string_lib.h"

namespace boot {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr u64 fold_multiplier = 0x5d6008cbf3848dd3ull;
constexpr int rdrand_attempts = 10;

// i8254 programmable interval timer, counter 0.
constexpr u16 i8254_control_port = 0x43;
constexpr u16 i8254_counter0_port = 0x40;
// Read-back command: latch count and status of counter 0.
constexpr u8 i8254_readback_counter0 = 0xc2;
// Status bit: the counter has not yet loaded its count.
constexpr u8 i8254_status_null_count = 0x40;

u64 rotate_right(u64 value, unsigned bits) { return (value >> bits) | (value << (64 - bits)); }

u64 mix_words(u64 hash, const u8* bytes, u64 words) {
  for (u64 i = 0; i < words; ++i) hash = rotate_right(hash, 7) ^ load_u64(bytes + i * 8);
  return hash;
}

u64 read_i8254_count() {
  u8 low = 0;
  u8 high = 0;
  for (int attempt = 0; attempt < i8254_readback_limit; ++attempt) {
    port_access.write8(i8254_readback_counter0, i8254_control_port);
    u8 status = port_access.read8(i8254_counter0_port);
    low = port_access.read8(i8254_counter0_port);
    high = port_access.read8(i8254_counter0_port);
    if ((status & i8254_status_null_count) == 0) break;
  }
  return u64{high} * 256 + low;
}

}  // namespace

u64 placement_random_u64(const char*) {
  // The version text and the block differ from build to build and from
  // machine to machine; they are all that a machine without RDRAND or TSC
  // offers besides the timer.
  const char* version = image_version_text();
  u64 hash = mix_words(0, reinterpret_cast<const u8*>(version), (strlen(version) + 1) / 8);
  hash = mix_words(hash, reinterpret_cast<const u8*>(current_handoff_block),
                   sizeof(handoff_block) / 8);

  bool need_timer = true;
  if (cpu_has_feature(cpu_feature::rdrand)) {
    for (int attempt = 0; attempt < rdrand_attempts; ++attempt) {
      u64 value;
      if (hw::rdrand64(&value)) {
        hash ^= value;
        need_timer = false;
        break;
      }
    }
  }
  if (cpu_has_feature(cpu_feature::tsc)) {
    hash ^= hw::rdtsc();
    need_timer = false;
  }
  if (need_timer) hash ^= read_i8254_count();

  // Spreads every input bit over the whole result.
  const u128 product = static_cast<u128>(hash) * fold_multiplier;
  return static_cast<u64>(product) + static_cast<u64>(product >> 64);
}

}  // namespace boot
