// The seam in the image: each privileged operation as one inline-assembly
// instruction (or the shortest sequence that does it). Included through
// machine.h in the target build only.
#pragma once

namespace boot::hw {

// IN delivers to the accumulator, hence the "a" constraint. "Nd" lets a constant port below 256 be
// encoded in the instruction and puts others in DX. The memory clobber keeps the compiler from
// moving memory accesses across the port access, and volatile keeps a read whose value is unused.
inline u8 port_in8(u16 port) {
  u8 value;
  asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}
inline u16 port_in16(u16 port) {
  u16 value;
  asm volatile("inw %w1, %w0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}
inline u32 port_in32(u16 port) {
  u32 value;
  asm volatile("inl %w1, %0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}
// The memory clobber makes the compiler finish earlier stores first, which matters when the write
// tells a device to look at memory.
inline void port_out8(u16 port, u8 value) {
  asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port) : "memory");
}
inline void port_out16(u16 port, u16 value) {
  asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port) : "memory");
}
inline void port_out32(u16 port, u32 value) {
  asm volatile("outl %0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

// ECX is loaded for each leaf, because some leaves select a sub-page by it and would otherwise see
// a leftover value. The instruction overwrites all four registers, so all four are outputs.
inline cpuid_regs cpuid(u32 leaf, u32 subleaf) {
  cpuid_regs r;
  asm volatile("cpuid"
               : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
               : "a"(leaf), "c"(subleaf)
               : "memory");
  return r;
}
// The value arrives split over EDX and EAX: 1 and 2 give 0x100000002. Reading an MSR the processor
// lacks raises a general-protection fault; nothing here catches it.
inline u64 read_msr(u32 msr) {
  u32 lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr) : "memory");
  return (u64{hi} << 32) | lo;
}
inline void write_msr(u32 msr, u64 value) {
  asm volatile("wrmsr"
               :
               : "c"(msr), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32))
               : "memory");
}
// VMGEXIT is "rep; vmmcall" (f3 0f 01 d9).
inline void vmgexit() { asm volatile("rep; vmmcall" ::: "memory"); }
// Raises an invalid-opcode fault unless CR4.OSXSAVE is set, so the caller must know that it is.
inline u64 xgetbv(u32 index) {
  u32 lo, hi;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
  return (u64{hi} << 32) | lo;
}
// TDCALL is 66 0f 01 cc. Every register but RSP and RBP carries a value, so
// the record's address waits on the stack while the module runs; afterwards
// the registers are stored and cleared, so nothing the VMM put there stays.
inline u64 tdcall(u64 leaf, tdcall_regs* regs) {
  // RDI is the base of the loads and is therefore loaded last. Afterwards the exchange with the
  // stack slot recovers the record's address while parking the returned RDI there. RCX, already
  // stored by then, carries that value to 0x58. The offsets are those of tdcall_regs, and the push
  // requires code built without a red zone.
  asm volatile(
      "push %%rdi\n\t"
      "mov 0x00(%%rdi), %%rcx\n\t"
      "mov 0x08(%%rdi), %%rdx\n\t"
      "mov 0x10(%%rdi), %%r8\n\t"
      "mov 0x18(%%rdi), %%r9\n\t"
      "mov 0x20(%%rdi), %%r10\n\t"
      "mov 0x28(%%rdi), %%r11\n\t"
      "mov 0x30(%%rdi), %%r12\n\t"
      "mov 0x38(%%rdi), %%r13\n\t"
      "mov 0x40(%%rdi), %%r14\n\t"
      "mov 0x48(%%rdi), %%r15\n\t"
      "mov 0x50(%%rdi), %%rbx\n\t"
      "mov 0x60(%%rdi), %%rsi\n\t"
      "mov 0x58(%%rdi), %%rdi\n\t"
      ".byte 0x66, 0x0f, 0x01, 0xcc\n\t"
      "xchg %%rdi, (%%rsp)\n\t"
      "mov %%rcx, 0x00(%%rdi)\n\t"
      "mov %%rdx, 0x08(%%rdi)\n\t"
      "mov %%r8, 0x10(%%rdi)\n\t"
      "mov %%r9, 0x18(%%rdi)\n\t"
      "mov %%r10, 0x20(%%rdi)\n\t"
      "mov %%r11, 0x28(%%rdi)\n\t"
      "mov %%r12, 0x30(%%rdi)\n\t"
      "mov %%r13, 0x38(%%rdi)\n\t"
      "mov %%r14, 0x40(%%rdi)\n\t"
      "mov %%r15, 0x48(%%rdi)\n\t"
      "mov %%rbx, 0x50(%%rdi)\n\t"
      "mov %%rsi, 0x60(%%rdi)\n\t"
      "pop %%rcx\n\t"
      "mov %%rcx, 0x58(%%rdi)\n\t"
      "xor %%ecx, %%ecx\n\t"
      "xor %%edx, %%edx\n\t"
      "xor %%r8d, %%r8d\n\t"
      "xor %%r9d, %%r9d\n\t"
      "xor %%r10d, %%r10d\n\t"
      "xor %%r11d, %%r11d\n\t"
      "xor %%r12d, %%r12d\n\t"
      "xor %%r13d, %%r13d\n\t"
      "xor %%r14d, %%r14d\n\t"
      "xor %%r15d, %%r15d\n\t"
      "xor %%ebx, %%ebx\n\t"
      "xor %%esi, %%esi\n\t"
      "xor %%edi, %%edi"
      : "+a"(leaf), "+D"(regs)
      :
      : "rbx", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
        "memory", "cc");
  // RAX is tied to leaf as input and output, so leaf now holds the completion status.
  return leaf;
}

// The call runs in the SVSM: everything it may change is named clobbered.
inline u8 svsm_vmgexit(svsm_regs* regs, u8* pending_byte, u8 exchange_with) {
  // R8 and R9 have no constraint letter of their own, so register variables pin them. Put no
  // function call between here and the asm, as it could overwrite them.
  register u64 r8 asm("r8") = regs->r8;
  register u64 r9 asm("r9") = regs->r9;
  u64 rax = regs->rax, rcx = regs->rcx, rdx = regs->rdx;
  // The pending byte must be 1 before the exit. XCHG with memory is atomic without a lock prefix,
  // so the old value is read and replaced in one step; an old value of 1 means nobody cleared it
  // meanwhile.
  asm volatile(
      "movb $1, (%[pending])\n\t"
      "rep; vmmcall\n\t"
      "xchgb %[value], (%[pending])"
      : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9), [value] "+q"(exchange_with)
      : [pending] "r"(pending_byte)
      : "memory", "cc");
  regs->rax = rax;
  regs->rcx = rcx;
  regs->rdx = rdx;
  regs->r8 = r8;
  regs->r9 = r9;
  return exchange_with;
}
// PVALIDATE is f2 0f 01 ff, RMPADJUST f3 0f 01 fe (RAX address, RCX page
// size, RDX validate or attributes; status in EAX).
inline pvalidate_result pvalidate(u64 address, u32 page_size, u32 validate) {
  u64 rax = address;
  bool unchanged;
  // RAX holds the address going in and the status coming out. The carry flag is captured as an
  // output directly, before later code can change it.
  asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
               : "+a"(rax), "=@ccc"(unchanged)
               : "c"(u64{page_size}), "d"(u64{validate})
               : "memory");
  return {static_cast<u32>(rax), unchanged};
}
inline u32 rmpadjust(u64 address, u32 page_size, u64 attributes) {
  u64 rax = address;
  asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
               : "+a"(rax)
               : "c"(u64{page_size}), "d"(attributes)
               : "memory", "cc");
  return static_cast<u32>(rax);
}

// The digit is pasted into the function name and the instruction text, so 3 yields read_cr3 with a
// move from CR3.
#define BOOT_CONTROL_REGISTER(n)                                    \
  inline u64 read_cr##n() {                                         \
    u64 value;                                                      \
    asm volatile("mov %%cr" #n ", %0" : "=r"(value) : : "memory");  \
    return value;                                                   \
  }
BOOT_CONTROL_REGISTER(0)
BOOT_CONTROL_REGISTER(2)
BOOT_CONTROL_REGISTER(3)
BOOT_CONTROL_REGISTER(4)
#undef BOOT_CONTROL_REGISTER
inline void write_cr0(u64 value) { asm volatile("mov %0, %%cr0" : : "r"(value) : "memory"); }
// Loading CR3 switches page tables and drops non-global TLB entries. The memory clobber keeps
// stores to the new tables ahead of it.
inline void write_cr3(u64 value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }
inline void write_cr4(u64 value) { asm volatile("mov %0, %%cr4" : : "r"(value) : "memory"); }

inline void x87_init_and_store(u16* status, u16* control) {
  // The words are "+m", not "=m": without an x87 unit the stores leave them untouched, and the
  // caller's preset values must survive to show it.
  asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control) : : "memory");
}

inline bool rdrand64(u64* value) {
  bool ok;
  // Carry clear means no random value was delivered, so *value must then not be used. The
  // processor must support RDRAND.
  asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
  return ok;
}
inline u64 rdtsc() {
  u32 lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (u64{hi} << 32) | lo;
}

inline void pause() { asm volatile("pause" ::: "memory"); }
inline void halt() { asm volatile("hlt" ::: "memory"); }
inline void interrupts_off() { asm volatile("cli" ::: "memory"); }
// STI takes effect after the following instruction, so an HLT placed directly behind it cannot
// miss a pending interrupt.
inline void interrupts_on() { asm volatile("sti" ::: "memory"); }
inline bool interrupts_enabled() {
  u64 flags;
  // RFLAGS cannot be moved to a register directly, so it goes through the stack.
  asm volatile("pushfq\n\tpopq %0" : "=r"(flags) : : "memory");
  return (flags & x86::rflags::if_) != 0;
}
[[noreturn]] inline void halt_forever() {
  // HLT returns after an interrupt or NMI, so it is repeated.
  for (;;) asm volatile("hlt" ::: "memory");
}
[[noreturn]] inline void halt_forever_on_stack(u64 stack_pointer) {
  // Switching the stack and looping are one asm statement, so no compiled code runs on the new
  // stack pointer.
  asm volatile("mov %0, %%rsp\n1:\thlt\n\tjmp 1b" : : "r"(stack_pointer) : "memory");
  __builtin_unreachable();
}

inline void load_gdt(const descriptor_pointer& pointer) {
  // Replaces only the table register. Segment registers keep their cached descriptors until they
  // are reloaded.
  asm volatile("lgdt %0" : : "m"(pointer) : "memory");
}
inline void load_idt(const descriptor_pointer& pointer) {
  asm volatile("lidt %0" : : "m"(pointer) : "memory");
}
inline descriptor_pointer store_gdt() {
  descriptor_pointer pointer;
  asm volatile("sgdt %0" : "=m"(pointer) : : "memory");
  return pointer;
}
inline descriptor_pointer store_idt() {
  descriptor_pointer pointer;
  asm volatile("sidt %0" : "=m"(pointer) : : "memory");
  return pointer;
}

inline void cache_flush_line(const volatile void* address) {
  // Flushes the whole cache line containing the address, which need not be aligned. The cast gives
  // the operand a one-byte type, as void cannot be dereferenced.
  asm volatile("clflush %0" : : "m"(*static_cast<const volatile char*>(address)) : "memory");
}
inline void memory_fence() { asm volatile("mfence" ::: "memory"); }
inline void write_back_invalidate_caches() { asm volatile("wbinvd" ::: "memory"); }

}  // namespace boot::hw
