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

bool block_cmdline::put(handoff_block& block, std::string_view text) {
  if (low_bytes_ == 0) {
    heap_ = std::make_unique<std::string>(text);
    text_ = heap_->c_str();
  } else {
    if (!low_) low_.emplace(low_bytes_);
    if (!low_->usable() || text.size() >= low_bytes_) return false;
    char* at = reinterpret_cast<char*>(low_->base());
    std::memcpy(at, text.data(), text.size());
    at[text.size()] = 0;
    text_ = at;
  }
  size_ = text.size();
  set_cmdline_address(block, address());
  return true;
}

void block_cmdline::reset() {
  heap_.reset();
  low_.reset();
  text_ = nullptr;
  size_ = 0;
}

void add_e820(handoff_block& block, u64 base, u64 length, u32 type) {
  block.e820_map[block.e820_used++] = e820_range{base, length, type};
}

handoff_record* append_record(handoff_block& block, void* storage, u32 kind, const void* payload,
                              u32 bytes) {
  auto* record = static_cast<handoff_record*>(storage);
  record->kind = kind;
  record->payload_bytes = bytes;
  // With no payload bytes the copy is skipped, so `payload` may then be null.
  if (bytes != 0) std::memcpy(record->payload, payload, bytes);
  append_handoff_record(block, record, nullptr);
  return record;
}

}  // namespace boot::test
