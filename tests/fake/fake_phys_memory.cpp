// Host stand-in for where physical memory lies: whatever the tests said.
#include "tests/fake/fake_phys_memory.h"

#include "boot/runtime/extract.h"

namespace boot {
namespace fake {
namespace {
// Shared by the whole test process: a value set by one test stays until it is set again or reset.
u64 low_memory_base = 0;
u64 image_address = 0;
u64 page_table_area = 0;
u64 heap_area = 0;
}  // namespace

void set_low_memory_base(u64 base) { low_memory_base = base; }
void set_image_address(u64 address) { image_address = address; }
void set_page_table_area_address(u64 address) { page_table_area = address; }
void set_heap_area_address(u64 address) { heap_area = address; }

void reset_phys_memory() {
  low_memory_base = 0;
  image_address = 0;
  page_table_area = 0;
  heap_area = 0;
}
}  // namespace fake

// The sum is a host address: with base 0x10000000, address 0x400 is the byte at 0x10000400. No
// bounds are checked here.
u8* low_memory(u64 address) { return phys_to_ptr<u8>(fake::low_memory_base + address); }
u64 image_run_address() { return fake::image_address; }
u64 page_table_area_address() { return fake::page_table_area; }
// Zero serves as the unset mark, so this cannot answer address 0.
u64 heap_area_address() {
  return fake::heap_area != 0 ? fake::heap_area : ptr_to_phys(bump_heap_area);
}

}  // namespace boot
