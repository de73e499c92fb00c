// What every fuzz target shares: the input read as a stream of typed values,
// the check that turns a broken promise into a crash libFuzzer records, and
// the trap that does the same for a rule the simulated firmware enforces
// (its ADD_FAILUREs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/runtime/base.h"

namespace boot::fuzz {

// The fuzzer's bytes, taken front to back; past the end every value reads 0.
class input {
 public:
  input(const u8* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t left() const { return size_ - at_; }
  u8 byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool flag() { return (byte() & 1) != 0; }
  template <typename T>
  T value() {
    T v{};
    u8 raw[sizeof(T)] = {};
    for (auto& b : raw) b = byte();
    std::memcpy(&v, raw, sizeof(T));
    return v;
  }
  u16 u16v() { return value<u16>(); }
  u32 u32v() { return value<u32>(); }
  u64 u64v() { return value<u64>(); }
  // A value in [0, bound) (bound > 0).
  u64 below(u64 bound) { return bound <= 256 ? byte() % bound : u64v() % bound; }
  std::vector<u8> bytes(std::size_t count) {
    std::vector<u8> out;
    while (count-- > 0 && left() > 0) out.push_back(byte());
    return out;
  }
  std::vector<u8> rest() { return bytes(left()); }

 private:
  const u8* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Called first in every run: turns the simulated firmware's failures into
// aborts (installed once) and resets the fake machine.
void begin_run();

[[noreturn]] void fail(const char* file, int line, const char* what);

}  // namespace boot::fuzz

// A promise of the code under test; a broken one stops the fuzzer with the
// input that broke it.
#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::boot::fuzz::fail(__FILE__, __LINE__, #condition))
