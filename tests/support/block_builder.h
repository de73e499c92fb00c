// Filling in a handoff_block on the host as a loader would: a zeroed block,
// the command-line address, memory-map entries and records. Where the bytes
// live (the command line, a record's storage) stays the caller's choice,
// since some tests want them at particular addresses.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "tests/support/low_memory.h"

namespace boot::test {

// A block on the host heap with every byte zero, padding included, as a
// loader leaves what it does not fill.
std::unique_ptr<handoff_block> zeroed_block();

// Points the block's command line at `address`: the low half in the header
// copy, the high half in the block's own field.
void set_cmdline_address(handoff_block& block, u64 address);

// A command line put into a block for a test. The holder keeps the text
// alive, so the block's address stays good while the holder lives; putting
// another text points the block at the new copy. On the host heap unless
// made with room below 4 GiB (taken at the first put), for tests where the
// address must fit the header's 32-bit half.
class block_cmdline {
 public:
  block_cmdline() = default;
  explicit block_cmdline(size_t low_bytes) : low_bytes_(low_bytes) {}

  // Copies `text` with its terminating zero and points the block at the
  // copy. False, with the block untouched, where the room below 4 GiB is
  // unusable or too small for the text.
  bool put(handoff_block& block, std::string_view text);
  // As above; a null `text` leaves the block without a command line.
  bool put(handoff_block& block, const char* text) {
    if (text == nullptr) {
      clear(block);
      return true;
    }
    return put(block, std::string_view(text));
  }
  // The block without a command line (address zero); the text is kept.
  static void clear(handoff_block& block) { set_cmdline_address(block, 0); }
  // Drops the text (and the room below 4 GiB).
  void reset();

  bool held() const { return text_ != nullptr; }
  // The copy's address, or zero before the first put.
  u64 address() const { return text_ ? ptr_to_phys(text_) : 0; }
  const char* c_str() const { return text_; }
  size_t size() const { return size_; }

 private:
  size_t low_bytes_ = 0;
  std::optional<low_memory> low_;
  std::unique_ptr<std::string> heap_;
  const char* text_ = nullptr;
  size_t size_ = 0;
};

// Appends one entry to the block's e820 map.
void add_e820(handoff_block& block, u64 base, u64 length, u32 type);

// Builds a record of `kind` with `bytes` payload bytes copied from `payload`
// at `storage` (room for sizeof(handoff_record) + bytes) and appends it to
// the block's chain.
handoff_record* append_record(handoff_block& block, void* storage, u32 kind, const void* payload,
                              u32 bytes);

}  // namespace boot::test
