// TDCALL wrappers, the hypercall port operations and their detection, over
// the simulated TDX module of tests/fake/fake_tdx.h.
#include "boot/confidential/tdx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boot/runtime/console.h"
#include "tests/fake/fake_tdx.h"
#include "tests/support/runtime_fixture.h"
#include "tests/support/serial_capture.h"

namespace boot {
namespace {

using fake::machine;
using test::on_serial;
using test::run_until_halt;

void set_leaf_21(const char* text) {
  u32 w[3];
  std::memcpy(w, text, 12);
  fake::set_cpuid(0x21, 0, 0, w[0], w[2], w[1]);  // EBX, EDX, ECX spell the text
}

class tdx_test : public test::runtime_test {
 protected:
  fake::tdx_module module_;
};

TEST_F(tdx_test, DetectionSwapsThePortOperationsOnlyForTheFullSignature) {
  struct signature_case {
    const char* name;
    const char* text;  // twelve bytes: EBX, EDX, ECX
    bool tdx;
  };
  const signature_case cases[] = {
      {"no leaf 0x21", "\0\0\0\0\0\0\0\0\0\0\0\0", false},
      {"TDX without the four blanks", "IntelTDXabcd", false},
      {"TDX with a NUL for a blank", "IntelTDX   \0", false},
      {"the text in EBX, ECX, EDX order", "Inte    lTDX", false},
      {"another vendor", "AuthenticAMD", false},
      {"a TDX guest", "IntelTDX    ", true},
  };
  for (const signature_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_runtime_state();
    const port_access_table before = port_access;
    set_leaf_21(c.text);
    detect_tdx_port_io();
    if (c.tdx) {
      EXPECT_EQ(port_access.read8, &tdx_port_read8);
      EXPECT_EQ(port_access.write8, &tdx_port_write8);
      EXPECT_EQ(port_access.write16, &tdx_port_write16);
    } else {
      EXPECT_EQ(port_access.read8, before.read8);
      EXPECT_EQ(port_access.write8, before.write8);
      EXPECT_EQ(port_access.write16, before.write16);
    }
    // Detection itself is one CPUID, without looking at the highest leaf.
    ASSERT_EQ(machine.cpuid_log.size(), 1u);
    EXPECT_EQ(machine.cpuid_log[0], std::make_pair(0x21u, 0u));
    EXPECT_EQ(machine.tdcall_count, 0);
    EXPECT_TRUE(machine.port_log.empty());
  }
}

TEST_F(tdx_test, ConsoleOutputArrivesThroughHypercalls) {
  module_.install();
  detect_tdx_port_io();
  test::enable_serial_console();
  console_write_string("TDX\n");
  EXPECT_EQ(fake::serial_output(0x3f8), on_serial("TDX\n"));

  // Every port access the machine saw came from the VMM answering a
  // hypercall: none was a processor IN or OUT of the guest.
  ASSERT_FALSE(module_.io_log.empty());
  ASSERT_EQ(module_.io_log.size(), machine.port_log.size());
  for (size_t i = 0; i < module_.io_log.size(); ++i) {
    EXPECT_EQ(module_.io_log[i].port, machine.port_log[i].port);
    EXPECT_EQ(module_.io_log[i].write, machine.port_log[i].write);
  }
  for (const fake::tdcall_event& e : module_.log) {
    EXPECT_EQ(e.leaf, 0u);
    EXPECT_EQ(e.in.rcx, 0xffccu);
    EXPECT_EQ(e.in.r10, 0u);
    EXPECT_EQ(e.in.r11, 30u);
    EXPECT_EQ(e.status, 0u);
  }
}

// What each port operation puts into the hypercall's registers.
TEST_F(tdx_test, PortOperationsFillInstructionIo) {
  struct io_case {
    const char* name;
    void (*run)();
    u64 size, direction, port, value;
  };
  const io_case cases[] = {
      {"write16", [] { tdx_port_write16(0x1234, 0x3d4); }, 2, 1, 0x3d4, 0x1234},
      {"write8", [] { tdx_port_write8(0xa5, 0x3f8); }, 1, 1, 0x3f8, 0xa5},
      {"write8 to port 0xffff", [] { tdx_port_write8(0x01, 0xffff); }, 1, 1, 0xffff, 0x01},
      {"read8", [] { tdx_port_read8(0x61); }, 1, 0, 0x61, 0},
  };
  for (const io_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_runtime_state();
    fake::tdx_module module;
    module.install();
    c.run();
    ASSERT_EQ(module.log.size(), 1u);
    const hw::tdcall_regs& in = module.log[0].in;
    EXPECT_EQ(module.log[0].leaf, 0u);
    EXPECT_EQ(in.rcx, 0xffccu);
    EXPECT_EQ(in.r10, 0u);
    EXPECT_EQ(in.r11, 30u);
    EXPECT_EQ(in.r12, c.size);
    EXPECT_EQ(in.r13, c.direction);
    EXPECT_EQ(in.r14, c.port);
    EXPECT_EQ(in.r15, c.value);
    // The rest of the record is cleared.
    EXPECT_EQ(in.rdx | in.r8 | in.r9 | in.rbx | in.rdi | in.rsi, 0u);
  }
}

TEST_F(tdx_test, ReadAnswersTheLowByteOrAllOnesOnAnError) {
  module_.install();
  machine.port_values[0x61] = 0x3c;
  machine.port_values[0x70] = 0x12;
  module_.io_status[0x70] = fake::tdvmcall_invalid_operand;
  EXPECT_EQ(tdx_port_read8(0x61), 0x3c);
  EXPECT_EQ(tdx_port_read8(0x70), 0xff);
  // A write the VMM refuses is ignored: no halt, nothing written.
  module_.io_status[0x80] = 1;
  tdx_port_write8(0x55, 0x80);
  tdx_port_write16(0x5555, 0x80);
  EXPECT_TRUE(fake::port_writes8(0x80).empty());
  EXPECT_EQ(machine.halt_forever_count, 0);
}

TEST_F(tdx_test, HypercallReturnsTheVmmStatus) {
  machine.tdcall_handler = [](u64, hw::tdcall_regs& regs) {
    regs.r10 = 0x1234;
    regs.r11 = 0x55;
    return u64{0};
  };
  tdx_call_args args{};
  args.r11 = 7;
  EXPECT_EQ(tdx_hypercall(&args), 0x1234u);
  EXPECT_EQ(args.rcx, 0xffccu);
  EXPECT_EQ(args.r11, 0x55u);
}

// The three wrappers: which registers go in, which come back.
TEST_F(tdx_test, ModuleCallWrappersLoadAndStoreTheirRegisters) {
  struct wrapper_case {
    const char* name;
    u64 (*call)(u64, tdx_call_args*);
    bool loads_all, stores_short, stores_all;
  };
  const wrapper_case cases[] = {
      {"tdx_module_call", tdx_module_call, false, false, false},
      {"tdx_module_call_out", tdx_module_call_out, false, true, false},
      {"tdx_module_call_full", tdx_module_call_full, true, true, true},
  };
  for (const wrapper_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_runtime_state();
    hw::tdcall_regs seen{};
    u64 seen_leaf = 0;
    machine.tdcall_handler = [&](u64 leaf, hw::tdcall_regs& regs) {
      seen_leaf = leaf;
      seen = regs;
      u64* r = reinterpret_cast<u64*>(&regs);
      for (int i = 0; i < 13; ++i) r[i] = 0xa000 + i;
      return u64{0x77};
    };
    tdx_call_args args{};
    u64* a = reinterpret_cast<u64*>(&args);
    for (int i = 0; i < 13; ++i) a[i] = 0x100 + i;

    EXPECT_EQ(c.call(9, &args), 0x77u);
    EXPECT_EQ(seen_leaf, 9u);
    const u64* s = reinterpret_cast<const u64*>(&seen);
    for (int i = 0; i < 13; ++i) {
      SCOPED_TRACE(i);
      // Registers 0-5 are RCX, RDX, R8-R11.
      EXPECT_EQ(s[i], i < 6 || c.loads_all ? 0x100u + i : 0u);
      const bool stored = i < 6 ? c.stores_short : c.stores_all;
      EXPECT_EQ(a[i], stored ? 0xa000u + i : 0x100u + i);
    }
  }
}

TEST_F(tdx_test, FailedTdcallHaltsWithTheMessageEvenForAWrite) {
  struct failure_case {
    const char* name;
    void (*run)();
  };
  const failure_case cases[] = {
      {"read8", [] { tdx_port_read8(0x3fd); }},
      {"write8", [] { tdx_port_write8(0x41, 0x3f8); }},
      {"write16", [] { tdx_port_write16(0x1234, 0x3d4); }},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_runtime_state();
    test::enable_serial_console();
    fake::tdx_module module;
    module.install();
    module.vmcall_status = 1;
    // The console still uses the processor's own ports: the message shows.
    auto r = run_until_halt(c.run);
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.serial, on_serial("\n\nTDVMCALL failed. TDX module bug?\n\n -- System halted"));
    EXPECT_EQ(module.log.size(), 1u);
  }
}

// The message of a failed hypercall goes out through hypercalls: when those
// fail too, the boot halts at the first of them instead of recursing.
TEST_F(tdx_test, NestedHypercallFailureHaltsAtOnce) {
  module_.install();
  detect_tdx_port_io();
  test::enable_serial_console();
  module_.vmcall_status = 1;
  auto r = run_until_halt([] { console_write_string("x"); });
  EXPECT_TRUE(r.halted);
  EXPECT_EQ(r.serial, "");
  EXPECT_EQ(machine.halt_forever_count, 1);
  // The console's first port access, then the first one of the message.
  EXPECT_EQ(module_.log.size(), 2u);
  EXPECT_TRUE(machine.port_log.empty());
}

}  // namespace
}  // namespace boot
