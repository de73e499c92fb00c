/*
 * Backs the processor and device primitives of boot::hw with one global state object: calls answer
 * from programmed values or hooks and leave logs or counts for the test. Port accesses, CPUID and
 * RDTSC have two routes. Without vc_handler they go straight to the fake state; with it, they
 * become real instruction bytes plus a register frame that the handler must complete. The device_*
 * functions do not look at vc_handler, so a simulated hypervisor can use them from inside a #VC
 * without trapping again.
 */
#include "tests/fake/fake_machine.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "boot/decompressor/exceptions.h"

namespace boot::fake {

machine_state machine;

// Replacing the whole object also drops the installed hooks, vc_handler and vmgexit_handler among
// them, so a simulated hypervisor has to be connected again afterwards.
void reset_machine() { machine = machine_state{}; }

std::map<std::pair<u32, u32>, hw::cpuid_regs> default_cpuid_table() {
  return {{{0x80000000, 0}, {default_max_extended_leaf, 0, 0, 0}},
          {{0x80000008, 0}, {default_address_sizes, 0, 0, 0}}};
}

void set_cpuid(u32 leaf, u32 subleaf, u32 eax, u32 ebx, u32 ecx, u32 edx) {
  machine.cpuid_table[{leaf, subleaf}] = hw::cpuid_regs{eax, ebx, ecx, edx};
}

std::string serial_output(u16 base) {
  std::string text;
  bool divisor_latch = false;
  for (const port_event& e : machine.port_log) {
    if (!e.write || e.width != 1) continue;
    // Bit 7 of the line control register at base + 3 turns the data port into the divisor's low
    // byte. Writing 0x80 to base + 3, 1 to base, 0x03 to base + 3 and then 'A' to base therefore
    // yields "A", without the 1.
    if (e.port == base + 3) divisor_latch = (e.value & 0x80) != 0;
    if (e.port == base && !divisor_latch) text.push_back(static_cast<char>(e.value));
  }
  return text;
}

std::vector<u8> port_writes8(u16 port) {
  std::vector<u8> bytes;
  for (const port_event& e : machine.port_log)
    if (e.write && e.width == 1 && e.port == port) bytes.push_back(static_cast<u8>(e.value));
  return bytes;
}

u32 device_port_read(u16 port, int width) {
  u32 value;
  // The reader wins even for a port that has an entry in port_values.
  if (machine.port_reader) {
    value = machine.port_reader(port, width);
  } else if (auto it = machine.port_values.find(port); it != machine.port_values.end()) {
    value = it->second;
  } else {
    // All ones before the cut to width: an absent port reads 0xff, 0xffff or 0xffffffff.
    value = 0xffffffffu;
  }
  if (width == 1) value &= 0xff;
  if (width == 2) value &= 0xffff;
  // Logged after masking, so the log holds the value the caller receives.
  machine.port_log.push_back({port, value, width, false});
  return value;
}

void device_port_write(u16 port, u32 value, int width) {
  // A write changes no later answer: reading the same port still gives its programmed value.
  machine.port_log.push_back({port, value, width, true});
}

hw::cpuid_regs device_cpuid(u32 leaf, u32 subleaf) {
  if (machine.cpuid_handler) return machine.cpuid_handler(leaf, subleaf);
  auto it = machine.cpuid_table.find({leaf, subleaf});
  return it == machine.cpuid_table.end() ? hw::cpuid_regs{0, 0, 0, 0} : it->second;
}

int execute_trapped(const std::vector<u8>& bytes, boot_trap_frame& frame, u64 exit_code) {
  // 15 bytes is the longest instruction x86 allows.
  if (bytes.empty() || bytes.size() > 15) throw std::logic_error("not an instruction");
  // The handler reads 15 bytes whatever the length; what follows the
  // instruction is INT3 filler.
  std::array<u8, 32> memory;
  memory.fill(0xcc);
  std::memcpy(memory.data(), bytes.data(), bytes.size());
  // rip points into this local buffer, so the handler can fetch the bytes through it during this
  // call but not after the return.
  const u64 start = reinterpret_cast<uintptr_t>(memory.data());
  const u64 next = start + bytes.size();
  frame.rip = start;
  frame.error_code = exit_code;

  // Counting down in the destructor keeps vc_depth right when the handler leaves by an exception,
  // such as the one a halt throws.
  struct depth_guard {
    depth_guard() {
      if (++machine.vc_depth > machine.vc_depth_max) machine.vc_depth_max = machine.vc_depth;
    }
    ~depth_guard() { --machine.vc_depth; }
  };
  constexpr int retry_limit = 1 << 20;
  // An unmoved rip runs the same instruction again with the frame as the handler left it, so a REP
  // count or pointer carries on from round to round. The limit turns an endless retry into a test
  // failure instead of a hang.
  for (int taken = 1; taken <= retry_limit; ++taken) {
    ++machine.vc_count;
    {
      depth_guard depth;
      machine.vc_handler(&frame, exit_code);
    }
    if (frame.rip == next) return taken;
    if (frame.rip != start) throw std::logic_error("the #VC handler moved rip elsewhere");
  }
  throw std::logic_error("the #VC handler retries without end");
}

namespace {

// The registers an instruction does not read hold this, so that a handler
// that takes one for an input shows it.
constexpr u64 poison = 0x5a5a5a5a5a5a5a5aull;

boot_trap_frame trap_frame(u64 rax, u64 rcx, u64 rdx) {
  boot_trap_frame frame;
  // Fills the fields not set below, rbx included, with the same byte pattern as `poison`.
  std::memset(&frame, 0x5a, sizeof frame);
  frame.rax = rax;
  frame.rcx = rcx;
  frame.rdx = rdx;
  // Bit 1 of RFLAGS is reserved and reads as one; the interrupt flag is clear, so the handler sees
  // a context with interrupts off.
  frame.rflags = 0x2;
  return frame;
}

// A port access while trapping: IN/OUT with the port in DX.
u32 trapped_port(u16 port, u32 value, int width, bool write) {
  std::vector<u8> bytes;
  // The operand-size prefix makes the access 16 bits wide. A 16-bit OUT is 66 ef, a 32-bit OUT is
  // ef, and an 8-bit IN is ec.
  if (width == 2) bytes.push_back(0x66);
  bytes.push_back(static_cast<u8>((write ? 0xee : 0xec) | (width == 1 ? 0 : 1)));
  // The bits of rax above the data size hold the poison: the handler must
  // mask them off itself.
  const u64 width_mask = width == 4 ? 0xffffffffull : (u64{1} << (8 * width)) - 1;
  // A byte write of 0x41 gives rax = 0x5a5a5a5a5a5a5a41; a read starts with rax entirely poisoned.
  boot_trap_frame frame = trap_frame(write ? (poison & ~width_mask) | value : poison, poison, port);
  execute_trapped(bytes, frame, 0x7b);
  // After a narrow read the upper bits may still hold poison; port_in8 and port_in16 cut them off.
  // Writes ignore this result.
  return static_cast<u32>(frame.rax);
}

u32 read_port(u16 port, int width) {
  if (machine.vc_handler) return trapped_port(port, 0, width, false);
  return device_port_read(port, width);
}
void write_port(u16 port, u32 value, int width) {
  if (machine.vc_handler) {
    trapped_port(port, value, width, true);
    return;
  }
  device_port_write(port, value, width);
}

hw::cpuid_regs trapped_cpuid(u32 leaf, u32 subleaf) {
  // CPUID takes its inputs from eax and ecx, so rdx is poisoned here and rbx by the frame's fill.
  boot_trap_frame frame = trap_frame(leaf, subleaf, poison);
  execute_trapped({0x0f, 0xa2}, frame, 0x72);
  return {static_cast<u32>(frame.rax), static_cast<u32>(frame.rbx), static_cast<u32>(frame.rcx),
          static_cast<u32>(frame.rdx)};
}

u64 trapped_rdtsc() {
  boot_trap_frame frame = trap_frame(poison, poison, poison);
  execute_trapped({0x0f, 0x31}, frame, 0x6e);
  // The shift pushes out the upper half of rdx by itself, but rax needs the cast, or leftover
  // poison in its upper half would spoil the result.
  return (frame.rdx << 32) | static_cast<u32>(frame.rax);
}

}  // namespace

}  // namespace boot::fake

namespace boot::hw {
using fake::machine;

u8 port_in8(u16 port) { return static_cast<u8>(fake::read_port(port, 1)); }
u16 port_in16(u16 port) { return static_cast<u16>(fake::read_port(port, 2)); }
u32 port_in32(u16 port) { return fake::read_port(port, 4); }
void port_out8(u16 port, u8 value) { fake::write_port(port, value, 1); }
void port_out16(u16 port, u16 value) { fake::write_port(port, value, 2); }
void port_out32(u16 port, u32 value) { fake::write_port(port, value, 4); }

cpuid_regs cpuid(u32 leaf, u32 subleaf) {
  // Logged before the route is chosen, so trapped and direct requests both appear; device_cpuid
  // itself logs nothing.
  machine.cpuid_log.push_back({leaf, subleaf});
  if (machine.vc_handler) return fake::trapped_cpuid(leaf, subleaf);
  return fake::device_cpuid(leaf, subleaf);
}

u64 read_msr(u32 msr) {
  auto it = machine.msrs.find(msr);
  return it == machine.msrs.end() ? 0 : it->second;
}
void write_msr(u32 msr, u64 value) {
  machine.msrs[msr] = value;
  machine.msr_writes.push_back({msr, value});
}

u64 read_cr0() { return machine.cr0; }
void write_cr0(u64 value) { machine.cr0 = value; machine.cr0_writes.push_back(value); }
u64 read_cr2() { return machine.cr2; }
u64 read_cr3() { return machine.cr3; }
void write_cr3(u64 value) {
  machine.cr3 = value;
  machine.cr3_writes.push_back(value);
  // Runs last, so the hook already finds the new value in machine.cr3 and in the write log.
  if (machine.cr3_write_hook) machine.cr3_write_hook(value);
}
u64 read_cr4() { return machine.cr4; }
void write_cr4(u64 value) { machine.cr4 = value; machine.cr4_writes.push_back(value); }

void x87_init_and_store(u16* status, u16* control) {
  // Without a unit FNSTSW and FNSTCW store nothing: the preset words stay.
  if (!machine.x87_present) return;
  *status = machine.x87_status;
  *control = machine.x87_control;
}

bool rdrand64(u64* value) {
  if (!machine.rdrand_works) {
    *value = 0;
    // A failure also zeroes the destination, as the RDRAND instruction does when it clears the
    // carry flag.
    return false;
  }
  if (!machine.rdrand_values.empty()) {
    *value = machine.rdrand_values.front();
    machine.rdrand_values.pop_front();
  } else {
    *value = machine.rdrand_next;
    // Steps a linear congruential generator modulo 2^64. The sequence is the same in every run and
    // starts again after reset_machine().
    machine.rdrand_next = machine.rdrand_next * 6364136223846793005ull + 1442695040888963407ull;
  }
  return true;
}
void vmgexit() {
  ++machine.vmgexit_count;
  if (machine.vmgexit_handler) machine.vmgexit_handler();
}
u64 xgetbv(u32 index) {
  auto it = machine.xcrs.find(index);
  return it == machine.xcrs.end() ? 0 : it->second;
}
u64 tdcall(u64 leaf, tdcall_regs* regs) {
  ++machine.tdcall_count;
  return machine.tdcall_handler ? machine.tdcall_handler(leaf, *regs) : ~0ull;
}
u32 call_firmware_32(u32 function, u32 slot1, u32 slot2, u32 slot3, u32 slot4, u32 slot5, u32 slot6,
                     u32 slot7, u32 slot8) {
  ++machine.firmware32_count;
  if (!machine.firmware32_handler) return 0x80000003;  // EFI_UNSUPPORTED
  return machine.firmware32_handler(function, {slot1, slot2, slot3, slot4, slot5, slot6, slot7, slot8});
}
// The registers pass through machine.svsm_registers because the VMGEXIT hook takes no arguments.
// The pending byte must be set before the exit and exchanged after it: a returned 0 means the
// simulated SVSM took the call and cleared the byte, a 1 that it was left pending. The byte ends
// up holding exchange_with.
u8 svsm_vmgexit(svsm_regs* regs, u8* pending_byte, u8 exchange_with) {
  machine.svsm_registers = *regs;
  __atomic_store_n(pending_byte, u8{1}, __ATOMIC_SEQ_CST);
  vmgexit();
  const u8 old = __atomic_exchange_n(pending_byte, exchange_with, __ATOMIC_SEQ_CST);
  *regs = machine.svsm_registers;
  return old;
}
pvalidate_result pvalidate(u64 address, u32 page_size, u32 validate) {
  ++machine.pvalidate_count;
  if (machine.pvalidate_handler) return machine.pvalidate_handler(address, page_size, validate);
  return {0, false};
}
u32 rmpadjust(u64 address, u32 page_size, u64 attributes) {
  ++machine.rmpadjust_count;
  return machine.rmpadjust_handler ? machine.rmpadjust_handler(address, page_size, attributes)
                                   : 0;
}
u64 rdtsc() {
  if (machine.vc_handler) return fake::trapped_rdtsc();
  // Time moves on each direct read, so a loop waiting for a deadline ends without real delay. With
  // the defaults the first read gives 1000, the second 2000.
  machine.tsc += machine.tsc_step;
  return machine.tsc;
}

void pause() { ++machine.pause_count; }
// Returns at once, without waiting for an interrupt, so a loop around it keeps spinning until its
// own condition ends it.
void halt() { ++machine.halt_count; }
void interrupts_off() { machine.interrupts_enabled = false; }
void interrupts_on() { machine.interrupts_enabled = true; }
bool interrupts_enabled() { return machine.interrupts_enabled; }
[[noreturn]] void halt_forever() {
  ++machine.halt_forever_count;
  // Throwing is how a function that may not return gets back to the test; a noexcept function on
  // the way up would terminate the program instead.
  throw fake::halted{};
}
[[noreturn]] void halt_forever_on_stack(u64 stack_pointer) {
  // The stack is not switched; the pointer is just kept for the test, and the halt is counted by
  // halt_forever().
  machine.halt_stack_pointer = stack_pointer;
  halt_forever();
}

void load_gdt(const descriptor_pointer& pointer) { machine.gdt = pointer; }
void load_idt(const descriptor_pointer& pointer) { machine.idt = pointer; }
descriptor_pointer store_gdt() { return machine.gdt; }
descriptor_pointer store_idt() { return machine.idt; }

void cache_flush_line(const volatile void* address) {
  machine.cache_flushes.push_back(reinterpret_cast<uintptr_t>(address));
}
void memory_fence() { ++machine.fence_count; }
void write_back_invalidate_caches() { ++machine.wbinvd_count; }

}  // namespace boot::hw
