// The processor's own definitions: control-register, EFER, RFLAGS and XCR0
// bits, MSR numbers and their fields, CPUID leaves and the feature bits the
// image tests, page-table entries and paging levels, exception vectors,
// gate and segment descriptors.
//
// One definition per register, its fields by name: a single-bit field is the
// mask of that bit, typed as the register is wide (CPUID registers u32,
// control registers, MSRs and table entries u64); a multi-bit field has a
// mask and an accessor. Callers combine these names and write no masks of
// their own. Each definition is checked below against the bit position or
// value that the processor manuals give it.
//
// What is the image's own choice (which flags its page tables carry, which
// SEV features it supports) stays with the code that makes the choice and is
// built from these names.
#pragma once

#include "boot/runtime/base.h"

namespace boot::x86 {

// Bit n of a register of type T.
template <typename T>
constexpr T bit(unsigned n) {
  return static_cast<T>(T{1} << n);
}

// Bits high..low (inclusive) of a register of type T.
template <typename T>
constexpr T bits(unsigned high, unsigned low) {
  return static_cast<T>((high - low + 1 >= sizeof(T) * 8 ? ~T{0} : (T{1} << (high - low + 1)) - 1)
                        << low);
}

// The position of the lowest set bit of a one-bit mask.
template <typename T>
constexpr unsigned bit_index(T mask) {
  return static_cast<unsigned>(__builtin_ctzll(static_cast<unsigned long long>(mask)));
}

// ---- Control registers --------------------------------------------------------

namespace cr0 {
inline constexpr u64 pe = bit<u64>(0);   // protected mode
inline constexpr u64 mp = bit<u64>(1);   // monitor coprocessor
inline constexpr u64 em = bit<u64>(2);   // x87 emulation
inline constexpr u64 ts = bit<u64>(3);   // task switched
inline constexpr u64 et = bit<u64>(4);   // extension type
inline constexpr u64 ne = bit<u64>(5);   // native x87 error reporting
inline constexpr u64 wp = bit<u64>(16);  // write protect
inline constexpr u64 am = bit<u64>(18);  // alignment mask
inline constexpr u64 pg = bit<u64>(31);  // paging
}  // namespace cr0

namespace cr4 {
inline constexpr u64 pse = bit<u64>(4);       // 4 MiB pages without PAE
inline constexpr u64 pae = bit<u64>(5);       // physical-address extension
inline constexpr u64 mce = bit<u64>(6);       // machine-check exceptions
inline constexpr u64 pge = bit<u64>(7);       // global pages
inline constexpr u64 la57 = bit<u64>(12);     // 5-level paging
inline constexpr u64 osxsave = bit<u64>(18);  // XSAVE and XGETBV enabled
inline constexpr u64 pke = bit<u64>(22);      // protection keys
}  // namespace cr4

// The extended control registers that XGETBV names, and XCR0's state bits.
namespace xcr {
inline constexpr u32 xcr0 = 0;
}  // namespace xcr
namespace xcr0 {
inline constexpr u64 x87 = bit<u64>(0);
inline constexpr u64 sse = bit<u64>(1);
inline constexpr u64 avx = bit<u64>(2);
}  // namespace xcr0

namespace rflags {
inline constexpr u64 cf = bit<u64>(0);   // carry
inline constexpr u64 tf = bit<u64>(8);   // single-step trap
inline constexpr u64 if_ = bit<u64>(9);  // interrupts enabled
inline constexpr u64 df = bit<u64>(10);  // string instructions step downwards
inline constexpr u64 ac = bit<u64>(18);  // alignment check
}  // namespace rflags

// The x87 control word that FNINIT leaves: all six exception masks set,
// infinity control (a 287 leftover) clear.
namespace x87_control {
inline constexpr u16 exception_masks = bits<u16>(5, 0);
inline constexpr u16 infinity_control = bit<u16>(12);
}  // namespace x87_control

// ---- Model-specific registers -------------------------------------------------

namespace msr {
inline constexpr u32 misc_enable = 0x1a0;      // IA32_MISC_ENABLE (Intel)
inline constexpr u32 xss = 0xda0;              // IA32_XSS
inline constexpr u32 efer = 0xc0000080;        // extended feature enable
inline constexpr u32 ghcb = 0xc0010130;        // SEV-ES GHCB address / protocol
inline constexpr u32 sev_status = 0xc0010131;  // SEV features active in the guest
inline constexpr u32 svsm_caa = 0xc001f000;    // SVSM calling-area address
}  // namespace msr

namespace efer {
inline constexpr u64 sce = bit<u64>(0);   // SYSCALL
inline constexpr u64 lme = bit<u64>(8);   // long mode enable
inline constexpr u64 lma = bit<u64>(10);  // long mode active
inline constexpr u64 nxe = bit<u64>(11);  // no-execute enable
}  // namespace efer

namespace misc_enable {
// Hides CPUID 0x80000001 EDX.NX while set.
inline constexpr u64 xd_disable = bit<u64>(34);
}  // namespace misc_enable

// SEV_STATUS: which SEV features the hypervisor turned on for this guest.
namespace sev_status {
inline constexpr u64 sev = bit<u64>(0);
inline constexpr u64 sev_es = bit<u64>(1);
inline constexpr u64 snp = bit<u64>(2);
inline constexpr u64 secure_tsc = bit<u64>(11);
}  // namespace sev_status

// ---- CPUID ------------------------------------------------------------------------

namespace cpuid {
inline constexpr u32 basic_max = 0;               // highest basic leaf, vendor
inline constexpr u32 features = 1;                // family, model, feature flags
inline constexpr u32 structured_features = 7;     // extended feature flags
inline constexpr u32 ext_topology = 0xb;          // x2APIC topology
inline constexpr u32 xsave = 0xd;                 // XSAVE features and sizes
inline constexpr u32 tdx_guest = 0x21;            // Intel TDX guest signature
inline constexpr u32 hypervisor_base = 0x40000000;
inline constexpr u32 extended_max = 0x80000000;   // highest extended leaf
inline constexpr u32 extended_features = 0x80000001;
inline constexpr u32 address_sizes = 0x80000008;
inline constexpr u32 amd_cache_topology = 0x8000001d;
inline constexpr u32 amd_topology = 0x8000001e;   // APIC, core and node IDs
inline constexpr u32 memory_encryption = 0x8000001f;  // AMD SME / SEV
}  // namespace cpuid

// Leaf 1.
namespace cpuid_1 {
// EBX[31:24]: the initial APIC ID of the processor asking.
inline constexpr u32 ebx_initial_apic_id = bits<u32>(31, 24);
inline constexpr u32 ecx_osxsave = bit<u32>(27);
inline constexpr u32 ecx_rdrand = bit<u32>(30);
inline constexpr u32 edx_fpu = bit<u32>(0);
inline constexpr u32 edx_tsc = bit<u32>(4);
inline constexpr u32 edx_msr = bit<u32>(5);
inline constexpr u32 edx_pae = bit<u32>(6);
inline constexpr u32 edx_cx8 = bit<u32>(8);
inline constexpr u32 edx_apic = bit<u32>(9);
inline constexpr u32 edx_cmov = bit<u32>(15);
inline constexpr u32 edx_fxsr = bit<u32>(24);
inline constexpr u32 edx_sse = bit<u32>(25);
inline constexpr u32 edx_sse2 = bit<u32>(26);
}  // namespace cpuid_1

// Leaf 7, sub-leaf 0.
namespace cpuid_7 {
inline constexpr u32 ebx_bmi1 = bit<u32>(3);          // bit-manipulation set 1
inline constexpr u32 ebx_bmi2 = bit<u32>(8);          // bit-manipulation set 2
inline constexpr u32 ecx_ospke = bit<u32>(4);         // CR4.PKE as the OS set it
inline constexpr u32 ecx_shadow_stack = bit<u32>(7);  // CET shadow stacks
inline constexpr u32 ecx_la57 = bit<u32>(16);         // 5-level paging
}  // namespace cpuid_7

// Leaf 0xd.
namespace cpuid_d {
// Sub-leaf 1 EAX.
inline constexpr u32 eax_xsavec = bit<u32>(1);
inline constexpr u32 eax_xsaves = bit<u32>(3);
// Sub-leaves 2..63 describe the state component of the same number.
inline constexpr u32 first_component_subleaf = 2;
inline constexpr u32 last_component_subleaf = 63;
// The legacy region (512 bytes) and the XSAVE header (64 bytes) that every
// XSAVE area begins with.
inline constexpr u32 legacy_area_bytes = 0x240;
}  // namespace cpuid_d

// Leaf 0x21: the TDX guest signature in EBX, EDX, ECX (in this order).
namespace cpuid_21 {
inline constexpr char tdx_signature[] = "IntelTDX    ";
inline constexpr u32 tdx_signature_bytes = 12;
}  // namespace cpuid_21

// Leaf 0x80000001.
namespace cpuid_80000001 {
inline constexpr u32 ecx_lzcnt = bit<u32>(5);  // LZCNT (AMD's ABM bit)
inline constexpr u32 edx_nx = bit<u32>(20);
inline constexpr u32 edx_long_mode = bit<u32>(29);
}  // namespace cpuid_80000001

// Leaf 0x80000008.
namespace cpuid_80000008 {
inline constexpr u32 eax_physical_address_bits = bits<u32>(7, 0);
inline constexpr u32 eax_linear_address_bits = bits<u32>(15, 8);
// The width of a physical address, in bits.
constexpr u32 physical_address_bits(u32 eax) { return eax & eax_physical_address_bits; }
constexpr u32 linear_address_bits(u32 eax) { return (eax & eax_linear_address_bits) >> 8; }
}  // namespace cpuid_80000008

// Leaf 0x8000001e: the per-processor identifiers.
namespace cpuid_8000001e {
inline constexpr u32 ebx_core_id = bits<u32>(7, 0);
inline constexpr u32 ecx_node_id = bits<u32>(7, 0);
}  // namespace cpuid_8000001e

// Leaf 0x8000001f: AMD memory encryption.
namespace cpuid_8000001f {
inline constexpr u32 eax_sme = bit<u32>(0);
inline constexpr u32 eax_sev = bit<u32>(1);
inline constexpr u32 eax_sev_es = bit<u32>(3);
inline constexpr u32 eax_sev_snp = bit<u32>(4);
// An SVSM is present and its calling-area address is in MSR 0xc001f000.
inline constexpr u32 eax_svsm_present = bit<u32>(28);
inline constexpr u32 ebx_c_bit_position = bits<u32>(5, 0);
inline constexpr u32 ebx_phys_address_reduction = bits<u32>(11, 6);
inline constexpr u32 ebx_vmpl_count = bits<u32>(15, 12);
// Set when the processor keeps validated pages coherent by itself; when it is
// clear the guest touches every page it has just validated.
inline constexpr u32 ebx_validated_pages_coherent = bit<u32>(31);
// The page-table bit that marks memory encrypted.
constexpr u32 c_bit_position(u32 ebx) { return ebx & ebx_c_bit_position; }
constexpr u32 phys_address_reduction(u32 ebx) { return (ebx & ebx_phys_address_reduction) >> 6; }
constexpr u32 vmpl_count(u32 ebx) { return (ebx & ebx_vmpl_count) >> 12; }
}  // namespace cpuid_8000001f

// ---- Paging (4- and 5-level, long mode) -----------------------------------------

namespace paging {
// The address bit each level's index starts at.
inline constexpr u32 pt_shift = 12;    // page table: 4 KiB pages
inline constexpr u32 pd_shift = 21;    // page directory: 2 MiB pages
inline constexpr u32 pdpt_shift = 30;  // page-directory-pointer table: 1 GiB pages
inline constexpr u32 pml4_shift = 39;
inline constexpr u32 pml5_shift = 48;
inline constexpr u32 index_bits = 9;
inline constexpr u32 table_entries = 512;
inline constexpr u64 index_mask = table_entries - 1;

inline constexpr u64 page_4k_bytes = u64{1} << pt_shift;
inline constexpr u64 page_2m_bytes = u64{1} << pd_shift;
inline constexpr u64 page_1g_bytes = u64{1} << pdpt_shift;
// What one PML4 entry and one PML5 entry span.
inline constexpr u64 pml4_entry_bytes = u64{1} << pml4_shift;
inline constexpr u64 pml5_entry_bytes = u64{1} << pml5_shift;

// The index into the table of the level whose shift is given.
constexpr u64 table_index(u64 address, u32 shift) { return (address >> shift) & index_mask; }

// The widest physical address an entry can hold, and its mask.
inline constexpr u32 max_phys_address_bits = 52;
inline constexpr u64 phys_address_mask = bits<u64>(max_phys_address_bits - 1, 0);
// The 4 KiB frame of a physical address: bits 51:12.
inline constexpr u64 phys_page_mask = bits<u64>(max_phys_address_bits - 1, pt_shift);
}  // namespace paging

// A page-table entry, at any level.
namespace pte {
inline constexpr u64 present = bit<u64>(0);
inline constexpr u64 writable = bit<u64>(1);
inline constexpr u64 user = bit<u64>(2);
inline constexpr u64 write_through = bit<u64>(3);  // PWT
inline constexpr u64 cache_disable = bit<u64>(4);  // PCD
inline constexpr u64 accessed = bit<u64>(5);
inline constexpr u64 dirty = bit<u64>(6);
// In a page directory or page-directory-pointer table: the entry maps a
// 2 MiB or 1 GiB page rather than pointing to a table.
inline constexpr u64 page_size = bit<u64>(7);
inline constexpr u64 global = bit<u64>(8);
inline constexpr u64 no_execute = bit<u64>(63);
// The table or 4 KiB page an entry points to.
inline constexpr u64 address_mask = paging::phys_page_mask;
// Bits 58:52 are free for software in every entry.
inline constexpr u64 software_bits = bits<u64>(58, 52);
}  // namespace pte

// ---- SEV-SNP instructions -------------------------------------------------------------

// The page-size operand of PVALIDATE and RMPADJUST, and RMPADJUST's
// attribute operand.
namespace rmp {
inline constexpr u32 page_4k = 0;
inline constexpr u32 page_2m = 1;
inline constexpr u64 attr_target_vmpl = bits<u64>(7, 0);
inline constexpr u64 attr_permissions = bits<u64>(15, 8);
constexpr u64 target_vmpl(u64 vmpl) { return vmpl & attr_target_vmpl; }
}  // namespace rmp

// ---- Exceptions ---------------------------------------------------------------------

namespace vector {
inline constexpr int nmi = 2;
inline constexpr int invalid_opcode = 6;       // #UD
inline constexpr int general_protection = 13;  // #GP
inline constexpr int page_fault = 14;          // #PF
inline constexpr int vmm_communication = 29;   // #VC
// Vectors 0..31 belong to the processor's exceptions.
inline constexpr int exception_count = 32;
}  // namespace vector

// The error code of a page fault.
namespace pf_error {
inline constexpr u64 present = bit<u64>(0);   // protection violation on a present page
inline constexpr u64 write = bit<u64>(1);
inline constexpr u64 user = bit<u64>(2);
inline constexpr u64 reserved = bit<u64>(3);  // a reserved bit set in an entry
inline constexpr u64 fetch = bit<u64>(4);
}  // namespace pf_error

// An event (interrupt or exception) in the SVM EVENTINJ format, as a
// hypervisor reports one to be injected.
namespace event_injection {
inline constexpr u64 vector_field = bits<u64>(7, 0);
inline constexpr u64 type_field = bits<u64>(10, 8);
inline constexpr u64 error_code_valid = bit<u64>(11);
inline constexpr u64 valid = bit<u64>(31);
inline constexpr u64 type_exception = 3;
constexpr u64 vector(u64 event) { return event & vector_field; }
constexpr u64 type(u64 event) { return (event & type_field) >> 8; }
constexpr u32 error_code(u64 event) { return static_cast<u32>(event >> 32); }
}  // namespace event_injection

// ---- Descriptors --------------------------------------------------------------------

// The type byte of a 64-bit IDT gate.
namespace gate {
inline constexpr u8 present = bit<u8>(7);
inline constexpr u8 dpl_field = bits<u8>(6, 5);
inline constexpr u8 type_interrupt = 0xe;
inline constexpr u8 type_trap = 0xf;
constexpr u8 dpl(u8 level) { return static_cast<u8>((level << 5) & dpl_field); }
}  // namespace gate

// A code, data or system segment descriptor of the GDT: the access byte
// (descriptor bits 47:40) and the flags (bits 55:52), and the descriptor
// built from base, limit, access byte and flags.
namespace segment {
inline constexpr u8 accessed = bit<u8>(0);
inline constexpr u8 readable_writable = bit<u8>(1);  // code: readable; data: writable
inline constexpr u8 executable = bit<u8>(3);
inline constexpr u8 code_or_data = bit<u8>(4);       // clear for system segments
inline constexpr u8 dpl_field = bits<u8>(6, 5);
inline constexpr u8 present = bit<u8>(7);
// System segment type: an available 64-bit (or 32-bit) TSS.
inline constexpr u8 type_tss_available = 0x9;

inline constexpr u8 flag_long = bit<u8>(1);        // L: 64-bit code
inline constexpr u8 flag_default_32 = bit<u8>(2);  // D/B: 32-bit operands / stack
inline constexpr u8 flag_granularity = bit<u8>(3); // G: the limit counts 4 KiB units

inline constexpr u8 code_access = present | code_or_data | executable | readable_writable;
inline constexpr u8 data_access = present | code_or_data | readable_writable;

constexpr u64 descriptor(u32 base, u32 limit, u8 access, u8 flags) {
  return (u64{limit} & 0xffff) | (u64{base} & 0xffffff) << 16 | u64{access} << 40 |
         (u64{limit} & 0xf0000) << 32 | u64{flags & 0xfu} << 52 | (u64{base} & 0xff000000) << 32;
}
// A segment selector: table index, table indicator (0: GDT) and RPL.
constexpr u16 selector(u16 index, u16 rpl = 0) { return static_cast<u16>(index << 3 | rpl); }
}  // namespace segment

// ---- Instruction encodings the #VC handlers check ---------------------------------

namespace opcode {
inline constexpr u8 two_byte_escape = 0x0f;
inline constexpr u8 cpuid = 0xa2;         // 0f a2
inline constexpr u8 rdtsc = 0x31;         // 0f 31
inline constexpr u8 group7 = 0x01;        // 0f 01 /r
inline constexpr u8 rdtscp_modrm = 0xf9;  // 0f 01 f9
inline constexpr u64 cpuid_length = 2;
}  // namespace opcode

// ---- Checks against the manuals -------------------------------------------------------

static_assert(cr0::pe == u64{1} << 0 && cr0::mp == u64{1} << 1 && cr0::em == u64{1} << 2 &&
              cr0::ts == u64{1} << 3 && cr0::et == u64{1} << 4 && cr0::ne == u64{1} << 5 &&
              cr0::wp == u64{1} << 16 && cr0::am == u64{1} << 18 && cr0::pg == u64{1} << 31);
static_assert(cr4::pse == 0x10 && cr4::pae == 0x20 && cr4::mce == 0x40 && cr4::pge == 0x80);
static_assert(cr4::la57 == u64{1} << 12);
static_assert(cr4::osxsave == u64{1} << 18 && cr4::pke == u64{1} << 22);
static_assert(xcr0::x87 == 1 && xcr0::sse == 2 && xcr0::avx == 4);
static_assert(rflags::cf == 1 && rflags::tf == 0x100 && rflags::if_ == 0x200 &&
              rflags::df == 0x400 && rflags::ac == 0x40000);
static_assert(x87_control::exception_masks == 0x3f && x87_control::infinity_control == 0x1000);

static_assert(msr::misc_enable == 0x1a0 && msr::xss == 0xda0 && msr::efer == 0xc0000080);
static_assert(msr::ghcb == 0xc0010130 && msr::sev_status == 0xc0010131);
static_assert(msr::svsm_caa == 0xc001f000);
static_assert(efer::sce == 1 && efer::lme == u64{1} << 8 && efer::lma == u64{1} << 10 &&
              efer::nxe == u64{1} << 11);
static_assert(misc_enable::xd_disable == u64{1} << 34);
static_assert(sev_status::sev == 1 && sev_status::sev_es == 2 && sev_status::snp == 4 &&
              sev_status::secure_tsc == u64{1} << 11);

static_assert(cpuid_1::ebx_initial_apic_id == 0xff000000u);
static_assert(cpuid_1::ecx_osxsave == u32{1} << 27 && cpuid_1::ecx_rdrand == u32{1} << 30);
static_assert(cpuid_1::edx_fpu == 1 && cpuid_1::edx_tsc == 0x10 && cpuid_1::edx_msr == 0x20 &&
              cpuid_1::edx_pae == 0x40 && cpuid_1::edx_cx8 == 0x100 && cpuid_1::edx_apic == 0x200 &&
              cpuid_1::edx_cmov == u32{1} << 15 && cpuid_1::edx_fxsr == u32{1} << 24 &&
              cpuid_1::edx_sse == u32{1} << 25 && cpuid_1::edx_sse2 == u32{1} << 26);
static_assert(cpuid_7::ecx_ospke == u32{1} << 4 && cpuid_7::ecx_shadow_stack == u32{1} << 7 &&
              cpuid_7::ecx_la57 == u32{1} << 16);
static_assert(cpuid_d::eax_xsavec == 2 && cpuid_d::eax_xsaves == 8);
static_assert(cpuid_d::legacy_area_bytes == 512 + 64);
static_assert(sizeof(cpuid_21::tdx_signature) == cpuid_21::tdx_signature_bytes + 1);
static_assert(cpuid_7::ebx_bmi1 == u32{1} << 3 && cpuid_7::ebx_bmi2 == u32{1} << 8);
static_assert(cpuid_80000001::ecx_lzcnt == u32{1} << 5);
static_assert(cpuid_80000001::edx_nx == u32{1} << 20 && cpuid_80000001::edx_long_mode == u32{1} << 29);
static_assert(cpuid_80000008::physical_address_bits(0x3030) == 48 &&
              cpuid_80000008::linear_address_bits(0x3039) == 48);
static_assert(cpuid_8000001e::ebx_core_id == 0xff && cpuid_8000001e::ecx_node_id == 0xff);
static_assert(cpuid_8000001f::eax_sme == 1 && cpuid_8000001f::eax_sev == 2 &&
              cpuid_8000001f::eax_sev_es == 8 && cpuid_8000001f::eax_sev_snp == 0x10 &&
              cpuid_8000001f::eax_svsm_present == u32{1} << 28);
static_assert(cpuid_8000001f::ebx_c_bit_position == 0x3f &&
              cpuid_8000001f::ebx_phys_address_reduction == 0xfc0 &&
              cpuid_8000001f::ebx_vmpl_count == 0xf000 &&
              cpuid_8000001f::ebx_validated_pages_coherent == 0x80000000u);
static_assert(cpuid_8000001f::c_bit_position(0x16f) == 47 &&
              cpuid_8000001f::phys_address_reduction(0x16f) == 5 &&
              cpuid_8000001f::vmpl_count(0x416f) == 4);

static_assert(paging::page_4k_bytes == 0x1000 && paging::page_2m_bytes == 0x200000 &&
              paging::page_1g_bytes == 0x40000000);
static_assert(paging::pml4_shift == paging::pdpt_shift + paging::index_bits &&
              paging::pml5_shift == paging::pml4_shift + paging::index_bits &&
              paging::table_entries == 1u << paging::index_bits);
static_assert(paging::table_entries * 8 == paging::page_4k_bytes);
static_assert(paging::phys_address_mask == 0x000fffffffffffff);
static_assert(paging::phys_page_mask == 0x000ffffffffff000);
static_assert(pte::present == 1 && pte::writable == 2 && pte::user == 4 && pte::write_through == 8 &&
              pte::cache_disable == 0x10 && pte::accessed == 0x20 && pte::dirty == 0x40 &&
              pte::page_size == 0x80 && pte::global == 0x100);
static_assert(pte::no_execute == u64{1} << 63);
static_assert((pte::software_bits & (pte::address_mask | pte::no_execute)) == 0);

static_assert(rmp::page_4k == 0 && rmp::page_2m == 1 && rmp::attr_permissions == 0xff00 &&
              rmp::target_vmpl(1) == 1);

static_assert(vector::nmi == 2 && vector::invalid_opcode == 6 && vector::general_protection == 13 &&
              vector::page_fault == 14 && vector::vmm_communication == 29);
static_assert(pf_error::present == 1 && pf_error::write == 2 && pf_error::user == 4 &&
              pf_error::reserved == 8 && pf_error::fetch == 0x10);
static_assert(event_injection::valid == u64{1} << 31 && event_injection::error_code_valid == 0x800 &&
              event_injection::type_field == 0x700 && event_injection::vector_field == 0xff);

static_assert((gate::present | gate::dpl(0) | gate::type_trap) == 0x8f);
static_assert((gate::present | gate::dpl(3) | gate::type_interrupt) == 0xee);
// The descriptors of the entry code's table (head32.S) and the test
// loader's: flat 32-bit code, 64-bit code and data, and the TSS (its base and
// limit filled in at run time).
static_assert(segment::descriptor(0, 0xfffff, segment::code_access,
                                  segment::flag_granularity | segment::flag_default_32) ==
              0x00cf9a000000ffff);
static_assert(segment::descriptor(0, 0xfffff, segment::code_access,
                                  segment::flag_granularity | segment::flag_long) ==
              0x00af9a000000ffff);
static_assert(segment::descriptor(0, 0xfffff, segment::data_access,
                                  segment::flag_granularity | segment::flag_default_32) ==
              0x00cf92000000ffff);
static_assert(segment::descriptor(0, 0, segment::present | segment::type_tss_available,
                                  segment::flag_granularity) == 0x0080890000000000);
static_assert(segment::selector(1) == 0x08 && segment::selector(2) == 0x10 &&
              segment::selector(3) == 0x18 && segment::selector(4) == 0x20);

// The entry assembly spells these combinations as literals (head32.S,
// head64.S); they are the same bits.
static_assert((cr0::pg | cr0::am | cr0::wp | cr0::ne | cr0::et | cr0::mp | cr0::pe) == 0x80050033);
static_assert((cr4::pae | cr4::mce | cr4::la57) == 0x1060);
static_assert(bit_index(efer::lme) == 8);
static_assert((pte::present | pte::writable | pte::user) == 0x007);
static_assert((pte::present | pte::writable | pte::page_size | pte::global) == 0x183);
static_assert((cpuid_1::edx_fpu | cpuid_1::edx_msr | cpuid_1::edx_pae | cpuid_1::edx_cx8 |
               cpuid_1::edx_cmov | cpuid_1::edx_fxsr | cpuid_1::edx_sse | cpuid_1::edx_sse2) ==
              0x07008161);
static_assert(misc_enable::xd_disable >> 32 == 0x4);

}  // namespace boot::x86
