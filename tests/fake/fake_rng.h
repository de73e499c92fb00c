// The firmware's random number protocol for the simulated firmware
// (tests/fake/fake_firmware.h): GetRNG(this, algorithm or null, size,
// buffer) in either word size.
//
// Each algorithm answers with its own recognisable bytes (first, first + 1,
// ... modulo 256), so that a test can tell which algorithm filled a buffer;
// an algorithm whose answer is a failure may scribble over the buffer first,
// as a firmware that failed half-way might.
#pragma once

#include <optional>
#include <vector>

#include "boot/firmware/efi_types.h"
#include "tests/fake/fake_firmware.h"

namespace boot::fake {

class rng_protocol {
 public:
  // Installs the protocol on a new handle of `firmware`, which must outlive
  // this object's use.
  explicit rng_protocol(firmware& firmware);
  rng_protocol(const rng_protocol&) = delete;
  rng_protocol& operator=(const rng_protocol&) = delete;

  u64 interface() const { return interface_; }

  // What GetRNG answers for the raw algorithm and for the default (null)
  // one; every other algorithm is EFI_UNSUPPORTED.
  efi_status raw_answer = efi_status_64::success;
  efi_status default_answer = efi_status_64::success;
  // The first byte each algorithm produces.
  u8 raw_first = 0x10;
  u8 default_first = 0x80;
  // On a failed answer the buffer is filled with this byte first.
  std::optional<u8> scribble_on_failure;

  struct request {
    std::optional<efi_guid> algorithm;  // nullopt: null (the default)
    u64 size;
    u64 buffer;
  };
  std::vector<request> requests;

  // The bytes an algorithm produces: first, first + 1, ...
  static std::vector<u8> output(u8 first, u64 size);

 private:
  u64 get_rng(const std::vector<u64>& args);

  firmware& firmware_;
  u64 interface_ = 0;
};

}  // namespace boot::fake
