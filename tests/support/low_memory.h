// Host memory below 2 GiB (mmap with MAP_32BIT), handed out in order: for
// tests whose records must lie below a narrow physical-address width, or
// whose addresses must fit 32-bit fields. The pages start zeroed.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>

#include "boot/runtime/base.h"

namespace boot::test {

class low_memory {
 public:
  explicit low_memory(size_t bytes = 4096) : bytes_((bytes + 4095) & ~size_t{4095}) {
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                   -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<u8*>(p);
  }
  ~low_memory() {
    if (base_ != nullptr) munmap(base_, bytes_);
  }
  low_memory(const low_memory&) = delete;
  low_memory& operator=(const low_memory&) = delete;

  bool usable() const { return base_ != nullptr; }

  // The next n bytes, 16-byte aligned.
  u8* take(size_t n) {
    used_ = (used_ + 15) & ~size_t{15};
    EXPECT_LE(used_ + n, bytes_);
    u8* p = base_ + used_;
    used_ += n;
    return p;
  }

 private:
  size_t bytes_;
  u8* base_ = nullptr;
  size_t used_ = 0;
};

}  // namespace boot::test
