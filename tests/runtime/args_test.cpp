/*
 * Tests the command-line helpers, from character classes and blanks through token splitting and
 * option lists to sizes and integer lists. Most tests loop over a table of cases, with
 * SCOPED_TRACE naming the failing input, so a new case is usually just a new row. Expected
 * positions are offsets into the input, which checks where a parser stops as well as what it
 * returns. Parsers that take mutable text get a fresh copy for each case.
 */
#include "boot/runtime/args.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/runtime_fixture.h"

namespace boot {
namespace {

// ---------------------------------------------------------------------------
// Character classes

struct span {
  // Both ends are included, so a single byte is written with first equal to last.
  int first;
  int last;
};

struct class_row {
  std::vector<span> bytes;
  u8 entry;
};

// The Latin-1 classes as a reader would tabulate them, one row per entry.
const class_row class_rows[] = {
    {{{0x00, 0x08}, {0x0e, 0x1f}, {0x7f, 0x7f}}, 0x08},
    {{{0x09, 0x0d}}, 0x28},
    {{{0x20, 0x20}}, 0xa0},
    {{{0x21, 0x2f}, {0x3a, 0x40}, {0x5b, 0x60}, {0x7b, 0x7e}}, 0x10},
    {{{0x30, 0x39}}, 0x04},
    {{{0x41, 0x46}}, 0x41},
    {{{0x47, 0x5a}}, 0x01},
    {{{0x61, 0x66}}, 0x42},
    {{{0x67, 0x7a}}, 0x02},
    {{{0x80, 0x9f}}, 0x00},
    {{{0xa0, 0xa0}}, 0xa0},
    {{{0xa1, 0xbf}, {0xd7, 0xd7}, {0xf7, 0xf7}}, 0x10},
    {{{0xc0, 0xd6}, {0xd8, 0xde}}, 0x01},
    {{{0xdf, 0xf6}, {0xf8, 0xff}}, 0x02},
};

// Counting the visits checks the rows themselves: a byte left out or listed twice would show as 0
// or 2 in the last loop, even if each listed class matched.
TEST(char_class_table_test, MatchesTheLatin1TableRowByRow) {
  int covered[256] = {};
  for (const class_row& row : class_rows) {
    for (const span& s : row.bytes) {
      for (int c = s.first; c <= s.last; ++c) {
        ++covered[c];
        EXPECT_EQ(char_class_table[c], row.entry) << "byte 0x" << std::hex << c;
      }
    }
  }
  for (int c = 0; c < 256; ++c) EXPECT_EQ(covered[c], 1) << "byte 0x" << std::hex << c;
}

TEST(char_class_table_test, BlanksAreExactlyTheSevenBlankBytes) {
  const std::vector<int> blanks = {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0xa0};
  for (int c = 0; c < 256; ++c) {
    bool expected = std::find(blanks.begin(), blanks.end(), c) != blanks.end();
    // Where char is signed, the cast makes 0xa0 negative, so this also checks that is_blank copes
    // with negative characters.
    EXPECT_EQ(is_blank(static_cast<char>(c)), expected) << "byte 0x" << std::hex << c;
  }
}

struct skip_case {
  const char* text;
  size_t stop;  // offset of the first non-blank
};

// 0xa0 counts as blank but 0x85 does not, so " \x85" stops at offset 1. The empty and all-blank
// texts stop at their terminator.
const skip_case skip_cases[] = {
    {"\t\xa0 x", 3},  {"x", 0},       {"", 0},       {"\x85 x", 0},
    {" \x85", 1},     {"\n\r\v\f y", 5}, {"  ", 2},    {"\x01x", 0},
};

TEST(skip_blanks_test, StopsAtTheFirstNonBlank) {
  for (const skip_case& c : skip_cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(skip_blanks(c.text), c.text + c.stop);
  }
}

// ---------------------------------------------------------------------------
// split_next_param. Inputs are written with Q for the quote byte 0x22.

std::string with_quotes(const char* text) {
  std::string s(text);
  for (char& c : s) {
    if (c == 'Q') c = '"';
  }
  return s;
}

struct split_case {
  const char* input;
  const char* name;
  const char* value;  // nullptr: no value
  const char* next;   // the text where the next token begins
};

// The rows fix these rules. The first "=" after the first character splits the token, so "a=b=c"
// gives a and "b=c", while "=x" is all name. Blanks inside quotes don't end a token, and an
// unclosed quote runs to the end of the text. Only a quote that opens the token or the value is
// removed, with its partner at the end: x=QyQz keeps its inner quote. A missing value is null,
// whereas "a=" has an empty one.
const split_case split_cases[] = {
    {"nokaslr quiet", "nokaslr", nullptr, "quiet"},
    {"efi=debug,nochunk  x", "efi", "debug,nochunk", "x"},
    {"a=Qb cQ d", "a", "b c", "d"},
    {"Qa b=c dQ e", "a b", "c d", "e"},
    {"a=b=c", "a", "b=c", ""},
    {"=x", "=x", nullptr, ""},
    {"=a=b", "=a", "b", ""},
    {"x=QyQz", "x", "yQz", ""},
    {"Q", "", nullptr, ""},
    {"", "", nullptr, ""},
    {"a=", "a", "", ""},
    {"a=Q", "a", "", ""},
    {"a=QQ b", "a", "", "b"},
    {"QabcQ d", "abc", nullptr, "d"},
    {"QaQb c", "aQb", nullptr, "c"},
    {"Qa=bQ c", "a", "b", "c"},
    {"Qa=QbQQ c", "a", "bQ", "c"},
    {"a=Qb c", "a", "b c", ""},
    {"aQb cQd e", "aQb cQd", nullptr, "e"},
    {"k=v\t\xa0\nnext", "k", "v", "next"},
    {"k=v \x85", "k", "v", "\x85"},
    {"last   ", "last", nullptr, ""},
};

TEST(split_next_param_test, CutsOneTokenInPlace) {
  for (const split_case& c : split_cases) {
    std::string input = with_quotes(c.input);
    SCOPED_TRACE(testing::PrintToString(input));
    // The function writes terminators into its input, so each case gets its own buffer of exactly
    // the text and its NUL.
    std::vector<char> buffer(input.begin(), input.end());
    buffer.push_back('\0');
    // Starts both pointers at a bad non-null value, so an output the function forgets to set fails
    // the checks below.
    char* name = reinterpret_cast<char*>(1);
    char* value = reinterpret_cast<char*>(1);
    char* next = split_next_param(buffer.data(), &name, &value);

    // ASSERT stops the test here, before a pointer outside the buffer is read as a string.
    ASSERT_GE(name, buffer.data());
    ASSERT_LT(name, buffer.data() + buffer.size());
    EXPECT_EQ(std::string(name), with_quotes(c.name));
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      ASSERT_GE(value, buffer.data());
      ASSERT_LT(value, buffer.data() + buffer.size());
      EXPECT_EQ(std::string(value), with_quotes(c.value));
    }
    ASSERT_GE(next, buffer.data());
    ASSERT_LT(next, buffer.data() + buffer.size());
    EXPECT_EQ(std::string(next), c.next);
    // An empty rest must be the text's own terminator. A NUL written while cutting the token would
    // look the same and hide the remaining words.
    if (*next == '\0') {
      EXPECT_EQ(next, buffer.data() + buffer.size() - 1) << "a NUL before the end";
    }
  }
}

// Uses the function as a caller would: leading blanks are skipped once, then each returned pointer
// is the next token's start until it reaches the NUL. The token quoted as a whole, Qx y=1 2Q, is
// still split at its "=" into "x y" and "1 2".
TEST(split_next_param_test, WalksAWholeCommandLine) {
  std::string line = with_quotes("  root=/dev/sda1 Qx y=1 2Q ro\tefi=debug,nochunk a=Qb cQ  quiet ");
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');

  std::vector<std::pair<std::string, std::string>> tokens;
  char* args = const_cast<char*>(skip_blanks(buffer.data()));
  while (*args != '\0') {
    char* name;
    char* value;
    args = split_next_param(args, &name, &value);
    // A null value can't be stored in a std::string, so it is recorded as a marker that differs
    // from an empty value.
    tokens.emplace_back(name, value == nullptr ? "<none>" : value);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"root", "/dev/sda1"}, {"x y", "1 2"},  {"ro", "<none>"},
      {"efi", "debug,nochunk"}, {"a", "b c"}, {"quiet", "<none>"},
  };
  EXPECT_EQ(tokens, expected);
}

// ---------------------------------------------------------------------------
// option_list_contains

struct list_case {
  const char* list;
  const char* item;
  bool contained;
};

// A match must fill a whole element between commas. An empty item matches only the gap in "a,,b",
// not an empty list or the end after a trailing comma, and an item that contains a comma matches
// nothing here.
const list_case list_cases[] = {
    {"debug,nochunk", "nochunk", true},
    {"debug,nochunk", "debug", true},
    {"debug,nochunk", "noch", false},
    {"debug,nochunk", "nochunkx", false},
    {"nochunkx", "nochunk", false},
    {"xnochunk", "nochunk", false},
    {"", "nochunk", false},
    {"", "", false},
    {"nochunk", "nochunk", true},
    {"a,,b", "b", true},
    {"a,,b", "", true},
    {"a,b", "", false},
    {"a,b,", "", false},
    {"a,b", "a,b", false},
    {"on,off", "off", true},
};

TEST(option_list_contains_test, MatchesWholeElementsOnly) {
  for (const list_case& c : list_cases) {
    SCOPED_TRACE(std::string("list '") + c.list + "' item '" + c.item + "'");
    EXPECT_EQ(option_list_contains(c.list, c.item), c.contained);
  }
}

// ---------------------------------------------------------------------------
// parse_size_suffixed

constexpr u64 all_ones = ~u64{0};

struct size_case {
  const char* text;
  u64 value;
  size_t end;  // offset of *end
};

// Values that don't fit in 64 bits become all ones: 15E fits, but 16E is 16 << 60 = 2^64. In
// "0x1e" the e is a hexadecimal digit, not a suffix, and "010M" is octal, so 8 MiB. Without digits
// nothing is consumed, not even the K of "K". In "0xK" only the 0 is read, which leaves the end at
// offset 1.
const size_case size_cases[] = {
    {"1K", 1024, 2},
    {"1k", 1024, 2},
    {"2m", 2097152, 2},
    {"2M", 2097152, 2},
    {"3G", 3ull << 30, 2},
    {"3g", 3ull << 30, 2},
    {"5T", 5ull << 40, 2},
    {"5t", 5ull << 40, 2},
    {"7P", 7ull << 50, 2},
    {"7p", 7ull << 50, 2},
    {"1E", 1ull << 60, 2},
    {"1e", 1ull << 60, 2},
    {"0x10k", 16384, 5},
    {"0x1e", 30, 4},
    {"15E", 15ull << 60, 3},
    {"16E", all_ones, 3},
    {"0x3fffffffffffffK", 0x3fffffffffffffull << 10, 17},
    {"0x40000000000000K", all_ones, 17},
    {"0xffffffffffffffffk", all_ones, 19},
    {"K", 0, 0},
    {"12X", 12, 2},
    {"12", 12, 2},
    {"", 0, 0},
    {"010M", 8ull << 20, 4},
    {"0M", 0, 2},
    {"0xK", 0, 1},
    {"-1K", 0, 0},
    {" 1K", 0, 0},
    {"4KB", 4096, 2},
    {"1024@0x100000", 1024, 4},
};

TEST(parse_size_suffixed_test, NumbersWithPowerOfTwoSuffixes) {
  for (const size_case& c : size_cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    char* end = nullptr;
    EXPECT_EQ(parse_size_suffixed(c.text, &end), c.value);
    EXPECT_EQ(end, c.text + c.end);
    // The end pointer is optional; passing null must not change the value.
    EXPECT_EQ(parse_size_suffixed(c.text, nullptr), c.value);
  }
}

// ---------------------------------------------------------------------------
// Integer lists

struct item_case {
  const char* text;
  // 0 means no number, 1 a number with neither a comma nor a dash after it, 2 a number whose comma
  // was consumed, and 3 a number with the cursor left on a following dash.
  int result;
  int value;
  size_t cursor;  // offset of the cursor afterwards
};

const item_case item_cases[] = {
    {"5", 1, 5, 1},      {"5,6", 2, 5, 2},   {"5-9", 3, 5, 1}, {"-5", 1, -5, 2},
    {"0x1f,", 2, 31, 5}, {"010 x", 1, 8, 3}, {"", 0, 0, 0},    {"x", 0, 0, 0},
    {"-", 0, 0, 0},      {",1", 0, 0, 0},
};

TEST(parse_int_item_test, ReadsOneNumberAndSaysWhatFollows) {
  for (const item_case& c : item_cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    std::vector<char> buffer(c.text, c.text + std::strlen(c.text) + 1);
    char* cursor = buffer.data();
    int value = 12345;
    EXPECT_EQ(parse_int_item(&cursor, &value), c.result);
    EXPECT_EQ(cursor, buffer.data() + c.cursor);
    // On result 0 the output must be untouched, so it still holds the 12345 set above.
    EXPECT_EQ(value, c.result == 0 ? 12345 : c.value);

    cursor = buffer.data();
    EXPECT_EQ(parse_int_item(&cursor, nullptr), c.result);
  }
}

struct list_parse_case {
  const char* text;
  int count;
  std::vector<int> values;  // values[0] is the count read
  size_t stop;              // offset of the returned pointer
};

// The count includes slot 0, so "1,2,3" with count 3 stores two numbers and stops at the 3. A
// range that doesn't fit is cut short but consumed whole: "1-100" with count 4 gives 1, 2, 3 and
// stops at offset 5. The descending "4-2" adds nothing and parsing goes on, while the open range
// "3-" stops at its dash.
const list_parse_case list_parse_cases[] = {
    {"1,2,3", 8, {3, 1, 2, 3}, 5},
    {"1-4,7", 8, {5, 1, 2, 3, 4, 7}, 5},
    {"-3,5", 8, {2, -3, 5}, 4},
    {"0x10,010", 8, {2, 16, 8}, 8},
    {"", 8, {0}, 0},
    {"1,2,3", 3, {2, 1, 2}, 4},
    {"1-100", 4, {3, 1, 2, 3}, 5},
    {"5", 1, {0}, 0},
    {"1,2,", 8, {2, 1, 2}, 4},
    {"4-2,9", 8, {1, 9}, 5},
    {"1 2", 8, {1, 1}, 1},
    {"3-", 8, {0}, 1},
};

TEST(parse_int_list_test, ReadsListsAndRangesWithinTheArray) {
  for (const list_parse_case& c : list_parse_cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "' count " + std::to_string(c.count));
    std::vector<char> buffer(c.text, c.text + std::strlen(c.text) + 1);
    // One sentinel past the count entries the parser may use.
    std::vector<int> values(static_cast<size_t>(c.count) + 1, -777);
    char* stop = parse_int_list(buffer.data(), c.count, values.data());
    EXPECT_EQ(stop, buffer.data() + c.stop);
    // values[0] is used as a length just below, so its bounds are asserted first.
    ASSERT_GE(values[0], 0);
    ASSERT_LT(values[0], c.count);
    std::vector<int> got(values.begin(), values.begin() + 1 + values[0]);
    EXPECT_EQ(got, c.values);
    EXPECT_EQ(values[static_cast<size_t>(c.count)], -777) << "wrote past count entries";
  }
}

// With a count of 0 even slot 0 is out of bounds, so the number read can't be stored and the text
// pointer comes back unmoved.
TEST(parse_int_list_test, NoRoomAtAllWritesNothing) {
  char text[] = "1,2";
  int sentinel = -777;
  EXPECT_EQ(parse_int_list(text, 0, &sentinel), text);
  EXPECT_EQ(sentinel, -777);
}

}  // namespace
}  // namespace boot
