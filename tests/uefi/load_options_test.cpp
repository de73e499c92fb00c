/*
 * Checks how the firmware's UTF-16 load options become the kernel's UTF-8 command line, using a
 * simulated firmware that logs pool calls, console text and TCG2 measurements. The fixture runs a
 * conversion and then reads those logs back, so a test can compare the text, the exact allocation
 * size, the measured range and the printed messages together. Plain texts come first, then the
 * 2047-byte limit, then options wrapped in a boot-option descriptor, whose OptionalData alone
 * becomes the text while the whole buffer is measured. The last test reads the options through the
 * loaded-image structure in its 64-bit and 32-bit layouts. The logs, the log level and the two
 * warned flags carry over between conversions within one test, so loops call forget() and set the
 * others by hand.
 */
#include "boot/uefi/load_options.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/uefi/measurement.h"
#include "boot/uefi/stub_messages.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fake/fake_measurement.h"
#include "tests/support/firmware_fixture.h"

namespace boot {
namespace {

using bytes = std::vector<u8>;

// ---------------------------------------------------------------------------
// UTF-16 load options as the firmware lays them out: little-endian units,
// with or without a final zero unit.

void append_unit(bytes& out, u16 unit) {
  // Low byte first: 0x20ac is stored as ac 20.
  out.push_back(static_cast<u8>(unit));
  out.push_back(static_cast<u8>(unit >> 8));
}

// Without the final zero unit the byte count alone ends the text, so a reader that relies on a
// terminator would run past the buffer.
bytes utf16(const std::u16string& text, bool terminated = true) {
  bytes out;
  for (char16_t unit : text) append_unit(out, unit);
  if (terminated) append_unit(out, 0);
  return out;
}

bytes utf16_ascii(const std::string& text, bool terminated = true) {
  // Each char is widened to one unit by the iterator constructor, which is right only for ASCII;
  // texts beyond it go through utf16().
  return utf16(std::u16string(text.begin(), text.end()), terminated);
}

// Takes ints because values such as 0xc3 in a braced list would be a narrowing error where char is
// signed.
std::string utf8(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// ---------------------------------------------------------------------------
// The firmware: the simulated one with a TCG2 protocol that records each
// measurement; the pool, the measurements and the console are read from it.
// The unwrapping prints through the same console.

// A measurement as the conversion asked for it: the data and its event.
struct measurement {
  u64 address;
  u64 size;
  // Position in measured_events, or measured_event_count when the record's tag matches no entry
  // there.
  u32 event_index;
  bool operator==(const measurement&) const = default;
};

// The text must match the printed message to the letter, since console() is compared whole.
const std::string descriptor_warning =
    BOOT_STUB_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n";
const std::string workaround_warning =
    BOOT_STUB_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n";

// `kept` counts the UTF-8 bytes that remain, without the NUL; a text with no usable cut point
// reports 0.
std::string too_long_message(int kept) {
  return BOOT_STUB_ERROR "ERROR: Command line is too long: truncated to " + std::to_string(kept) +
         " bytes\n";
}

// The threshold at which errors (level 3) are shown and warnings (4) not.
constexpr s32 errors_only = 4;

// What the firmware console shows for levelled messages: the prefix, the
// text without its level header, CR before LF.
std::string shown(const std::vector<std::string>& messages) {
  std::string out;
  for (const std::string& m : messages) {
    out += "EFI stub: ";
    // The level header is the first two characters. After it, "x\n" comes out as "EFI stub:
    // x\r\n".
    for (char c : m.substr(2)) {
      if (c == '\n') out += '\r';
      out += c;
    }
  }
  return out;
}

class load_options_test : public test::firmware_test {
 protected:
  void SetUp() override {
    // The protocol is built on fw(), which dereferences fw_, so the base setup has to come first;
    // TearDown goes the other way round and drops the protocol while the firmware still exists.
    test::firmware_test::SetUp();
    tcg2_ = std::make_unique<fake::measurement_protocol>(fw(), fake::measurement_protocol::kind::tcg2);
  }
  void TearDown() override {
    tcg2_.reset();
    test::firmware_test::TearDown();
  }

  // Forgets what the firmware saw so far (a new case in the same test).
  void forget() {
    // Clears the logs only. stub_log_level and the load_option_warned flags keep their values, so
    // a test that wants the warnings again has to reset the flags itself.
    fw().calls.clear();
    fw().con_out_text.clear();
    tcg2_->extends.clear();
  }

  char* to_cmdline(load_options_span span) {
    // Starts as null, so a conversion that yields nothing can be told from one that yields the
    // empty text.
    char* line = nullptr;
    run([&] { line = load_options_to_cmdline(span); });
    return line;
  }

  // The measurements taken, each as its data and the event its record names.
  std::vector<measurement> measured() const {
    std::vector<measurement> out;
    for (const auto& e : tcg2_->extends) {
      u32 tag = 0;
      // Copied out with memcpy because the event is held as raw bytes and the tag need not be
      // aligned there.
      std::memcpy(&tag, e.event.data() + offsetof(measured_event_record, tagged_event_id), sizeof tag);
      // Starts one past the last valid index, so an unknown tag shows up as a mismatch instead of
      // passing for event 0.
      u32 index = measured_event_count;
      for (u32 i = 0; i < measured_event_count; ++i)
        if (measured_events[i].event_tag == tag) index = i;
      out.push_back({e.address, e.length, index});
    }
    return out;
  }

  // The pool blocks the conversion asked for (the measurement's own event
  // record, taken just before its HashLogExtendEvent and freed after it,
  // left out), each of loader data.
  std::vector<u64> requested() const {
    // Sizes are taken from the call log, so a request that the pool refused is listed as well.
    std::vector<u64> sizes;
    const auto& calls = fw().calls;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].function != "AllocatePool") continue;
      // The event record is recognised only by adjacency: its AllocatePool is directly followed by
      // the hash call. A firmware call placed between the two would make the record appear here as
      // a block of the conversion.
      if (i + 1 < calls.size() && calls[i + 1].function == "Tcg2.HashLogExtendEvent") continue;
      EXPECT_EQ(calls[i].args[0], efi_loader_data);
      sizes.push_back(calls[i].args[1]);
    }
    return sizes;
  }

  std::string console() const { return fw().con_out_utf8(); }

  // The command line is left for the kernel: nothing the conversion took
  // is given back.
  void expect_nothing_freed() { EXPECT_EQ(fw().count("FreePool"), fw().count("Tcg2.HashLogExtendEvent")); }

  // Converts load options held in memory of exactly their size (the
  // sanitizer sees any read past them) and returns the command line.
  std::string convert(const bytes& options) {
    // A copy on the heap, so that an empty vector still has an address.
    u8* held = static_cast<u8*>(std::malloc(options.size() + 1));
    if (!options.empty()) std::memcpy(held, options.data(), options.size());
    // Empty options are passed as address 0 with size 0.
    const load_options_span span = {options.empty() ? 0 : ptr_to_phys(held),
                                    static_cast<u32>(options.size())};
    char* line = to_cmdline(span);
    // Released before the line is read, so a command line that still pointed into the options
    // would be caught by the sanitizer.
    std::free(held);
    expect_nothing_freed();
    if (line == nullptr) {
      ADD_FAILURE() << "no command line";
      return {};
    }
    // The last request is the command line's own block, even if earlier conversions in the same
    // test are still in the log. An allocation by code units instead of UTF-8 bytes would fail
    // here for texts beyond ASCII.
    EXPECT_EQ(requested().back(), std::strlen(line) + 1) << "exactly the text and its NUL";
    return line;
  }

  fake::firmware& fw() const { return *fw_; }
  std::unique_ptr<fake::measurement_protocol> tcg2_;
};
BOOT_FIRMWARE_WORD_SIZES(load_options_test);

// ---------------------------------------------------------------------------
// Plain UTF-16 text

TEST_P(load_options_test, NoLoadOptionsGiveTheEmptyTextAndNoMeasurement) {
  EXPECT_EQ(convert({}), "");
  EXPECT_TRUE(measured().empty());
  // One byte: even the empty text gets a block of its own, for the NUL.
  EXPECT_EQ(requested(), std::vector<u64>{1});
  EXPECT_TRUE(console().empty());
}

TEST_P(load_options_test, AnAsciiTextArrivesUnchangedAndIsMeasuredRaw) {
  const bytes options = utf16_ascii("root=/dev/sda1 quiet");
  std::vector<u8> held = options;
  const load_options_span span = {ptr_to_phys(held.data()), static_cast<u32>(held.size())};
  char* line = to_cmdline(span);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "root=/dev/sda1 quiet");
  EXPECT_EQ(std::strlen(line), 20u);
  // 20 characters and the NUL.
  EXPECT_EQ(requested(), std::vector<u64>{21});
  // The measurement takes the raw buffer, final zero unit included: 21 units of 2 bytes make 42.
  EXPECT_EQ(measured(), (std::vector<measurement>{{span.address, 42, 1}}));
  EXPECT_TRUE(console().empty());
  expect_nothing_freed();
}

struct text_case {
  const char* name;
  bytes options;
  std::string expected;
};

// Leaves half a unit at the end. "ro" without a terminator becomes 5 bytes, of which only the
// first 4 form units.
bytes with_odd_byte(bytes b) {
  b.push_back('z');
  return b;
}

// An unpaired surrogate becomes U+FFFD (ef bf bd), with one exception: a high surrogate that is
// the very last unit is dropped, because nothing follows it. With a zero unit after it, the same
// surrogate is replaced. The literals are split, as in u"\xd800" u"A", because a hex escape would
// otherwise take the A as another digit.
const text_case text_cases[] = {
    {"line feed ends the text", utf16_ascii("a b\nc d"), "a b"},
    {"zero unit ends the text", utf16(u"ab\0cd", false), "ab"},
    {"no zero unit", utf16_ascii("root=/dev/vda", false), "root=/dev/vda"},
    {"odd last byte ignored", with_odd_byte(utf16_ascii("ro", false)), "ro"},
    {"a single byte", bytes{'x'}, ""},
    {"quotes and runs of blanks kept", utf16_ascii("a  \"b   c\"\t\r d  ", false),
     "a  \"b   c\"\t\r d  "},
    {"two-byte character", utf16(u"caf\u00e9"), "caf" + utf8({0xc3, 0xa9})},
    {"three-byte character", utf16(u"\u20ac=1"), utf8({0xe2, 0x82, 0xac}) + "=1"},
    {"non-breaking space is text", utf16(u"a\u00a0b"), "a" + utf8({0xc2, 0xa0}) + "b"},
    {"surrogate pair", utf16(u"\xd83d\xde00"), utf8({0xf0, 0x9f, 0x98, 0x80})},
    {"high surrogate as the last unit dropped", utf16(u"ab\xd800", false), "ab"},
    {"high surrogate before the zero unit", utf16(u"ab\xd800"), "ab" + utf8({0xef, 0xbf, 0xbd})},
    {"high surrogate then a letter", utf16(u"\xd800" u"A"), utf8({0xef, 0xbf, 0xbd, 0x41})},
    {"two high surrogates", utf16(u"\xd800\xd800" u"A"),
     utf8({0xef, 0xbf, 0xbd, 0xef, 0xbf, 0xbd, 0x41})},
    {"lone low surrogate", utf16(u"\xdc00" u"b"), utf8({0xef, 0xbf, 0xbd, 0x62})},
    {"last unit a lone low surrogate", utf16(u"a\xdfff", false), "a" + utf8({0xef, 0xbf, 0xbd})},
};

TEST_P(load_options_test, TextsConvertCharacterByCharacter) {
  for (const text_case& c : text_cases) {
    SCOPED_TRACE(c.name);
    forget();
    EXPECT_EQ(convert(c.options), c.expected);
    EXPECT_TRUE(console().empty());
  }
}

// ---------------------------------------------------------------------------
// The 2047-byte limit

struct limit_case {
  const char* name;
  std::u16string text;
  bool terminated;
  std::string expected;
  // Whether the truncation error is expected. A text can be shorter than its input without it, for
  // instance when a line feed ends it early.
  bool message;
};

std::u16string repeat(char16_t c, size_t n) { return std::u16string(n, c); }
std::string repeat8(char c, size_t n) { return std::string(n, c); }

// The limit counts UTF-8 bytes without the NUL, and a character is kept whole or not at all. 2045
// letters and a two-byte character make exactly 2047 and fit. 2045 letters, a blank and a
// three-byte character make 2049, so the text is cut at the blank and 2045 bytes stay. A high
// surrogate at the very end adds nothing, so 2046 letters before it still fit; as a three-byte
// replacement it would have gone over.
std::vector<limit_case> limit_cases() {
  // The cut drops the chosen blank and what follows, but keeps earlier blanks of the same run: "x"
  // and three blanks give "x" and two. Blanks inside quotes do not count. In the opt= case the
  // quoted blank at offset 2026 is passed over and the cut falls at 2000, before the argument.
  // With the closed "q q" the blank after it, at offset 1996, is usable and 1996 bytes remain.
  // With no blank outside quotes, nothing is kept.
  return {
      {"2047 bytes fit", repeat(u'a', 2047), false, repeat8('a', 2047), false},
      {"2048 bytes without a blank", repeat(u'a', 2048), false, "", true},
      {"one 3000-byte word", repeat(u'a', 3000), true, "", true},
      {"cut before the last blank", repeat(u'a', 2000) + u" " + repeat(u'b', 100), true,
       repeat8('a', 2000), true},
      {"cut before the blank of the last run", u"x" + repeat(u' ', 3) + repeat(u'c', 2100), true,
       "x  ", true},
      {"cut before a quoted argument",
       repeat(u'a', 2000) + u" opt=\"" + repeat(u'q', 20) + u" " + repeat(u'r', 40) + u"\" tail",
       true, repeat8('a', 2000), true},
      {"blank after the closing quote is a cut point",
       repeat(u'a', 1990) + u" \"q q\" " + repeat(u'r', 80), true,
       repeat8('a', 1990) + " \"q q\"", true},
      {"an unclosed quote hides every later blank",
       repeat(u'a', 100) + u" \"" + repeat(u'b', 1000) + u" " + repeat(u'c', 1000), true,
       repeat8('a', 100), true},
      {"two-byte character ending at 2047", repeat(u'a', 2045) + u"\u00e9", false,
       repeat8('a', 2045) + utf8({0xc3, 0xa9}), false},
      {"three-byte character crossing 2047", repeat(u'a', 2045) + u" \u20ac", false,
       repeat8('a', 2045), true},
      {"surrogate pair crossing 2047", repeat(u'a', 2043) + u" \xd83d\xde00", false,
       repeat8('a', 2043), true},
      {"high surrogate last at 2046 is dropped without a message",
       repeat(u'a', 2046) + u"\xd800", false, repeat8('a', 2046), false},
      {"line feed before the limit", repeat(u'a', 10) + u"\n" + repeat(u'b', 3000), true,
       repeat8('a', 10), false},
  };
}

TEST_P(load_options_test, LongTextsAreCutAtTheLastBlankOutsideQuotes) {
  for (const limit_case& c : limit_cases()) {
    SCOPED_TRACE(c.name);
    forget();
    EXPECT_EQ(convert(utf16(c.text, c.terminated)), c.expected);
    if (c.message) {
      // The number in the message is the length of the kept text in bytes, so the 2048-letter word
      // without a blank reports 0.
      EXPECT_EQ(console(), shown({too_long_message(static_cast<int>(c.expected.size()))}));
      // An error: still shown when only errors are, not when nothing is.
      stub_log_level = errors_only;
      forget();
      // The cut must not depend on the log level; only the message does.
      EXPECT_EQ(convert(utf16(c.text, c.terminated)), c.expected);
      EXPECT_EQ(console(), shown({too_long_message(static_cast<int>(c.expected.size()))}));
      stub_log_level = stub_log_level_quiet;
      forget();
      EXPECT_EQ(convert(utf16(c.text, c.terminated)), c.expected);
      EXPECT_TRUE(console().empty());
      // Put back for the next case in the loop, which expects the message at the default level.
      stub_log_level = stub_log_level_default;
    } else {
      EXPECT_TRUE(console().empty());
    }
  }
}

TEST_P(load_options_test, TheLengthPassAndTheConversionAgree) {
  // Texts drawn from a fixed generator over units of every width, blanks,
  // quotes and surrogates: the conversion always writes the measured length.
  const u16 alphabet[] = {'a', ' ', '"', '\t', 0x7f, 0x80, 0x7ff, 0x800, 0xfffe,
                          0xd800, 0xdbff, 0xdc00, 0xdfff, 0xe000};
  // A fixed linear congruential sequence, so a failing round can be repeated. The low bits of such
  // a generator have short periods, hence the shift by 16 before picking from the alphabet.
  u32 state = 12345;
  for (int round = 0; round < 200; ++round) {
    bytes options;
    // Between 1 and 1500 units; the first round has 1 + 12345 % 1500 = 346. At up to three bytes a
    // unit, long rounds go past 2047 and exercise the cut as well.
    const int units = 1 + static_cast<int>(state % 1500);
    for (int i = 0; i < units; ++i) {
      state = state * 1103515245u + 12345u;
      append_unit(options, alphabet[(state >> 16) % (sizeof alphabet / sizeof alphabet[0])]);
    }
    // The first pass only measures. Its result is handed to the second as the number of bytes to
    // write, so both have to treat surrogates, quotes and blanks alike.
    const cmdline_cut cut = utf16_cmdline_size(options.data(), static_cast<u32>(options.size()));
    ASSERT_LE(cut.bytes, 2047u);
    // Sized for exactly the text and its NUL, and filled with a non-zero character. A conversion
    // that wrote less would leave a '#' or an early NUL, and one that wrote more would leave the
    // buffer.
    std::vector<char> out(cut.bytes + 1, '#');
    convert_utf16_cmdline(options.data(), static_cast<u32>(options.size()), cut.bytes, out.data());
    ASSERT_EQ(std::strlen(out.data()), cut.bytes) << "round " << round;
  }
}

TEST_P(load_options_test, AnEmptyPoolGivesNoCommandLineButTheMeasurementStands) {
  // The first AllocatePool is the measurement's event record.
  fw().fail("AllocatePool", efi_status_64::out_of_resources, 2);
  bytes options = utf16_ascii("quiet");
  const load_options_span span = {ptr_to_phys(options.data()), static_cast<u32>(options.size())};
  // The measurement is taken before the command line is allocated, so it has already been logged
  // when the pool runs out.
  EXPECT_EQ(to_cmdline(span), nullptr);
  EXPECT_EQ(measured().size(), 1u);
  // The refused request for "quiet" and its NUL.
  EXPECT_EQ(requested(), std::vector<u64>{6});
  EXPECT_TRUE(console().empty());
}

// ---------------------------------------------------------------------------
// Boot-option descriptors

struct node {
  u8 type;
  u8 sub_type;
  // Counts the 4 header bytes; build() writes the header in full even for a smaller value.
  u16 length;  // whole node; the body is filled with its own offset
};

constexpr node hard_drive = {efi_device_path_media, efi_media_hard_drive_dp, 42};
// The odd length gives everything after the node an odd offset.
constexpr node file_path = {efi_device_path_media, efi_media_filepath_dp, 9};  // odd on purpose
constexpr node end_instance = {efi_device_path_end, efi_end_instance_subtype, 4};
constexpr node end_entire = {efi_device_path_end, efi_end_entire_subtype, 4};
constexpr node end_entire_ff = {0xff, efi_end_entire_subtype, 4};

// The defaults make a well-formed descriptor without OptionalData, so each test changes only the
// part it is about. path_list_length_change is added to the stored list length while the nodes
// stay as they are, which makes the two disagree.
struct descriptor {
  u32 attributes = load_option_active;
  std::u16string description = u"Zelno";
  bool description_terminated = true;
  std::vector<node> nodes = {hard_drive, file_path, end_entire};
  int path_list_length_change = 0;
  bytes optional_data;
};

// Lays out 4 bytes of attributes, the 16-bit length of the node list, the description, the nodes
// and the OptionalData, with no padding between them. For the defaults that is 4 + 2 + 12 + 55 =
// 73 bytes.
bytes build(const descriptor& d) {
  bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(d.attributes >> (8 * i)));
  u32 path_length = 0;
  for (const node& n : d.nodes) path_length += n.length;
  const u16 stored = static_cast<u16>(path_length + d.path_list_length_change);
  // The default nodes add up to 42 + 9 + 4 = 55; a change of 1 stores 56 and leaves the bytes that
  // follow untouched.
  append_unit(out, stored);
  const bytes description = utf16(d.description, d.description_terminated);
  out.insert(out.end(), description.begin(), description.end());
  for (const node& n : d.nodes) {
    out.push_back(n.type);
    out.push_back(n.sub_type);
    append_unit(out, n.length);
    for (u16 i = 4; i < n.length; ++i) out.push_back(static_cast<u8>(i));
  }
  out.insert(out.end(), d.optional_data.begin(), d.optional_data.end());
  return out;
}

TEST_P(load_options_test, ADescriptorGivesItsOptionalDataWithBothWarningsOnce) {
  descriptor d;
  d.optional_data = utf16_ascii("root=/dev/nvme0n1p2 ro");
  bytes options = build(d);
  const u32 whole = static_cast<u32>(options.size());
  const load_options_span span = {ptr_to_phys(options.data()), whole};

  char* line = to_cmdline(span);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "root=/dev/nvme0n1p2 ro");
  // The measurement covers what the firmware handed over, descriptor and all.
  EXPECT_EQ(measured(), (std::vector<measurement>{{span.address, whole, 1}}));
  const std::string warnings = shown({descriptor_warning, workaround_warning});
  // One conversion prints each warning a single time, in this order.
  EXPECT_EQ(console(), warnings);

  // The "initrd=" loader narrows the same options again: no more warnings.
  u64 address = span.address;
  // unwrap_load_option narrows address and size in place, so copies are passed and the span stays
  // whole for the later conversion.
  u32 size = whole;
  run([&] { unwrap_load_option(&address, &size); });
  EXPECT_EQ(size, d.optional_data.size());
  // The OptionalData runs to the end of the buffer: 119 bytes in all, the last 46 of them the
  // text, so it starts at offset 73.
  EXPECT_EQ(address, span.address + whole - d.optional_data.size());
  // The console was not cleared, so equality with the first output shows that nothing was added.
  EXPECT_EQ(console(), warnings);

  // Warnings: kept back when only errors are shown.
  load_option_warned_descriptor = 0;
  load_option_warned_workaround = 0;
  stub_log_level = errors_only;
  forget();
  line = to_cmdline(span);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "root=/dev/nvme0n1p2 ro");
  EXPECT_TRUE(console().empty());
  // The flags are set even though the level hid the text, so raising the level later does not
  // bring the warnings back.
  EXPECT_EQ(load_option_warned_descriptor, 1);
  EXPECT_EQ(load_option_warned_workaround, 1);
}

TEST_P(load_options_test, TheOptionalDataMayStartAtAnOddAddress) {
  // The 9-byte file-path node leaves the OptionalData on an odd offset.
  descriptor d;
  d.optional_data = utf16(u"quiet \u00e9");
  const bytes options = build(d);
  // The text begins at offset 73, so its units cannot be read as aligned 16-bit values relative to
  // the start of the buffer.
  ASSERT_EQ((options.size() - d.optional_data.size()) % 2, 1u);
  EXPECT_EQ(convert(options), "quiet " + utf8({0xc3, 0xa9}));
}

TEST_P(load_options_test, ADescriptorWithoutOptionalDataGivesTheEmptyText) {
  descriptor d;
  const bytes options = build(d);
  u64 address = ptr_to_phys(options.data());
  u32 size = static_cast<u32>(options.size());
  run([&] { unwrap_load_option(&address, &size); });
  // An accepted descriptor with nothing after its nodes gives address 0, not a pointer to the end
  // of the buffer. Treating it as text instead would put the descriptor's own bytes on the command
  // line.
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(convert(options), "");
}

struct descriptor_case {
  const char* name;
  descriptor d;
  bool accepted;
};

// Adds "ro" before the change is applied, so a case can still remove it. The plain function
// pointer accepts the lambdas below because they capture nothing.
descriptor changed(void (*change)(descriptor&)) {
  descriptor d;
  d.optional_data = utf16_ascii("ro");
  change(d);
  return d;
}

// The stored list length must match the nodes exactly, in both directions, and the list must close
// with an end-of-entire-path node, where type 0xff is accepted like the usual end type. 0x1f09
// sets bits 0, 3 and 8 to 12; a bit outside these is enough to refuse the descriptor.
std::vector<descriptor_case> descriptor_cases() {
  return {
      {"plain", changed([](descriptor&) {}), true},
      {"every known attribute", changed([](descriptor& d) { d.attributes = 0x1f09; }), true},
      {"no attribute", changed([](descriptor& d) { d.attributes = 0; }), true},
      {"attribute bit 1", changed([](descriptor& d) { d.attributes = 0x3; }), false},
      {"attribute bit 13", changed([](descriptor& d) { d.attributes = 0x2001; }), false},
      {"attribute bit 31", changed([](descriptor& d) { d.attributes = 0x80000001; }), false},
      {"empty description", changed([](descriptor& d) { d.description = u""; }), true},
      {"path list one byte longer",
       changed([](descriptor& d) { d.path_list_length_change = 1; }), false},
      {"path list one byte shorter",
       changed([](descriptor& d) { d.path_list_length_change = -1; }), false},
      {"an end of instance does not end the list",
       changed([](descriptor& d) { d.nodes = {hard_drive, end_instance, file_path, end_entire}; }),
       true},
      {"end type 0xff", changed([](descriptor& d) { d.nodes = {file_path, end_entire_ff}; }), true},
      {"only the end node", changed([](descriptor& d) { d.nodes = {end_entire}; }), true},
      {"node shorter than its header",
       changed([](descriptor& d) { d.nodes = {{efi_device_path_media, 1, 3}, end_entire}; }),
       false},
      {"no nodes at all", changed([](descriptor& d) {
         d.nodes = {};
         d.optional_data = {};
       }),
       false},
  };
}

TEST_P(load_options_test, OnlyWholeDescriptorsAreNarrowed) {
  for (const descriptor_case& c : descriptor_cases()) {
    SCOPED_TRACE(c.name);
    bytes options = build(c.d);
    // Arbitrary values that a refusal has to leave as they are, so a caller can keep using its
    // span afterwards.
    load_options_span data = {0x1234, 0x5678};
    const bool accepted =
        find_load_option_data(options.data(), static_cast<u32>(options.size()), &data);
    EXPECT_EQ(accepted, c.accepted);
    if (accepted) {
      EXPECT_EQ(data.size, c.d.optional_data.size());
      if (data.size != 0) {
        EXPECT_EQ(data.address, ptr_to_phys(options.data()) + options.size() - data.size);
      }
    } else {
      EXPECT_EQ(data.address, 0x1234u);
      EXPECT_EQ(data.size, 0x5678u);
    }
  }
}

TEST_P(load_options_test, ARefusedDescriptorIsUsedAsTextUnchanged) {
  // Bit 1 is not an accepted attribute, so the otherwise whole descriptor is refused.
  descriptor d = changed([](descriptor& x) { x.attributes = 0x2; });
  bytes options = build(d);
  u64 address = ptr_to_phys(options.data());
  const u64 before = address;
  u32 size = static_cast<u32>(options.size());
  run([&] { unwrap_load_option(&address, &size); });
  EXPECT_EQ(address, before);
  EXPECT_EQ(size, options.size());
  EXPECT_TRUE(console().empty());
  // The flag marks only descriptors that were recognised; setting it here would suppress the
  // warning for a real one later.
  EXPECT_EQ(load_option_warned_descriptor, 0);
}

TEST_P(load_options_test, TruncatedDescriptorsAreRefusedAtEveryLength) {
  // Every prefix of a whole descriptor that ends inside the description or
  // the nodes is refused without a read past its end.
  descriptor d;
  // There is no OptionalData, so the descriptor ends with its last node and each shorter prefix
  // cuts something required: sizes 0 to 72 of 73.
  const bytes whole = build(d);
  const u32 path_end = static_cast<u32>(whole.size());
  for (u32 size = 0; size < path_end; ++size) {
    SCOPED_TRACE(size);
    std::vector<u8> prefix(whole.begin(), whole.begin() + size);
    // A block of exactly the prefix's size lets the sanitizer see a read one byte too far. Size 0
    // still gets a byte, because malloc(0) may return null and null is tested separately.
    u8* held = static_cast<u8*>(std::malloc(size == 0 ? 1 : size));
    if (size != 0) std::memcpy(held, prefix.data(), size);
    load_options_span data = {};
    EXPECT_FALSE(find_load_option_data(held, size, &data));
    std::free(held);
  }
  load_options_span data = {};
  // The full length is accepted, so the refusals above come from the truncation and not from the
  // descriptor itself.
  EXPECT_TRUE(find_load_option_data(whole.data(), path_end, &data));
  EXPECT_FALSE(find_load_option_data(nullptr, 100, &data));
}

TEST_P(load_options_test, AnUnterminatedDescriptionIsRefused) {
  descriptor d;
  d.description_terminated = false;
  d.nodes = {};
  d.optional_data = {};
  // 16 bytes that stop right after the last letter, so the search for the zero unit has to end at
  // the buffer's size.
  const bytes options = build(d);
  load_options_span data = {};
  EXPECT_FALSE(find_load_option_data(options.data(), static_cast<u32>(options.size()), &data));
}

// ---------------------------------------------------------------------------
// The loaded-image protocol at both word sizes

TEST_P(load_options_test, TheLoadOptionsAreReadAtTheFirmwaresLayout) {
  bytes text = utf16_ascii("console=ttyS0");
  const u64 text_address = ptr_to_phys(text.data());

  if (w64()) {
    efi_loaded_image_64 image64 = {};
    image64.load_options = text_address;
    image64.load_options_size = static_cast<u32>(text.size());
    const load_options_span span64 = loaded_image_load_options(ptr_to_phys(&image64));
    EXPECT_EQ(span64.address, text_address);
    EXPECT_EQ(span64.size, text.size());

    char* line = nullptr;
    // This overload takes the image's address and reads the span itself, so it covers the step
    // from structure to text.
    run([&] { line = load_options_to_cmdline(ptr_to_phys(&image64)); });
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "console=ttyS0");
    return;
  }

  // On 32-bit firmware the pointer is a 32-bit field at offset 0x1c; only
  // an address below 4 GiB fits, so the layout is read with a made-up one,
  // and the conversion from a copy of the text in the firmware's memory.
  efi_loaded_image_32 image32 = {};
  image32.load_options = 0x7e5a1002;
  image32.load_options_size = 0x30;
  const load_options_span span32 = loaded_image_load_options(ptr_to_phys(&image32));
  EXPECT_EQ(span32.address, 0x7e5a1002u);
  EXPECT_EQ(span32.size, 0x30u);

  // The 32-bit structure can only name addresses that fit its field, so both the text and the
  // image are copied to memory the simulated firmware hands out. The cast below would cut off a
  // higher address.
  const u64 low_text = fw().alloc_data(text.size());
  std::memcpy(phys_to_ptr<void>(low_text), text.data(), text.size());
  const u64 low_image = fw().alloc_data(sizeof(efi_loaded_image_32));
  image32.load_options = static_cast<u32>(low_text);
  image32.load_options_size = static_cast<u32>(text.size());
  std::memcpy(phys_to_ptr<void>(low_image), &image32, sizeof image32);
  char* line = nullptr;
  run([&] { line = load_options_to_cmdline(low_image); });
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "console=ttyS0");
}

}  // namespace
}  // namespace boot
