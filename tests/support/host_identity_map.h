// The boot identity map over host pages: a top table and a page pool in one
// page-aligned allocation, set up as the decompressor's globals
// (ident_top_table, boot_page_pool, boot_ident_map), so that tests run the
// identity map's own code on real memory.
#pragma once

#include "boot/runtime/base.h"

namespace boot::test {

class host_identity_map {
 public:
  // pages: the top table plus the pool. With an encryption bit, it is set in
  // enc_bit_mask, taken out of phys_addr_mask and put in every new entry, as
  // in an SEV guest; without one the masks are left alone.
  explicit host_identity_map(u64 pages, u64 enc_bit = 0);
  ~host_identity_map();
  host_identity_map(const host_identity_map&) = delete;
  host_identity_map& operator=(const host_identity_map&) = delete;

  // The entry that maps address: the 4 KiB entry, or the 2 MiB or 1 GiB one
  // that covers it; 0 when a table on the way is missing.
  u64 entry(u64 address) const;
  // Leaves no page for new tables (a 2 MiB page can no longer be split).
  void use_up_pool();

 private:
  u64 enc_bit_;
  u8* pages_ = nullptr;
};

}  // namespace boot::test
