// The image's answers to where physical memory lies: the first MiB at
// physical 0 (the identity map makes it addressable), the image and its
// areas from its own symbols, read PC-relative wherever the image runs.
#include "boot/runtime/phys_memory.h"

#include "boot/runtime/extract.h"

// The image's first byte and its page-table area, placed by the linker
// script; hidden, so they are reached PC-relative wherever the image runs.
extern "C" boot::u8 head32_entry[];
extern "C" boot::u8 head_page_tables[];

namespace boot {

u8* low_memory(u64 address) {
  u64 at = address;
  // Callers pass small constant addresses (the BIOS data area's words), which
  // the compiler, once it sees them, takes for arithmetic on a null pointer;
  // hide the value from it.
  asm("" : "+r"(at));
  return phys_to_ptr<u8>(at);
}

u64 image_run_address() { return ptr_to_phys(head32_entry); }

u64 page_table_area_address() { return ptr_to_phys(head_page_tables); }

u64 heap_area_address() { return ptr_to_phys(bump_heap_area); }

}  // namespace boot
