// The serial console options over the fake machine: a small 8250 model
// answers the register reads from what was written to it, and the port log
// shows how each UART was programmed.
#include "boot/decompressor/serial_options.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot/runtime/console.h"
#include "boot/runtime/handoff.h"
#include "tests/support/block_builder.h"
#include "tests/support/runtime_fixture.h"

namespace boot {
namespace {

using fake::machine;
using fake::port_event;

// Line control, divisor latch and line status of every UART the code may
// address. Reads answer from the writes logged so far; the line status says
// "transmitter empty" so the console never waits.
class uart_model {
 public:
  void set(u16 base, u8 line_control, u16 divisor) { uarts_[base] = {line_control, divisor}; }

  void install() {
    machine.port_reader = [this](u16 port, int) -> u32 { return read(port); };
  }

 private:
  struct uart {
    u8 line_control = 0;
    u16 divisor = 0;
  };

  uart* owner(u16 port, u16* offset) {
    for (auto& [base, state] : uarts_) {
      u16 off = static_cast<u16>(port - base);
      if (off < 8) {
        *offset = off;
        return &state;
      }
    }
    return nullptr;
  }

  void catch_up() {
    for (; seen_ < machine.port_log.size(); ++seen_) {
      const port_event& e = machine.port_log[seen_];
      u16 offset;
      uart* u = e.write && e.width == 1 ? owner(e.port, &offset) : nullptr;
      if (u == nullptr) continue;
      bool latch = (u->line_control & 0x80) != 0;
      if (offset == 3) u->line_control = static_cast<u8>(e.value);
      if (offset == 0 && latch) u->divisor = static_cast<u16>((u->divisor & 0xff00) | e.value);
      if (offset == 1 && latch) u->divisor = static_cast<u16>((u->divisor & 0x00ff) | e.value << 8);
    }
  }

  u32 read(u16 port) {
    catch_up();
    u16 offset;
    uart* u = owner(port, &offset);
    if (u == nullptr) return 0xff;
    bool latch = (u->line_control & 0x80) != 0;
    switch (offset) {
      case 0: return latch ? u->divisor & 0xff : 0;
      case 1: return latch ? u->divisor >> 8 : 0;
      case 3: return u->line_control;
      case 5: return 0x60;
      default: return 0;
    }
  }

  std::map<u16, uart> uarts_;
  size_t seen_ = 0;
};

// The divisor last programmed into the UART at `base` (the DLL and DLM
// writes while DLAB is set), or none when no divisor was written.
std::optional<int> programmed_divisor(u16 base) {
  bool latch = false;
  std::optional<int> low, high;
  for (const port_event& e : machine.port_log) {
    if (!e.write || e.width != 1) continue;
    if (e.port == static_cast<u16>(base + 3)) latch = (e.value & 0x80) != 0;
    if (latch && e.port == base) low = static_cast<int>(e.value);
    if (latch && e.port == static_cast<u16>(base + 1)) high = static_cast<int>(e.value);
  }
  if (!low || !high) return std::nullopt;
  return *high << 8 | *low;
}

class serial_options_test : public test::runtime_test {
 protected:
  void SetUp() override {
    runtime_test::SetUp();
    block_ = handoff_block{};
    current_handoff_block = &block_;
    uart_.set(0x3f8, 0x03, 12);
    uart_.set(0x2f8, 0x03, 12);
    uart_.set(0x2e8, 0x03, 12);
    uart_.set(0x3e8, 0x03, 12);
  }

  handoff_block block_;
  test::block_cmdline cmdline_;
  uart_model uart_;
};

struct option_case {
  const char* cmdline;
  int port;        // serial_console_port afterwards; 0: no UART touched
  int divisor;     // programmed divisor
  u16 held = 12;   // divisor the UART holds beforehand
};

const option_case option_cases[] = {
    // Neither option, or values that name no UART.
    {"", 0, 0},
    {"quiet root=/dev/sda", 0, 0},
    {"earlyprintk=vga", 0, 0},
    {"earlyprintk=", 0, 0},
    {"console=ttyS0,115200", 0, 0},
    {"console=tty0", 0, 0},
    {"console=uart,io,0", 0, 0},
    {"console=uart8250,io,x", 0, 0},
    // A port whose low 32 bits are 0 is no port.
    {"console=uart,io,0x100000000,9600", 0, 0},

    // "earlyprintk".
    {"earlyprintk=serial", 0x3f8, 12},
    {"earlyprintk=serialx", 0x3f8, 12},
    {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
    {"earlyprintk=serial,ttyS0,57600", 0x3f8, 2},
    {"earlyprintk=serial,ttyS2,57600", 0x3f8, 2},
    {"earlyprintk=ttyS0,57600", 0x3f8, 2},
    {"earlyprintk=ttyS1", 0x2f8, 12},
    {"earlyprintk=,ttyS1,19200", 0x2f8, 6},
    {"earlyprintk=serial,0x2e8,38400", 0x2e8, 3},
    {"earlyprintk=serial,0x3e8", 0x3e8, 12},
    // After an explicit port "ttyS" is not looked for: no rate is read.
    {"earlyprintk=serial,0x3e8,ttyS1,19200", 0x3e8, 12},
    {"earlyprintk=serial,0x,38400", 0x3f8, 12},
    {"earlyprintk=serial,0x100000000,38400", 0x3f8, 12},
    {"earlyprintk=serial,115200", 0x3f8, 1},
    {"earlyprintk=ttyS0,0x1c200", 0x3f8, 1},
    {"earlyprintk=serial,0", 0x3f8, 12},
    {"earlyprintk=serial,ttyS0,0", 0x3f8, 12},
    {"earlyprintk=serial,230400", 0x3f8, 0},
    {"earlyprintk=serial,ttyS0,115200n8", 0x3f8, 1},
    // Rates are 32-bit: only the low half of a longer number counts.
    {"earlyprintk=serial,4294967296", 0x3f8, 12},
    {"earlyprintk=serial,4295082496", 0x3f8, 1},
    {"earlyprintk=serial,2147483648", 0x3f8, 0},
    // "ttyS" with no unit digit ends the value there.
    {"earlyprintk=ttyS", 0x3f8, 12},
    {"earlyprintk=serial,ttyS", 0x3f8, 12},
    {"earlyprintk=,ttyS", 0x3f8, 12},
    {"earlyprintk=ttyS,38400", 0x3f8, 3},
    // The last occurrence counts.
    {"earlyprintk=serial earlyprintk=vga", 0, 0},
    {"earlyprintk=vga earlyprintk=ttyS1", 0x2f8, 12},

    // "console".
    {"console=uart8250,io,0x3f8,115200n8", 0x3f8, 1},
    {"console=uart8250,io,1016,57600", 0x3f8, 2},
    {"console=uart,io,0x2f8,38400", 0x2f8, 3},
    {"console=uart,io,0x3f8,0", 0x3f8, 12},
    {"console=uart,io,0x3f8,230400", 0x3f8, 0},
    {"console=uart,io,0x3f8,4294967296", 0x3f8, 12},
    {"console=uart,io,0x3f8,4295082496", 0x3f8, 1},
    {"console=tty0 console=uart,io,0x2f8,38400", 0x2f8, 3},
    // Without a rate the UART keeps the one its divisor gives.
    {"console=uart,io,0x2f8", 0x2f8, 1, 1},
    {"console=uart,io,0x2f8", 0x2f8, 3, 3},
    {"console=uart,io,0x2f8", 0x2f8, 7, 7},
    {"console=uart,io,0x2f8", 0x2f8, 12, 0},
    {"console=uart,io,0x2f8n8", 0x2f8, 2, 2},

    // Both: a port chosen by "earlyprintk" leaves "console" unread.
    {"earlyprintk=serial console=uart,io,0x2f8,115200", 0x3f8, 12},
    {"console=uart,io,0x2f8,115200 earlyprintk=ttyS0", 0x3f8, 12},
    {"earlyprintk=vga console=uart,io,0x2f8,115200", 0x2f8, 1},
};

TEST_F(serial_options_test, OptionsChooseThePortAndTheRate) {
  for (const option_case& c : option_cases) {
    SCOPED_TRACE(std::string("cmdline '") + c.cmdline + "' held divisor " +
                 std::to_string(c.held));
    test::reset_runtime_state();
    current_handoff_block = &block_;
    uart_ = uart_model{};
    uart_.set(0x3f8, 0x03, c.held);
    uart_.set(0x2f8, 0x03, c.held);
    uart_.set(0x2e8, 0x03, c.held);
    uart_.set(0x3e8, 0x03, c.held);
    uart_.install();
    cmdline_.put(block_, c.cmdline);

    setup_serial_console();

    EXPECT_EQ(serial_console_port, c.port);
    if (c.port == 0) {
      EXPECT_TRUE(machine.port_log.empty());
      continue;
    }
    std::optional<int> divisor = programmed_divisor(static_cast<u16>(c.port));
    ASSERT_TRUE(divisor.has_value());
    EXPECT_EQ(*divisor, c.divisor);
    for (const port_event& e : machine.port_log) {
      EXPECT_EQ(static_cast<u16>(e.port & ~7), static_cast<u16>(c.port)) << "port " << e.port;
    }

    // What is printed from now on goes to that UART.
    console_write_string("ok\n");
    EXPECT_EQ(fake::serial_output(static_cast<u16>(c.port)), "ok\r\n");
  }
}

TEST_F(serial_options_test, NoBlockOrNoCommandLineTouchesNothing) {
  uart_.install();
  setup_serial_console();  // the block names no command line
  current_handoff_block = nullptr;
  setup_serial_console();
  EXPECT_EQ(serial_console_port, 0);
  EXPECT_TRUE(machine.port_log.empty());
}

void expect_log(const std::vector<port_event>& expected) {
  ASSERT_EQ(machine.port_log.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const port_event& got = machine.port_log[i];
    EXPECT_EQ(got.port, expected[i].port);
    EXPECT_EQ(got.write, expected[i].write);
    EXPECT_EQ(got.width, 1);
    if (got.write) {
      EXPECT_EQ(got.value, expected[i].value);
    }
  }
}

TEST_F(serial_options_test, InitProgramsTheRegistersInOrder) {
  // The line control reads back what the first write put there.
  uart_.set(0x2f8, 0x1b, 1);
  uart_.install();
  serial_port_init(0x2f8, 38400);
  expect_log({
      {0x2fb, 0x03, 1, true},
      {0x2f9, 0x00, 1, true},
      {0x2fa, 0x00, 1, true},
      {0x2fc, 0x03, 1, true},
      {0x2fb, 0, 1, false},
      {0x2fb, 0x83, 1, true},
      {0x2f8, 0x03, 1, true},
      {0x2f9, 0x00, 1, true},
      {0x2fb, 0x03, 1, true},
  });
  EXPECT_EQ(serial_console_port, 0x2f8);
}

TEST_F(serial_options_test, InitKeepsTheOtherLineControlBitsItReadsBack) {
  // A floating bus reads 0xff: DLAB is set on top of it and cleared again.
  serial_port_init(0x3f8, 50);  // divisor 2304 = 0x900
  expect_log({
      {0x3fb, 0x03, 1, true},
      {0x3f9, 0x00, 1, true},
      {0x3fa, 0x00, 1, true},
      {0x3fc, 0x03, 1, true},
      {0x3fb, 0, 1, false},
      {0x3fb, 0xff, 1, true},
      {0x3f8, 0x00, 1, true},
      {0x3f9, 0x09, 1, true},
      {0x3fb, 0x7f, 1, true},
  });
}

struct divisor_case {
  int rate;
  int divisor;
};

TEST_F(serial_options_test, InitDividesTheClockRate) {
  const divisor_case cases[] = {
      {115200, 1}, {57600, 2}, {38400, 3}, {9600, 12}, {110, 1047}, {1, 115200 & 0xffff},
      {230400, 0}, {-1, -115200 & 0xffff}, {static_cast<int>(0x80000000u), 0},
      // A rate of 0 is no rate: the default.
      {0, 12},
  };
  for (const divisor_case& c : cases) {
    SCOPED_TRACE(c.rate);
    test::reset_runtime_state();
    serial_port_init(0x3f8, c.rate);
    EXPECT_EQ(programmed_divisor(0x3f8), c.divisor);
  }
}

TEST_F(serial_options_test, PortOffsetsWrapInSixteenBits) {
  serial_port_init(0x1fffe, 9600);
  std::vector<u16> ports;
  for (const port_event& e : machine.port_log) ports.push_back(e.port);
  EXPECT_EQ(ports, (std::vector<u16>{0x0001, 0xffff, 0x0000, 0x0002, 0x0001, 0x0001, 0xfffe,
                                     0xffff, 0x0001}));
  EXPECT_EQ(serial_console_port, 0x1fffe);
}

TEST_F(serial_options_test, ConsoleWithoutRateReadsTheDivisorBack) {
  uart_.set(0x2f8, 0x1a, 3);
  uart_.install();
  cmdline_.put(block_, "console=uart,io,0x2f8");
  setup_serial_console();
  // The saved line control goes back as it was read, then the UART is
  // programmed for the rate its divisor gave (38400, divisor 3 again).
  expect_log({
      {0x2fb, 0, 1, false},
      {0x2fb, 0x9a, 1, true},
      {0x2f8, 0, 1, false},
      {0x2f9, 0, 1, false},
      {0x2fb, 0x1a, 1, true},
      {0x2fb, 0x03, 1, true},
      {0x2f9, 0x00, 1, true},
      {0x2fa, 0x00, 1, true},
      {0x2fc, 0x03, 1, true},
      {0x2fb, 0, 1, false},
      {0x2fb, 0x83, 1, true},
      {0x2f8, 0x03, 1, true},
      {0x2f9, 0x00, 1, true},
      {0x2fb, 0x03, 1, true},
  });
}

TEST_F(serial_options_test, ConsolePortIsTheLow32BitsAndReachesTheHardwareAs16) {
  uart_.install();
  cmdline_.put(block_, "console=uart,io,0x10001fffe,9600");
  setup_serial_console();
  EXPECT_EQ(serial_console_port, 0x1fffe);
  EXPECT_EQ(machine.port_log.front().port, 0x0001);
}

TEST_F(serial_options_test, OnlyTheFirstBytesOfLongValuesAreSeen) {
  // "earlyprintk" sees 31 bytes: the rate after the long port is cut off.
  const std::string early = "serial,0x" + std::string(19, '0') + "2f8";
  ASSERT_EQ(early.size(), 31u);
  uart_.install();
  cmdline_.put(block_, "earlyprintk=" + early + ",19200");
  setup_serial_console();
  EXPECT_EQ(serial_console_port, 0x2f8);
  EXPECT_EQ(programmed_divisor(0x2f8), 12);

  // "console" sees 63 bytes: without its rate the UART keeps the one it has.
  test::reset_runtime_state();
  current_handoff_block = &block_;
  uart_ = uart_model{};
  uart_.set(0x2f8, 0x03, 2);
  uart_.install();
  const std::string console = "uart8250,io,0x" + std::string(46, '0') + "2f8";
  ASSERT_EQ(console.size(), 63u);
  cmdline_.put(block_, "console=" + console + ",115200");
  setup_serial_console();
  EXPECT_EQ(serial_console_port, 0x2f8);
  EXPECT_EQ(programmed_divisor(0x2f8), 2);
}

}  // namespace
}  // namespace boot
