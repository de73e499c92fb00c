#include "tests/support/block_builder.h"

#include <cstring>

namespace boot::test {

std::unique_ptr<handoff_block> zeroed_block() {
  auto block = std::make_unique<handoff_block>();
  std::memset(block.get(), 0, sizeof(handoff_block));
  return block;
}

void set_cmdline_address(handoff_block& block, u64 address) {
  set_block_cmdline_address(block, address);
}

void add_e820(handoff_block& block, u64 base, u64 length, u32 type) {
  block.e820_map[block.e820_used++] = e820_range{base, length, type};
}

handoff_record* append_record(handoff_block& block, void* storage, u32 kind, const void* payload,
                              u32 bytes) {
  auto* record = static_cast<handoff_record*>(storage);
  record->kind = kind;
  record->payload_bytes = bytes;
  if (bytes != 0) std::memcpy(record->payload, payload, bytes);
  append_handoff_record(block, record, nullptr);
  return record;
}

}  // namespace boot::test
