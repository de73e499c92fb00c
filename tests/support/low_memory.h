// Host memory below 4 GiB for tests whose records must lie below a narrow
// physical-address width, or whose addresses must fit 32-bit fields (a
// 32-bit firmware's tables, an RSDT, the command-line pointer's low half).
// mmap with MAP_32BIT puts it in the first 2 GiB. The size is rounded up to
// whole pages and starts zeroed. An optional inaccessible guard page follows
// the end, so that a read past something placed at the end faults.
#pragma once

#include <cstddef>
#include <span>

#include "boot/runtime/base.h"

namespace boot::test {

class low_memory {
 public:
  enum class guard { none, after };
  // The unit of page(i): the 4 KiB page that the boot structures count in.
  static constexpr size_t page_bytes = 4096;

  explicit low_memory(size_t bytes = page_bytes, guard g = guard::none);
  ~low_memory();
  low_memory(const low_memory&) = delete;
  low_memory& operator=(const low_memory&) = delete;

  // Mapped, and wholly below 4 GiB.
  bool usable() const;
  u8* base() const { return base_; }
  u64 address() const { return ptr_to_phys(base_); }
  // The usable bytes (a multiple of the page size; the guard page not counted).
  size_t bytes() const { return bytes_; }

  // The next n bytes at a 16-byte boundary; expects them to fit.
  u8* take(size_t n);
  // Copies `data` in at the next 16-byte boundary; its physical address.
  u64 place(std::span<const u8> data);
  // n bytes that end exactly at the end (where the guard page begins).
  u8* at_end(size_t n);
  // Copies `data` in so that it ends exactly at the end; its physical address.
  u64 place_at_end(std::span<const u8> data);

  // The index-th 4 KiB page, and its physical address.
  u8* page(size_t index) const { return base_ + index * page_bytes; }
  u64 page_address(size_t index) const { return ptr_to_phys(page(index)); }

 private:
  size_t bytes_;
  size_t guard_bytes_;
  u8* base_ = nullptr;
  size_t used_ = 0;
};

}  // namespace boot::test
