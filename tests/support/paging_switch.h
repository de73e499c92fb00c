// The host's stand-in for the 4/5-level switch, which the tests of both
// roads share: the processor's LA57 answers, and what the trampoline does
// when the switch hook is called in its place.
#pragma once

#include "boot/runtime/x86_arch.h"
#include "tests/fake/fake_machine.h"

namespace boot::test {

// The call the hook saw.
struct paging_switch_call {
  int calls = 0;
  u64 code_address = 0;
  u64 top_table = 0;
  u64 cr4_before = 0;
};

// A processor reporting `max_leaf` basic leaves, LA57 in leaf 7 or not,
// running 5-level paging or not.
inline void set_la57_processor(u32 max_leaf, bool la57_cpuid, bool la57_on) {
  fake::set_cpuid(0, 0, max_leaf, 0x756e6547, 0x6c65746e, 0x49656e69);
  fake::set_cpuid(7, 0, 0, 0, la57_cpuid ? x86::cpuid_7::ecx_la57 : 0, 0);
  fake::machine.cr4 = x86::cr4::pae | (la57_on ? x86::cr4::la57 : 0);
}

// Records the call, then does what the trampoline does: CR3 := the new
// table, LA57 toggled.
inline void run_fake_paging_switch(paging_switch_call& call, u64 code_address, u64 top_table) {
  ++call.calls;
  call.code_address = code_address;
  call.top_table = top_table;
  call.cr4_before = fake::machine.cr4;
  fake::machine.cr3 = top_table;
  fake::machine.cr4 ^= x86::cr4::la57;
}

}  // namespace boot::test
