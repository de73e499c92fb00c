// The host build's machine: a programmable fake behind the seam of
// boot/runtime/machine.h. Tests set its registers, CPUID leaves, MSRs and port
// answers, run code above the seam, then inspect what it did. A halt throws
// fake::halted, which unwinds to the test.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "boot/runtime/machine.h"

namespace boot {
struct boot_trap_frame;
}

namespace boot::fake {

struct halted {};

struct port_event {
  u16 port;
  u32 value;
  int width;  // 1, 2 or 4 bytes
  bool write;
};

// The power-on CPUID table (see machine_state::cpuid_table).
inline constexpr u32 default_max_extended_leaf = 0x80000008;
inline constexpr u32 default_address_sizes = 0x3934;  // 52 physical, 57 linear bits
std::map<std::pair<u32, u32>, hw::cpuid_regs> default_cpuid_table();

struct machine_state {
  // Ports. A read asks port_reader when set, else port_values, else 0xff
  // (a floating bus; its bit 0x20 also tells a polled UART that it is ready).
  std::function<u32(u16 port, int width)> port_reader;
  std::map<u16, u32> port_values;
  std::vector<port_event> port_log;

  // CPUID: cpuid_handler when set, else the table (absent leaves read 0).
  // The power-on table holds one answer: 52 physical-address bits (leaf
  // 0x80000008, with leaf 0x80000000 reaching it), the most a page-table
  // entry holds, so that code which checks addresses against the width
  // accepts the host's buffers and every address a test makes up. A test
  // that sets either leaf, or clears the table, decides for itself.
  std::function<hw::cpuid_regs(u32 leaf, u32 subleaf)> cpuid_handler;
  std::map<std::pair<u32, u32>, hw::cpuid_regs> cpuid_table = default_cpuid_table();
  std::vector<std::pair<u32, u32>> cpuid_log;

  std::map<u32, u64> msrs;
  std::vector<std::pair<u32, u64>> msr_writes;

  // VMGEXIT calls vmgexit_handler (a simulated hypervisor) when set.
  std::function<void()> vmgexit_handler;
  int vmgexit_count = 0;
  // XGETBV answers: xcrs[index], 0 when absent.
  std::map<u32, u64> xcrs;
  // TDCALL calls tdcall_handler (a simulated TDX module) when set, which may
  // change the registers and returns RAX; without one RAX reads all ones.
  std::function<u64(u64 leaf, hw::tdcall_regs& regs)> tdcall_handler;
  int tdcall_count = 0;
  // call_firmware_32 calls firmware32_handler (the simulated 32-bit
  // firmware) with the function and the eight slots; without one it answers
  // EFI_UNSUPPORTED in the 32-bit form.
  std::function<u32(u32 function, const std::array<u32, 8>& slots)> firmware32_handler;
  int firmware32_count = 0;
  // The SVSM call's registers while its VMGEXIT runs (a simulated SVSM
  // reads and answers them).
  hw::svsm_regs svsm_registers{};
  // PVALIDATE and RMPADJUST call their handlers (a simulated RMP) when set;
  // without one they succeed and change nothing.
  std::function<hw::pvalidate_result(u64 address, u32 page_size, u32 validate)> pvalidate_handler;
  std::function<u32(u64 address, u32 page_size, u64 attributes)> rmpadjust_handler;
  int pvalidate_count = 0, rmpadjust_count = 0;

  u64 cr0 = 0x80000011, cr2 = 0, cr3 = 0, cr4 = 0x20;
  std::vector<u64> cr0_writes, cr3_writes, cr4_writes;
  // Called after each CR3 write: lets a test stand for what the new tables
  // show (for instance memory that reads back differently through them).
  std::function<void(u64 cr3)> cr3_write_hook;

  // What FNSTSW and FNSTCW store after FNINIT: a present x87 unit by default.
  u16 x87_status = 0, x87_control = 0x037f;
  bool x87_present = true;

  // RDRAND answers in order; when empty, rdrand_fallback (or failure).
  bool rdrand_works = true;
  std::deque<u64> rdrand_values;
  u64 rdrand_next = 0x0123456789abcdefull;
  u64 tsc = 0, tsc_step = 1000;

  // Trap mode (an SEV-ES guest): while vc_handler is set, CPUID, RDTSC and
  // every port access of the code under test reach none of the devices and
  // tables above. Each raises a #VC instead, as on the processor: the fake
  // puts the instruction's bytes in memory, builds a boot_trap_frame with the
  // registers the instruction reads (the others hold a poison pattern) and
  // calls vc_handler(frame, exit code), again while rip stays on the
  // instruction (a REP string instruction takes several), then takes the
  // results from the frame. A #VC raised inside the handler nests. vc_count
  // counts the exceptions, vc_depth_max the deepest nesting.
  std::function<void(boot_trap_frame* frame, u64 exit_code)> vc_handler;
  int vc_count = 0, vc_depth = 0, vc_depth_max = 0;

  int pause_count = 0, halt_count = 0, halt_forever_count = 0;
  u64 halt_stack_pointer = 0;  // set by halt_forever_on_stack
  bool interrupts_enabled = false;
  hw::descriptor_pointer gdt{}, idt{};
  std::vector<uintptr_t> cache_flushes;
  int fence_count = 0, wbinvd_count = 0;
};

extern machine_state machine;

// Back to the power-on state above.
void reset_machine();

void set_cpuid(u32 leaf, u32 subleaf, u32 eax, u32 ebx, u32 ecx, u32 edx);

// Runs one instruction (exactly its bytes) the way an SEV-ES guest's
// processor does, through machine.vc_handler: frame holds the registers on
// entry (rip is set here) and on return. Returns how many #VCs it took.
// Throws std::logic_error when the handler leaves rip anywhere but on the
// instruction or just past it, or retries without end.
int execute_trapped(const std::vector<u8>& bytes, boot_trap_frame& frame, u64 exit_code);

// The devices behind the seam, reached without trapping: what a hypervisor
// uses to carry out a trapped guest's request.
u32 device_port_read(u16 port, int width);
void device_port_write(u16 port, u32 value, int width);
hw::cpuid_regs device_cpuid(u32 leaf, u32 subleaf);

// Bytes written as data to the UART at `base` (byte writes to base while the
// divisor latch is off), in order.
std::string serial_output(u16 base);
// Every byte write to `port`, in order.
std::vector<u8> port_writes8(u16 port);

}  // namespace boot::fake
