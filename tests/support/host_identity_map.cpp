#include "tests/support/host_identity_map.h"

#include <cstdlib>
#include <cstring>

#include "boot/confidential/sev.h"
#include "boot/paging/identity_map.h"

namespace boot::test {

host_identity_map::host_identity_map(u64 pages, u64 enc_bit) : enc_bit_(enc_bit) {
  if (enc_bit != 0) {
    enc_bit_mask = enc_bit;
    phys_addr_mask = 0x000fffffffffffffull & ~enc_bit;  // as the identity map leaves it
  }
  pages_ = static_cast<u8*>(std::aligned_alloc(4096, pages * 4096));
  std::memset(pages_, 0, pages * 4096);
  // The first page is the top table, so the pool starts one page later and is one page smaller.
  boot_page_pool = page_pool{ptr_to_phys(pages_) + 4096, (pages - 1) * 4096, 0};
  ident_top_table = ptr_to_phys(pages_);
  boot_ident_map = ident_mapping_info{};
  boot_ident_map.alloc_page = pool_alloc_page;
  boot_ident_map.context = &boot_page_pool;
  boot_ident_map.leaf_flags = page_leaf_flags | enc_bit;
  boot_ident_map.table_flags = page_table_flags | enc_bit;
}

host_identity_map::~host_identity_map() { std::free(pages_); }

u64 host_identity_map::entry(u64 address) const {
  u64 table = ident_top_table;
  for (int shift = 39; shift >= 12; shift -= 9) {
    const u64 e = phys_to_ptr<u64>(table)[(address >> shift) & 511];
    // The large-page bit counts only at shifts 30 and 21; a 4 KiB entry is returned as it stands,
    // present or not.
    if (shift == 12 || (shift <= 30 && (e & x86::pte::page_size) != 0)) return e;
    if ((e & x86::pte::present) == 0) return 0;
    table = e & 0x000ffffffffff000ull & ~enc_bit_;
  }
  return 0;
}

void host_identity_map::use_up_pool() { boot_page_pool.used = boot_page_pool.size; }

}  // namespace boot::test
