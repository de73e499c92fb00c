// The boot console over the fake machine: the serial UART through the port
// log, the text screen as a host array guarded on both sides, the cursor in
// a handoff_block.
#include "boot/runtime/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "boot/runtime/handoff.h"
#include "tests/support/runtime_fixture.h"

namespace boot {
namespace {

using fake::machine;

constexpr u16 com1 = 0x3f8;
// Size of the guard area on each side of the text window.
constexpr size_t guard_bytes = 4096;
// Also fills the text window before a test, so window bytes that were never written still hold
// this value.
constexpr u8 guard_fill = 0xa5;
constexpr u8 cell_fill = '.';

// Attribute byte of a row before any scroll: distinct per row, so a scroll
// that moves (or fails to move) attributes shows.
u8 row_attribute(int row) { return static_cast<u8>(0x10 + row); }

class console_test : public test::runtime_test {
 protected:
  // The memory is laid out as guard, text window, guard, with the screen buffer pointing at the
  // middle part. The console thus writes to ordinary memory, and a write just outside the window
  // lands in a guard.
  void SetUp() override {
    runtime_test::SetUp();
    memory_.assign(guard_bytes + text_window_bytes + guard_bytes, guard_fill);
    text_screen_buffer = memory_.data() + guard_bytes;
    block_ = handoff_block{};
    current_handoff_block = &block_;
  }

  // Runs after each test of this fixture, so a stray write is reported even where the test itself
  // does not look for one.
  void TearDown() override { expect_guards_intact(); }

  // Back to the power-on state, with the text window refilled and the
  // block (cleared) in use again.
  void reset_all() {
    test::reset_runtime_state();
    // The guards are left out on purpose: refilling them would hide an overrun made by an earlier
    // case of the same test.
    std::fill(memory_.begin() + guard_bytes, memory_.end() - guard_bytes, guard_fill);
    // Buffer and block are set up after the reset, so the outcome does not depend on what the
    // reset leaves in them.
    text_screen_buffer = memory_.data() + guard_bytes;
    block_ = handoff_block{};
    current_handoff_block = &block_;
  }

  // A columns x rows screen whose rows hold `rows_text` (missing rows and
  // cells '.'), with the colour VGA controller.
  void set_screen(int columns, int rows, const std::vector<std::string>& rows_text = {}) {
    text_screen_columns = columns;
    text_screen_rows = rows;
    crtc_index_port = 0x3d4;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < columns; ++x) {
        // The row count is tested before rows_text[y] is used, since fewer rows than the screen
        // has may be given. Surplus rows or characters are ignored.
        char c = y < int(rows_text.size()) && x < int(rows_text[y].size()) ? rows_text[y][x] : cell_fill;
        cell(x, y, columns)[0] = static_cast<u8>(c);
        cell(x, y, columns)[1] = row_attribute(y);
      }
  }

  void set_cursor(u8 x, u8 y) {
    block_.display.cursor_col = x;
    block_.display.cursor_row = y;
  }

  // A cell takes two bytes, the character and then its attribute. On a screen 4 columns wide, cell
  // (1, 2) starts at byte 2 * (2 * 4 + 1) = 18. The width is a parameter because the console may
  // use fewer columns than text_screen_columns says.
  u8* cell(int x, int y, int columns) { return text_screen_buffer + 2 * (size_t(y) * columns + x); }

  // Collects the characters only; attributes have to be checked through cell().
  std::string row_text(int y, int columns) {
    std::string s;
    for (int x = 0; x < columns; ++x) s.push_back(static_cast<char>(cell(x, y, columns)[0]));
    return s;
  }

  // A failed ASSERT returns from this helper alone, so the calling test goes on, but it is still
  // marked as failed.
  void expect_guards_intact() {
    for (size_t i = 0; i < guard_bytes; ++i) {
      ASSERT_EQ(memory_[i], guard_fill) << "guard below the text window, byte " << i;
      ASSERT_EQ(memory_[guard_bytes + text_window_bytes + i], guard_fill)
          << "guard above the text window, byte " << i;
    }
  }

  // Meaningful only while set_screen has not drawn anything, since it compares with the fill of an
  // unused window.
  bool window_untouched() {
    for (int i = 0; i < text_window_bytes; ++i)
      if (text_screen_buffer[i] != guard_fill) return false;
    return true;
  }

  // The writes to the CRT controller, as (port, value) pairs in order.
  static std::vector<std::pair<u16, u8>> crtc_writes(u16 index_port) {
    std::vector<std::pair<u16, u8>> writes;
    // Reads and accesses to other ports, such as the serial ones, are left out, so the result can
    // be compared with cursor_sequence even when serial output is on.
    for (const fake::port_event& e : machine.port_log)
      if (e.write && (e.port == index_port || e.port == index_port + 1))
        writes.push_back({e.port, static_cast<u8>(e.value)});
    return writes;
  }

  // Index 14 selects the high byte of the cursor position and index 15 the low byte, each followed
  // by the value on the next port. Position 24 * 80 + 79 = 0x7cf is sent as 0x07 and then 0xcf.
  static std::vector<std::pair<u16, u8>> cursor_sequence(u16 index_port, u32 position) {
    u16 data = static_cast<u16>(index_port + 1);
    return {{index_port, 14}, {data, u8(position >> 8)}, {index_port, 15}, {data, u8(position & 0xff)}};
  }

  std::vector<u8> memory_;
  handoff_block block_{};
};

// ---- Port access table ------------------------------------------------------

TEST_F(console_test, NativeOperationsReachThePorts) {
  EXPECT_EQ(port_access.read8, &cpu_port_read8);
  EXPECT_EQ(port_access.write8, &cpu_port_write8);
  EXPECT_EQ(port_access.write16, &cpu_port_write16);

  // A route where nothing configured the console still reads the port.
  machine.port_values[0x61] = 0x5a;
  EXPECT_EQ(port_access.read8(0x61), 0x5a);
  // The value comes first and the port second, so this logs port 0x80 with value 0x12. The
  // expected events below list port, value, width in bytes, and whether it was a write.
  port_access.write8(0x12, 0x80);
  port_access.write16(0xbeef, 0x1ce);

  ASSERT_EQ(machine.port_log.size(), 3u);
  const fake::port_event expected[] = {
      {0x61, 0x5a, 1, false}, {0x80, 0x12, 1, true}, {0x1ce, 0xbeef, 2, true}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(machine.port_log[i].port, expected[i].port) << i;
    EXPECT_EQ(machine.port_log[i].value, expected[i].value) << i;
    EXPECT_EQ(machine.port_log[i].width, expected[i].width) << i;
    EXPECT_EQ(machine.port_log[i].write, expected[i].write) << i;
  }
}

// Before an entry path installs the port operations the console is silent
// and never calls through an empty slot, whatever else is configured.
TEST_F(console_test, EmptySlotsMeanNoConsole) {
  struct slots_case {
    const char* name;
    bool read8, write8, write16;
    bool prints;
  };
  // Sending a byte needs both 8-bit operations, since the line status is read before the write. If
  // either is empty the screen stays silent as well. The 16-bit write plays no part in printing.
  const slots_case cases[] = {
      {"all empty", false, false, false, false},
      {"read8 empty", false, true, true, false},
      {"write8 empty", true, false, true, false},
      {"write16 empty (unused)", true, true, false, true},
  };
  for (const slots_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    test::enable_serial_console();
    set_screen(4, 3);
    set_cursor(1, 1);
    // Serial port, screen and cursor are all configured by now, so an empty slot is the only thing
    // left that can keep the console quiet.
    port_access.read8 = c.read8 ? &cpu_port_read8 : nullptr;
    port_access.write8 = c.write8 ? &cpu_port_write8 : nullptr;
    port_access.write16 = c.write16 ? &cpu_port_write16 : nullptr;

    serial_write_byte('s');
    console_write_string("ab\n");
    print_warning("w");
    console_write_hex64(1);
    test::halt_result halt = test::run_until_halt([] { halt_with_message("h"); });
    // The halt has to happen even when its message cannot be printed.
    EXPECT_TRUE(halt.halted);

    if (c.prints) {
      // The parts follow the calls: "s", then "ab" with its line end, the warning "w" between two
      // line ends on either side, 16 hex digits, and last the framed "h" with the halt line.
      EXPECT_EQ(fake::serial_output(com1),
                "sab\r\n\r\n\r\nw\r\n\r\n0000000000000001\r\n\r\nh\r\n\r\n -- System halted");
      EXPECT_FALSE(crtc_writes(0x3d4).empty());
    } else {
      EXPECT_TRUE(machine.port_log.empty());
      // No pause means that not even the wait for the transmitter was entered.
      EXPECT_EQ(machine.pause_count, 0);
      for (int y = 0; y < 3; ++y) EXPECT_EQ(row_text(y, 4), "....") << "row " << y;
      EXPECT_EQ(block_.display.cursor_col, 1);
      EXPECT_EQ(block_.display.cursor_row, 1);
    }
  }
}

// ---- Serial -----------------------------------------------------------------

TEST_F(console_test, SerialSendsCarriageReturnBeforeEachLineFeed) {
  struct serial_case {
    std::string text, sent;
  };
  // The carriage return is added whether or not the text already has one, so "\r\n" goes out as
  // "\r\r\n". Other bytes, including 0x01 and 0xff, pass through unchanged.
  const serial_case cases[] = {
      {"a\nb", "a\r\nb"},
      {"", ""},
      {"\n\n", "\r\n\r\n"},
      {"\r", "\r"},
      {"x\r\ny\n", "x\r\r\ny\r\n"},
      {"\t\x01\x7f\xff", "\t\x01\x7f\xff"},
  };
  test::enable_serial_console();
  for (const serial_case& c : cases) {
    // The sent text is rebuilt from the port log, so output of the previous case has to go first.
    machine.port_log.clear();
    console_write_string(c.text.c_str());
    EXPECT_EQ(fake::serial_output(com1), c.sent) << "text " << testing::PrintToString(c.text);
  }
}

TEST_F(console_test, SerialPollsTheLineStatusUpToTheLimit) {
  struct poll_case {
    int busy_reads;  // line-status reads answering "full" before "empty"
    int reads, pauses;
  };
  // With 7 busy answers the eighth read finds the register empty: 8 reads with 7 pauses between
  // them. Reads stop at 65535, and no pause follows the last one, hence 65534 pauses there.
  const poll_case cases[] = {
      {0, 1, 0},
      {1, 2, 1},
      {7, 8, 7},
      {65534, 65535, 65534},
      {65535, 65535, 65534},  // never empty: gives up and writes anyway
      {INT_MAX, 65535, 65534},
  };
  const u16 bases[] = {0x3f8, 0x2f8};
  for (u16 base : bases) {
    for (const poll_case& c : cases) {
      SCOPED_TRACE(testing::Message() << "base " << base << " busy " << c.busy_reads);
      // Resetting for each case starts the log and the pause counter afresh, since both are
      // compared as totals.
      test::reset_runtime_state();
      test::enable_serial_console(base);
      int answered = 0;
      machine.port_reader = [&](u16 port, int) -> u32 {
        EXPECT_EQ(port, base + 5);
        // Busy: every bit but "transmitter holding register empty".
        return answered++ < c.busy_reads ? 0xdf : 0x20;
      };
      serial_write_byte('Q');

      int reads = 0;
      for (const fake::port_event& e : machine.port_log)
        if (!e.write) ++reads;
      EXPECT_EQ(reads, c.reads);
      EXPECT_EQ(machine.pause_count, c.pauses);
      ASSERT_FALSE(machine.port_log.empty());
      // The data byte must be the final access and must go to the base port, also when polling
      // gave up.
      const fake::port_event& last = machine.port_log.back();
      EXPECT_TRUE(last.write);
      EXPECT_EQ(last.port, base);
      EXPECT_EQ(last.value, u32('Q'));
      EXPECT_EQ(last.width, 1);
      EXPECT_EQ(fake::serial_output(base), "Q");
    }
  }
}

TEST_F(console_test, SerialOffAndScreenOffTouchNoPort) {
  console_write_string("nothing\n");
  EXPECT_TRUE(machine.port_log.empty());
}

// ---- Text screen ------------------------------------------------------------

struct screen_case {
  const char* name;
  int columns, rows;
  u8 x, y;  // cursor handed over
  std::string text;
  std::vector<std::string> after;
  int end_x, end_y;
  // Number of rows the text moves up, used to work out which attribute each row should end up
  // with.
  int scrolls;
};

// Every cell differs, so a cell that was moved, kept or overwritten by mistake can be told apart.
const std::vector<std::string> digits_4x3 = {"0123", "4567", "89AB"};

// The cursor moves on as soon as a row is full, so "Z" in the last cell scrolls at once and leaves
// the cursor at (0, 2). For "abcdefghijklmn", 12 characters fill the 4 by 3 screen, one scroll
// frees the last row, and "mn" goes there. In the one-column case "c" and "d" each land in the
// last row and scroll, which makes 2.
const screen_case screen_cases[] = {
    {"plain text", 4, 3, 0, 0, "ab", {"ab23", "4567", "89AB"}, 2, 0, 0},
    {"text from the cursor", 4, 3, 1, 1, "xy", {"0123", "4xy7", "89AB"}, 3, 1, 0},
    {"line feed off the last row only moves down", 4, 3, 1, 0, "a\nb",
     {"0a23", "b567", "89AB"}, 1, 1, 0},
    {"line feed on the last row scrolls", 4, 3, 2, 2, "\n", {"4567", "89AB", "    "}, 0, 2, 1},
    {"wrap at the column count inserts nothing", 4, 3, 0, 0, "abcdef",
     {"abcd", "ef67", "89AB"}, 2, 1, 0},
    {"a full row moves to the next", 4, 3, 0, 0, "abcd", {"abcd", "4567", "89AB"}, 0, 1, 0},
    {"last cell of the last row scrolls", 4, 3, 3, 2, "Z", {"4567", "89AZ", "    "}, 0, 2, 1},
    {"line feed after a wrap is a second new line", 4, 3, 0, 0, "abcd\n",
     {"abcd", "4567", "89AB"}, 0, 2, 0},
    {"control bytes are stored as characters", 4, 3, 0, 0, "\r\t\x01", {"\r\t\x01" "3", "4567", "89AB"},
     3, 0, 0},
    {"repeated scrolls blank the screen", 4, 3, 0, 2, "\n\n\n", {"    ", "    ", "    "}, 0, 2, 3},
    {"scroll after text on the last row", 4, 3, 0, 2, "xy\nz", {"4567", "xyAB", "z   "}, 1, 2, 1},
    {"long text over several scrolls", 4, 3, 0, 0, "abcdefghijklmn",
     {"efgh", "ijkl", "mn  "}, 2, 2, 1},
    {"empty string changes nothing", 4, 3, 2, 1, "", {"0123", "4567", "89AB"}, 2, 1, 0},
    {"one row: every new line scrolls", 4, 1, 2, 0, "a\nb", {"b   "}, 1, 0, 1},
    {"one column", 1, 3, 0, 0, "abcd", {"c", "d", " "}, 0, 2, 2},
    {"cursor beyond the screen is clamped", 4, 3, 200, 100, "x", {"4567", "89Ax", "    "}, 0, 2, 1},
    {"column beyond the screen is clamped", 4, 3, 4, 0, "x", {"012x", "4567", "89AB"}, 0, 1, 0},
    {"row beyond the screen is clamped", 4, 3, 1, 3, "x", {"0123", "4567", "8xAB"}, 2, 2, 0},
    {"clamped cursor written back for an empty string", 4, 3, 255, 255, "",
     {"0123", "4567", "89AB"}, 3, 2, 0},
};

TEST_F(console_test, ScreenOutput) {
  for (const screen_case& c : screen_cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    std::vector<std::string> before;
    // Cut to the width of the case, so the one-column screen starts as "0", "4", "8".
    for (const std::string& row : digits_4x3) before.push_back(row.substr(0, c.columns));
    set_screen(c.columns, c.rows, before);
    set_cursor(c.x, c.y);

    console_write_string(c.text.c_str());

    // After one scroll on three rows, row 0 shows the attribute of row 1, while rows 1 and 2 both
    // show that of row 2.
    for (int y = 0; y < c.rows; ++y) {
      EXPECT_EQ(row_text(y, c.columns), c.after[y]) << "row " << y;
      // Attributes are never written; a scroll carries them up with their
      // cells and leaves the last row's as they were.
      int source_row = y + c.scrolls < c.rows ? y + c.scrolls : c.rows - 1;
      for (int x = 0; x < c.columns; ++x)
        EXPECT_EQ(cell(x, y, c.columns)[1], row_attribute(source_row)) << "cell " << x << "," << y;
    }
    // Nothing outside the screen's own cells.
    for (int i = 2 * c.columns * c.rows; i < text_window_bytes; ++i)
      ASSERT_EQ(text_screen_buffer[i], guard_fill) << "byte " << i;
    EXPECT_EQ(block_.display.cursor_col, c.end_x);
    EXPECT_EQ(block_.display.cursor_row, c.end_y);
    // The cursor is programmed exactly once per string, after the text and any scrolling, and also
    // for an empty string. An end at (2, 2) on 4 columns gives position 10.
    EXPECT_EQ(crtc_writes(0x3d4), cursor_sequence(0x3d4, u32(c.end_y * c.columns + c.end_x)));
    EXPECT_TRUE(fake::serial_output(com1).empty());
  }
}

TEST_F(console_test, HardwareCursorPositionUsesBothBytes) {
  struct cursor_case {
    int index_port;
    u8 x, y;
    u32 position;
  };
  // The first position, 1999, needs both bytes. The second, 3 * 80 = 240, fits into the low byte,
  // and the high byte must then be sent as 0.
  const cursor_case cases[] = {
      {0x3d4, 79, 24, 24 * 80 + 79},  // 0x7cf
      {0x3b4, 0, 3, 240},
      {0x3d4, 0, 0, 0},
  };
  for (const cursor_case& c : cases) {
    machine.port_log.clear();
    set_screen(80, 25);
    // Has to follow set_screen, which selects port 0x3d4.
    crtc_index_port = c.index_port;
    set_cursor(c.x, c.y);
    console_write_string("");
    EXPECT_EQ(crtc_writes(u16(c.index_port)), cursor_sequence(u16(c.index_port), c.position));
    // Two index and two data writes are the whole traffic; nothing is read back or saved.
    EXPECT_EQ(machine.port_log.size(), 4u);
  }
}

TEST_F(console_test, ScreenOffLeavesCursorAndControllerAlone) {
  struct off_case {
    const char* name;
    int columns, rows;
    bool block;
  };
  const off_case cases[] = {
      {"no columns", 0, 25, true},
      {"no rows", 80, 0, true},
      {"negative columns", -80, 25, true},
      {"negative rows", 80, -1, true},
      {"both at their minimum", INT_MIN, INT_MIN, true},
      {"no block to hold the cursor", 80, 25, false},
  };
  for (const off_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    test::enable_serial_console();
    // Set directly because set_screen would draw cells for the 80 by 25 case, and window_untouched
    // would then fail.
    text_screen_columns = c.columns;
    text_screen_rows = c.rows;
    crtc_index_port = 0x3d4;
    // A cursor away from the origin shows up an unwanted reset to zero as well as a clamp.
    set_cursor(5, 6);
    // Only the pointer is cleared. The checks below still read block_ to see that nothing was
    // stored in it.
    if (!c.block) current_handoff_block = nullptr;

    console_write_string("a\nb");
    // A scroll needs no block; with the screen off it does nothing.
    if (c.block) text_screen_scroll();

    EXPECT_EQ(fake::serial_output(com1), "a\r\nb");
    EXPECT_TRUE(crtc_writes(0x3d4).empty());
    EXPECT_TRUE(window_untouched());
    EXPECT_EQ(block_.display.cursor_col, 5);
    EXPECT_EQ(block_.display.cursor_row, 6);
  }
}

// Serial and screen both receive the same text; the serial part alone gets
// the carriage returns.
TEST_F(console_test, SerialAndScreenTogether) {
  test::enable_serial_console();
  set_screen(4, 3);
  console_write_string("ab\ncd");
  EXPECT_EQ(fake::serial_output(com1), "ab\r\ncd");
  // The dots left behind show that a line feed does not blank the rest of its row.
  EXPECT_EQ(row_text(0, 4), "ab..");
  EXPECT_EQ(row_text(1, 4), "cd..");
  EXPECT_EQ(block_.display.cursor_col, 2);
  EXPECT_EQ(block_.display.cursor_row, 1);
}

TEST_F(console_test, ScrollMovesRowsUpAndBlanksTheLastRow) {
  set_screen(4, 3, digits_4x3);
  set_cursor(1, 1);
  text_screen_scroll();
  EXPECT_EQ(row_text(0, 4), "4567");
  EXPECT_EQ(row_text(1, 4), "89AB");
  EXPECT_EQ(row_text(2, 4), "    ");
  EXPECT_EQ(cell(0, 0, 4)[1], row_attribute(1));
  EXPECT_EQ(cell(0, 1, 4)[1], row_attribute(2));
  // The last row keeps its own attribute while a copy of it moves up, so the two lower rows now
  // match.
  EXPECT_EQ(cell(0, 2, 4)[1], row_attribute(2));
  // A bare scroll neither moves the cursor nor touches a port.
  EXPECT_EQ(block_.display.cursor_col, 1);
  EXPECT_EQ(block_.display.cursor_row, 1);
  EXPECT_TRUE(machine.port_log.empty());
}

// Sizes a loader reports beyond the text window: the screen is cut to what
// the window holds, and no amount of text writes past it.
TEST_F(console_test, OversizedScreenStaysInsideTheTextWindow) {
  struct oversize_case {
    const char* name;
    int columns, rows;
    u8 x, y;
    int used_columns, used_rows;
  };
  // The cases rest on a window of 16384 cells. At 80 columns 204 rows take 16320 cells and a 205th
  // would not fit; at 100 columns the limit is 163 rows. A width of 20000 is cut to 16384 columns,
  // which leaves room for a single row.
  const oversize_case cases[] = {
      {"fits exactly", 80, 204, 0, 0, 80, 204},
      {"too many rows", 80, 255, 0, 250, 80, 204},
      {"odd width", 100, 200, 99, 199, 100, 163},
      {"too many columns", 20000, 2, 0, 1, 16384, 1},
      {"both at their maximum", INT_MAX, INT_MAX, 255, 255, 16384, 1},
      {"one column, endless rows", 1, INT_MAX, 0, 255, 1, 16384},
  };
  std::string text;
  // At 20000 characters the text is longer than the 16384 cells of the window, so even the largest
  // screen has to wrap and scroll. A line feed at every 997th character, beginning with the first,
  // adds line ends that do not fall on the column count.
  for (int i = 0; i < 20000; ++i) text.push_back(i % 997 == 0 ? '\n' : char('a' + i % 26));

  for (const oversize_case& c : cases) {
    SCOPED_TRACE(c.name);
    machine.port_log.clear();
    std::fill(memory_.begin() + guard_bytes, memory_.end() - guard_bytes, guard_fill);
    text_screen_columns = c.columns;
    text_screen_rows = c.rows;
    crtc_index_port = 0x3d4;
    set_cursor(c.x, c.y);

    // An empty string clamps and stores the cursor without printing, so its position can be
    // checked before the long text moves it.
    console_write_string("");
    // Clamping uses the reduced size, not the reported one: row 250 of the 255-row case becomes
    // 203.
    int x = c.x < c.used_columns ? c.x : c.used_columns - 1;
    int y = c.y < c.used_rows ? c.y : c.used_rows - 1;
    EXPECT_EQ(block_.display.cursor_col, u8(x));
    EXPECT_EQ(block_.display.cursor_row, u8(y));
    EXPECT_EQ(crtc_writes(0x3d4), cursor_sequence(0x3d4, u32(y * c.used_columns + x)));

    console_write_string(text.c_str());
    // One more scroll blanks the last row wherever the text ended, which the checks of its first
    // and last cell rely on.
    text_screen_scroll();
    expect_guards_intact();
    // The last row was written and blanked within the used area.
    u8* last_row = text_screen_buffer + 2 * size_t(c.used_rows - 1) * c.used_columns;
    EXPECT_EQ(last_row[0], ' ');
    EXPECT_EQ(last_row[2 * (c.used_columns - 1)], ' ');
    // The window may have room left that the screen does not use, such as 84 cells at 100 by 163,
    // and this must stay untouched too.
    for (size_t i = 2 * size_t(c.used_rows) * c.used_columns; i < size_t(text_window_bytes); ++i)
      ASSERT_EQ(text_screen_buffer[i], guard_fill) << "byte " << i;
  }
}

// ---- Numbers ----------------------------------------------------------------

std::string printed(const std::function<void()>& body) {
  // Remembers how much was sent so far and returns only what the body adds. The serial console
  // must be enabled on com1, or the result is empty.
  size_t before = fake::serial_output(com1).size();
  body();
  return fake::serial_output(com1).substr(before);
}

TEST_F(console_test, NumbersMatchPrintf) {
  test::enable_serial_console();
  // Covers 0, the largest value and the steps where a number gains a digit in base 8, 10 or 16.
  const u64 values[] = {0, 1, 7, 8, 9, 10, 15, 16, 255, 256, 1000000007, 0x8000000000000000ull, UINT64_MAX};
  // The largest value has 22 octal digits, so a width of 25 pads in all three bases. Smaller
  // widths are a minimum and never shorten a number: 256 in hex with width 1 is still "100".
  const int widths[] = {0, 1, 2, 16, 20, 25};
  struct base_case {
    int base;
    const char* format;
  };
  const base_case bases[] = {{8, "%0*llo"}, {10, "%0*llu"}, {16, "%0*llx"}};
  for (const base_case& b : bases)
    for (u64 v : values)
      for (int w : widths) {
        char expected[128];
        snprintf(expected, sizeof expected, b.format, w, static_cast<unsigned long long>(v));
        EXPECT_EQ(printed([&] { console_write_number(v, b.base, w); }), expected)
            << "value " << v << " base " << b.base << " digits " << w;
      }
  // The hex form is padded to 16 digits, while the decimal form has no leading zeros.
  for (u64 v : values) {
    char hex[32], dec[32];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(v));
    snprintf(dec, sizeof dec, "%llu", static_cast<unsigned long long>(v));
    EXPECT_EQ(printed([&] { console_write_hex64(v); }), hex);
    EXPECT_EQ(printed([&] { console_write_decimal(v); }), dec);
  }
}

TEST_F(console_test, NumbersInOtherBases) {
  struct number_case {
    u64 value;
    int base, min_digits;
    std::string text;
  };
  // Digits above 9 continue with lower-case letters, so 35 in base 36 is "z". 26 is 222 in base 3,
  // and a minimum of 4 makes it "0222". The top bit alone has 64 binary digits, so a minimum of 70
  // adds 6 zeros.
  const number_case cases[] = {
      {0x1f, 16, 16, "000000000000001f"},
      {0, 10, 1, "0"},
      {255, 16, 1, "ff"},
      {0, 10, 0, "0"},
      {5, 2, 1, "101"},
      {UINT64_MAX, 2, 1, std::string(64, '1')},
      {0x8000000000000000ull, 2, 70, std::string(6, '0') + "1" + std::string(63, '0')},
      {35, 36, 1, "z"},
      {36, 36, 1, "10"},
      {UINT64_MAX, 36, 1, "3w5e11264sgsf"},
      {26, 3, 4, "0222"},
      // The buffer holds 79 digits: a larger minimum is cut to it.
      {42, 10, 79, std::string(77, '0') + "42"},
      {42, 10, 1000, std::string(77, '0') + "42"},
  };
  test::enable_serial_console();
  for (const number_case& c : cases)
    EXPECT_EQ(printed([&] { console_write_number(c.value, c.base, c.min_digits); }), c.text)
        << "value " << c.value << " base " << c.base;
}

TEST_F(console_test, NumberOnTheScreen) {
  set_screen(8, 3);
  // The 16 digits fill two rows of 8 exactly, so the cursor wraps to the start of row 2. That row
  // exists already and nothing scrolls.
  console_write_hex64(0xabc);
  EXPECT_EQ(row_text(0, 8), "00000000");
  EXPECT_EQ(row_text(1, 8), "00000abc");
  EXPECT_EQ(row_text(2, 8), "........");
  EXPECT_EQ(block_.display.cursor_col, 0);
  EXPECT_EQ(block_.display.cursor_row, 2);
}

// ---- Warnings and halts -----------------------------------------------------

TEST_F(console_test, WarningAndHaltFrameTheMessage) {
  struct frame_case {
    const char* message;
    bool halt;
    std::string serial;
  };
  // Two line feeds go out before the message and two after it, even if it is empty. A halt then
  // adds its own line, without a line end.
  const frame_case cases[] = {
      {"X", false, "\r\n\r\nX\r\n\r\n"},
      {"X", true, "\r\n\r\nX\r\n\r\n -- System halted"},
      {"", true, "\r\n\r\n\r\n\r\n -- System halted"},
      {"two\nlines", false, "\r\n\r\ntwo\r\nlines\r\n\r\n"},
  };
  for (const frame_case& c : cases) {
    SCOPED_TRACE(c.message);
    test::reset_runtime_state();
    test::enable_serial_console();
    // The warning runs under the halt catcher as well, so that halted being false proves that it
    // returned.
    test::halt_result result = test::run_until_halt([&] {
      if (c.halt)
        halt_with_message(c.message);
      else
        print_warning(c.message);
    });
    EXPECT_EQ(result.halted, c.halt);
    EXPECT_EQ(result.serial, c.serial);
    EXPECT_EQ(machine.halt_forever_count, c.halt ? 1 : 0);
  }
}

TEST_F(console_test, HaltOnTheScreen) {
  set_screen(20, 6);
  // The two leading line feeds take the cursor from row 0 to column 0 of row 2 for "boom", and two
  // more lead to row 4. The halt line has 17 characters, which gives the final column.
  set_cursor(3, 0);
  test::halt_result result = test::run_until_halt([] { halt_with_message("boom"); });
  EXPECT_TRUE(result.halted);
  EXPECT_EQ(row_text(0, 20), "....................");
  EXPECT_EQ(row_text(1, 20), "....................");
  EXPECT_EQ(row_text(2, 20), "boom................");
  EXPECT_EQ(row_text(3, 20), "....................");
  EXPECT_EQ(row_text(4, 20), " -- System halted...");
  EXPECT_EQ(block_.display.cursor_col, 17);
  EXPECT_EQ(block_.display.cursor_row, 4);
}

// Where nothing configured the console (the UEFI routes), a warning returns
// and a halt halts, both without a port access or a screen write.
TEST_F(console_test, UnconfiguredConsoleStaysSilent) {
  // SetUp installed a block, so it has to be removed here. The screen buffer still points into the
  // guarded memory, where a stray write would be seen.
  current_handoff_block = nullptr;
  print_warning("warned");
  test::halt_result result = test::run_until_halt([] { halt_with_message("halted"); });
  EXPECT_TRUE(result.halted);
  EXPECT_TRUE(result.serial.empty());
  EXPECT_TRUE(machine.port_log.empty());
  EXPECT_TRUE(window_untouched());
}

}  // namespace
}  // namespace boot
