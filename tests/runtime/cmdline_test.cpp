/*
 * Tests finding options on a boot command line whose address comes from the current handoff block.
 * One lookup copies the value of a name=value option and returns its length, the other returns the
 * position of a whole word. A fixture stores the text, puts its address into a block and makes
 * that block current, after which the tables of cases run through the lookups. A derived fixture
 * places text without a terminator right before an inaccessible page, to show where scanning
 * stops.
 */
#include "boot/runtime/cmdline.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/runtime/handoff.h"
#include "tests/support/block_builder.h"
#include "tests/support/runtime_fixture.h"

namespace boot {
namespace {

// Fill byte for result buffers; a byte that no longer holds it was written by the lookup.
constexpr char kUntouched = 0x5a;

class cmdline_test : public test::runtime_test {
 protected:
  // Points the current block at `text` (kept alive by the fixture).
  void use_command_line(const std::string& text) {
    text_ = std::vector<char>(text.begin(), text.end());
    text_.push_back('\0');
    // The address is taken only after the terminator is appended, because push_back may move the
    // characters to new storage.
    set_address(ptr_to_phys(text_.data()));
  }
  void set_address(u64 address) {
    // Starts from a cleared block, so nothing from an earlier address remains. The block also
    // becomes the current one, so a test that wants none must clear the pointer afterwards.
    block_ = handoff_block{};
    test::set_cmdline_address(block_, address);
    current_handoff_block = &block_;
  }

  handoff_block block_{};
  std::vector<char> text_;
};

TEST_F(cmdline_test, AddressIsComposedFromBothHalvesOfTheCurrentBlock) {
  set_address(0x0123456789abcdefull);
  EXPECT_EQ(boot_command_line_address(), 0x0123456789abcdefull);
  // With the upper half gone only the low 32 bits are left, which shows that 0x01234567 came from
  // this field.
  block_.cmdline_addr_hi = 0;
  EXPECT_EQ(boot_command_line_address(), 0x89abcdefull);
}

TEST_F(cmdline_test, NoCurrentBlockMeansNoCommandLine) {
  current_handoff_block = nullptr;
  EXPECT_EQ(boot_command_line_address(), 0u);
  char buffer[8];
  std::memset(buffer, kUntouched, sizeof buffer);
  EXPECT_EQ(lookup_option_value("console", buffer, sizeof buffer), -1);
  // The result is -1 when there is no command line at all, unlike the 0 for a word missing from an
  // existing one.
  EXPECT_EQ(lookup_option_word("nokaslr"), -1);
  EXPECT_EQ(buffer[0], kUntouched);
}

TEST_F(cmdline_test, AddressZeroGivesMinusOneAndLeavesTheBufferAlone) {
  set_address(0);
  char buffer[8];
  std::memset(buffer, kUntouched, sizeof buffer);
  EXPECT_EQ(lookup_option_value("console", buffer, sizeof buffer), -1);
  EXPECT_EQ(lookup_option_value_at(0, "console", buffer, sizeof buffer), -1);
  EXPECT_EQ(lookup_option_word("nokaslr"), -1);
  EXPECT_EQ(lookup_option_word_at(0, "nokaslr"), -1);
  for (char c : buffer) EXPECT_EQ(c, kUntouched);
}

struct value_case {
  const char* cmdline;
  const char* option;
  int size;
  // Full length of the value even if the buffer cut it short, or -1 if the option was not found.
  int result;
  const char* buffer;  // what the buffer holds afterwards (nullptr: untouched)
};

// "ttyS0,115200" has 12 characters: a size of 13 holds it with its terminator, while a size of 12
// keeps 11 characters and still reports 12. When an option is repeated the last one counts, so
// "console=a console=bbb" gives 3. An option that is not found leaves an empty string, and a size
// of 0 writes nothing. The byte 0x01 ends a value as a blank does, but 0xa0 and 0xff belong to it,
// so bytes must not be compared as signed.
const value_case value_cases[] = {
    {"console=ttyS0,115200", "console", 16, 12, "ttyS0,115200"},
    {"console=ttyS0,115200", "console", 13, 12, "ttyS0,115200"},
    {"console=ttyS0,115200", "console", 12, 12, "ttyS0,11520"},
    {"console=a console=bbb", "console", 16, 3, "bbb"},
    {"console=ab console=", "console", 16, 0, ""},
    {"console=bbb console=a", "console", 16, 1, "a"},
    {"console=abcdefgh", "console", 4, 8, "abc"},
    {"console=abcdefgh", "console", 1, 8, ""},
    {"console=abc", "console", 0, 3, nullptr},
    {"console", "console", 16, -1, ""},
    {"xconsole=1", "console", 16, -1, ""},
    {"consolex=1", "console", 16, -1, ""},
    {"cons console=x", "console", 16, 1, "x"},
    {"acpi_rsdp=0x1 acpi=off", "acpi", 16, 3, "off"},
    {"console=a=b", "console", 16, 3, "a=b"},
    {"", "console", 16, -1, ""},
    {"\t console=x\x01y\n", "console", 16, 1, "x"},
    {"console=\xa0\xff x", "console", 16, 2, "\xa0\xff"},
    {"=x a", "", 16, 1, "x"},
    {"a =y", "", 16, 1, "y"},
    {"earlyprintk=serial,0x3f8,115200 console=tty0", "earlyprintk", 32, 19,
     "serial,0x3f8,115200"},
};

TEST_F(cmdline_test, ValueFinder) {
  for (const value_case& c : value_cases) {
    SCOPED_TRACE(std::string("cmdline '") + c.cmdline + "' option '" + c.option +
                 "' size " + std::to_string(c.size));
    use_command_line(c.cmdline);
    char buffer[64];
    std::memset(buffer, kUntouched, sizeof buffer);
    EXPECT_EQ(lookup_option_value(c.option, buffer, c.size), c.result);
    if (c.buffer == nullptr) {
      for (char b : buffer) EXPECT_EQ(b, kUntouched);
      continue;
    }
    EXPECT_STREQ(buffer, c.buffer);
    // The buffer is larger than the size passed in, so a terminator or character stored too far
    // shows up here.
    for (size_t i = static_cast<size_t>(c.size); i < sizeof buffer; ++i) {
      EXPECT_EQ(buffer[i], kUntouched) << "byte " << i << " beyond the buffer size";
    }
    // The lookup only reads the command line.
    EXPECT_EQ(std::string(text_.data()), c.cmdline);
  }
}

struct word_case {
  const char* cmdline;
  const char* option;
  // Position of the first match counted from 1, so that 0 can mean not found.
  int result;
};

// In "a nokaslr b" the word begins at offset 2, giving 3. In "nokaslr=1 nokaslr" the first word is
// longer than the option and is passed over, so the match at offset 10 gives 11. An empty option,
// or one that contains a blank, matches nothing.
const word_case word_cases[] = {
    {"nokaslr", "nokaslr", 1},
    {"a nokaslr b", "nokaslr", 3},
    {"\tnokaslr", "nokaslr", 2},
    {"nokaslrx nokaslr", "nokaslr", 10},
    {"nokaslr=1 nokaslr", "nokaslr", 11},
    {"no nokaslr", "nokaslr", 4},
    {"nok nokaslr", "nokaslr", 5},
    {"nok  nokaslr", "nokaslr", 6},
    {"xnokaslr", "nokaslr", 0},
    {"nokaslr nokaslr", "nokaslr", 1},
    {"nokasl", "nokaslr", 0},
    {"", "nokaslr", 0},
    {"   ", "nokaslr", 0},
    {"a\x01nokaslr\x01", "nokaslr", 3},
    {"mem_encrypt=on", "mem_encrypt=on", 1},
    {"mem_encrypt=on2", "mem_encrypt=on", 0},
    {"mem_encrypt=off mem_encrypt=on", "mem_encrypt=on", 17},
    {"mem_encrypt=off", "mem_encrypt=on", 0},
    {"a b", "", 0},
    {"", "", 0},
    {"a b", "a b", 0},
    {"x \xe9t\xe9", "\xe9t\xe9", 3},
};

TEST_F(cmdline_test, WordFinder) {
  for (const word_case& c : word_cases) {
    SCOPED_TRACE(std::string("cmdline '") + c.cmdline + "' option '" + c.option + "'");
    use_command_line(c.cmdline);
    EXPECT_EQ(lookup_option_word(c.option), c.result);
    EXPECT_EQ(lookup_option_word_at(boot_command_line_address(), c.option), c.result);
  }
}

// A command line without a terminator, placed so that the end of the 64 KiB
// scan window falls exactly on an inaccessible page: any read at or beyond
// the window's end faults (and ASan would not hide it).
class unterminated_cmdline_test : public cmdline_test, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    cmdline_test::SetUp();
    page_ = static_cast<u64>(sysconf(_SC_PAGESIZE));
    // mprotect needs a page-aligned address, and the guard page starts one page plus the window
    // into the mapping.
    ASSERT_EQ(cmdline_scan_window % page_, 0u);
    mapping_bytes_ = cmdline_scan_window + 2 * page_;
    void* m = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    // On failure SetUp returns here with mapping_ still null, which is what TearDown checks before
    // unmapping.
    ASSERT_NE(m, MAP_FAILED);
    mapping_ = static_cast<u8*>(m);
    guard_ = mapping_ + page_ + cmdline_scan_window;
    ASSERT_EQ(mprotect(guard_, page_, PROT_NONE), 0);
    // The text starts GetParam() bytes past a 16-byte boundary and runs up
    // to the guard page: exactly the bytes the finders may examine.
    line_ = guard_ - cmdline_scan_window + GetParam();
    line_bytes_ = static_cast<u64>(guard_ - line_);
  }
  void TearDown() override {
    if (mapping_ != nullptr) munmap(mapping_, mapping_bytes_);
  }

  // Fills the text with blanks and puts `tail` at its very end, against the
  // guard page.
  void fill_with_tail(const std::string& tail) {
    std::memset(line_, ' ', line_bytes_);
    // Ends on the last accessible byte. No terminator follows, so reading one byte further faults.
    std::memcpy(guard_ - tail.size(), tail.data(), tail.size());
    set_address(ptr_to_phys(line_));
  }

  u64 page_ = 0;
  u64 mapping_bytes_ = 0;
  u8* mapping_ = nullptr;
  u8* guard_ = nullptr;
  u8* line_ = nullptr;
  u64 line_bytes_ = 0;
};

TEST_P(unterminated_cmdline_test, ExaminesAtMost64KiBFromTheRoundedDownAddress) {
  EXPECT_EQ(line_bytes_, cmdline_scan_window - static_cast<u64>(GetParam()));
  EXPECT_EQ(ptr_to_phys(line_) % 16, static_cast<u64>(GetParam()));
}

TEST_P(unterminated_cmdline_test, ValueRunningIntoTheLimitEndsThere) {
  // One word over the whole window: the value is every byte after "console=".
  std::memset(line_, 'x', line_bytes_);
  std::memcpy(line_, "console=", 8);
  set_address(ptr_to_phys(line_));
  char buffer[32];
  EXPECT_EQ(lookup_option_value("console", buffer, sizeof buffer),
            static_cast<int>(line_bytes_ - 8));
  // The 32-byte buffer takes 31 characters and a terminator, although the returned length covers
  // the whole value.
  EXPECT_EQ(std::string(buffer), std::string(31, 'x'));

  fill_with_tail("console=abc");
  EXPECT_EQ(lookup_option_value("console", buffer, sizeof buffer), 3);
  EXPECT_STREQ(buffer, "abc");

  fill_with_tail("console=");
  EXPECT_EQ(lookup_option_value("console", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");

  // The name is cut off by the limit, so it must not count as a partial match.
  fill_with_tail("consol");
  EXPECT_EQ(lookup_option_value("console", buffer, sizeof buffer), -1);
}

TEST_P(unterminated_cmdline_test, WordRunningIntoTheLimitDoesNotMatch) {
  // A value may end at the limit, but a word needs a blank or terminator that is actually seen, so
  // this one is not found.
  fill_with_tail("nokaslr");
  EXPECT_EQ(lookup_option_word("nokaslr"), 0);
  fill_with_tail("noka");
  EXPECT_EQ(lookup_option_word("nokaslr"), 0);
  fill_with_tail("nokaslr ");
  // The word and its blank take the last 8 bytes, so the word starts at offset line_bytes_ - 8,
  // which is position line_bytes_ - 7 counted from 1.
  EXPECT_EQ(lookup_option_word("nokaslr"), static_cast<int>(line_bytes_ - 7));
  std::memset(line_, ' ', line_bytes_);
  EXPECT_EQ(lookup_option_word("nokaslr"), 0);
}

// Offsets within a 16-byte unit: none, the smallest, the middle and the largest. Each one shortens
// the text that may be examined by that many bytes.
INSTANTIATE_TEST_SUITE_P(AddressLowBits, unterminated_cmdline_test,
                         ::testing::Values(0x0, 0x1, 0x8, 0xf));

}  // namespace
}  // namespace boot
