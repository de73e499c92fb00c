// Runs the image's 32-bit routines for real inside a 64-bit host test.
//
// A routine (linked into a flat blob by tests/support/blob32.py) is copied
// below 4 GiB. A signal handler switches the process into the 32-bit user
// code segment at the routine's first instruction with the trap flag set, so
// that the processor stops before every instruction. The handler carries
// out, on a small model of the machine, each instruction that user mode
// cannot or must not run itself: CPUID (or, when the model is an SEV-ES
// guest, the #VC it raises, delivered through the gate that the routines'
// LIDT loaded), RDMSR, WRMSR, VMGEXIT (a model hypervisor answers the GHCB
// MSR protocol), RDRAND, LIDT, LGDT, SGDT, moves to and from CR0, CR3 and
// CR4, CLI/STI, PUSHF/POPF (the model keeps the flags the routine sees, the
// trap flag stays the harness's) and HLT. A far return to a selector of the
// descriptor table the routine loaded is carried out on the model's table: to
// a 64-bit code descriptor (only with long mode on in the model) the run goes
// on in the process's 64-bit code segment, with the upper halves of the
// registers scrambled, as the processor leaves them undefined. A run may also
// start in 64-bit mode (run64); 64-bit code runs natively, its far calls into
// the 32-bit user code segment and back included. Everything else, IRET
// included, the processor runs natively. The run ends when the routine
// returns to a sentinel address, reaches a stop address or halts; the 64-bit
// context is then restored.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "boot/runtime/x86_arch.h"

namespace boot::run32 {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;

constexpr u16 user32_cs = 0x23;
constexpr u16 user_ds = 0x2b;
constexpr u16 user64_cs = 0x33;
// EFLAGS as the 32-bit routines see it: the low half of RFLAGS.
constexpr u32 eflags_cf = x86::rflags::cf, eflags_tf = x86::rflags::tf, eflags_if = x86::rflags::if_,
              eflags_df = x86::rflags::df;

struct regs32 {
  u32 eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0;
};

struct regs64 {
  u64 rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0;
  u64 r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
};

struct cpuid_answer {
  u32 eax, ebx, ecx, edx;
};

enum class what {
  cpuid, vc, rdmsr, wrmsr, vmgexit, rdrand, lidt, cr0_read, cr0_write, popf,
  lgdt, cr3_write, cr4_write, cli, sti, far_jump
};

struct event {
  what kind;
  u64 a = 0;  // leaf, exit code, MSR, CR value, flags loaded by POPF, table base, selector
  u64 b = 0;  // MSR value, table limit, target offset
  bool operator==(const event&) const = default;
};

struct outcome {
  bool halted = false;
  std::string error;  // a fault or a runaway: the harness could not go on
  regs32 r;
  u32 esp = 0;
  u32 eflags = 0;  // as the routine left them (the trap flag not included)
  // The whole register file at the end, and where it ended.
  regs64 r64;
  u64 rsp = 0, rip = 0;
  bool long_mode = false;  // in the 64-bit code segment
  bool stopped = false;    // at one of harness_state::stops
};

// The model machine and the state of one run. One run at a time.
struct harness_state {
  std::map<u32, cpuid_answer> cpuid;  // by leaf; sub-leaf 0 only
  // Answers a leaf instead of `cpuid` when set (a processor whose answers
  // depend on the model's state, the MSRs for one).
  std::function<cpuid_answer(u32)> cpuid_reader;
  bool sev_es = false;  // CPUID and port I/O raise #VC
  std::map<u32, u64> msrs;
  u32 cr0 = 0x11;
  std::deque<u32> rdrand_values;
  int rdrand_failures = 0;
  std::function<void(u32)> on_cr0_write;
  // The hypervisor's answer to a CPUID Request (the GHCB MSR after VMGEXIT
  // -> the reply); unset: answers from `cpuid`.
  std::function<u64(u64)> hypervisor;
  std::vector<event> events;
  u16 idt_limit = 0;
  u32 idt_base = 0;
  bool idt_loaded = false;
  u32 cr3 = 0, cr4 = 0;
  u16 gdt_limit = 0;  // what SGDT reports until the routine loads its own
  u32 gdt_base = 0;
  // Addresses at which the run ends (the routine reached where it goes on).
  std::set<u32> stops;
  // Called when the routine reaches the address, in 32-bit mode: what it
  // sees there (registers and ESP).
  std::map<u32, std::function<void(const regs32&, u32 esp)>> hooks;

  // Run control.
  gregset_t saved{};
  u32 entry = 0, stack_top = 0, sentinel = 0;
  u32 area_base = 0, area_end = 0;  // where code may run
  regs32 start;
  std::vector<u32> start_stack;  // above the return address, first on top
  bool start_long = false;
  regs64 start64;
  std::vector<u64> start_stack64;
  u32 start_eflags = 0x202;  // the caller's flags as the routine sees them
  u32 virtual_flags = eflags_if;  // IF and AC as the routine set them
  outcome result;
  long steps = 0;
};

extern harness_state H;

inline u8* at(u32 address) { return reinterpret_cast<u8*>(static_cast<uintptr_t>(address)); }
u32 load32(u32 address);
void store32(u32 address, u32 v);

// Memory below 4 GiB holding the blob, a stack and the test's stubs, and
// the signal handlers that run code there.
class machine32 {
 public:
  // Maps the area, copies the blob `blob_offset` bytes into it and resets H.
  bool open(const u8* blob, size_t blob_bytes, u32 blob_offset);
  void close();

  u32 sym(unsigned offset) const { return blob_ + offset; }
  u64 word(unsigned offset) const;
  void set_word(unsigned offset, u64 v);

  // A stub of the test's own at the start of the area: bytes, then RET.
  u32 stub(std::initializer_list<u8> bytes);

  // Calls the routine at `entry` with the registers of `in`, on a stack of
  // the area whose top holds the sentinel return address, above it the
  // words of `stack` (the first right above the return address).
  outcome run(u32 entry, regs32 in = {}, std::vector<u32> stack = {});
  // The same for a 64-bit routine: the registers of `in`, eight-byte stack
  // words, the stack aligned as a call leaves it.
  outcome run64(u32 entry, regs64 in = {}, std::vector<u64> stack = {});

 private:
  u8* area_ = nullptr;
  u32 base_ = 0, blob_ = 0;
  bool opened_ = false;
  std::vector<u8> alt_stack_;
  struct sigaction old_usr1_{}, old_trap_{}, old_segv_{}, old_ill_{}, old_bus_{};
  stack_t old_stack_{};
};

// Whether this kernel lets a 64-bit process run 32-bit code (a kernel
// without 32-bit emulation does not): tried once in a child process.
bool compat_mode_works();

}  // namespace boot::run32
