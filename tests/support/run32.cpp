// The model machine and run control of tests/support/run32.h.
#include "tests/support/run32.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boot::run32 {

// Runs routines written for privilege 0 inside an ordinary Linux process, natively where user mode
// allows it and through a software model where it does not. A run raises SIGUSR1, whose handler
// swaps the routine's registers into the signal context with the trap flag set. From then on
// SIGTRAP arrives after each native instruction, and the next one is checked, then emulated or
// left to the processor. The end of a run puts the saved context back, so the raise call returns
// normally. All handlers share this one global, so a machine must be open before a run and only
// one should be in use at a time.
harness_state H;

// Copying through memcpy allows unaligned addresses, such as the base at offset 2 of a descriptor
// table operand.
u32 load32(u32 address) { u32 v; std::memcpy(&v, at(address), 4); return v; }
void store32(u32 address, u32 v) { std::memcpy(at(address), &v, 4); }

namespace {
// ---- ucontext access --------------------------------------------------------

constexpr int gpr_slot[8] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI};

u32 get(ucontext_t* uc, int reg) { return static_cast<u32>(uc->uc_mcontext.gregs[reg]); }
// The value is zero-extended, so writing through here clears the upper half of the 64-bit
// register.
void set(ucontext_t* uc, int reg, u32 v) { uc->uc_mcontext.gregs[reg] = static_cast<greg_t>(v); }
// The index is the processor's own register number as ModRM encodes it: 0 EAX, 1 ECX, 2 EDX, 3
// EBX, 4 ESP, 5 EBP, 6 ESI, 7 EDI. EBX is therefore 3, not 1.
u32 gpr(ucontext_t* uc, int index) { return get(uc, gpr_slot[index]); }
void set_gpr(ucontext_t* uc, int index, u32 v) { set(uc, gpr_slot[index], v); }
u16 code_selector(ucontext_t* uc) { return static_cast<u16>(uc->uc_mcontext.gregs[REG_CSGSFS]); }
// The context packs four selectors into one 64-bit slot, so only the low 16 bits may change here.
void set_code_selector(ucontext_t* uc, u16 cs) {
  greg_t& segments = uc->uc_mcontext.gregs[REG_CSGSFS];
  segments = (segments & ~greg_t{0xffff}) | cs;
}
u64 get64(ucontext_t* uc, int reg) { return static_cast<u64>(uc->uc_mcontext.gregs[reg]); }
void set64(ucontext_t* uc, int reg, u64 v) { uc->uc_mcontext.gregs[reg] = static_cast<greg_t>(v); }
u64 load64(u32 address) { u64 v; std::memcpy(&v, at(address), 8); return v; }

constexpr int reg64_slot[15] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RBP, REG_R8,
                                REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
// The slots are copied to and from regs64 as raw memory, so their order must equal its field
// order. This check catches a changed size but not two swapped fields.
static_assert(sizeof(regs64) == sizeof reg64_slot / sizeof(int) * 8);
void get_regs64(ucontext_t* uc, regs64* r) {
  u64 values[15];
  for (int i = 0; i < 15; ++i) values[i] = get64(uc, reg64_slot[i]);
  std::memcpy(r, values, sizeof values);
}
void set_regs64(ucontext_t* uc, const regs64& r) {
  u64 values[15];
  std::memcpy(values, &r, sizeof values);
  for (int i = 0; i < 15; ++i) set64(uc, reg64_slot[i], values[i]);
}

// The flags that the routine's code changes on the processor. The trap flag
// is the harness's own; IF stays on in user mode and AC would turn on
// alignment checks that code at privilege 0 never has: the model keeps those
// two apart.
constexpr u32 eflags_ac = x86::rflags::ac;
constexpr u32 eflags_kept = eflags_if | eflags_ac;
constexpr u32 eflags_native = 0x204cd5;  // CF PF AF ZF SF DF OF NT ID

// EFLAGS as the routine sees them.
u32 guest_flags(ucontext_t* uc) { return (get(uc, REG_EFL) & eflags_native) | 0x2 | H.virtual_flags; }
// The trap flag is forced on whatever the routine asks for, because losing it would end the
// stepping and with it the emulation. For v = 0x2 the processor still gets IF and TF, while
// virtual_flags becomes 0 and guest_flags reports 0x2.
void set_guest_flags(ucontext_t* uc, u32 v) {
  set(uc, REG_EFL, (v & eflags_native) | 0x2 | eflags_if | eflags_tf);
  H.virtual_flags = v & eflags_kept;
}

// Effective address of a ModRM memory operand (32-bit addressing); len gets
// the bytes of ModRM, SIB and displacement.
u32 memory_operand(ucontext_t* uc, const u8* p, int* len) {
  const u8 modrm = p[0];
  const int mod = modrm >> 6, rm = modrm & 7;
  int n = 1;
  u32 address = 0;
  // rm 4 means a SIB byte follows. The bytes 44 24 08 give mod 1, index 4 (no index) and base 4,
  // so the address is ESP + 8 and the length is 3.
  if (rm == 4) {
    const u8 sib = p[n++];
    const int scale = sib >> 6, index = (sib >> 3) & 7, base = sib & 7;
    if (index != 4) address += gpr(uc, index) << scale;
    // Base 5 with mod 0 means a 32-bit displacement in place of EBP.
    if (base == 5 && mod == 0) {
      u32 d;
      std::memcpy(&d, p + n, 4);
      address += d;
      n += 4;
    } else {
      address += gpr(uc, base);
    }
  } else if (mod == 0 && rm == 5) {
    std::memcpy(&address, p + n, 4);
    n += 4;
  } else {
    address = gpr(uc, rm);
  }
  if (mod == 1) {
    // The 8-bit displacement is sign-extended first, so 0xfc subtracts 4 through 32-bit
    // wraparound.
    address += static_cast<u32>(static_cast<int8_t>(p[n++]));
  } else if (mod == 2) {
    u32 d;
    std::memcpy(&d, p + n, 4);
    address += d;
    n += 4;
  }
  *len = n;
  return address;
}

// ---- The model -----------------------------------------------------------------

void push32(ucontext_t* uc, u32 v) {
  const u32 esp = get(uc, REG_RSP) - 4;
  store32(esp, v);
  set(uc, REG_RSP, esp);
}

// Delivers #VC with the exit code through gate 29 of the loaded table.
bool deliver_vc(ucontext_t* uc, u32 exit_code) {
  H.events.push_back({what::vc, exit_code});
  // Each gate takes 8 bytes, so vector 29 occupies offsets 232 to 239 and the limit, which is the
  // last valid offset, must be at least 239.
  if (!H.idt_loaded || H.idt_limit < 29 * 8 + 7) {
    H.result.error = "#VC without a table holding vector 29";
    return false;
  }
  const u32 low = load32(H.idt_base + 29 * 8), high = load32(H.idt_base + 29 * 8 + 4);
  if ((low >> 16) != 0x08 || (high & 0xffff) != 0x8e00) {
    H.result.error = "vector 29 is not a present 32-bit interrupt gate for selector 0x08";
    return false;
  }
  // The real flags are pushed, not the guest's view of them: the handler's IRET runs natively and
  // has to restore the trap flag. The pushed EIP is still that of the instruction that caused the
  // exception, so the handler must step over it itself.
  push32(uc, get(uc, REG_EFL));
  push32(uc, user32_cs);  // the interrupted code segment (0x08 in the image)
  push32(uc, get(uc, REG_RIP));
  push32(uc, exit_code);
  set(uc, REG_RIP, (high & 0xffff0000) | (low & 0xffff));
  return true;
}

void push64(ucontext_t* uc, u64 v) {
  // RSP is cut to 32 bits, which suits the run's stack because the area lies in the low 4 GiB.
  const u32 rsp = static_cast<u32>(get64(uc, REG_RSP)) - 8;
  std::memcpy(at(rsp), &v, 8);
  set64(uc, REG_RSP, rsp);
}

// Long mode is active in the model: PAE, EFER.LME and paging on.
bool model_long_mode() {
  // An EFER with no entry in the model counts as having LME clear. The lookup uses find so that
  // asking does not create an entry.
  const auto efer = H.msrs.find(x86::msr::efer);
  return (H.cr0 & 0x80000000u) && (H.cr4 & 0x20u) && efer != H.msrs.end() && (efer->second & (1u << 8));
}

// A far return to a selector other than the process's own: the target
// descriptor comes from the table the routine loaded.
bool far_transfer(ucontext_t* uc, u32 selector, u32 offset, u32 popped) {
  const u32 esp = get(uc, REG_RSP);
  // Bit 2 would select a local table, which the model does not have. The descriptor's last byte
  // must lie within the limit: selector 0x10 needs a limit of at least 0x17.
  if ((selector & 4) || (selector | 7) > H.gdt_limit || H.gdt_base == 0) {
    H.result.error = "far transfer to selector " + std::to_string(selector) + " outside the loaded table";
    return false;
  }
  const u64 d = load64(H.gdt_base + (selector & ~7u));
  // Bits 43 and 44 both set mark a code segment. Bit 53 selects 64-bit code and bit 54 a 32-bit
  // default size; the two together are reserved.
  const bool present = (d >> 47) & 1, code = ((d >> 43) & 3) == 3, l = (d >> 53) & 1, db = (d >> 54) & 1;
  if (!present || !code || (l && db)) {
    H.result.error = "far transfer to selector " + std::to_string(selector) + ": not a code descriptor";
    return false;
  }
  H.events.push_back({what::far_jump, selector, offset});
  if (!l) {  // 32-bit code: the process's own segment stands for it
    set_code_selector(uc, user32_cs);
    set(uc, REG_RIP, offset);
    set(uc, REG_RSP, esp + popped);
    return true;
  }
  if (!model_long_mode()) {
    H.result.error = "far transfer to 64-bit code without long mode";
    return false;
  }
  // The processor leaves the upper halves undefined: make them visible.
  for (int i = 0; i < 15; ++i) {
    // RBX, at index 1, with a low half of 0x1234 becomes 0xdead000100001234. That is not a
    // canonical address, so code that relies on a register without first clearing its upper half
    // faults.
    const u64 low = get64(uc, reg64_slot[i]) & 0xffffffffu;
    set64(uc, reg64_slot[i], (u64{0xdead0000u + u32(i)} << 32) | low);
  }
  set64(uc, REG_RSP, (u64{0x7ffe} << 32) | (esp + popped));  // canonical, unmapped
  set64(uc, REG_RIP, offset);
  set_code_selector(uc, user64_cs);
  return true;
}

// A CPUID request carries the leaf in its high 32 bits and the wanted register in bits 30 and 31.
// For example, 0x140000004 asks for EBX of leaf 1, and the reply has EBX in the high half over
// 0x40000005. A leaf missing from the table gives a default answer.
u64 default_hypervisor(u64 request) {
  if ((request & 0xfff) == 0x004) {
    const u32 index = (request >> 30) & 3, leaf = static_cast<u32>(request >> 32);
    const cpuid_answer a = H.cpuid.count(leaf) ? H.cpuid[leaf] : cpuid_answer{};
    const u32 values[4] = {a.eax, a.ebx, a.ecx, a.edx};
    return (u64{values[index]} << 32) | (index << 30) | 0x005;
  }
  return request;  // no reply (a termination request, for one)
}

// For native the processor runs the instruction and traps afterwards; for emulated the model has
// already moved EIP and the next instruction can be examined at once; for finished the outcome is
// recorded and the run must end.
enum class step_result { native, emulated, finished };

// Carries out the instruction at EIP when user mode must not run it.
step_result emulate(ucontext_t* uc) {
  const u32 eip = get(uc, REG_RIP);
  const u8* p = at(eip);
  auto advance = [&](u32 n) { set(uc, REG_RIP, eip + n); return step_result::emulated; };

  if (p[0] == 0xf4) {  // HLT
    H.result.halted = true;
    return step_result::finished;
  }
  if (p[0] == 0xe6 || p[0] == 0xe4 || p[0] == 0xee || p[0] == 0xec) {  // port I/O
    if (!H.sev_es) {
      H.result.error = "port I/O outside an SEV-ES guest";
      return step_result::finished;
    }
    // EIP is not advanced, since delivery has already pointed it at the handler.
    return deliver_vc(uc, 0x7b) ? step_result::emulated : step_result::finished;
  }
  if (p[0] == 0xf3 && p[1] == 0x0f && p[2] == 0x01 && p[3] == 0xd9) {  // VMGEXIT
    const u64 request = H.msrs[x86::msr::ghcb];
    H.events.push_back({what::vmgexit, request});
    const bool cpuid_request = (request & 0xfff) == 0x004;
    // A test's own hypervisor sees CPUID requests only. Any other request goes to the default,
    // which leaves it in the MSR unchanged.
    H.msrs[x86::msr::ghcb] = H.hypervisor && cpuid_request ? H.hypervisor(request) : default_hypervisor(request);
    return advance(4);
  }
  if (p[0] == 0xfa || p[0] == 0xfb) {  // CLI, STI
    H.events.push_back({p[0] == 0xfa ? what::cli : what::sti});
    // Only the virtual flag changes; the process keeps interrupts enabled, and a later PUSHF shows
    // the routine the virtual value.
    H.virtual_flags = p[0] == 0xfa ? (H.virtual_flags & ~eflags_if) : (H.virtual_flags | eflags_if);
    return advance(1);
  }
  if (p[0] == 0xcb) {  // LRET
    const u32 esp = get(uc, REG_RSP), selector = load32(esp + 4) & 0xffff;
    // The process's own selectors exist in the real descriptor table, so the processor can do this
    // return itself. Others exist only in the table the routine loaded.
    if (selector == user32_cs || selector == user64_cs) return step_result::native;
    return far_transfer(uc, selector, load32(esp), 8) ? step_result::emulated : step_result::finished;
  }
  if (p[0] == 0x9c) {  // PUSHF
    // Pushing natively would expose the harness's trap flag and the real IF.
    push32(uc, guest_flags(uc));
    return advance(1);
  }
  if (p[0] == 0x9d) {  // POPF
    const u32 esp = get(uc, REG_RSP), v = load32(esp);
    set(uc, REG_RSP, esp + 4);
    H.events.push_back({what::popf, v});
    set_guest_flags(uc, v);
    return advance(1);
  }
  if (p[0] != 0x0f) return step_result::native;

  switch (p[1]) {
    case 0xa2: {  // CPUID
      const u32 leaf = gpr(uc, 0);
      // In an SEV-ES guest the instruction raises #VC instead of answering, so no cpuid event is
      // logged and the routine's handler has to produce the registers.
      if (H.sev_es) return deliver_vc(uc, 0x72) ? step_result::emulated : step_result::finished;
      H.events.push_back({what::cpuid, leaf});
      const cpuid_answer a = H.cpuid_reader        ? H.cpuid_reader(leaf)
                             : H.cpuid.count(leaf) ? H.cpuid[leaf]
                                                   : cpuid_answer{};
      set_gpr(uc, 0, a.eax);
      set_gpr(uc, 3, a.ebx);
      set_gpr(uc, 1, a.ecx);
      set_gpr(uc, 2, a.edx);
      return advance(2);
    }
    case 0x32: {  // RDMSR
      const u32 msr = gpr(uc, 1);
      H.events.push_back({what::rdmsr, msr});
      // An MSR the model does not know reads as 0 instead of faulting, and the read does not add
      // it.
      const u64 v = H.msrs.count(msr) ? H.msrs[msr] : 0;
      set_gpr(uc, 0, static_cast<u32>(v));
      set_gpr(uc, 2, static_cast<u32>(v >> 32));
      return advance(2);
    }
    case 0x30: {  // WRMSR
      const u32 msr = gpr(uc, 1);
      const u64 v = (u64{gpr(uc, 2)} << 32) | gpr(uc, 0);
      H.events.push_back({what::wrmsr, msr, v});
      H.msrs[msr] = v;
      return advance(2);
    }
    case 0x01: {
      const int op = (p[2] >> 3) & 7;
      // The reg field picks the instruction: 0 SGDT, 2 LGDT, 3 LIDT. With mod 3 the same opcode
      // encodes other instructions that have no memory operand.
      if ((op != 0 && op != 2 && op != 3) || (p[2] >> 6) == 3) break;
      int len;  // SGDT, LGDT, LIDT m16&32
      const u32 address = memory_operand(uc, p + 2, &len);
      if (op == 0) {
        std::memcpy(at(address), &H.gdt_limit, 2);
        store32(address + 2, H.gdt_base);
      } else if (op == 2) {
        H.gdt_limit = static_cast<u16>(load32(address) & 0xffff);
        H.gdt_base = load32(address + 2);
        H.events.push_back({what::lgdt, H.gdt_base, H.gdt_limit});
      } else {
        H.idt_limit = static_cast<u16>(load32(address) & 0xffff);
        H.idt_base = load32(address + 2);
        H.idt_loaded = true;
        H.events.push_back({what::lidt, H.idt_base, H.idt_limit});
      }
      // Two opcode bytes precede the operand. LGDT [ESP + 8] is 0f 01 54 24 08, so len is 3 and
      // EIP moves by 5.
      return advance(2 + len);
    }
    case 0x20:  // MOV r32, CRn
    case 0x22: {  // MOV CRn, r32
      const u8 modrm = p[2];
      const int cr = (modrm >> 3) & 7;
      if ((modrm >> 6) != 3 || (cr != 0 && cr != 3 && cr != 4)) break;
      if (p[1] == 0x20) {
        if (cr == 0) H.events.push_back({what::cr0_read, H.cr0});
        set_gpr(uc, modrm & 7, cr == 0 ? H.cr0 : cr == 3 ? H.cr3 : H.cr4);
      } else if (cr == 0) {
        H.cr0 = gpr(uc, modrm & 7);
        H.events.push_back({what::cr0_write, H.cr0});
        // The callback runs after the new value is stored and logged, so it sees the model as the
        // routine has just left it. The processor's own control registers are never touched.
        if (H.on_cr0_write) H.on_cr0_write(H.cr0);
      } else if (cr == 3) {
        H.cr3 = gpr(uc, modrm & 7);
        H.events.push_back({what::cr3_write, H.cr3});
      } else {
        H.cr4 = gpr(uc, modrm & 7);
        H.events.push_back({what::cr4_write, H.cr4});
      }
      return advance(3);
    }
    case 0xc7: {  // RDRAND r32
      const u8 modrm = p[2];
      if ((modrm >> 6) != 3 || ((modrm >> 3) & 7) != 6) break;
      u32 flags = get(uc, REG_EFL) & ~eflags_cf;
      u32 value = 0;
      // Failures are served before values: with two failures and the value 7 queued, the routine
      // gets 0 with CF clear twice, then 7 with CF set. Running out of values ends the run, so a
      // test must queue enough.
      if (H.rdrand_failures > 0) {
        --H.rdrand_failures;
      } else if (!H.rdrand_values.empty()) {
        value = H.rdrand_values.front();
        H.rdrand_values.pop_front();
        flags |= eflags_cf;
      } else {
        H.result.error = "RDRAND values used up";
        return step_result::finished;
      }
      H.events.push_back({what::rdrand, value});
      set_gpr(uc, modrm & 7, value);
      set(uc, REG_EFL, flags);
      return advance(3);
    }
    default:
      break;
  }
  return step_result::native;
}

// The results must be read before the last copy, which overwrites the context with the one saved
// at the raise. That copy also brings back the original flags and code selector, which ends the
// stepping.
void finish(ucontext_t* uc) {
  H.result.r = {gpr(uc, 0), gpr(uc, 3), gpr(uc, 1), gpr(uc, 2), gpr(uc, 6), gpr(uc, 7), gpr(uc, 5)};
  H.result.esp = get(uc, REG_RSP);
  H.result.eflags = guest_flags(uc);
  get_regs64(uc, &H.result.r64);
  H.result.rsp = get64(uc, REG_RSP);
  H.result.rip = get64(uc, REG_RIP);
  H.result.long_mode = code_selector(uc) == user64_cs;
  std::memcpy(uc->uc_mcontext.gregs, H.saved, sizeof(gregset_t));
}

// Before each instruction: the end of the run, an emulated instruction, or
// one for the processor.
void step(ucontext_t* uc) {
  // An emulated instruction causes no trap, so the loop examines its successor here, with every
  // check repeated. Emulated and native steps count alike towards the limit, which ends endless
  // loops.
  for (;;) {
    if (++H.steps > 200000) {
      H.result.error = "runaway";
      return finish(uc);
    }
    const u64 eip = get64(uc, REG_RIP);
    if (eip == H.sentinel) return finish(uc);
    // The 16 bytes kept free at the end let emulate read a whole instruction, at most 15 bytes
    // long, without leaving the area.
    if (eip < H.area_base || eip >= H.area_end - 16) {  // a wild return or jump
      H.result.error = "jump out of the area to " + std::to_string(eip);
      return finish(uc);
    }
    // The instruction at a stop has not run yet when the run ends. Stops work in 64-bit code too,
    // whereas hooks and emulation do not.
    if (H.stops.count(static_cast<u32>(eip))) {
      H.result.stopped = true;
      return finish(uc);
    }
    if (code_selector(uc) == user64_cs) return;  // 64-bit code runs as it is
    if (const auto hook = H.hooks.find(static_cast<u32>(eip)); hook != H.hooks.end()) {
      // The hook gets a copy of the registers, taken before the instruction runs; changes to it do
      // not reach the routine.
      regs32 r{gpr(uc, 0), gpr(uc, 3), gpr(uc, 1), gpr(uc, 2), gpr(uc, 6), gpr(uc, 7), gpr(uc, 5)};
      hook->second(r, get(uc, REG_RSP));
    }
    switch (emulate(uc)) {
      case step_result::finished: return finish(uc);
      case step_result::emulated: continue;
      case step_result::native: return;
    }
  }
}

void on_enter(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  std::memcpy(H.saved, uc->uc_mcontext.gregs, sizeof(gregset_t));
  greg_t& segments = uc->uc_mcontext.gregs[REG_CSGSFS];
  if (H.start_long) {
    set_regs64(uc, H.start64);
    set64(uc, REG_RSP, H.stack_top);
    // The padding goes in first and so lies above the arguments. With three values, 32 bytes are
    // pushed before the return address, which leaves RSP + 8 a multiple of 16.
    if (H.start_stack64.size() % 2) push64(uc, 0);  // RSP + 8 aligned at the entry
    for (size_t i = H.start_stack64.size(); i-- > 0;) push64(uc, H.start_stack64[i]);
    // The sentinel serves as the return address, so the routine's final return lands on it and
    // step ends the run.
    push64(uc, H.sentinel);
    set64(uc, REG_RIP, H.entry);
    set_guest_flags(uc, H.start_eflags);
    // The selector slot holds CS in its low and SS in its high 16 bits; the two in between, GS and
    // FS, stay as they were.
    segments = (segments & ~greg_t{0xffff} & ~(greg_t{0xffff} << 48)) | user64_cs | (greg_t{user_ds} << 48);
    step(uc);
    return;
  }
  const regs32& s = H.start;
  set_gpr(uc, 0, s.eax);
  set_gpr(uc, 3, s.ebx);
  set_gpr(uc, 1, s.ecx);
  set_gpr(uc, 2, s.edx);
  set_gpr(uc, 6, s.esi);
  set_gpr(uc, 7, s.edi);
  set_gpr(uc, 5, s.ebp);
  set(uc, REG_RSP, H.stack_top);
  // Pushing in reverse leaves the first value at ESP + 4 once the return address is in place.
  for (size_t i = H.start_stack.size(); i-- > 0;) push32(uc, H.start_stack[i]);
  push32(uc, H.sentinel);
  set(uc, REG_RIP, H.entry);
  set_guest_flags(uc, H.start_eflags);
  segments = (segments & ~greg_t{0xffff} & ~(greg_t{0xffff} << 48)) | user32_cs |
             (greg_t{user_ds} << 48);
  // Calling step here checks the entry instruction as well, which no trap precedes.
  step(uc);
}

void on_trap(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (code_selector(uc) != user32_cs && code_selector(uc) != user64_cs) abort();
  step(uc);
}

void on_fault(int sig, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  // 64-bit code of a run faults inside the area.
  const u64 rip = get64(uc, REG_RIP);
  // The process itself is 64-bit, so a fault under the 32-bit selector can only come from a run.
  // For 64-bit code the address has to decide.
  const bool ours = code_selector(uc) == user32_cs || (rip >= H.area_base && rip < H.area_end);
  if (!ours) {
    // Returning executes the faulting instruction again, this time with the default action in
    // force.
    signal(sig, SIG_DFL);  // not ours: let it take the process down
    return;
  }
  H.result.error = "fault in 32-bit code at offset " + std::to_string(get(uc, REG_RIP) - H.entry);
  finish(uc);
}

// The area holds the sentinel at 0x10, the stub at 0x100, the blob from its offset to at most
// 0x7f000, and the stack growing down from 0x80000.
constexpr size_t area_bytes = 0x100000;

}  // namespace

// The area must lie in the low 4 GiB for 32-bit code to address it. On failure no handler has been
// installed yet, and close still unmaps whatever was mapped.
bool machine32::open(const u8* blob, size_t blob_bytes, u32 blob_offset) {
  void* p = mmap(nullptr, area_bytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) return false;
  area_ = static_cast<u8*>(p);
  base_ = static_cast<u32>(reinterpret_cast<uintptr_t>(area_));
  if (reinterpret_cast<uintptr_t>(area_) != base_) return false;
  // This keeps at least 4 KiB for the stack: a blob at offset 0x2000 may have up to 0x7d000 bytes.
  if (blob_offset + blob_bytes > 0x80000 - 0x1000) return false;  // below the stack
  area_[0x10] = 0xf4;  // the sentinel: HLT, never reached
  blob_ = base_ + blob_offset;
  if (blob_bytes != 0) std::memcpy(at(blob_), blob, blob_bytes);

  // Opening discards the whole state, so tests have to set MSRs, hooks, stops and the like
  // afterwards.
  H = harness_state{};
  struct sigaction sa{};
  // Handlers need a stack of their own because the routine's RSP may be unusable, as it is right
  // after the switch to 64-bit code. The alternate stack belongs to the calling thread, so runs
  // must happen on the thread that opened the machine.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sa.sa_sigaction = on_enter;
  sigaction(SIGUSR1, &sa, &old_usr1_);
  sa.sa_sigaction = on_trap;
  sigaction(SIGTRAP, &sa, &old_trap_);
  sa.sa_sigaction = on_fault;
  sigaction(SIGSEGV, &sa, &old_segv_);
  sigaction(SIGILL, &sa, &old_ill_);
  sigaction(SIGBUS, &sa, &old_bus_);
  alt_stack_.resize(1 << 20);
  stack_t ss{};
  ss.ss_sp = alt_stack_.data();
  ss.ss_size = alt_stack_.size();
  sigaltstack(&ss, &old_stack_);
  opened_ = true;
  return true;
}

// Can be called twice or after a failed open: the handlers are restored only if they were
// installed, and the area is unmapped only while it is set.
void machine32::close() {
  if (opened_) {
    sigaltstack(&old_stack_, nullptr);
    sigaction(SIGUSR1, &old_usr1_, nullptr);
    sigaction(SIGTRAP, &old_trap_, nullptr);
    sigaction(SIGSEGV, &old_segv_, nullptr);
    sigaction(SIGILL, &old_ill_, nullptr);
    sigaction(SIGBUS, &old_bus_, nullptr);
    opened_ = false;
  }
  if (area_ != nullptr) munmap(area_, area_bytes);
  area_ = nullptr;
}

u64 machine32::word(unsigned offset) const {
  u64 v;
  std::memcpy(&v, at(sym(offset)), 8);
  return v;
}

void machine32::set_word(unsigned offset, u64 v) { std::memcpy(at(sym(offset)), &v, 8); }

// Appends a RET to the bytes. There is one fixed place for the stub, so a second call overwrites
// the first, and the code must end below the blob.
u32 machine32::stub(std::initializer_list<u8> bytes) {
  u32 address = base_ + 0x100;
  u8* p = at(address);
  for (u8 b : bytes) *p++ = b;
  *p = 0xc3;
  return address;
}

// Only the outcome, the step count and the start values are reset. Events, MSRs, control registers
// and loaded tables carry over from one run to the next until the machine is opened again.
outcome machine32::run(u32 entry, regs32 in, std::vector<u32> stack) {
  H.entry = entry;
  H.start = in;
  H.stack_top = base_ + 0x80000;
  H.sentinel = base_ + 0x10;
  H.result = outcome{};
  H.steps = 0;
  H.start_stack = std::move(stack);
  H.start_long = false;
  H.area_base = base_;
  H.area_end = base_ + area_bytes;
  // Compatibility mode addresses data through DS and ES.
  asm volatile("movl %0, %%ds\n\tmovl %0, %%es" : : "r"(u32{user_ds}));
  // DS and ES are not part of the signal context, which is why they are loaded around the raise
  // and not in the handler.
  raise(SIGUSR1);
  asm volatile("movl %0, %%ds\n\tmovl %0, %%es" : : "r"(u32{0}));
  return H.result;
}

// Starts directly in 64-bit code, which step does not emulate, so a privileged instruction faults
// and ends the run with an error.
outcome machine32::run64(u32 entry, regs64 in, std::vector<u64> stack) {
  H.start64 = in;
  H.start_stack64 = std::move(stack);
  H.entry = entry;
  H.stack_top = base_ + 0x80000;
  H.sentinel = base_ + 0x10;
  H.result = outcome{};
  H.steps = 0;
  H.area_base = base_;
  H.area_end = base_ + area_bytes;
  H.start_long = true;
  asm volatile("movl %0, %%ds\n\tmovl %0, %%es" : : "r"(u32{user_ds}));
  raise(SIGUSR1);
  asm volatile("movl %0, %%ds\n\tmovl %0, %%es" : : "r"(u32{0}));
  H.start_long = false;
  return H.result;
}

// The probe runs in a child process, so a system that cannot execute 32-bit segments kills only
// the child. The result is computed once and kept.
bool compat_mode_works() {
  static const bool works = [] {
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      machine32 m;
      if (!m.open(nullptr, 0, 0x2000)) _exit(2);
      const outcome o = m.run(m.stub({0x90}));
      // The stub is a NOP and a RET: the sentinel is pushed at stack_top - 4 and popped again, so
      // ESP must end at exactly stack_top.
      _exit(o.error.empty() && !o.halted && o.esp == H.stack_top ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return works;
}

}  // namespace boot::run32
