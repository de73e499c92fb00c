#include "tests/fake/fake_measurement.h"

#include <gtest/gtest.h>

#include <cstring>

#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_protocols.h"

namespace boot::fake {

namespace {

// Bounds the copy when the caller's size field is garbage: a claimed 10000 bytes records the first
// 4096.
constexpr u64 max_recorded_event = 4096;

void store(u64 address, const void* value, std::size_t bytes) {
  std::memcpy(phys_to_ptr<void>(address), value, bytes);
}

}  // namespace

measurement_protocol::measurement_protocol(firmware& fw, kind k) : fw_(fw) {
  const bool tcg2 = k == kind::tcg2;
  const std::string prefix = tcg2 ? "Tcg2." : "Cc.";
  const auto this_interface = [this](const std::string& name, u64 first) {
    // interface_ is read when the call arrives, so the callbacks can be created before it is
    // assigned. A mismatch fails the test, but the call is still answered.
    if (first != interface_) ADD_FAILURE() << name << " without its interface first";
  };

  const std::string get_name = prefix + "GetEventLog";
  const u64 get = fw_.add_function(
      get_name, {slot_kind::word, slot_kind::word, slot_kind::word, slot_kind::word, slot_kind::word},
      [this, get_name, this_interface](const std::vector<u64>& a) -> u64 {
        this_interface(get_name, a[0]);
        const u32 format = static_cast<u32>(a[1]);
        // Recorded before the lookup, so refused formats show up too.
        log_formats.push_back(format);
        const auto it = logs.find(format);
        // An unknown format leaves the caller's outputs untouched, whereas a known one fills them
        // even if its status is an error.
        if (it == logs.end()) return efi_status_64::invalid_parameter;
        // EFI_PHYSICAL_ADDRESS is 8 bytes on either firmware, BOOLEAN one.
        store(a[2], &it->second.location, 8);
        store(a[3], &it->second.last, 8);
        store(a[4], &it->second.truncated, 1);
        return it->second.status;
      });

  const std::string extend_name = prefix + "HashLogExtendEvent";
  const u64 extend = fw_.add_function(
      extend_name, {slot_kind::word, slot_kind::wide, slot_kind::wide, slot_kind::wide, slot_kind::word},
      [this, extend_name, this_interface](const std::vector<u64>& a) -> u64 {
        this_interface(extend_name, a[0]);
        extend_call call{a[1], a[2], a[3], {}};
        if (a[4] == 0) {
          ADD_FAILURE() << extend_name << " without an event record";
        } else {
          u32 size = 0;
          std::memcpy(&size, phys_to_ptr<const void>(a[4]), 4);
          const u64 bytes = size < max_recorded_event ? size : max_recorded_event;
          const u8* event = phys_to_ptr<const u8>(a[4]);
          // Copied now because the caller may free or reuse its buffer after the call.
          call.event.assign(event, event + bytes);
        }
        // The call is kept even when extend_status reports a failure or the event is null.
        extends.push_back(std::move(call));
        return extend_status;
      });

  std::vector<std::pair<fw::member, u64>> members;
  if (tcg2) {
    members = {{BOOT_FW_MEMBER(efi_tcg2_t, get_event_log), get},
               {BOOT_FW_MEMBER(efi_tcg2_t, hash_log_extend_event), extend}};
    interface_ = fw_.add_interface(sizeof(efi_tcg2_64), sizeof(efi_tcg2_32), members);
  } else {
    const u64 map = fw_.add_function(
        "Cc.MapPcrToMrIndex", {slot_kind::word, slot_kind::word, slot_kind::word},
        [this, this_interface](const std::vector<u64>& a) -> u64 {
          this_interface("Cc.MapPcrToMrIndex", a[0]);
          mapped_pcrs.push_back(static_cast<u32>(a[1]));
          // On a failure status the caller's index keeps its old value.
          if (map_status == 0) store(a[2], &mr_index, 4);
          return map_status;
        });
    members = {{BOOT_FW_MEMBER(efi_cc_measurement_t, get_event_log), get},
               {BOOT_FW_MEMBER(efi_cc_measurement_t, hash_log_extend_event), extend},
               {BOOT_FW_MEMBER(efi_cc_measurement_t, map_pcr_to_mr_index), map}};
    interface_ = fw_.add_interface(sizeof(efi_cc_measurement_64), sizeof(efi_cc_measurement_32), members);
  }
  fw_.install_protocol(fw_.new_handle(), tcg2 ? efi_tcg2_protocol_guid : efi_cc_measurement_protocol_guid,
                       interface_);
}

}  // namespace boot::fake
