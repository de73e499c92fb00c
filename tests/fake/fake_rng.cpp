#include "tests/fake/fake_rng.h"

#include <gtest/gtest.h>

#include <cstring>

#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_protocols.h"

namespace boot::fake {

rng_protocol::rng_protocol(firmware& firmware) : firmware_(firmware) {
  const u64 get = firmware_.add_function(
      "GetRNG", std::vector<slot_kind>(4, slot_kind::word),
      [this](const std::vector<u64>& args) { return get_rng(args); });
  interface_ = firmware_.add_interface(sizeof(efi_rng_64), sizeof(efi_rng_32),
                                       {{BOOT_FW_MEMBER(efi_rng_t, get_rng), get}});
  firmware_.install_protocol(firmware_.new_handle(), efi_rng_protocol_guid, interface_);
}

// The cast wraps modulo 256: first 0xfe and size 4 give fe, ff, 00, 01.
std::vector<u8> rng_protocol::output(u8 first, u64 size) {
  std::vector<u8> bytes(size);
  for (u64 i = 0; i < size; ++i) bytes[i] = static_cast<u8>(first + i);
  return bytes;
}

u64 rng_protocol::get_rng(const std::vector<u64>& args) {
  // A wrong interface fails the test, yet the call is still logged and answered.
  if (args[0] != interface_) ADD_FAILURE() << "GetRNG without its interface first";
  request r{std::nullopt, args[2], args[3]};
  if (args[1] != 0) {
    efi_guid algorithm;
    std::memcpy(algorithm.bytes, phys_to_ptr<const void>(args[1]), sizeof algorithm.bytes);
    r.algorithm = algorithm;
  }
  // Logged before the checks, so refused requests are seen by the test too.
  requests.push_back(r);
  if (r.buffer == 0 || r.size == 0) return efi_status_64::invalid_parameter;

  // Stays in force for any algorithm that is neither null nor raw.
  efi_status answer = efi_status_64::unsupported;
  u8 first = 0;
  if (!r.algorithm) {
    answer = default_answer;
    first = default_first;
  } else if (*r.algorithm == efi_rng_algorithm_raw) {
    answer = raw_answer;
    first = raw_first;
  }
  u8* buffer = phys_to_ptr<u8>(r.buffer);
  if (answer != efi_status_64::success) {
    // Unsupported algorithms scribble as well; a null buffer or zero size has already returned.
    if (scribble_on_failure) std::memset(buffer, *scribble_on_failure, r.size);
    return answer;
  }
  const std::vector<u8> bytes = output(first, r.size);
  std::memcpy(buffer, bytes.data(), bytes.size());
  return efi_status_64::success;
}

}  // namespace boot::fake
