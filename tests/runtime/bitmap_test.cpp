/*
 * Exercises the calls that set or clear a range of bits and those that find the next set or clear
 * bit, in two ways. Hand-worked tables pin down the edges, such as word boundaries, empty ranges
 * and a start beyond the size. Pseudo-random maps are then compared with a slow model that looks
 * at one bit at a time, using fixed seeds so that a failure repeats. The searches take the size
 * apart from the storage, which lets tests put bits past the size and expect them to be ignored.
 * The last test chains setting, searching and clearing on one map.
 */
#include "boot/runtime/bitmap.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace boot {
namespace {

// A map allocated to exactly the words a size needs, so that ASan reports
// any read or write past the word holding the last bit.
struct exact_map {
  explicit exact_map(u64 bits) : words((bits + 63) / 64), data(new u64[words]()) {}
  // Must stay declared before data: members are initialised in declaration order, and the array
  // length is read from this one. 100 bits give (100 + 63) / 64 = 2 words, and 64 bits give 1.
  u64 words;
  std::unique_ptr<u64[]> data;
  u64* get() { return data.get(); }
};

// The bit-by-bit model.
bool model_bit(const u64* map, u64 i) { return (map[i / 64] >> (i % 64)) & 1; }

u64 model_next(const u64* map, u64 size, u64 from, bool want) {
  // A start at or beyond the size skips the loop, so the result is the size and not the start.
  for (u64 i = from; i < size; ++i)
    if (model_bit(map, i) == want) return i;
  return size;
}

TEST(bitmap_ranges, Examples) {
  struct range_case {
    const char* name;
    bool set;                  // else clear
    std::vector<u64> before;
    u32 first, count;
    std::vector<u64> after;
  };
  const u64 ones = ~u64{0};
  // In the first case bits 60 to 63 are the top four of word 0 and bits 64 to 67 the low four of
  // word 1, giving 0xf000000000000000 and 0xf. Counts of 0 are tried both inside a word and at a
  // boundary, where a mask shifted by a full 64 bits would be undefined.
  const range_case cases[] = {
      {"set across a word boundary", true, {0, 0, 0}, 60, 8, {0xf000000000000000, 0xf, 0}},
      {"set one whole word", true, {0, 0, 0}, 0, 64, {ones, 0, 0}},
      {"set the second word", true, {0, 0, 0}, 64, 64, {0, ones, 0}},
      {"set nothing", true, {0x1234, 0, 0}, 5, 0, {0x1234, 0, 0}},
      {"set nothing at a word end", true, {0, 0, 0}, 64, 0, {0, 0, 0}},
      {"set one bit", true, {0, 0, 0}, 63, 1, {u64{1} << 63, 0, 0}},
      {"set inside a word", true, {0, 0, 0}, 3, 2, {0x18, 0, 0}},
      {"set to the end of a word", true, {0, 0, 0}, 8, 56, {ones << 8, 0, 0}},
      {"set three words", true, {0, 0, 0}, 1, 190, {ones - 1, ones, ones >> 1}},
      {"set keeps other bits", true, {0x1, 0, 0x8000000000000000}, 70, 4, {0x1, 0x3c0, 0x8000000000000000}},
      {"clear over three words", false, {ones, ones, ones}, 32, 128, {0xffffffff, 0, 0xffffffff00000000}},
      {"clear across a word boundary", false, {ones, ones, ones}, 60, 8, {ones >> 4, ones << 4, ones}},
      {"clear nothing", false, {ones, ones, ones}, 17, 0, {ones, ones, ones}},
      {"clear everything", false, {ones, ones, ones}, 0, 192, {0, 0, 0}},
      {"clear the last bit", false, {ones, ones, ones}, 191, 1, {ones, ones, ones >> 1}},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.name);
    exact_map map(c.before.size() * 64);
    for (size_t i = 0; i < c.before.size(); ++i) map.get()[i] = c.before[i];
    if (c.set)
      bits_set_range(map.get(), c.first, c.count);
    else
      bits_clear_range(map.get(), c.first, c.count);
    // Comparing the whole map, not just the words in the range, also shows damage to neighbouring
    // words.
    for (size_t i = 0; i < c.after.size(); ++i) EXPECT_EQ(map.get()[i], c.after[i]) << "word " << i;
  }
}

TEST(bitmap_search, Examples) {
  struct search_case {
    const char* name;
    bool set;  // bits_next_set, else bits_next_clear
    std::vector<u64> words;
    u64 size, from, expected;
  };
  const u64 ones = ~u64{0};
  // Bit 35 of word 1 is bit 64 + 35 = 99, the last one of a size of 100. Bit 46 of that word is
  // bit 110, past the size, so the search has to answer 100. For clear bits, a full word followed
  // by 0x3f makes 64 + 6 = 70 the first clear one.
  const search_case cases[] = {
      {"all zero", true, {0, 0}, 100, 0, 100},
      {"only the last bit", true, {0, u64{1} << 35}, 100, 0, 99},
      {"from the last bit", true, {0, u64{1} << 35}, 100, 99, 99},
      {"from the size", true, {ones, ones}, 100, 100, 100},
      {"from beyond the size", true, {ones, ones}, 100, 1000, 100},
      {"from far beyond the size", true, {ones, ones}, 100, ~u64{0}, 100},
      {"bit beyond the size in the last word", true, {0, u64{1} << 46}, 100, 0, 100},
      {"only bits beyond the size", true, {0, ones << 36}, 100, 64, 100},
      {"bit at from", true, {0x10, 0}, 128, 4, 4},
      {"bit below from skipped", true, {0x10, 0}, 128, 5, 128},
      {"next word", true, {0x10, 0x2}, 128, 5, 65},
      {"first bit", true, {0x1}, 64, 0, 0},
      {"size 1 set", true, {0x1}, 1, 0, 0},
      {"size 1 clear", true, {ones - 1}, 1, 0, 1},
      {"size 0", true, {ones}, 0, 0, 0},
      {"first 70 set", false, {ones, 0x3f}, 128, 0, 70},
      {"all ones", false, {ones, ones}, 128, 0, 128},
      {"all ones from the middle", false, {ones, ones}, 128, 77, 128},
      {"clear bit beyond the size", false, {ones, ones >> 1}, 127, 0, 127},
      {"clear bit at from", false, {ones - 4}, 64, 2, 2},
      {"clear bit below from skipped", false, {ones - 4, ones}, 128, 3, 128},
      {"clear bit in the next word", false, {ones - 4, ones - 2}, 128, 3, 65},
      {"all zero clear", false, {0}, 64, 13, 13},
  };
  for (const search_case& c : cases) {
    SCOPED_TRACE(c.name);
    exact_map map(c.words.size() * 64);
    for (size_t i = 0; i < c.words.size(); ++i) map.get()[i] = c.words[i];
    u64 got = c.set ? bits_next_set(map.get(), c.size, c.from) : bits_next_clear(map.get(), c.size, c.from);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(bitmap_search, SizeZeroReadsNothing) {
  // A null map makes a read before the size check fault. In the second call the start lies beyond
  // the size, and the answer is still the size, 0.
  EXPECT_EQ(bits_next_set(nullptr, 0, 0), 0u);
  EXPECT_EQ(bits_next_clear(nullptr, 0, 5), 0u);
}

// Random maps: each word drawn from a mix of patterns so both long runs and
// isolated bits occur.
u64 random_word(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return 0;
    case 1: return ~u64{0};
    case 2: return u64{1} << (rng() % 64);
    case 3: return ~(u64{1} << (rng() % 64));
    // Each bit survives three draws with a chance of 1 in 8, so about eight bits of the word are
    // set.
    case 4: return rng() & rng() & rng();  // sparse
    default: return rng();
  }
}

// Mostly sizes on a word boundary or one bit to either side of it, where the masking of the last
// word changes.
const u64 random_sizes[] = {1, 2, 63, 64, 65, 100, 127, 128, 129, 191, 192, 193, 500, 1000, 1024, 4097};

TEST(bitmap_search, MatchesTheBitByBitModel) {
  std::mt19937_64 rng(0x5eed);
  for (u64 size : random_sizes) {
    // Odd rounds fill the tail past the size. Sizes that are a multiple of 64 have no tail, and
    // the shift by 0 would then set the entire last word, hence the test of size % 64.
    for (int round = 0; round < 40; ++round) {
      exact_map map(size);
      for (u64 i = 0; i < map.words; ++i) map.get()[i] = random_word(rng);
      // Half of the maps also get all bits beyond the size set.
      if (round % 2 && size % 64) map.get()[map.words - 1] |= ~u64{0} << (size % 64);
      // Runs past the size so that starts equal to it and just beyond it are compared too.
      for (u64 from = 0; from <= size + 2; ++from) {
        ASSERT_EQ(bits_next_set(map.get(), size, from), model_next(map.get(), size, from, true))
            << "size " << size << " from " << from;
        ASSERT_EQ(bits_next_clear(map.get(), size, from), model_next(map.get(), size, from, false))
            << "size " << size << " from " << from;
      }
    }
  }
}

TEST(bitmap_search, SearchesOfAPartOfTheMap) {
  // A smaller size over a larger map: the search stops at the size even
  // though the words after it hold bits.
  std::mt19937_64 rng(0xb175);
  exact_map map(1024);
  for (int round = 0; round < 200; ++round) {
    for (u64 i = 0; i < map.words; ++i) map.get()[i] = random_word(rng);
    // The size is 1 to 1024 and the start 0 to size + 9, so some searches begin past the end.
    u64 size = 1 + rng() % 1024;
    u64 from = rng() % (size + 10);
    EXPECT_EQ(bits_next_set(map.get(), size, from), model_next(map.get(), size, from, true));
    EXPECT_EQ(bits_next_clear(map.get(), size, from), model_next(map.get(), size, from, false));
  }
}

TEST(bitmap_ranges, MatchTheBitByBitModel) {
  std::mt19937_64 rng(0xa11ce);
  for (u64 size : random_sizes) {
    exact_map map(size);
    const u64 bits = map.words * 64;  // the range operations may use the whole last word
    std::vector<bool> model(bits);
    for (u64 i = 0; i < map.words; ++i) {
      map.get()[i] = random_word(rng);
      for (int b = 0; b < 64; ++b) model[i * 64 + b] = (map.get()[i] >> b) & 1;
    }
    // Map and model carry over from round to round, so each range lands on whatever the earlier
    // ones left.
    for (int round = 0; round < 300; ++round) {
      // May equal the number of bits. The count is then drawn modulo 1, which gives an empty range
      // at the very end of the map.
      u32 first = static_cast<u32>(rng() % (bits + 1));
      u32 count = static_cast<u32>(rng() % (bits - first + 1));
      // Now and then a range reaching exactly to the end of the map.
      if (round % 10 == 0) count = static_cast<u32>(bits - first);
      bool set = rng() & 1;
      if (set)
        bits_set_range(map.get(), first, count);
      else
        bits_clear_range(map.get(), first, count);
      for (u64 i = first; i < u64{first} + count; ++i) model[i] = set;
      for (u64 i = 0; i < bits; ++i)
        ASSERT_EQ(model_bit(map.get(), i), model[i])
            << "bit " << i << " after " << (set ? "set " : "clear ") << first << "+" << count;
    }
  }
}

TEST(bitmap, RangesAndSearchesTogether) {
  // Record runs, then walk them back the way the acceptance code does:
  // next set, next clear, clear the run.
  exact_map map(777);
  const std::pair<u32, u32> runs[] = {{0, 1}, {5, 59}, {64, 64}, {200, 1}, {300, 250}, {700, 77}};
  for (auto [first, count] : runs) bits_set_range(map.get(), first, count);
  // Adjacent runs {5,59} and {64,64} merge into one.
  const std::vector<std::pair<u64, u64>> expected{{0, 1}, {5, 128}, {200, 201}, {300, 550}, {700, 777}};
  std::vector<std::pair<u64, u64>> found;
  // The search restarts at the same position after the run is cleared, so it moves on to the next
  // run. Without the clear it would find the same run again and never finish. The last run reaches
  // the size, where the search for a clear bit returns 777 and so ends the run.
  for (u64 at = bits_next_set(map.get(), 777, 0); at < 777; at = bits_next_set(map.get(), 777, at)) {
    u64 end = bits_next_clear(map.get(), 777, at);
    found.push_back({at, end});
    bits_clear_range(map.get(), static_cast<u32>(at), static_cast<u32>(end - at));
  }
  EXPECT_EQ(found, expected);
  // Covers all 13 words, including the bits from 777 to 831 that no run was meant to touch.
  for (u64 i = 0; i < map.words; ++i) EXPECT_EQ(map.get()[i], 0u);
}

}  // namespace
}  // namespace boot
