// The #VC handler of an SEV-ES guest against the simulated hypervisor, in the
// fake machine's trap mode: instructions run as the processor of such a guest
// runs them, each intercept raising a #VC that handle_vc_ghcb serves through
// the GHCB. Tests assert on the hypervisor's event log, the GHCB fields, the
// trap frame and the termination reason.
#include "boot/confidential/vc_handler.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "boot/confidential/ghcb.h"
#include "boot/confidential/insn_attr_tables.h"
#include "boot/confidential/sev.h"
#include "boot/confidential/snp_cpuid.h"
#include "boot/decompressor/exceptions.h"
#include "boot/paging/identity_map.h"
#include "boot/runtime/console.h"
#include "boot/runtime/cpu_features.h"
#include "tests/fake/fake_hypervisor.h"
#include "tests/support/host_identity_map.h"
#include "tests/support/runtime_fixture.h"
#include "tests/support/termination.h"

namespace boot {
namespace {

using fake::hv;
using fake::hv_event;
using fake::hv_op;
using fake::machine;
using test::run_until_halt;
using bytes = std::vector<u8>;

constexpr u64 cbit51 = u64{1} << 51;

class vc_handler_test : public test::runtime_test {
 protected:
  void SetUp() override {
    test::runtime_test::SetUp();
    fake::install_hypervisor();
    sev_status_word = x86::sev_status::sev | x86::sev_status::sev_es;
    ghcb_protocol_version = 2;
    // A GHCB as the first #VC leaves it (its set-up is tested below).
    ghcb_page_ptr = ghcb_page;
    init_attr_table_pointers();
    fake::enter_trap_mode(handle_vc_ghcb);
  }

  static boot_trap_frame frame_with(u64 rax, u64 rcx, u64 rdx) {
    boot_trap_frame frame{};
    frame.rax = rax;
    frame.rcx = rcx;
    frame.rdx = rdx;
    frame.rflags = 0x2;
    return frame;
  }

  // One #VC at the instruction: how far rip moved (0 = retry).
  static u64 one_vc(const bytes& insn, boot_trap_frame& frame, u64 exit_code) {
    u8 memory[32];
    std::memset(memory, 0xcc, sizeof memory);
    std::memcpy(memory, insn.data(), insn.size());
    frame.rip = ptr_to_phys(memory);
    handle_vc_ghcb(&frame, exit_code);
    return frame.rip - ptr_to_phys(memory);
  }

  // Runs the instruction; it must end the guest with the general reason.
  static void expect_terminated(const bytes& insn, boot_trap_frame frame, u64 exit_code) {
    test::expect_terminated([&] { fake::execute_trapped(insn, frame, exit_code); }, 0, 0);
  }

  // Exit information 2 (the element count) of every IOIO request.
  void record_counts() {
    hv.before_exit = [this](u8* ghcb) {
      if (fake::ghcb_read(ghcb, fake::ghcb_field::exit_code) == sev_exit_ioio)
        counts_.push_back(fake::ghcb_read(ghcb, fake::ghcb_field::exit_info2));
    };
  }

  // The values the hypervisor moved, in order.
  static std::vector<u64> ioio_values() {
    std::vector<u64> values;
    for (const hv_event& e : hv.log)
      if (e.op == hv_op::exit_ioio) values.push_back(e.a1);
    return values;
  }

  std::vector<u64> counts_;
};

// ---- Port I/O ------------------------------------------------------------------

TEST_F(vc_handler_test, InAndOutCarryTheInformationWordAndTheValue) {
  struct io_case {
    const char* what;
    bytes insn;
    u64 rax, rdx;
    u32 port_value;  // what the device answers to an input
    u64 info;
    u64 sent_rax;    // GHCB RAX as the guest wrote it
    u64 rax_after;
  };
  const io_case cases[] = {
      {"OUT DX, AL", {0xee}, 0x1234, 0x3f8, 0, 0x3f80210, 0x34, 0x1234},
      {"OUT DX, AX", {0x66, 0xef}, 0x12345678, 0x3f8, 0, 0x3f80220, 0x5678, 0x12345678},
      {"OUT DX, EAX", {0xef}, 0xaabbccdd11223344, 0xcf8, 0, 0xcf80240, 0x11223344,
       0xaabbccdd11223344},
      {"OUT DX, EAX with REX.W", {0x48, 0xef}, 0xff00000099, 0xcfc, 0, 0xcfc0240, 0x99,
       0xff00000099},
      {"OUT 0x80, AL", {0xe6, 0x80}, 0x7f, 0xffff, 0, 0x800210, 0x7f, 0x7f},
      {"OUT 0x70, EAX", {0xe7, 0x70}, 0x1234, 0, 0, 0x700240, 0x1234, 0x1234},
      {"OUT DX, AL, 32-bit addresses", {0x67, 0xee}, 0x41, 0x3f8, 0, 0x3f80110, 0x41, 0x41},
      {"OUT DX, AL under a segment override", {0x2e, 0xee}, 0x41, 0x3f8, 0, 0x3f80210, 0x41,
       0x41},
      // REP only sets its bit on a plain IN or OUT.
      {"REP IN AL, DX", {0xf3, 0xec}, 0, 0x3fd, 0x60, 0x3fd0219, 0, 0x60},
      // An input sends RAX as 0, and rax keeps nothing above the data size.
      {"IN AL, DX", {0xec}, 0xaaaabbbbccccdd00, 0x3fd, 0x60, 0x3fd0211, 0, 0x60},
      {"IN AX, DX", {0x66, 0xed}, 0xffffffffffffffff, 0x1f0, 0xbeef, 0x1f00221, 0, 0xbeef},
      {"IN EAX, 0x71", {0xe5, 0x71}, 0xffffffff00000000, 0, 0x12345678, 0x710241, 0,
       0x12345678},
      {"IN AX, 0x71", {0x66, 0xe5, 0x71}, 0, 0, 0x1234, 0x710221, 0, 0x1234},
      {"IN AL, 0x64", {0xe4, 0x64}, 0x100, 0, 0x1d, 0x640211, 0, 0x1d},
  };
  for (const io_case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::install_hypervisor();
    machine.port_log.clear();
    machine.port_values.clear();
    machine.port_values[static_cast<u16>(c.info >> 16)] = c.port_value;
    std::optional<u64> sent;
    hv.before_exit = [&](u8* ghcb) {
      if (fake::ghcb_is_valid(ghcb, fake::ghcb_field::rax))
        sent = fake::ghcb_read(ghcb, fake::ghcb_field::rax);
    };
    boot_trap_frame frame = frame_with(c.rax, 0x77, c.rdx);
    EXPECT_EQ(one_vc(c.insn, frame, sev_exit_ioio), c.insn.size());
    ASSERT_EQ(hv.log.size(), 1u);
    EXPECT_EQ(hv.log[0].a0, c.info);
    EXPECT_EQ(sent, c.sent_rax);
    EXPECT_EQ(frame.rax, c.rax_after);
    EXPECT_EQ(frame.rcx, 0x77u);
    EXPECT_EQ(frame.rdx, c.rdx);
    ASSERT_EQ(machine.port_log.size(), 1u);
    EXPECT_EQ(machine.port_log[0].port, c.info >> 16);
    EXPECT_EQ(machine.port_log[0].value, (c.info & ioio_input) ? c.port_value : c.sent_rax);
  }
}

TEST_F(vc_handler_test, EachVcStartsFromAnInvalidatedGhcb) {
  // Whatever an earlier request left valid, the hypervisor sees only the
  // fields of this one: RAX and what the request itself writes.
  std::memset(ghcb_page + ghcb_valid_bitmap, 0xff, 16);
  fake::ghcb_write_valid(ghcb_page, ghcb_xss, 0x55);
  u8 seen[16] = {};
  hv.after_exit = [&](u8* ghcb) { std::memcpy(seen, ghcb + ghcb_valid_bitmap, 16); };
  boot_trap_frame frame = frame_with(0x41, 0, 0x3f8);
  fake::execute_trapped({0xee}, frame, sev_exit_ioio);
  u64 low, high;
  std::memcpy(&low, seen, 8);
  std::memcpy(&high, seen + 8, 8);
  // RAX (bit 63) plus exit code, information 1 and 2 (bits 114..116), and
  // the status the hypervisor wrote back into information 1 and 2.
  EXPECT_EQ(low, u64{1} << 63);
  EXPECT_EQ(high, u64{7} << (114 - 64));
}

TEST_F(vc_handler_test, RepOutsbMovesAtMost2032BytesPerVc) {
  record_counts();
  std::vector<u8> source(5000);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<u8>(i * 7 + 3);
  boot_trap_frame frame = frame_with(0, 5000, 0x3f8);
  frame.rsi = ptr_to_phys(source.data());

  // The first exception moves a full buffer and leaves rip on the
  // instruction, rsi and rcx already moved.
  const bytes insn{0xf3, 0x6e};
  EXPECT_EQ(one_vc(insn, frame, sev_exit_ioio), 0u);
  EXPECT_EQ(frame.rsi, ptr_to_phys(source.data()) + 2032);
  EXPECT_EQ(frame.rcx, 2968u);

  boot_trap_frame whole = frame_with(0, 5000, 0x3f8);
  whole.rsi = ptr_to_phys(source.data());
  counts_.clear();
  machine.port_log.clear();
  EXPECT_EQ(fake::execute_trapped(insn, whole, sev_exit_ioio), 3);
  EXPECT_EQ(counts_, (std::vector<u64>{2032, 2032, 936}));
  EXPECT_EQ(whole.rcx, 0u);
  EXPECT_EQ(whole.rsi, ptr_to_phys(source.data()) + 5000);
  EXPECT_EQ(fake::port_writes8(0x3f8), source);
  EXPECT_EQ(hv.log.back().a0, 0x3f80e1cu);  // output, string, REP, byte, 64-bit addresses, DS
}

TEST_F(vc_handler_test, RepInsdFillsMemoryInChunksOf508Dwords) {
  record_counts();
  u32 next = 0x1000;
  machine.port_reader = [&](u16, int) { return next++; };
  std::vector<u32> target(601, 0xdeadbeef);
  boot_trap_frame frame = frame_with(0, 600, 0x1f0);
  frame.rdi = ptr_to_phys(target.data());
  EXPECT_EQ(fake::execute_trapped({0xf3, 0x6d}, frame, sev_exit_ioio), 2);
  EXPECT_EQ(counts_, (std::vector<u64>{508, 92}));
  for (u32 i = 0; i < 600; ++i) ASSERT_EQ(target[i], 0x1000 + i) << i;
  EXPECT_EQ(target[600], 0xdeadbeefu);  // nothing past the count
  EXPECT_EQ(frame.rdi, ptr_to_phys(target.data()) + 2400);
  EXPECT_EQ(frame.rcx, 0u);
  EXPECT_EQ(hv.log.back().a0, 0x1f0024du);  // input, string, REP, dword, 64-bit addresses, ES
}

TEST_F(vc_handler_test, StringDirectionFollowsTheDirectionFlag) {
  const u8 source[4] = {0x11, 0x22, 0x33, 0x44};
  boot_trap_frame out = frame_with(0, 3, 0x3f8);
  out.rflags |= x86::rflags::df;
  out.rsi = ptr_to_phys(&source[3]);
  fake::execute_trapped({0xf3, 0x6e}, out, sev_exit_ioio);
  EXPECT_EQ(fake::port_writes8(0x3f8), (std::vector<u8>{0x44, 0x33, 0x22}));
  EXPECT_EQ(out.rsi, ptr_to_phys(&source[0]));
  EXPECT_EQ(out.rcx, 0u);

  // Backwards over two pieces: the second starts where the first stopped.
  std::vector<u8> long_source(3000);
  for (size_t i = 0; i < long_source.size(); ++i) long_source[i] = static_cast<u8>(i * 13);
  machine.port_log.clear();
  boot_trap_frame far = frame_with(0, 3000, 0x3f8);
  far.rflags |= x86::rflags::df;
  far.rsi = ptr_to_phys(&long_source[2999]);
  EXPECT_EQ(fake::execute_trapped({0xf3, 0x6e}, far, sev_exit_ioio), 2);
  EXPECT_EQ(fake::port_writes8(0x3f8), std::vector<u8>(long_source.rbegin(), long_source.rend()));
  EXPECT_EQ(far.rsi, ptr_to_phys(long_source.data()) - 1);

  // INSW backwards: the first word read lands at rdi, the next one below.
  u16 next = 0xa000;
  machine.port_reader = [&](u16, int) { return next++; };
  u16 target[4] = {};
  boot_trap_frame in = frame_with(0, 2, 0x1f0);
  in.rflags |= x86::rflags::df;
  in.rdi = ptr_to_phys(&target[2]);
  fake::execute_trapped({0x66, 0xf3, 0x6d}, in, sev_exit_ioio);
  EXPECT_EQ(target[2], 0xa000);
  EXPECT_EQ(target[1], 0xa001);
  EXPECT_EQ(target[0], 0);
  EXPECT_EQ(target[3], 0);
  EXPECT_EQ(in.rdi, ptr_to_phys(&target[0]));
}

TEST_F(vc_handler_test, StringInstructionWithoutRepMovesOneElement) {
  const u8 source[2] = {0x5a, 0x6b};
  boot_trap_frame frame = frame_with(0, 7, 0x3f8);
  frame.rsi = ptr_to_phys(source);
  EXPECT_EQ(one_vc({0x6e}, frame, sev_exit_ioio), 1u);
  EXPECT_EQ(fake::port_writes8(0x3f8), (std::vector<u8>{0x5a}));
  EXPECT_EQ(frame.rsi, ptr_to_phys(source) + 1);
  EXPECT_EQ(frame.rcx, 7u);
  EXPECT_EQ(hv.log.back().a0, 0x3f80e14u);  // output, string, byte, DS; no REP

  // A segment override leaves the segment field alone.
  EXPECT_EQ(one_vc({0x26, 0x6e}, frame, sev_exit_ioio), 2u);
  EXPECT_EQ(hv.log.back().a0, 0x3f80e14u);
  EXPECT_EQ(fake::port_writes8(0x3f8), (std::vector<u8>{0x5a, 0x6b}));

  machine.port_values[0x60] = 0x9c;
  u8 target[2] = {0, 0};
  boot_trap_frame in = frame_with(0, 7, 0x60);
  in.rdi = ptr_to_phys(target);
  EXPECT_EQ(one_vc({0x6c}, in, sev_exit_ioio), 1u);
  EXPECT_EQ(target[0], 0x9c);
  EXPECT_EQ(target[1], 0);
  EXPECT_EQ(in.rdi, ptr_to_phys(target) + 1);
  EXPECT_EQ(in.rcx, 7u);
  EXPECT_EQ(hv.log.back().a0, 0x600215u);  // input, string, byte, ES
}

TEST_F(vc_handler_test, RepCountIsTheWholeRcx) {
  // rcx above 4 GiB: the count is not ecx (3) but a full piece.
  record_counts();
  std::vector<u8> source(2032, 0x21);
  boot_trap_frame frame = frame_with(0, 0x100000003ull, 0x3f8);
  frame.rsi = ptr_to_phys(source.data());
  EXPECT_EQ(one_vc({0xf3, 0x6e}, frame, sev_exit_ioio), 0u);
  EXPECT_EQ(counts_, (std::vector<u64>{2032}));
  EXPECT_EQ(frame.rcx, 0x100000003ull - 2032);
}

TEST_F(vc_handler_test, RepnePrefixAlsoRepeatsAndRepWithZeroCountMovesNothing) {
  record_counts();
  const u8 source[3] = {1, 2, 3};
  boot_trap_frame frame = frame_with(0, 3, 0x3f8);
  frame.rsi = ptr_to_phys(source);
  EXPECT_EQ(fake::execute_trapped({0xf2, 0x6e}, frame, sev_exit_ioio), 1);
  EXPECT_EQ(fake::port_writes8(0x3f8), (std::vector<u8>{1, 2, 3}));

  counts_.clear();
  boot_trap_frame empty = frame_with(0, 0, 0x3f8);
  empty.rsi = ptr_to_phys(source);
  EXPECT_EQ(fake::execute_trapped({0xf3, 0x6e}, empty, sev_exit_ioio), 1);
  EXPECT_EQ(counts_, (std::vector<u64>{0}));
  EXPECT_EQ(empty.rsi, ptr_to_phys(source));
}

TEST_F(vc_handler_test, InputWithoutRaxInTheReplyEndsTheGuest) {
  hv.after_exit = [](u8* ghcb) { fake::ghcb_clear_valid(ghcb, fake::ghcb_field::rax); };
  expect_terminated({0xec}, frame_with(0, 0, 0x3fd), sev_exit_ioio);
}

// ---- CPUID -------------------------------------------------------------------

TEST_F(vc_handler_test, CpuidWithoutATableAsksTheHypervisorForAllFourRegisters) {
  hv.cpuid[{0x80000008, 0}] = {0x3030, 0x1, 0x2, 0x3};
  machine.cr4 |= u64{1} << 18;  // OSXSAVE
  machine.xcrs[0] = 0x7;
  boot_trap_frame frame = frame_with(0x80000008, 0, 0);
  frame.rbx = 0x5555;
  EXPECT_EQ(fake::execute_trapped({0x0f, 0xa2}, frame, sev_exit_cpuid), 1);
  EXPECT_EQ(hv.log.back(), (hv_event{hv_op::exit_cpuid, 0x80000008, 0, 0x7}));
  EXPECT_EQ(frame.rax, 0x3030u);
  EXPECT_EQ(frame.rbx, 0x1u);
  EXPECT_EQ(frame.rcx, 0x2u);
  EXPECT_EQ(frame.rdx, 0x3u);
  EXPECT_FALSE(fake::ghcb_is_valid(ghcb_page, ghcb_xss));

  // Without OSXSAVE the request names x87 state alone.
  machine.cr4 &= ~(u64{1} << 18);
  frame = frame_with(0x80000008, 0, 0);
  fake::execute_trapped({0x0f, 0xa2}, frame, sev_exit_cpuid);
  EXPECT_EQ(hv.log.back().a2, 1u);

  // rax and rcx go out whole, and the four registers come back whole.
  u64 sent_rax = 0, sent_rcx = 0;
  hv.before_exit = [&](u8* ghcb) {
    sent_rax = fake::ghcb_read(ghcb, fake::ghcb_field::rax);
    sent_rcx = fake::ghcb_read(ghcb, fake::ghcb_field::rcx);
  };
  hv.after_exit = [](u8* ghcb) {
    fake::ghcb_write_valid(ghcb, fake::ghcb_field::rax, 0x1111000000003030);
    fake::ghcb_write_valid(ghcb, fake::ghcb_field::rbx, 0x2222000000000001);
    fake::ghcb_write_valid(ghcb, fake::ghcb_field::rcx, 0x3333000000000002);
    fake::ghcb_write_valid(ghcb, fake::ghcb_field::rdx, 0x4444000000000003);
  };
  frame = frame_with(0xabcd000080000008, 0x12340000000000ff, 0);
  fake::execute_trapped({0x0f, 0xa2}, frame, sev_exit_cpuid);
  EXPECT_EQ(sent_rax, 0xabcd000080000008u);
  EXPECT_EQ(sent_rcx, 0x12340000000000ffu);
  EXPECT_EQ(frame.rax, 0x1111000000003030u);
  EXPECT_EQ(frame.rbx, 0x2222000000000001u);
  EXPECT_EQ(frame.rcx, 0x3333000000000002u);
  EXPECT_EQ(frame.rdx, 0x4444000000000003u);
}

TEST_F(vc_handler_test, CpuidLeaf0dSubleaf1CarriesXssOnlyWithShadowStacks) {
  hw::cpuid_regs answer{0x240, 0x988, 0x0, 0x0};
  hv.cpuid[{0xd, 1}] = answer;
  machine.msrs[x86::msr::xss] = 0x1800;
  struct xss_case {
    bool shadow_stacks;
    u32 subleaf;
    bool xss_sent;
  };
  const xss_case cases[] = {{true, 1, true}, {true, 0, false}, {false, 1, false}};
  for (const xss_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.shadow_stacks << " " << c.subleaf);
    probed_cpu = cpu_probe_record{};
    cpu_probe_done = 1;
    if (c.shadow_stacks) probed_cpu.feature_words[cpu_feature::shadow_stack / 32] = 1u << 7;
    std::optional<u64> xss;
    hv.after_exit = [&](u8* ghcb) {
      if (fake::ghcb_is_valid(ghcb, ghcb_xss)) xss = fake::ghcb_read(ghcb, ghcb_xss);
    };
    boot_trap_frame frame = frame_with(0xd, c.subleaf, 0);
    fake::execute_trapped({0x0f, 0xa2}, frame, sev_exit_cpuid);
    EXPECT_EQ(xss.has_value(), c.xss_sent);
    if (c.xss_sent) {
      EXPECT_EQ(*xss, 0x1800u);
    }
  }
}

TEST_F(vc_handler_test, ShadowStackProbeInsideTheHandlerDoesNotSpoilTheRequest) {
  // The feature probe has not run. The first CPUID the boot runs asks leaf
  // 0xd sub-leaf 1, so the handler must probe for shadow stacks; the probe's
  // own CPUIDs nest #VCs that use the same GHCB. The outer request is made
  // only afterwards and gets its own answer.
  fake::set_cpuid(0, 0, 0xd, 0, 0, 0);
  fake::set_cpuid(7, 0, 0, 0, 1u << 7, 0);  // shadow stacks
  fake::set_cpuid(0x80000000, 0, 0x80000008, 0, 0, 0);
  hv.cpuid[{0xd, 1}] = {0x1f, 0x988, 0x1800, 0};
  machine.msrs[x86::msr::xss] = 0x1800;

  const hw::cpuid_regs r = hw::cpuid(0xd, 1);
  EXPECT_EQ(r.eax, 0x1fu);
  EXPECT_EQ(r.ebx, 0x988u);
  EXPECT_EQ(r.ecx, 0x1800u);
  EXPECT_EQ(r.edx, 0u);
  EXPECT_EQ(machine.vc_depth_max, 2);
  EXPECT_TRUE(cpu_has_feature(cpu_feature::shadow_stack));
  EXPECT_EQ(fake::ghcb_read(ghcb_page, ghcb_xss), 0x1800u);
  // The probe's leaves first, the interrupted request last.
  ASSERT_GE(hv.log.size(), 4u);
  EXPECT_EQ(hv.log.front(), (hv_event{hv_op::exit_cpuid, 0, 0, 1}));
  EXPECT_EQ(hv.log.back(), (hv_event{hv_op::exit_cpuid, 0xd, 1, 1}));
}

TEST_F(vc_handler_test, CpuidReplyMissingARegisterEndsTheGuest) {
  for (u32 missing : {fake::ghcb_field::rax, fake::ghcb_field::rbx, fake::ghcb_field::rcx,
                      fake::ghcb_field::rdx}) {
    SCOPED_TRACE(missing);
    fake::install_hypervisor();
    hv.after_exit = [missing](u8* ghcb) { fake::ghcb_clear_valid(ghcb, missing); };
    expect_terminated({0x0f, 0xa2}, frame_with(1, 0, 0), sev_exit_cpuid);
  }
}

TEST_F(vc_handler_test, CpuidFromTheSnpTableAsksOnlyForThePerProcessorFields) {
  cpuid_page_table page{};
  page.entry_count = 3;
  page.entries[0] = {0, 0, 1, 0, 0x1f, 0x68747541, 0x444d4163, 0x69746e65, 0};
  page.entries[1] = {1, 0, 1, 0, 0xa20f10, 0x00200800, 0x7ed8320b, 0x178bfbff, 0};
  page.entries[2] = {0x80000000, 0, 1, 0, 0x80000021, 0, 0, 0, 0};
  install_snp_cpuid_table(&page);
  hv.cpuid[{1, 0}] = {0, 0x05000000, 0, 1u << 9};  // APIC ID 5, APIC present

  boot_trap_frame frame = frame_with(0x80000000, 0, 0);
  fake::execute_trapped({0x0f, 0xa2}, frame, sev_exit_cpuid);
  EXPECT_EQ(frame.rax, 0x80000021u);
  EXPECT_TRUE(hv.log.empty());

  frame = frame_with(1, 0, 0);
  fake::execute_trapped({0x0f, 0xa2}, frame, sev_exit_cpuid);
  EXPECT_EQ(frame.rax, 0xa20f10u);
  EXPECT_EQ(frame.rbx, 0x05200800u);
  ASSERT_EQ(hv.log.size(), 1u);
  EXPECT_EQ(hv.log[0].op, hv_op::exit_cpuid);

  // A leaf the table cannot answer: the XSAVE area size for the AVX state
  // that XCR0 enables, with no entry for it.
  machine.cr4 |= u64{1} << 18;  // OSXSAVE
  machine.xcrs[0] = 0x7;
  expect_terminated({0x0f, 0xa2}, frame_with(0xd, 0, 0), sev_exit_cpuid);
}

// ---- RDTSC and RDTSCP ----------------------------------------------------------

TEST_F(vc_handler_test, RdtscAndRdtscpTakeTheReplyRegisters) {
  hv.tsc = 0x123456789a;
  hv.tsc_aux = 3;
  boot_trap_frame frame = frame_with(0, 0x99, 0);
  EXPECT_EQ(one_vc({0x0f, 0x31}, frame, sev_exit_rdtsc), 2u);
  EXPECT_EQ(frame.rax, 0x3456789au);
  EXPECT_EQ(frame.rdx, 0x12u);
  EXPECT_EQ(frame.rcx, 0x99u);
  EXPECT_EQ(hv.log.back(), (hv_event{hv_op::exit_rdtsc}));

  frame = frame_with(0, 0, 0);
  EXPECT_EQ(one_vc({0x0f, 0x01, 0xf9}, frame, sev_exit_rdtscp), 3u);
  EXPECT_EQ(frame.rax, 0x3456789au);
  EXPECT_EQ(frame.rdx, 0x12u);
  EXPECT_EQ(frame.rcx, 3u);
  EXPECT_EQ(hv.log.back(), (hv_event{hv_op::exit_rdtscp}));

  // The registers are taken whole, as the hypervisor returned them.
  hv.after_exit = [](u8* ghcb) { fake::ghcb_write_valid(ghcb, fake::ghcb_field::rax, ~0ull); };
  frame = frame_with(0, 0, 0);
  one_vc({0x0f, 0x31}, frame, sev_exit_rdtsc);
  EXPECT_EQ(frame.rax, ~0ull);

  // And the seam's RDTSC, trapped, reads the hypervisor's counter.
  hv.after_exit = nullptr;
  EXPECT_EQ(hw::rdtsc(), 0x123456789au);
}

TEST_F(vc_handler_test, TimeStampCounterFailures) {
  struct tsc_case {
    const char* what;
    bytes insn;
    u64 exit_code;
    bool secure_tsc;
    u32 missing;  // a reply register the hypervisor leaves out (0: none)
  };
  const tsc_case cases[] = {
      {"RDTSC under secure TSC", {0x0f, 0x31}, sev_exit_rdtsc, true, 0},
      {"RDTSCP under secure TSC", {0x0f, 0x01, 0xf9}, sev_exit_rdtscp, true, 0},
      {"RDTSC without RAX", {0x0f, 0x31}, sev_exit_rdtsc, false, fake::ghcb_field::rax},
      {"RDTSC without RDX", {0x0f, 0x31}, sev_exit_rdtsc, false, fake::ghcb_field::rdx},
      {"RDTSCP without RAX", {0x0f, 0x01, 0xf9}, sev_exit_rdtscp, false, fake::ghcb_field::rax},
      {"RDTSCP without RDX", {0x0f, 0x01, 0xf9}, sev_exit_rdtscp, false, fake::ghcb_field::rdx},
      {"RDTSCP without RCX", {0x0f, 0x01, 0xf9}, sev_exit_rdtscp, false, fake::ghcb_field::rcx},
  };
  for (const tsc_case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::install_hypervisor();
    sev_status_word = x86::sev_status::sev | x86::sev_status::sev_es |
                      (c.secure_tsc ? x86::sev_status::secure_tsc : 0);
    if (c.missing != 0)
      hv.after_exit = [m = c.missing](u8* ghcb) { fake::ghcb_clear_valid(ghcb, m); };
    expect_terminated(c.insn, frame_with(0, 0, 0), c.exit_code);
    // Under secure TSC the hypervisor is not even asked.
    if (c.secure_tsc) {
      EXPECT_EQ(hv.ghcb_exits, 0);
    }
  }
}

// ---- What the handler does not serve ---------------------------------------------

TEST_F(vc_handler_test, EverythingElseEndsTheGuestWithoutARequest) {
  struct refused_case {
    const char* what;
    bytes insn;
    u64 exit_code;
  };
  const refused_case cases[] = {
      {"exception intercept 0x41", {0x0f, 0xa2}, 0x41},
      {"exception intercept 0x40", {0xee}, 0x40},
      {"exception intercept 0x5f", {0xee}, 0x5f},
      {"MSR access", {0x0f, 0x32}, 0x7c},
      {"WBINVD", {0x0f, 0x09}, 0x89},
      {"memory-mapped I/O", {0x8b, 0x07}, 0x400},
      {"CPUID exit at RDTSC", {0x0f, 0x31}, sev_exit_cpuid},
      {"RDTSC exit at CPUID", {0x0f, 0xa2}, sev_exit_rdtsc},
      {"RDTSCP exit at RDPID-like bytes", {0x0f, 0x01, 0xd0}, sev_exit_rdtscp},
      {"IOIO exit at a NOP", {0x90}, sev_exit_ioio},
      {"undecodable bytes",
       {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66},
       sev_exit_ioio},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::install_hypervisor();
    expect_terminated(c.insn, frame_with(0, 0, 0x3f8), c.exit_code);
    EXPECT_EQ(hv.ghcb_exits, 0);
  }
}

TEST_F(vc_handler_test, FailedRequestsEndTheGuestAndForwardNothing) {
  struct status_case {
    const char* what;
    u64 info1, info2;
  };
  const status_case statuses[] = {
      // A valid #GP event to forward: the handler forwards nothing.
      {"exception to forward", 1, (u64{1} << 31) | (u64{3} << 8) | 13},
      {"hypervisor error", 2, 0},
      {"malformed event", 1, 13},
  };
  struct request_case {
    const char* what;
    bytes insn;
    u64 exit_code;
  };
  const request_case requests[] = {
      {"OUT DX, AL", {0xee}, sev_exit_ioio},
      {"IN AL, DX", {0xec}, sev_exit_ioio},
      {"REP OUTSB", {0xf3, 0x6e}, sev_exit_ioio},
      {"CPUID", {0x0f, 0xa2}, sev_exit_cpuid},
      {"RDTSC", {0x0f, 0x31}, sev_exit_rdtsc},
      {"RDTSCP", {0x0f, 0x01, 0xf9}, sev_exit_rdtscp},
  };
  const u8 source[4] = {1, 2, 3, 4};
  for (const request_case& r : requests) {
    for (const status_case& c : statuses) {
      SCOPED_TRACE(testing::Message() << r.what << ": " << c.what);
      fake::install_hypervisor();
      hv.after_exit = [&c](u8* ghcb) {
        fake::ghcb_write_valid(ghcb, fake::ghcb_field::exit_info1, c.info1);
        fake::ghcb_write_valid(ghcb, fake::ghcb_field::exit_info2, c.info2);
      };
      boot_trap_frame frame = frame_with(0x41, 4, 0x3f8);
      frame.rsi = ptr_to_phys(source);
      expect_terminated(r.insn, frame, r.exit_code);
      EXPECT_EQ(hv.ghcb_exits, 1);
    }
  }
}

TEST_F(vc_handler_test, ExceptionInterceptsAreNotEvenDecoded) {
  // rip points at a page that cannot be read: decoding would fault.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  for (u64 exit_code : {0x40ull, 0x4eull, 0x5full}) {
    SCOPED_TRACE(exit_code);
    fake::install_hypervisor();
    boot_trap_frame frame = frame_with(0, 0, 0);
    frame.rip = ptr_to_phys(page);
    EXPECT_TRUE(run_until_halt([&] { handle_vc_ghcb(&frame, exit_code); }).halted);
    EXPECT_EQ(hv.log, (std::vector<hv_event>{{hv_op::terminate, 0, 0}}));
    EXPECT_EQ(frame.rip, ptr_to_phys(page));
  }
  munmap(page, 4096);
}

// ---- The GHCB on the first #VC --------------------------------------------------

TEST_F(vc_handler_test, FirstVcSetsTheGhcbUpOrEndsTheGuest) {
  const test::host_identity_map map(8, cbit51);
  identity_map_range(ptr_to_phys(ghcb_page), ptr_to_phys(ghcb_page) + 4096);
  ghcb_page_ptr = nullptr;
  boot_trap_frame frame = frame_with(0x41, 0, 0x3f8);
  fake::execute_trapped({0xee}, frame, sev_exit_ioio);
  EXPECT_EQ(ghcb_page_ptr, ghcb_page);
  EXPECT_EQ(map.entry(ptr_to_phys(ghcb_page)) & cbit51, 0u);  // decrypted
  EXPECT_EQ(hv.log.back(), (hv_event{hv_op::exit_ioio, 0x3f80210, 0x41}));
}

TEST_F(vc_handler_test, FirstVcEndsTheGuestWhenTheGhcbCannotBeSetUp) {
  test::host_identity_map map(8, cbit51);
  identity_map_range(ptr_to_phys(ghcb_page), ptr_to_phys(ghcb_page) + 4096);
  map.use_up_pool();  // the 2 MiB mapping cannot be split
  ghcb_page_ptr = nullptr;
  expect_terminated({0xee}, frame_with(0x41, 0, 0x3f8), sev_exit_ioio);
  EXPECT_EQ(ghcb_page_ptr, nullptr);
  EXPECT_EQ(hv.ghcb_exits, 0);
}

// ---- Trap mode: the boot's own code as an SEV-ES guest runs it ---------------------

TEST_F(vc_handler_test, SerialConsoleAndFeatureProbeRunThroughTheHandler) {
  // The console polls the line status register and writes the data port:
  // every access is a #VC that the hypervisor carries out on the device.
  machine.port_values[0x3fd] = 0x20;  // transmitter ready
  fake::set_cpuid(0, 0, 0xd, 0, 0, 0);
  fake::set_cpuid(1, 0, 0, 0, u32{1} << 30, 0x11);
  test::enable_serial_console();
  console_write_string("hi\n");
  EXPECT_GE(machine.vc_count, 3);
  EXPECT_EQ(fake::serial_output(0x3f8), "hi\r\n");
  int outputs = 0;
  for (const hv_event& e : hv.log)
    if (e.op == hv_op::exit_ioio && e.a0 == 0x3f80210) ++outputs;
  EXPECT_GE(outputs, 3);

  EXPECT_TRUE(cpu_has_feature(cpu_feature::rdrand));
  EXPECT_TRUE(cpu_has_feature(cpu_feature::tsc));
  EXPECT_EQ(machine.vc_depth_max, 1);
}

}  // namespace
}  // namespace boot
