// The levelled printer, the UTF-8 to UTF-16 console path and the way back
// to the firmware, in both word sizes against the simulated firmware.
#include "boot/uefi/stub_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/firmware/efi_types.h"
#include "boot/uefi/memory_map.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fake/fake_machine.h"
#include "tests/support/firmware_fixture.h"

namespace boot {
namespace {

// Runs the stub's printing and exit code against a simulated firmware that records what reaches
// it. Formatted messages pass a level check, get a prefix and are converted to UTF-16 before the
// console sees them, while write() enters at the conversion step. The record has two views:
// con_out_text joins all units, and con_out_writes has one entry per console write, which shows
// the chunking. The threshold stub_log_level and the flag boot_services_left are globals that
// decide whether anything is printed, so tests set them before the call they check.
class stub_messages : public test::firmware_test {
 protected:
  // Clears both views together so that they keep matching. The list of firmware calls is separate
  // and stays as it is.
  void clear_console() {
    fw().con_out_text.clear();
    fw().con_out_writes.clear();
  }
  // What the console received, as UTF-8 with the line ends it was given.
  std::string console() { return fw().con_out_utf8(); }
  // Goes round the printer: no level, no prefix and no limit of 255 bytes, which is why 300
  // characters can be sent in one go.
  void write(const std::string& text) {
    run([&] { stub_write_utf8(text.c_str()); });
  }
};

BOOT_FIRMWARE_WORD_SIZES(stub_messages);

TEST_P(stub_messages, the_printer_is_handed_on_as_a_stub_printer) {
  // Called through a pointer, it prints as when called by name.
  int (*const print)(const char*, ...) = stub_printf;
  // None of the results expected in these tests is -2, so a variable that was never assigned shows
  // up.
  int n = -2;
  run([&] { n = print(BOOT_STUB_WARNING "WARNING: %d\n", 42); });
  // "WARNING: 42\n" has 12 bytes. Neither the "EFI stub: " prefix nor the added "\r" is counted.
  EXPECT_EQ(n, 12);
  EXPECT_EQ(console(), "EFI stub: WARNING: 42\r\n");
}

// ---- Levels and thresholds --------------------------------------------------------------

struct level_case {
  const char* format;  // prints the text "x\n" after its header
  s32 threshold;
  bool printed;
  bool prefixed;
};

TEST_P(stub_messages, the_threshold_decides_which_levels_are_printed) {
  // The literals are split after "\x01" because a hex escape takes in every hex digit that
  // follows: "\x010x" would begin with the byte 0x10 instead of 0x01 and '0'. The same holds for
  // the 'c' rows.
  const level_case cases[] = {
      {BOOT_STUB_ERROR "x\n", stub_log_level_default, true, true},
      {BOOT_STUB_WARNING "x\n", stub_log_level_default, true, true},
      {BOOT_STUB_INFO "x\n", stub_log_level_default, false, false},
      {BOOT_STUB_DEBUG "x\n", stub_log_level_default, false, false},
      {"\x01" "0x\n", stub_log_level_default, true, true},
      {BOOT_STUB_ERROR "x\n", stub_log_level_quiet, false, false},
      {BOOT_STUB_WARNING "x\n", stub_log_level_quiet, false, false},
      {"\x01" "2x\n", stub_log_level_quiet, true, true},
      {BOOT_STUB_INFO "x\n", stub_log_level_debug, true, true},
      {BOOT_STUB_DEBUG "x\n", stub_log_level_debug, true, true},
      // No level: always printed, never prefixed.
      {"x\n", stub_log_level_quiet, true, false},
      {"\x01" "cx\n", stub_log_level_quiet, true, false},
      {"\x01" "cx\n", stub_log_level_debug, true, false},
  };
  for (const level_case& c : cases) {
    // The +1 steps over the unprintable 0x01 byte. The row without a header loses its 'x' here,
    // which affects the trace text only.
    SCOPED_TRACE(std::string(c.format + 1) + " at threshold " + std::to_string(c.threshold));
    clear_console();
    stub_log_level = c.threshold;
    int n = -2;
    run([&] { n = stub_printf(c.format); });
    // A message held back by the threshold returns 0 and causes no console write, not even an
    // empty one.
    if (!c.printed) {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(console(), "");
      EXPECT_TRUE(fw().con_out_writes.empty());
      continue;
    }
    EXPECT_EQ(n, 2);
    EXPECT_EQ(console(), std::string(c.prefixed ? "EFI stub: " : "") + "x\r\n");
  }
}

// '8' is not a level, so the 0x01 byte stays in the output and all three bytes count. As text
// without a level it is printed even at the quiet threshold, and without a prefix.
TEST_P(stub_messages, a_header_that_is_no_level_is_printed_as_text) {
  int n = -2;
  stub_log_level = stub_log_level_quiet;
  run([&] { n = stub_printf("\x01" "8x"); });
  EXPECT_EQ(n, 3);
  EXPECT_EQ(fw().con_out_text, std::u16string(u"\x0001" u"8x"));
  clear_console();
  // Here the terminator follows the 0x01 byte directly, so there is no level character to look at
  // and the single byte is the text.
  run([&] { n = stub_printf("\x01"); });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(fw().con_out_text, std::u16string(u"\x0001"));
}

TEST_P(stub_messages, messages_are_formatted_and_the_result_counts_the_text) {
  int n = -2;
  // The last value has bits 63 and 1 set; cut to 32 bits it would print as 0x2.
  run([&] { n = stub_printf(BOOT_STUB_ERROR "ERROR: %s %d 0x%lx\n", "code", -7, u64{0x8000000000000002ull}); });
  const std::string text = "ERROR: code -7 0x8000000000000002\n";
  EXPECT_EQ(n, static_cast<int>(text.size()));
  EXPECT_EQ(console(), "EFI stub: ERROR: code -7 0x8000000000000002\r\n");
}

TEST_P(stub_messages, a_failure_prints_its_line_and_hands_its_status_back) {
  efi_status status = 0;
  run([&] { status = efi_fail(efi_status_64::load_error, BOOT_STUB_ERROR "ERROR: %s %d\n", "code", -7); });
  EXPECT_EQ(status, efi_status_64::load_error);
  EXPECT_EQ(console(), "EFI stub: ERROR: code -7\r\n");

  // A line the threshold keeps back still passes the status on.
  clear_console();
  // The quiet threshold suppresses the warning, so the status must be returned independently of
  // what the printer did.
  stub_log_level = stub_log_level_quiet;
  run([&] { status = efi_fail(efi_status_64::device_error, BOOT_STUB_WARNING "WARNING: x\n"); });
  EXPECT_EQ(status, efi_status_64::device_error);
  EXPECT_EQ(console(), "");
}

// Exactly 255 bytes still fit and return 255. With 256 bytes the last one, the 'Z', is dropped,
// the truncation note is added and the result is -1. The prefix does not use up any of the 255, as
// the third case shows.
TEST_P(stub_messages, a_text_of_256_bytes_or_more_is_cut_to_255) {
  int n = -2;
  const std::string whole(255, 'w');
  run([&] { n = stub_printf("%s", whole.c_str()); });
  EXPECT_EQ(n, 255);
  EXPECT_EQ(console(), whole);

  clear_console();
  const std::string longer = std::string(255, 'l') + "Z";
  run([&] { n = stub_printf("%s", longer.c_str()); });
  EXPECT_EQ(n, -1);
  EXPECT_EQ(console(), std::string(255, 'l') + "[Message truncated]\r\n");

  clear_console();
  const std::string much = std::string(400, 'm');
  run([&] { n = stub_printf(BOOT_STUB_WARNING "%s", much.c_str()); });
  EXPECT_EQ(n, -1);
  EXPECT_EQ(console(), "EFI stub: " + std::string(255, 'm') + "[Message truncated]\r\n");
}

TEST_P(stub_messages, the_unpack_failure_is_a_warning) {
  run([&] { warn_unpack_failure("bad frame"); });
  EXPECT_EQ(console(), "EFI stub: WARNING: Decompression failed: bad frame\r\n");
  clear_console();
  // A message that ends its own line gets no second line end.
  run([&] { warn_unpack_failure("64-bit relocation outside of kernel!\n"); });
  EXPECT_EQ(console(), "EFI stub: WARNING: Decompression failed: 64-bit relocation outside of kernel!\r\n");
  clear_console();
  stub_log_level = stub_log_level_quiet;
  run([&] { warn_unpack_failure("bad frame"); });
  EXPECT_EQ(console(), "");
}

// ---- UTF-8 to UTF-16 -----------------------------------------------------------------------

TEST_P(stub_messages, long_texts_reach_the_console_in_chunks_of_126_units) {
  // 300 units split into 126 + 126 + 48.
  write(std::string(300, 'a'));
  ASSERT_EQ(fw().con_out_writes.size(), 3u);
  EXPECT_EQ(fw().con_out_writes[0], std::u16string(126, u'a'));
  EXPECT_EQ(fw().con_out_writes[1], std::u16string(126, u'a'));
  EXPECT_EQ(fw().con_out_writes[2], std::u16string(48, u'a'));
}

TEST_P(stub_messages, a_chunk_never_splits_a_pair_or_a_line_end) {
  // 125 units, then a character of two units: the chunk holds 127.
  write(std::string(125, 'a') + "\xf0\x9f\x98\x80" + "b");
  ASSERT_EQ(fw().con_out_writes.size(), 2u);
  EXPECT_EQ(fw().con_out_writes[0], std::u16string(125, u'a') + u"\xd83d\xde00");
  EXPECT_EQ(fw().con_out_writes[1], u"b");

  clear_console();
  // "\n" grows to "\r\n" and so needs two units as well, which gives the same limit of 127.
  write(std::string(125, 'a') + "\nb");
  ASSERT_EQ(fw().con_out_writes.size(), 2u);
  EXPECT_EQ(fw().con_out_writes[0], std::u16string(125, u'a') + u"\r\n");
  EXPECT_EQ(fw().con_out_writes[1], u"b");
}

TEST_P(stub_messages, an_empty_text_prints_nothing) {
  write("");
  EXPECT_EQ(fw().count("ConOut.OutputString"), 0u);
}

struct utf8_case {
  std::string bytes;
  std::u16string units;
};

// Valid sequences are decoded: e2 82 ac gives 0x2000 + 0x80 + 0x2c = 0x20ac. For f0 9f 98 80,
// U+1F600 less 0x10000 is 0xf600, which splits into 0xd800 + 0x3d and 0xdc00 + 0x200. In an
// invalid sequence the first byte becomes a unit of the same value and decoding resumes at the
// very next byte, so the 'z' in e2 'z' ac survives.
TEST_P(stub_messages, utf8_becomes_utf16_and_invalid_bytes_pass_as_units) {
  const utf8_case cases[] = {
      {"a\nb", u"a\r\nb"},
      {"\n\n", u"\r\n\r\n"},
      {"\xc3\xa9", u"\x00e9"},                       // two bytes
      {"\xe2\x82\xac", u"\x20ac"},                   // three bytes
      {"\xef\xbf\xbf", u"\xffff"},                   // the last three-byte one
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},         // four bytes: a surrogate pair
      {"\xf0\x90\x80\x80", u"\xd800\xdc00"},         // U+10000
      {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},         // U+10FFFF
      {"\xc0\x80", u"\x00c0\x0080"},                 // overlong NUL
      {"\xe0\x80\xaf", u"\x00e0\x0080\x00af"},       // overlong three bytes
      {"\xf0\x8f\xbf\xbf", u"\x00f0\x008f\x00bf\x00bf"},  // overlong four bytes
      {"\xed\xa0\x80", u"\x00ed\x00a0\x0080"},       // a surrogate code point
      {"\xf4\x90\x80\x80", u"\x00f4\x0090\x0080\x0080"},  // above U+10FFFF
      {"\x80z", u"\x0080z"},                          // a lone continuation byte
      {"\xf8\x88\x80\x80\x80", u"\x00f8\x0088\x0080\x0080\x0080"},  // five leading ones
      {"\xe2\x82", u"\x00e2\x0082"},                 // cut short by the end
      {"\xe2z\xac", u"\x00e2z\x00ac"},               // broken by an ASCII byte
  };
  for (const utf8_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    clear_console();
    write(c.bytes);
    EXPECT_EQ(fw().con_out_text, c.units);
    EXPECT_EQ(fw().con_out_writes.size(), 1u);
  }
}

// ---- Exit ----------------------------------------------------------------------------------

TEST_P(stub_messages, exit_hands_the_status_to_the_firmware_and_halts) {
  const efi_status statuses[] = {efi_status_64::load_error, efi_status_64::invalid_parameter,
                                 efi_status_64::success, efi_status_64::not_found};
  for (const efi_status status : statuses) {
    SCOPED_TRACE(status);
    // The calls and the exit status outlive each round, so they are cleared to make the checks
    // below speak of this status alone.
    fw().calls.clear();
    fw().exit_status.reset();
    // The counter is a running total, hence the comparison with its earlier value plus one.
    const int halts = fake::machine.halt_forever_count;
    // The simulated Exit returns to its caller, so the code goes on to halt. The fake throws
    // fake::halted at that point, which brings control back to the test.
    EXPECT_THROW(run([&] { exit_to_firmware(fw().image_handle(), status); }), fake::halted);
    EXPECT_EQ(fake::machine.halt_forever_count, halts + 1);
    const auto exits = fw().calls_of("Exit");
    ASSERT_EQ(exits.size(), 1u);
    ASSERT_TRUE(fw().exit_status.has_value());
    // Compared with the unfolded status in both word sizes, although 32-bit firmware is handed the
    // folded one.
    EXPECT_EQ(*fw().exit_status, status);
    EXPECT_EQ(exits[0].args[0], fw().image_handle());
    EXPECT_EQ(exits[0].args[2], 0u);  // no exit data
    EXPECT_EQ(exits[0].args[3], 0u);
    if (!w64()) {
      // Folded to the 32-bit form: the error bit moves to bit 31.
      EXPECT_EQ(exits[0].slots[1], fold_efi_status(status));
      EXPECT_EQ(exits[0].slots[2], 0u);
      EXPECT_EQ(exits[0].slots[3], 0u);
    } else {
      EXPECT_EQ(exits[0].args[1], status);
    }
  }
}

TEST_P(stub_messages, exit_with_load_error_passes_0x80000001_to_32_bit_firmware) {
  EXPECT_THROW(run([&] { exit_to_firmware(fw().image_handle(), efi_status_64::load_error); }), fake::halted);
  const auto exits = fw().calls_of("Exit");
  ASSERT_EQ(exits.size(), 1u);
  if (w64()) {
    // load_error is bit 63 plus code 1. Folding moves the error bit to bit 31 and keeps the code,
    // which gives 0x80000001 below.
    EXPECT_EQ(exits[0].args[1], 0x8000000000000001ull);
  } else {
    EXPECT_EQ(exits[0].slots[1], 0x80000001u);
  }
}

// Callback for leave_boot_services. It ignores both arguments and reports success, so leaving is
// not stopped on its account.
efi_status accept_map(memory_map_record*, void*) { return efi_status_64::success; }

TEST_P(stub_messages, after_exit_boot_services_the_console_is_silent_and_exit_only_halts) {
  leave_boot_result left{};
  run([&] { left = leave_boot_services(fw().image_handle(), nullptr, accept_map, nullptr); });
  ASSERT_TRUE(left.exit_boot_services_called);
  EXPECT_TRUE(boot_services_left);
  // Dropping the calls made while leaving means that the empty list checked at the end covers only
  // what came afterwards.
  fw().calls.clear();

  // The fake fails the test on any console or boot-service call now.
  int n = -2;
  run([&] { n = stub_printf(BOOT_STUB_ERROR "ERROR: too late\n"); });
  run([&] { stub_write_utf8("too late\n"); });
  // The halt must still happen when Exit can no longer be called; only the firmware call is left
  // out.
  EXPECT_THROW(run([&] { exit_to_firmware(fw().image_handle(), efi_status_64::load_error); }), fake::halted);
  EXPECT_TRUE(fw().calls.empty());
  EXPECT_EQ(console(), "");
  EXPECT_FALSE(fw().exit_status.has_value());
}

TEST_P(stub_messages, a_refused_exit_boot_services_still_leaves_the_console_alone) {
  // The first answer is refused and the second as well: ExitBootServices
  // was called, so the boot services are gone either way.
  fw().reject_exit_boot_services = 2;
  leave_boot_result left{};
  run([&] { left = leave_boot_services(fw().image_handle(), nullptr, accept_map, nullptr); });
  ASSERT_TRUE(left.exit_boot_services_called);
  // The status is an error although exit_boot_services_called is true. The silence that follows
  // depends on the call having been made, not on its success.
  EXPECT_NE(left.status, efi_status_64::success);
  fw().calls.clear();
  EXPECT_THROW(run([&] { exit_to_firmware(fw().image_handle(), left.status); }), fake::halted);
  EXPECT_TRUE(fw().calls.empty());
}

TEST_P(stub_messages, a_new_firmware_starts_with_the_boot_services_present) {
  // Sets the global by hand, as an earlier boot would have left it, so that the reset can be seen
  // to come from restart_firmware().
  boot_services_left = true;
  restart_firmware();
  EXPECT_FALSE(boot_services_left);
  // The flag alone is not enough: text has to arrive at the console again.
  run([&] { stub_write_utf8("here"); });
  EXPECT_EQ(console(), "here");
}

}  // namespace
}  // namespace boot
