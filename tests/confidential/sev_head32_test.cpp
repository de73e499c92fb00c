// The 32-bit SEV routines of the entry code, run for real in 32-bit mode.
//
// The routines are linked into a flat blob (sev_head32_blob.py) that the
// test copies below 4 GiB. A signal handler switches the process into the
// 32-bit user code segment at a routine's first instruction with the trap
// flag set, so that the processor stops before every instruction. The
// handler carries out, on a small model of the machine, each instruction
// that user mode cannot or must not run itself: CPUID (or, when the model is
// an SEV-ES guest, the #VC it raises, delivered through the gate that
// install_idt_32 loaded), RDMSR, WRMSR, VMGEXIT (a model hypervisor answers
// the GHCB MSR protocol), RDRAND, LIDT, moves to and from CR0, and HLT.
// Everything else, IRET included, the processor runs natively. The run ends
// when the routine returns to a sentinel address or halts; the 64-bit
// context is then restored.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ucontext.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sev_head32_blob.h"

namespace boot {
namespace {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;

constexpr u32 msr_ghcb = 0xc0010130;
constexpr u32 msr_sev_status = 0xc0010131;
constexpr u16 user32_cs = 0x23;
constexpr u16 user_ds = 0x2b;
constexpr u32 eflags_cf = 0x1, eflags_tf = 0x100, eflags_df = 0x400;

struct regs32 {
  u32 eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0;
};

struct cpuid_answer {
  u32 eax, ebx, ecx, edx;
};

enum class what { cpuid, vc, rdmsr, wrmsr, vmgexit, rdrand, lidt, cr0_read, cr0_write };

struct event {
  what kind;
  u64 a = 0;  // leaf, exit code, MSR, CR0 value
  u64 b = 0;  // MSR value
  bool operator==(const event&) const = default;
};

struct outcome {
  bool halted = false;
  std::string error;  // a fault or a runaway: the harness could not go on
  regs32 r;
  u32 esp = 0;
};

// The model machine and the state of one run. One run at a time.
struct harness_state {
  std::map<u32, cpuid_answer> cpuid;  // by leaf; sub-leaf 0 only
  bool sev_es = false;                // CPUID and port I/O raise #VC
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

  // Run control.
  gregset_t saved{};
  u32 entry = 0, stack_top = 0, sentinel = 0;
  regs32 start;
  outcome result;
  long steps = 0;
};

harness_state H;

// ---- ucontext access --------------------------------------------------------

constexpr int gpr_slot[8] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI};

u32 get(ucontext_t* uc, int reg) { return static_cast<u32>(uc->uc_mcontext.gregs[reg]); }
void set(ucontext_t* uc, int reg, u32 v) { uc->uc_mcontext.gregs[reg] = static_cast<greg_t>(v); }
u32 gpr(ucontext_t* uc, int index) { return get(uc, gpr_slot[index]); }
void set_gpr(ucontext_t* uc, int index, u32 v) { set(uc, gpr_slot[index], v); }
u16 code_selector(ucontext_t* uc) { return static_cast<u16>(uc->uc_mcontext.gregs[REG_CSGSFS]); }

u8* at(u32 address) { return reinterpret_cast<u8*>(static_cast<uintptr_t>(address)); }
u32 load32(u32 address) { u32 v; std::memcpy(&v, at(address), 4); return v; }
void store32(u32 address, u32 v) { std::memcpy(at(address), &v, 4); }

// Effective address of a ModRM memory operand (32-bit addressing); len gets
// the bytes of ModRM, SIB and displacement.
u32 memory_operand(ucontext_t* uc, const u8* p, int* len) {
  const u8 modrm = p[0];
  const int mod = modrm >> 6, rm = modrm & 7;
  int n = 1;
  u32 address = 0;
  if (rm == 4) {
    const u8 sib = p[n++];
    const int scale = sib >> 6, index = (sib >> 3) & 7, base = sib & 7;
    if (index != 4) address += gpr(uc, index) << scale;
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
  if (!H.idt_loaded || H.idt_limit < 29 * 8 + 7) {
    H.result.error = "#VC without a table holding vector 29";
    return false;
  }
  const u32 low = load32(H.idt_base + 29 * 8), high = load32(H.idt_base + 29 * 8 + 4);
  if ((low >> 16) != 0x08 || (high & 0xffff) != 0x8e00) {
    H.result.error = "vector 29 is not a present 32-bit interrupt gate for selector 0x08";
    return false;
  }
  push32(uc, get(uc, REG_EFL));
  push32(uc, user32_cs);  // the interrupted code segment (0x08 in the image)
  push32(uc, get(uc, REG_RIP));
  push32(uc, exit_code);
  set(uc, REG_RIP, (high & 0xffff0000) | (low & 0xffff));
  return true;
}

u64 default_hypervisor(u64 request) {
  if ((request & 0xfff) == 0x004) {
    const u32 index = (request >> 30) & 3, leaf = static_cast<u32>(request >> 32);
    const cpuid_answer a = H.cpuid.count(leaf) ? H.cpuid[leaf] : cpuid_answer{};
    const u32 values[4] = {a.eax, a.ebx, a.ecx, a.edx};
    return (u64{values[index]} << 32) | (index << 30) | 0x005;
  }
  return request;  // no reply (a termination request, for one)
}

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
    return deliver_vc(uc, 0x7b) ? step_result::emulated : step_result::finished;
  }
  if (p[0] == 0xf3 && p[1] == 0x0f && p[2] == 0x01 && p[3] == 0xd9) {  // VMGEXIT
    const u64 request = H.msrs[msr_ghcb];
    H.events.push_back({what::vmgexit, request});
    const bool cpuid_request = (request & 0xfff) == 0x004;
    H.msrs[msr_ghcb] = H.hypervisor && cpuid_request ? H.hypervisor(request) : default_hypervisor(request);
    return advance(4);
  }
  if (p[0] != 0x0f) return step_result::native;

  switch (p[1]) {
    case 0xa2: {  // CPUID
      const u32 leaf = gpr(uc, 0);
      if (H.sev_es) return deliver_vc(uc, 0x72) ? step_result::emulated : step_result::finished;
      H.events.push_back({what::cpuid, leaf});
      const cpuid_answer a = H.cpuid.count(leaf) ? H.cpuid[leaf] : cpuid_answer{};
      set_gpr(uc, 0, a.eax);
      set_gpr(uc, 3, a.ebx);
      set_gpr(uc, 1, a.ecx);
      set_gpr(uc, 2, a.edx);
      return advance(2);
    }
    case 0x32: {  // RDMSR
      const u32 msr = gpr(uc, 1);
      H.events.push_back({what::rdmsr, msr});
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
      if (((p[2] >> 3) & 7) != 3 || (p[2] >> 6) == 3) break;
      int len;  // LIDT m16&32
      const u32 address = memory_operand(uc, p + 2, &len);
      H.idt_limit = static_cast<u16>(load32(address) & 0xffff);
      H.idt_base = load32(address + 2);
      H.idt_loaded = true;
      H.events.push_back({what::lidt, H.idt_base, H.idt_limit});
      return advance(2 + len);
    }
    case 0x20:  // MOV r32, CRn
    case 0x22: {  // MOV CRn, r32
      const u8 modrm = p[2];
      if ((modrm >> 6) != 3 || ((modrm >> 3) & 7) != 0) break;
      if (p[1] == 0x20) {
        H.events.push_back({what::cr0_read, H.cr0});
        set_gpr(uc, modrm & 7, H.cr0);
      } else {
        H.cr0 = gpr(uc, modrm & 7);
        H.events.push_back({what::cr0_write, H.cr0});
        if (H.on_cr0_write) H.on_cr0_write(H.cr0);
      }
      return advance(3);
    }
    case 0xc7: {  // RDRAND r32
      const u8 modrm = p[2];
      if ((modrm >> 6) != 3 || ((modrm >> 3) & 7) != 6) break;
      u32 flags = get(uc, REG_EFL) & ~eflags_cf;
      u32 value = 0;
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

void finish(ucontext_t* uc) {
  H.result.r = {gpr(uc, 0), gpr(uc, 3), gpr(uc, 1), gpr(uc, 2), gpr(uc, 6), gpr(uc, 7), gpr(uc, 5)};
  H.result.esp = get(uc, REG_RSP);
  std::memcpy(uc->uc_mcontext.gregs, H.saved, sizeof(gregset_t));
}

// Before each instruction: the end of the run, an emulated instruction, or
// one for the processor.
void step(ucontext_t* uc) {
  for (;;) {
    if (++H.steps > 200000) {
      H.result.error = "runaway";
      return finish(uc);
    }
    if (get(uc, REG_RIP) == H.sentinel) return finish(uc);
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
  const regs32& s = H.start;
  set_gpr(uc, 0, s.eax);
  set_gpr(uc, 3, s.ebx);
  set_gpr(uc, 1, s.ecx);
  set_gpr(uc, 2, s.edx);
  set_gpr(uc, 6, s.esi);
  set_gpr(uc, 7, s.edi);
  set_gpr(uc, 5, s.ebp);
  set(uc, REG_RSP, H.stack_top);
  push32(uc, H.sentinel);
  set(uc, REG_RIP, H.entry);
  set(uc, REG_EFL, (0x202 | eflags_tf) & ~eflags_df);
  greg_t& segments = uc->uc_mcontext.gregs[REG_CSGSFS];
  segments = (segments & ~greg_t{0xffff} & ~(greg_t{0xffff} << 48)) | user32_cs |
             (greg_t{user_ds} << 48);
  step(uc);
}

void on_trap(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (code_selector(uc) != user32_cs) abort();
  step(uc);
}

void on_fault(int sig, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (code_selector(uc) != user32_cs) {
    signal(sig, SIG_DFL);  // not ours: let it take the process down
    return;
  }
  H.result.error = "fault in 32-bit code at offset " + std::to_string(get(uc, REG_RIP) - H.entry);
  finish(uc);
}

// ---- Fixture ----------------------------------------------------------------------

constexpr size_t area_bytes = 0x100000;

// Memory below 4 GiB holding the blob, a stack and the test's stubs, and
// the signal handlers that run code there.
class machine32 {
 public:
  bool open(u32 blob_offset) {
    void* p = mmap(nullptr, area_bytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) return false;
    area_ = static_cast<u8*>(p);
    base_ = static_cast<u32>(reinterpret_cast<uintptr_t>(area_));
    if (reinterpret_cast<uintptr_t>(area_) != base_) return false;
    area_[0x10] = 0xf4;  // the sentinel: HLT, never reached
    blob_ = base_ + blob_offset;
    std::memcpy(at(blob_), sev32::blob, sizeof sev32::blob);

    H = harness_state{};
    struct sigaction sa{};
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
  void close() {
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

  u32 sym(unsigned offset) const { return blob_ + offset; }
  u64 word(unsigned offset) const {
    u64 v;
    std::memcpy(&v, at(sym(offset)), 8);
    return v;
  }
  void set_word(unsigned offset, u64 v) { std::memcpy(at(sym(offset)), &v, 8); }

  // A stub of the test's own at the start of the area: bytes, then RET.
  u32 stub(std::initializer_list<u8> bytes) {
    u32 address = base_ + 0x100;
    u8* p = at(address);
    for (u8 b : bytes) *p++ = b;
    *p = 0xc3;
    return address;
  }

  outcome run(u32 entry, regs32 in = {}) {
    H.entry = entry;
    H.start = in;
    H.stack_top = base_ + 0x80000;
    H.sentinel = base_ + 0x10;
    H.result = outcome{};
    H.steps = 0;
    // Compatibility mode addresses data through DS and ES.
    asm volatile("movl %0, %%ds\n\tmovl %0, %%es" : : "r"(u32{user_ds}));
    raise(SIGUSR1);
    asm volatile("movl %0, %%ds\n\tmovl %0, %%es" : : "r"(u32{0}));
    return H.result;
  }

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
bool compat_mode_works() {
  static const bool works = [] {
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      machine32 m;
      if (!m.open(0x2000)) _exit(2);
      const outcome o = m.run(m.stub({0x90}));
      _exit(o.error.empty() && !o.halted && o.esp == H.stack_top ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return works;
}

class sev_head32_test : public ::testing::TestWithParam<u32>, protected machine32 {
 protected:
  void SetUp() override {
    if (!compat_mode_works()) GTEST_SKIP() << "this kernel runs no 32-bit code in a 64-bit process";
    ASSERT_TRUE(open(GetParam()));
  }
  void TearDown() override { close(); }

  // The registers a routine must preserve, with values of their own.
  static regs32 callee_saved() {
    regs32 r;
    r.ebx = 0x11111111;
    r.esi = 0x22222222;
    r.edi = 0x33333333;
    r.ebp = 0x44444444;
    return r;
  }
  void expect_preserved(const outcome& o) {
    EXPECT_EQ(o.r.ebx, 0x11111111u);
    EXPECT_EQ(o.r.esi, 0x22222222u);
    EXPECT_EQ(o.r.edi, 0x33333333u);
    EXPECT_EQ(o.r.ebp, 0x44444444u);
    EXPECT_EQ(o.esp, H.stack_top) << "the stack is balanced";
  }

  bool terminated() const {
    // Termination Request (set 0, code 0) in the GHCB MSR, then VMGEXIT.
    for (size_t i = 0; i + 1 < H.events.size(); ++i) {
      if (H.events[i] == event{what::wrmsr, msr_ghcb, 0x100} &&
          H.events[i + 1] == event{what::vmgexit, 0x100})
        return true;
    }
    return false;
  }
  size_t count(what kind) const {
    size_t n = 0;
    for (const event& e : H.events) n += e.kind == kind;
    return n;
  }
};

// Two load addresses: the routines find everything by their own position.
INSTANTIATE_TEST_SUITE_P(load_offsets, sev_head32_test, ::testing::Values(0x2000u, 0x7140u));

// ---- install_idt_32 ---------------------------------------------------------

TEST_P(sev_head32_test, InstallIdt32LoadsATableWithOnlyTheVcGate) {
  const outcome o = run(sym(sev32::at_install_idt_32), callee_saved());
  ASSERT_EQ(o.error, "");
  EXPECT_FALSE(o.halted);
  expect_preserved(o);

  const u32 table = sym(sev32::at_head_idt32);
  const u32 handler = sym(sev32::at_vc_handler_32);
  EXPECT_TRUE(H.idt_loaded);
  EXPECT_EQ(H.idt_limit, 0xff);
  EXPECT_EQ(H.idt_base, table);
  EXPECT_EQ(load32(sym(sev32::at_head_idt32_pointer) + 2), table);
  EXPECT_EQ(load32(sym(sev32::at_head_idt32_pointer)) & 0xffff, 0xffu);
  for (u32 vector = 0; vector < 32; ++vector) {
    SCOPED_TRACE(vector);
    const u32 low = load32(table + vector * 8), high = load32(table + vector * 8 + 4);
    if (vector == 29) {
      EXPECT_EQ(low, (handler & 0xffff) | (0x08u << 16));
      EXPECT_EQ(high, (handler & 0xffff0000) | 0x8e00);
    } else {
      EXPECT_EQ(low, 0u);
      EXPECT_EQ(high, 0u);
    }
  }
  EXPECT_EQ(count(what::cpuid) + count(what::rdmsr) + count(what::wrmsr), 0u);
}

// ---- sev_cbit_position ------------------------------------------------------

constexpr int halts = -1;       // HLT forever: a position no entry can carry
constexpr int terminates = -2;  // vc_handler_32 ends the guest

struct position_case {
  const char* name;
  u32 max_extended_leaf, leaf_1f_eax, leaf_1f_ebx;
  u64 status;
  int direct;    // result when CPUID runs on the processor
  int under_es;  // result when CPUID is answered through #VC
};

const position_case position_cases[] = {
    {"no leaf 0x8000001f", 0x8000001e, 0xf, 0x2f, 0x3, 0, terminates},
    {"leaf 0x8000001f without SEV", 0x80000021, 0x1, 0x2f, 0x3, 0, terminates},
    {"SEV supported, not active", 0x80000021, 0x2, 0x2f, 0x0, 0, 0},
    {"position 47", 0x80000021, 0xf, 0x2f, 0x3, 47, 47},
    {"position 51, other EBX bits set", 0x8000001f, 0x1000000f, 0x800001f3, 0x7, 51, 51},
    {"position 32", 0x80000021, 0x2, 0x20, 0x1, 32, 32},
    {"EBX bits above 5 ignored", 0x80000021, 0x2, 0xffffffef, 0x1, 47, 47},
    {"position 31: below the high word", 0x80000021, 0x2, 0x1f, 0x1, halts, halts},
    {"position 0", 0x80000021, 0x2, 0x0, 0x1, halts, halts},
    {"position 52: no physical-address bit", 0x80000021, 0x2, 0x34, 0x1, halts, halts},
    {"position 63", 0x80000021, 0x2, 0x3f, 0x3, halts, halts},
};

TEST_P(sev_head32_test, CbitPositionOnTheProcessorAndThroughVc) {
  for (bool es : {false, true}) {
    for (const position_case& c : position_cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(es ? "SEV-ES: CPUID through #VC" : "CPUID on the processor");
      H = harness_state{};
      H.sev_es = es;
      H.cpuid[0x80000000] = {c.max_extended_leaf, 0x68747541, 0x444d4163, 0x69746e65};
      H.cpuid[0x8000001f] = {c.leaf_1f_eax, c.leaf_1f_ebx, 0x1fd, 0x1};
      H.msrs[msr_sev_status] = c.status;
      if (es) {
        ASSERT_EQ(run(sym(sev32::at_install_idt_32)).error, "");
        H.events.clear();
      }

      const outcome o = run(sym(sev32::at_sev_cbit_position), callee_saved());
      ASSERT_EQ(o.error, "");
      const int expected = es ? c.under_es : c.direct;
      if (expected == terminates) {
        EXPECT_TRUE(o.halted);
        EXPECT_TRUE(terminated());
        for (const event& e : H.events)
          EXPECT_NE(e, (event{what::rdmsr, msr_sev_status})) << "SEV_STATUS not read";
        continue;
      }
      EXPECT_FALSE(terminated());
      if (expected == halts) {
        EXPECT_TRUE(o.halted);
        continue;
      }
      EXPECT_FALSE(o.halted);
      EXPECT_EQ(o.r.eax, u32(expected));
      expect_preserved(o);

      const bool sev_supported = c.max_extended_leaf >= 0x8000001f && (c.leaf_1f_eax & 2);
      bool read_status = false;
      for (const event& e : H.events) read_status |= e == event{what::rdmsr, msr_sev_status};
      EXPECT_EQ(read_status, sev_supported);
      const size_t cpuids = c.max_extended_leaf >= 0x8000001f ? 2 : 1;
      EXPECT_EQ(count(what::cpuid), es ? 0u : cpuids);
      EXPECT_EQ(count(what::vc), es ? 2u : 0u);
    }
  }
}

// ---- vc_handler_32 and ghcb_msr_cpuid_32 -------------------------------------

class vc_handler_32_test : public sev_head32_test {
 protected:
  void SetUp() override {
    sev_head32_test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    H.sev_es = true;
    H.cpuid[0x40000000] = {0x40000010, 0x4b4d564b, 0x564b4d56, 0x0000004d};
    H.cpuid[0x80000000] = {0x80000021, 0, 0, 0};
    H.cpuid[0x8000001f] = {0x0001000f, 0x0000016f, 0x1fd, 0x1};
    ASSERT_EQ(run(sym(sev32::at_install_idt_32)).error, "");
    H.events.clear();
  }
  outcome cpuid_at(u32 leaf, u32 subleaf) {
    regs32 in = callee_saved();
    in.eax = leaf;
    in.ecx = subleaf;
    return run(stub({0x0f, 0xa2}), in);  // CPUID; RET
  }
};

INSTANTIATE_TEST_SUITE_P(load_offsets, vc_handler_32_test, ::testing::Values(0x2000u, 0x7140u));

TEST_P(vc_handler_32_test, CpuidIsAnsweredRegisterByRegister) {
  const outcome o = cpuid_at(0x40000000, 7);
  ASSERT_EQ(o.error, "");
  EXPECT_FALSE(o.halted);
  EXPECT_EQ(o.r.eax, 0x40000010u);
  EXPECT_EQ(o.r.ebx, 0x4b4d564bu);
  EXPECT_EQ(o.r.ecx, 0x564b4d56u);
  EXPECT_EQ(o.r.edx, 0x0000004du);
  EXPECT_EQ(o.r.esi, 0x22222222u);
  EXPECT_EQ(o.r.edi, 0x33333333u);
  EXPECT_EQ(o.r.ebp, 0x44444444u);
  EXPECT_EQ(o.esp, H.stack_top) << "the error code dropped, IRET past CPUID, RET";

  // One CPUID Request per register, EAX to EDX, with the leaf and no
  // sub-leaf (the MSR protocol has no field for it).
  std::vector<event> expected = {{what::vc, 0x72}};
  for (u64 index = 0; index < 4; ++index) {
    const u64 request = (u64{0x40000000} << 32) | (index << 30) | 0x004;
    expected.push_back({what::wrmsr, msr_ghcb, request});
    expected.push_back({what::vmgexit, request});
    expected.push_back({what::rdmsr, msr_ghcb});
  }
  EXPECT_EQ(H.events, expected);
}

TEST_P(vc_handler_32_test, PlausibleAnswersForTheSevLeavesPass) {
  const outcome o = cpuid_at(0x80000000, 0);
  ASSERT_EQ(o.error, "");
  EXPECT_FALSE(o.halted);
  EXPECT_EQ(o.r.eax, 0x80000021u);
  const outcome o2 = cpuid_at(0x8000001f, 0);
  EXPECT_FALSE(o2.halted);
  EXPECT_EQ(o2.r.ebx, 0x16fu);
}

TEST_P(vc_handler_32_test, WhatTheHandlerCannotBelieveEndsTheGuest) {
  struct failure_case {
    const char* name;
    u32 leaf;
    std::function<u64(u64)> hypervisor;
  };
  auto reply = [](u64 low) {
    return [low](u64 request) { return (request & 0xffffffff00000000ull) | low; };
  };
  const failure_case cases[] = {
      {"reply with bit 12 set", 0x40000000, reply(0x00001005)},
      {"reply with bit 29 set", 0x40000000, reply(0x20000005)},
      {"reply code 0x006", 0x40000000, reply(0x006)},
      {"reply code 0x001", 0x40000000, reply(0x001)},
      {"leaf 0x80000000 below 0x8000001f", 0x80000000,
       [](u64 r) { return (u64{0x8000001e} << 32) | (r & 0xc0000000) | 0x005; }},
      {"leaf 0x8000001f without SEV", 0x8000001f,
       [](u64 r) { return (u64{0x0000fffd} << 32) | (r & 0xc0000000) | 0x005; }},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    H.events.clear();
    H.hypervisor = c.hypervisor;
    const outcome o = cpuid_at(c.leaf, 0);
    ASSERT_EQ(o.error, "");
    EXPECT_TRUE(o.halted);
    EXPECT_TRUE(terminated());
    EXPECT_EQ(H.msrs[msr_ghcb] & 0xffffffff, 0x100u);
  }
}

TEST_P(vc_handler_32_test, ReplyEchoingTheRegisterIndexIsAccepted) {
  // Bits 31:30 of the reply are not checked; the default hypervisor sets them.
  H.hypervisor = [](u64) { return (u64{0x12345678} << 32) | 0xc0000005; };
  const outcome o = cpuid_at(0x40000000, 0);
  EXPECT_FALSE(o.halted);
  EXPECT_EQ(o.r.eax, 0x12345678u);
  EXPECT_EQ(o.r.edx, 0x12345678u);
}

TEST_P(vc_handler_32_test, PortIoEndsTheGuestWithoutAnyRequest) {
  const outcome o = run(stub({0xe6, 0x80}), callee_saved());  // OUT 0x80, AL
  ASSERT_EQ(o.error, "");
  EXPECT_TRUE(o.halted);
  EXPECT_TRUE(terminated());
  EXPECT_EQ(H.events.front(), (event{what::vc, 0x7b}));
  EXPECT_EQ(count(what::vmgexit), 1u) << "only the termination request";
}

// ---- verify_cbit_32 -------------------------------------------------------------

TEST_P(sev_head32_test, VerifyCbit32WithoutSevChangesNothing) {
  set_word(sev32::at_sev_status_word, 0xffffffff00000000ull);  // only the low half counts
  set_word(sev32::at_cbit_probe_slot, 0x5555);
  const outcome o = run(sym(sev32::at_verify_cbit_32), callee_saved());
  ASSERT_EQ(o.error, "");
  EXPECT_FALSE(o.halted);
  expect_preserved(o);
  EXPECT_TRUE(H.events.empty());
  EXPECT_EQ(word(sev32::at_cbit_probe_slot), 0x5555u);
  EXPECT_EQ(H.cr0, 0x11u);
}

TEST_P(sev_head32_test, VerifyCbit32ReadsTheProbeBackWithPagingOn) {
  set_word(sev32::at_sev_status_word, 1);
  H.rdrand_failures = 3;  // retried until the processor delivers
  H.rdrand_values = {0xaaaa5555, 0x1234abcd};
  u64 seen_with_paging = 0;
  H.on_cr0_write = [&](u32 cr0) {
    if (cr0 & 0x80000000) seen_with_paging = word(sev32::at_cbit_probe_slot);
  };

  const outcome o = run(sym(sev32::at_verify_cbit_32), callee_saved());
  ASSERT_EQ(o.error, "");
  EXPECT_FALSE(o.halted);
  expect_preserved(o);
  EXPECT_EQ(seen_with_paging, 0x1234abcdaaaa5555ull);
  EXPECT_EQ(count(what::rdrand), 5u);
  std::vector<u64> cr0_writes;
  for (const event& e : H.events)
    if (e.kind == what::cr0_write) cr0_writes.push_back(e.a);
  EXPECT_EQ(cr0_writes, (std::vector<u64>{0x80000001, 0x11}));
  EXPECT_EQ(H.cr0, 0x11u) << "paging off again";
}

TEST_P(sev_head32_test, VerifyCbit32HaltsWithPagingOnWhenEitherHalfDiffers) {
  for (unsigned half : {0u, 4u}) {
    SCOPED_TRACE(half);
    H = harness_state{};
    set_word(sev32::at_sev_status_word, 1);
    H.rdrand_values = {0x01020304, 0x05060708};
    // Through tables with the wrong encryption bit the word reads as
    // ciphertext.
    H.on_cr0_write = [&](u32 cr0) {
      if (cr0 & 0x80000000) at(sym(sev32::at_cbit_probe_slot) + half)[1] ^= 0x40;
    };
    const outcome o = run(sym(sev32::at_verify_cbit_32), callee_saved());
    ASSERT_EQ(o.error, "");
    EXPECT_TRUE(o.halted);
    EXPECT_EQ(H.cr0, 0x80000001u);
  }
}

}  // namespace
}  // namespace boot
