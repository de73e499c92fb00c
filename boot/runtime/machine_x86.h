// The seam in the image: each privileged operation as one inline-assembly
// instruction (or the shortest sequence that does it). Included through
// machine.h in the target build only.
#pragma once

namespace boot::hw {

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
inline void port_out8(u16 port, u8 value) {
  asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port) : "memory");
}
inline void port_out16(u16 port, u16 value) {
  asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port) : "memory");
}
inline void port_out32(u16 port, u32 value) {
  asm volatile("outl %0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

inline cpuid_regs cpuid(u32 leaf, u32 subleaf) {
  cpuid_regs r;
  asm volatile("cpuid"
               : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
               : "a"(leaf), "c"(subleaf)
               : "memory");
  return r;
}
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
inline void write_cr3(u64 value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }
inline void write_cr4(u64 value) { asm volatile("mov %0, %%cr4" : : "r"(value) : "memory"); }

inline void x87_init_and_store(u16* status, u16* control) {
  asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control) : : "memory");
}

inline bool rdrand64(u64* value) {
  bool ok;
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
inline void interrupts_on() { asm volatile("sti" ::: "memory"); }
[[noreturn]] inline void halt_forever() {
  for (;;) asm volatile("hlt" ::: "memory");
}
[[noreturn]] inline void halt_forever_on_stack(u64 stack_pointer) {
  asm volatile("mov %0, %%rsp\n1:\thlt\n\tjmp 1b" : : "r"(stack_pointer) : "memory");
  __builtin_unreachable();
}

inline void load_gdt(const descriptor_pointer& pointer) {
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
  asm volatile("clflush %0" : : "m"(*static_cast<const volatile char*>(address)) : "memory");
}
inline void memory_fence() { asm volatile("mfence" ::: "memory"); }
inline void write_back_invalidate_caches() { asm volatile("wbinvd" ::: "memory"); }

}  // namespace boot::hw
