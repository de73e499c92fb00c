// The UEFI road's random kernel slot over the input's firmware map
// (descriptor size, types, attributes, any start and length) and request
// (size, alignment, window, specific-purpose memory kept apart or not), with
// the input's random value. Checked against a plain model in 128-bit
// arithmetic: a slot is found exactly when one exists; it is aligned,
// inside the window and wholly inside one descriptor that may hold the
// kernel (conventional, not hot-pluggable, not specific-purpose while that
// is kept apart), a more reliable one whenever any such offers a slot; the
// random value 0 gives the first slot in map order.
#include <cstring>
#include <vector>

#include "boot/firmware/efi_memory.h"
#include "boot/uefi/kernel_alloc.h"
#include "tests/fuzz/fuzz_support.h"

using namespace boot;

namespace {

using wide = unsigned __int128;

struct model_slot {
  bool found = false;
  u64 first = 0;  // the first slot of the first descriptor that offers one
};

// The first slot a descriptor offers, if any.
bool first_slot_in(const efi_memory_descriptor& d, const kernel_slot_window& w, u64* address) {
  const wide start = d.physical_start;
  const wide end = start + wide{d.number_of_pages} * efi_page_bytes;  // one past
  wide low = start > w.minimum ? start : wide{w.minimum};
  low = (low + w.alignment - 1) / w.alignment * w.alignment;
  const wide high = end < wide{w.maximum} + 1 ? end : wide{w.maximum} + 1;
  if (low + w.bytes > high) return false;
  *address = static_cast<u64>(low);
  return true;
}

bool may_hold(const efi_memory_descriptor& d, const kernel_slot_window& w) {
  if (d.type != efi_conventional_memory || (d.attribute & efi_memory_hot_pluggable) != 0) return false;
  return !(w.honour_specific_purpose && (d.attribute & efi_memory_sp) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz::input in(data, size);
  u64 stride = sizeof(efi_memory_descriptor);
  if (in.flag()) stride = in.below(96);
  const unsigned count = in.below(48);
  kernel_slot_request request{};
  request.size = in.flag() ? in.u64v() : in.below(0x4000000);
  request.alignment = in.flag() ? in.u64v() : u64{1} << in.below(32);
  request.minimum = in.flag() ? in.u64v() : (in.flag() ? kernel_alloc_minimum : 0);
  request.maximum = in.flag() ? in.u64v() : (in.flag() ? ~u64{0} : 0xffffffff);
  request.honour_specific_purpose = in.flag();
  const u32 random = in.flag() ? 0 : in.u32v();

  std::vector<efi_memory_descriptor> descriptors;
  std::vector<u8> map(count * stride + 1, 0xa5);
  for (unsigned i = 0; i < count; ++i) {
    efi_memory_descriptor d{};
    d.type = in.flag() ? efi_conventional_memory : in.below(16);
    d.physical_start = in.flag() ? in.u64v() & ~u64{0xfff} : (in.u64v() % (u64{1} << 36)) & ~u64{0xfff};
    d.number_of_pages = in.flag() ? in.u64v() : in.below(0x40000);
    const u8 a = in.byte();
    d.attribute = (a & 1 ? efi_memory_more_reliable : 0) | (a & 2 ? efi_memory_sp : 0) |
                  (a & 4 ? efi_memory_hot_pluggable : 0) | efi_memory_wb;
    descriptors.push_back(d);
    if (stride >= sizeof(d)) std::memcpy(map.data() + i * stride, &d, sizeof d);
  }
  if (stride < sizeof(efi_memory_descriptor)) descriptors.clear();  // no descriptors at all

  kernel_slot_window window{};
  const bool describable = kernel_slot_window_for(request, &window);
  kernel_slot slot{0x1234, 0x5678};
  const efi_memory_map_view view{ptr_to_phys(map.data()), count * stride, stride};
  const efi_status status = choose_kernel_slot(view, request, random, &slot);
  if (!describable) {
    FUZZ_CHECK(status == efi_status_64::invalid_parameter && slot.address == 0x1234);
    return 0;
  }
  FUZZ_CHECK(window.alignment >= efi_page_bytes && (window.alignment & (window.alignment - 1)) == 0);
  FUZZ_CHECK(window.bytes % efi_page_bytes == 0 && window.bytes >= request.size);

  model_slot any, reliable;
  for (const efi_memory_descriptor& d : descriptors) {
    u64 first = 0;
    if (!may_hold(d, window) || !first_slot_in(d, window, &first)) continue;
    if (!any.found) any = {true, first};
    if ((d.attribute & efi_memory_more_reliable) != 0 && !reliable.found) reliable = {true, first};
  }
  if (!any.found) {
    FUZZ_CHECK(status == efi_status_64::out_of_resources && slot.address == 0x1234);
    return 0;
  }
  FUZZ_CHECK(status == efi_status_64::success);
  FUZZ_CHECK(slot.pages * efi_page_bytes == window.bytes);
  FUZZ_CHECK(slot.address % window.alignment == 0 && slot.address >= window.minimum);
  FUZZ_CHECK(wide{slot.address} + window.bytes - 1 <= window.maximum);
  bool inside = false, inside_reliable = false;
  for (const efi_memory_descriptor& d : descriptors) {
    if (!may_hold(d, window)) continue;
    const wide end = wide{d.physical_start} + wide{d.number_of_pages} * efi_page_bytes;
    if (slot.address >= d.physical_start && wide{slot.address} + window.bytes <= end) {
      inside = true;
      if ((d.attribute & efi_memory_more_reliable) != 0) inside_reliable = true;
    }
  }
  FUZZ_CHECK(inside);
  if (reliable.found) FUZZ_CHECK(inside_reliable);
  if (random == 0) FUZZ_CHECK(slot.address == (reliable.found ? reliable.first : any.first));
  return 0;
}
