// Filling in a handoff_block on the host as a loader would: a zeroed block,
// the command-line address, memory-map entries and records. Where the bytes
// live (the command line, a record's storage) stays the caller's choice,
// since some tests want them at particular addresses.
#pragma once

#include <memory>

#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"

namespace boot::test {

// A block on the host heap with every byte zero, padding included, as a
// loader leaves what it does not fill.
std::unique_ptr<handoff_block> zeroed_block();

// Points the block's command line at `address`: the low half in the header
// copy, the high half in the block's own field.
void set_cmdline_address(handoff_block& block, u64 address);

// Appends one entry to the block's e820 map.
void add_e820(handoff_block& block, u64 base, u64 length, u32 type);

// Builds a record of `kind` with `bytes` payload bytes copied from `payload`
// at `storage` (room for sizeof(handoff_record) + bytes) and appends it to
// the block's chain.
handoff_record* append_record(handoff_block& block, void* storage, u32 kind, const void* payload,
                              u32 bytes);

}  // namespace boot::test
