// The placement random source: the hash of the version text and the block,
// the hardware sources and when each is used, the i8254 read-back, and the
// final fold.
#include "boot/runtime/placement_random.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/runtime/console.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/x86_arch.h"
#include "tests/fake/fake_machine.h"
#include "tests/fake/fake_version.h"
#include "tests/support/block_builder.h"
#include "tests/support/runtime_fixture.h"

namespace boot {
namespace {

// The fold on its own, worked out independently of the code under test.
u64 fold(u64 h) {
  const unsigned __int128 p = static_cast<unsigned __int128>(h) * 0x5d6008cbf3848dd3ull;
  return static_cast<u64>(p) + static_cast<u64>(p >> 64);
}

u64 word_at(const std::string& bytes, size_t i) {
  u64 w = 0;
  std::memcpy(&w, bytes.data() + i * 8, 8);
  return w;
}

// The hash of the version text (with its NUL) and the block.
u64 expected_hash(const std::string& version, const handoff_block& block) {
  std::string text = version;
  text.push_back('\0');
  u64 h = 0;
  for (size_t i = 0; i < text.size() / 8; ++i) h = std::rotr(h, 7) ^ word_at(text, i);
  std::string b(reinterpret_cast<const char*>(&block), sizeof block);
  for (size_t i = 0; i < 512; ++i) h = std::rotr(h, 7) ^ word_at(b, i);
  return h;
}

// One answer of the i8254 to a read-back: the status byte, then the count.
struct timer_answer {
  u8 status;
  u16 count;
};

class placement_random_test : public test::runtime_test {
 protected:
  void SetUp() override {
    test::runtime_test::SetUp();
    block_ = test::zeroed_block();
    current_handoff_block = block_.get();
  }

  void set_features(bool rdrand, bool tsc) {
    fake::set_cpuid(0, 0, 1, 0, 0, 0);
    fake::set_cpuid(1, 0, 0, 0, rdrand ? x86::cpuid_1::ecx_rdrand : 0, tsc ? x86::cpuid_1::edx_tsc : 0);
  }

  // The i8254 on port 0x40: each read-back reads status, low and high byte;
  // read-back n gets answers[n] (the last one once they run out).
  void script_timer(std::vector<timer_answer> answers) {
    fake::machine.port_reader = [answers, reads = 0](u16 port, int) mutable -> u32 {
      if (port != 0x40) return 0xff;
      const size_t round = std::min<size_t>(reads / 3, answers.size() - 1);
      const int index = reads++ % 3;
      const timer_answer& a = answers[round];
      if (index == 0) return a.status;
      return index == 1 ? (a.count & 0xff) : (a.count >> 8);
    };
  }
  // A timer whose count is loaded (status: mode 2, lo/hi access, no null count).
  void steady_timer(u16 count) { script_timer({{0x34, count}}); }

  int control_writes() const {
    int n = 0;
    for (const fake::port_event& e : fake::machine.port_log)
      if (e.write && e.port == 0x43 && e.value == 0xc2) ++n;
    return n;
  }

  int timer_port_accesses() const {
    int n = 0;
    for (const fake::port_event& e : fake::machine.port_log)
      if (e.port == 0x40 || e.port == 0x43) ++n;
    return n;
  }

  std::unique_ptr<handoff_block> block_;
};

TEST(placement_fold, known_values) {
  EXPECT_EQ(fold(0), 0u);
  EXPECT_EQ(fold(1), 0x5d6008cbf3848dd3u);
  EXPECT_EQ(fold(0x8000000000000000u), 0xaeb00465f9c246e9u);
  EXPECT_EQ(fold(~u64{0}), ~u64{0});
}

// With an empty version text, a zero block and RDRAND alone, the hash is the
// RDRAND value and the result is the fold of it: the code's fold must give
// the known values.
TEST_F(placement_random_test, fold_of_the_code) {
  fake::version_text = "";
  set_features(true, false);
  for (u64 h : {u64{0}, u64{1}, u64{0x8000000000000000u}, ~u64{0}, u64{0x0123456789abcdefu}}) {
    fake::machine.rdrand_values = {h};
    EXPECT_EQ(placement_random_u64("Physical"), fold(h)) << std::hex << h;
  }
  EXPECT_EQ(timer_port_accesses(), 0);
}

TEST_F(placement_random_test, rotation_over_the_version_words) {
  set_features(true, false);
  fake::machine.rdrand_values = {0, 0};
  // Seven characters and the NUL: one word.
  fake::version_text = "ABCDEFG";
  const u64 w0 = word_at(std::string("ABCDEFG") + '\0', 0);
  EXPECT_EQ(placement_random_u64("Physical"), fold(w0));
  // Fifteen and the NUL: two words.
  fake::version_text = "ABCDEFGHIJKLMNO";
  const std::string two = std::string("ABCDEFGHIJKLMNO") + '\0';
  EXPECT_EQ(placement_random_u64("Physical"),
            fold(std::rotr(word_at(two, 0), 7) ^ word_at(two, 1)));
}

TEST_F(placement_random_test, only_whole_words_of_the_version_text_count) {
  set_features(true, false);
  // 195 characters and the NUL: 24 words; the last four bytes take no part.
  ASSERT_EQ(fake::version_text.size(), 195u);
  const std::string built = fake::version_text;
  fake::machine.rdrand_values = {7, 7, 7, 7};
  const u64 as_built = placement_random_u64("Physical");
  EXPECT_EQ(as_built, fold(expected_hash(built, *block_) ^ 7));

  std::string tail_changed = built;
  tail_changed[192] ^= 1;
  tail_changed[194] ^= 1;
  fake::version_text = tail_changed;
  EXPECT_EQ(placement_random_u64("Physical"), as_built);

  std::string word_changed = built;
  word_changed[191] ^= 1;
  fake::version_text = word_changed;
  EXPECT_NE(placement_random_u64("Physical"), as_built);

  // A text one byte longer holds a 25th word.
  fake::version_text = built + "xxxx";
  EXPECT_EQ(placement_random_u64("Physical"), fold(expected_hash(built + "xxxx", *block_) ^ 7));
}

TEST_F(placement_random_test, the_block_is_hashed_word_by_word) {
  steady_timer(0);
  std::memset(block_.get(), 0x5a, sizeof(handoff_block));
  block_->header_copy.record_chain = 0x1234;
  const u64 first = placement_random_u64("Physical");
  EXPECT_EQ(first, fold(expected_hash(fake::version_text, *block_)));

  // Every byte of the block counts, the last one included.
  for (size_t offset : {size_t{0}, size_t{0x1e8}, size_t{4095}}) {
    reinterpret_cast<u8*>(block_.get())[offset] ^= 0x80;
    EXPECT_NE(placement_random_u64("Physical"), first) << offset;
    reinterpret_cast<u8*>(block_.get())[offset] ^= 0x80;
  }
  EXPECT_EQ(placement_random_u64("Virtual"), first) << "the purpose changes nothing";
}

struct source_case {
  const char* name;
  bool rdrand;
  bool rdrand_works;
  bool tsc;
  bool timer_read;
};

TEST_F(placement_random_test, which_sources_are_mixed) {
  const std::vector<source_case> cases = {
      {"RDRAND and TSC", true, true, true, false},
      {"RDRAND alone", true, true, false, false},
      {"TSC alone", false, true, true, false},
      {"RDRAND failing ten times, TSC", true, false, true, false},
      {"RDRAND failing ten times, no TSC", true, false, false, true},
      {"neither", false, true, false, true},
  };
  for (const source_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_runtime_state();
    current_handoff_block = block_.get();
    set_features(c.rdrand, c.tsc);
    fake::machine.rdrand_works = c.rdrand_works;
    fake::machine.rdrand_values = {0x1111222233334444u, 0x9999u};
    fake::machine.tsc = 0x10000;
    fake::machine.tsc_step = 0x500;
    steady_timer(0x1234);

    u64 h = expected_hash(fake::version_text, *block_);
    if (c.rdrand && c.rdrand_works) h ^= 0x1111222233334444u;  // the first value only
    if (c.tsc) h ^= 0x10500;
    if (c.timer_read) h ^= 0x1234;
    EXPECT_EQ(placement_random_u64("Physical"), fold(h));
    EXPECT_EQ(timer_port_accesses(), c.timer_read ? 4 : 0);
    if (c.rdrand && c.rdrand_works) {
      EXPECT_EQ(fake::machine.rdrand_values.size(), 1u) << "one RDRAND that succeeds is enough";
    }
  }
}

TEST_F(placement_random_test, timer_read_back_sequence) {
  steady_timer(0xbeef);
  placement_random_u64("Physical");
  ASSERT_EQ(fake::machine.port_log.size(), 4u);
  const fake::port_event expected[] = {
      {0x43, 0xc2, 1, true}, {0x40, 0x34, 1, false}, {0x40, 0xef, 1, false}, {0x40, 0xbe, 1, false}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(fake::machine.port_log[i].port, expected[i].port) << i;
    EXPECT_EQ(fake::machine.port_log[i].value, expected[i].value) << i;
    EXPECT_EQ(fake::machine.port_log[i].width, 1) << i;
    EXPECT_EQ(fake::machine.port_log[i].write, expected[i].write) << i;
  }
}

TEST_F(placement_random_test, null_count_starts_over) {
  // Status bit 0x40: the counter has not loaded its count yet.
  script_timer({{0x74, 0x1111}, {0x40, 0x2222}, {0xff, 0x3333}, {0x34, 0x4444}, {0x34, 0x5555}});
  const u64 h = expected_hash(fake::version_text, *block_);
  EXPECT_EQ(placement_random_u64("Physical"), fold(h ^ 0x4444));
  EXPECT_EQ(control_writes(), 4);
}

// A timer that never loads its count (nothing answers on the ports: every
// read floats to 0xff) ends the read-back after its limit, with the count as
// last read.
TEST_F(placement_random_test, read_back_is_bounded) {
  fake::machine.port_reader = nullptr;
  const u64 h = expected_hash(fake::version_text, *block_);
  EXPECT_EQ(placement_random_u64("Physical"), fold(h ^ 0xffff));
  EXPECT_EQ(control_writes(), i8254_readback_limit);
  EXPECT_GE(i8254_readback_limit, 1000);

  fake::machine.port_log.clear();
  script_timer({{0x40, 0x1234}, {0x40, 0x2345}});
  EXPECT_EQ(placement_random_u64("Physical"), fold(h ^ 0x2345));
  EXPECT_EQ(control_writes(), i8254_readback_limit);
}

TEST_F(placement_random_test, two_calls_differ_only_through_the_timer) {
  script_timer({{0x34, 0x0102}, {0x34, 0x0304}});
  const u64 h = expected_hash(fake::version_text, *block_);
  const u64 a = placement_random_u64("Physical");
  const u64 b = placement_random_u64("Virtual");
  EXPECT_EQ(a, fold(h ^ 0x0102));
  EXPECT_EQ(b, fold(h ^ 0x0304));
  EXPECT_NE(a, b);
}

TEST_F(placement_random_test, timer_goes_through_port_access) {
  // Inside a TDX guest the table holds hypercall variants: every timer
  // access must use it.
  static std::vector<std::pair<u16, int>> seen;
  seen.clear();
  port_access.read8 = [](u16 port) -> u8 {
    seen.push_back({port, 0});
    return 0;
  };
  port_access.write8 = [](u8 value, u16 port) { seen.push_back({port, value}); };
  placement_random_u64("EFI");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (std::pair<u16, int>{0x43, 0xc2}));
  EXPECT_TRUE(fake::machine.port_log.empty());
}

}  // namespace
}  // namespace boot
