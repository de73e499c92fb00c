/*
 * Maps one low region and hands out pieces of it from both ends. `take` advances an offset from
 * the start, while `at_end` counts back from the end and leaves that offset alone, so the two can
 * overlap if the region is small.
 */
#include "tests/support/low_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace boot::test {
namespace {

size_t host_page() {
  const size_t host = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return host > low_memory::page_bytes ? host : low_memory::page_bytes;
}

// With 4 KiB pages, 5000 bytes become 8192.
size_t round_to_page(size_t n) { return (n + host_page() - 1) / host_page() * host_page(); }

constexpr u64 four_gib = u64{1} << 32;

}  // namespace

low_memory::low_memory(size_t bytes, guard g)
    : bytes_(round_to_page(bytes)), guard_bytes_(g == guard::after ? host_page() : 0) {
  // Anonymous pages start zeroed.
  void* p = mmap(nullptr, bytes_ + guard_bytes_, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  // A null base marks failure: `usable` reports it and the destructor unmaps nothing.
  if (p == MAP_FAILED) return;
  base_ = static_cast<u8*>(p);
  // Without its guard the whole mapping is given up, so an overrun cannot go unnoticed.
  if (guard_bytes_ != 0 && mprotect(base_ + bytes_, guard_bytes_, PROT_NONE) != 0) {
    munmap(base_, bytes_ + guard_bytes_);
    base_ = nullptr;
  }
}

low_memory::~low_memory() {
  if (base_ != nullptr) munmap(base_, bytes_ + guard_bytes_);
}

bool low_memory::usable() const { return base_ != nullptr && address() + bytes_ <= four_gib; }

u8* low_memory::take(size_t n) {
  // An offset of 20 moves up to 32.
  used_ = (used_ + 15) & ~size_t{15};
  EXPECT_LE(used_ + n, bytes_);
  u8* p = base_ + used_;
  used_ += n;
  return p;
}

u64 low_memory::place(std::span<const u8> data) {
  u8* at = take(data.size());
  if (!data.empty()) std::memcpy(at, data.data(), data.size());
  return ptr_to_phys(at);
}

u8* low_memory::at_end(size_t n) {
  EXPECT_LE(n, bytes_);
  return base_ + bytes_ - n;
}

u64 low_memory::place_at_end(std::span<const u8> data) {
  u8* at = at_end(data.size());
  if (!data.empty()) std::memcpy(at, data.data(), data.size());
  return ptr_to_phys(at);
}

}  // namespace boot::test
