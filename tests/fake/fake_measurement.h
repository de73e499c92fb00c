// The measurement protocols of the simulated firmware: EFI_TCG2_PROTOCOL and
// EFI_CC_MEASUREMENT_PROTOCOL, installed on a fake::firmware in its word
// size. HashLogExtendEvent records each call with the event record's bytes;
// GetEventLog answers per log format what the test sets; MapPcrToMrIndex
// (CC only) answers a fixed register index.
#pragma once

#include <map>
#include <vector>

#include "boot/firmware/efi_types.h"
#include "tests/fake/fake_firmware.h"

namespace boot::fake {

class measurement_protocol {
 public:
  enum class kind { tcg2, cc };
  // Installs the protocol on a new handle of fw.
  measurement_protocol(firmware& fw, kind k);

  u64 interface() const { return interface_; }

  struct extend_call {
    u64 flags;
    u64 address;
    u64 length;
    std::vector<u8> event;  // the record's bytes, as long as its Size says (at most 4096)
  };
  std::vector<extend_call> extends;
  efi_status extend_status = 0;

  // MapPcrToMrIndex: the PCRs asked for, the index and status answered.
  std::vector<u32> mapped_pcrs;
  u32 mr_index = 1;
  efi_status map_status = 0;

  // GetEventLog: the formats asked for, in order, and the answer per
  // format (a format without an answer: EFI_INVALID_PARAMETER, nothing
  // written).
  struct log_answer {
    efi_status status;
    u64 location;
    u64 last;
    u8 truncated;
  };
  std::map<u32, log_answer> logs;
  std::vector<u32> log_formats;

 private:
  firmware& fw_;
  u64 interface_ = 0;
};

}  // namespace boot::fake
