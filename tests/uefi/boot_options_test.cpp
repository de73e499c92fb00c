#include "boot/uefi/boot_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "boot/firmware/efi_memory.h"
#include "boot/uefi/stub_messages.h"
#include "tests/fake/fake_firmware.h"
#include "tests/support/firmware_fixture.h"

namespace boot {
namespace {

// The copy comes from the simulated firmware's pool, which logs every
// AllocatePool and FreePool and keeps each block it handed out.

// The threshold is constant-initialised, so this sees it before any test.
const s32 level_before_any_test = stub_log_level;

// The callback takes only the text and has no room for a context, so what it receives is gathered
// here. Each entry is a std::string of its own, because the text passed in need not outlive the
// parse, whose working copy is freed before it returns.
std::vector<std::string> efifb_texts;
void record_efifb(const char* text) { efifb_texts.emplace_back(text); }

// Every flag the parser writes, as one value to compare.
struct option_flags {
  // The defaults are the state with no option given. mem_encrypt has three values: 1 for on, -1
  // for off and 0 when no valid value was named.
  int nokaslr = 0;
  int log_level = stub_log_level_default;
  int noinitrd = 0;
  int no5lvl = 0;
  int mem_encrypt = 0;
  int nochunk = 0;
  int nosoftreserve = 0;
  int disable_early_pci_dma = 0;

  // The comparison covers each member, so a new flag is compared as soon as it is added here, but
  // it must also go into current_flags() and set_flags() or it will stay at its default.
  bool operator==(const option_flags&) const = default;
};

// gtest finds this operator by the argument's type and uses it to print both sides of a failed
// comparison.
std::ostream& operator<<(std::ostream& out, const option_flags& f) {
  return out << "{nokaslr " << f.nokaslr << ", level " << f.log_level << ", noinitrd "
             << f.noinitrd << ", no5lvl " << f.no5lvl << ", mem_encrypt " << f.mem_encrypt
             << ", nochunk " << f.nochunk << ", nosoftreserve " << f.nosoftreserve
             << ", disable_early_pci_dma " << f.disable_early_pci_dma << "}";
}

option_flags current_flags() {
  // The values are matched to the members by position, so their order must follow the declaration
  // of option_flags; two swapped entries would still compile.
  return {opt_nokaslr,    stub_log_level,    opt_noinitrd,      opt_no5lvl,
          opt_mem_encrypt, opt_nochunk,      opt_nosoftreserve, opt_disable_early_pci_dma};
}

void set_flags(const option_flags& f) {
  opt_nokaslr = static_cast<u8>(f.nokaslr);
  stub_log_level = f.log_level;
  opt_noinitrd = static_cast<u8>(f.noinitrd);
  opt_no5lvl = static_cast<u8>(f.no5lvl);
  opt_mem_encrypt = f.mem_encrypt;
  opt_nochunk = static_cast<u8>(f.nochunk);
  opt_nosoftreserve = static_cast<u8>(f.nosoftreserve);
  opt_disable_early_pci_dma = static_cast<u8>(f.disable_early_pci_dma);
}

class boot_options_test : public test::firmware_test {
 protected:
  void SetUp() override {
    test::firmware_test::SetUp();
    efifb_texts.clear();
  }

  efi_status parse_options(const char* command_line, efifb_options_parser efifb) {
    efi_status status = 0;
    run([&] { status = parse_efi_options(command_line, efifb); });
    return status;
  }

  // Parses a command line held in memory of exactly its size.
  efi_status parse(const std::string& text) {
    std::vector<char> line(text.begin(), text.end());
    line.push_back('\0');
    // The snapshot includes the terminator, so a write to any byte of the caller's line shows up,
    // even one that only ends a word.
    const std::vector<char> before = line;
    const efi_status status = parse_options(line.data(), record_efifb);
    EXPECT_EQ(line, before) << "the command line itself must stay as it was";
    return status;
  }

  // The sizes of the pool blocks asked for, in order, and every one a
  // block of loader data.
  std::vector<u64> requested() {
    // The log runs from the last start of the firmware, so a test that parses several lines must
    // restart it between them to see one line's sizes alone.
    std::vector<u64> sizes;
    for (const auto& call : fw().calls_of("AllocatePool")) {
      EXPECT_EQ(call.args[0], efi_loader_data);
      sizes.push_back(call.args[1]);
    }
    return sizes;
  }
};
BOOT_FIRMWARE_WORD_SIZES(boot_options_test);

// A case names only the fields that differ from the defaults. The parameter is a plain function
// pointer, so the lambdas passed in can't capture anything.
option_flags with(void (*change)(option_flags&)) {
  option_flags f;
  change(f);
  return f;
}

struct options_case {
  const char* command_line;
  option_flags expected;
};

// Options apply from left to right, so "quiet efi=debug" ends at level 10 and "efi=debug quiet" at
// 3. Every efi= list sets the chunk and soft-reserve switches afresh, which is why
// "efi=nosoftreserve efi=nochunk" leaves only nochunk. Matching is exact and case-sensitive, and a
// bare "--" ends the scan, while "--=1" is an ordinary unknown option.
const options_case options_cases[] = {
    {"", {}},
    {"root=/dev/sda1 ro", {}},
    {"nokaslr", with([](option_flags& f) { f.nokaslr = 1; })},
    {"nokaslr=0", with([](option_flags& f) { f.nokaslr = 1; })},
    {"  \tnokaslr \t ", with([](option_flags& f) { f.nokaslr = 1; })},
    {"\"nokaslr\"", with([](option_flags& f) { f.nokaslr = 1; })},
    {"NOKASLR nokaslrx xnokaslr", {}},
    {"quiet", with([](option_flags& f) { f.log_level = 3; })},
    {"quiet=no", with([](option_flags& f) { f.log_level = 3; })},
    {"quiet efi=debug", with([](option_flags& f) { f.log_level = 10; })},
    {"efi=debug quiet", with([](option_flags& f) { f.log_level = 3; })},
    {"noinitrd", with([](option_flags& f) { f.noinitrd = 1; })},
    {"no5lvl", with([](option_flags& f) { f.no5lvl = 1; })},
    {"mem_encrypt=on", with([](option_flags& f) { f.mem_encrypt = 1; })},
    {"mem_encrypt=off", with([](option_flags& f) { f.mem_encrypt = -1; })},
    {"mem_encrypt=off,on", with([](option_flags& f) { f.mem_encrypt = 1; })},
    {"mem_encrypt=on mem_encrypt=off", with([](option_flags& f) { f.mem_encrypt = -1; })},
    {"mem_encrypt=maybe", {}},
    {"mem_encrypt", {}},
    {"efi=nochunk", with([](option_flags& f) { f.nochunk = 1; })},
    {"efi=nochunk efi=debug", with([](option_flags& f) { f.log_level = 10; })},
    {"efi=nosoftreserve", with([](option_flags& f) { f.nosoftreserve = 1; })},
    {"efi=nosoftreserve efi=nochunk", with([](option_flags& f) { f.nochunk = 1; })},
    {"efi=nochunk,nosoftreserve,debug", with([](option_flags& f) {
       f.nochunk = 1;
       f.nosoftreserve = 1;
       f.log_level = 10;
     })},
    {"efi=\"nochunk,debug\"", with([](option_flags& f) {
       // The quotes are removed before the value is split at its commas, so both elements are
       // recognised.
       f.nochunk = 1;
       f.log_level = 10;
     })},
    {"efi=disable_early_pci_dma", with([](option_flags& f) { f.disable_early_pci_dma = 1; })},
    {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
    {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
    {"efi=disable_early_pci_dma efi=nochunk", with([](option_flags& f) {
       // The DMA switch from the first list survives the second, unlike the chunk switch in
       // "efi=nochunk efi=debug".
       f.disable_early_pci_dma = 1;
       f.nochunk = 1;
     })},
    {"efi=NoChunk,nochunkx,xnochunk,nochunk_,unknown", {}},
    {"efi", {}},
    {"efi=", {}},
    {"efi=,nochunk", with([](option_flags& f) { f.nochunk = 1; })},
    {"-- nokaslr", {}},
    {"quiet -- nokaslr", with([](option_flags& f) { f.log_level = 3; })},
    {"--=1 nokaslr", with([](option_flags& f) { f.nokaslr = 1; })},
    {"nokaslr noinitrd no5lvl quiet mem_encrypt=off efi=nochunk,disable_early_pci_dma",
     with([](option_flags& f) {
       f.nokaslr = 1;
       f.noinitrd = 1;
       f.no5lvl = 1;
       f.log_level = 3;
       f.mem_encrypt = -1;
       f.nochunk = 1;
       f.disable_early_pci_dma = 1;
     })},
};

TEST_P(boot_options_test, EachCommandLineSetsExactlyItsFlags) {
  for (const options_case& c : options_cases) {
    SCOPED_TRACE(c.command_line);
    // SetUp runs once per test, not once per row, so the flags have to be cleared here or one
    // row's result would leak into the next.
    set_flags({});
    ASSERT_EQ(parse(c.command_line), efi_status_64::success);
    EXPECT_EQ(current_flags(), c.expected);
  }
}

// Command lines parsed over flags that earlier options already set.
struct later_case {
  const char* name;
  option_flags earlier;
  const char* command_line;
  option_flags expected;
};

// The fields the later cases may touch all hold values other than their defaults, so a flag
// wrongly cleared can be told from one left alone.
option_flags earlier_settings() {
  return with([](option_flags& f) {
    f.nokaslr = 1;
    f.log_level = 3;
    f.mem_encrypt = -1;
    f.nochunk = 1;
    f.nosoftreserve = 1;
    f.disable_early_pci_dma = 1;
  });
}

const later_case later_cases[] = {
    // The chunk and soft-reserve switches say what the last list holds; the
    // DMA switch, the threshold and mem_encrypt change only when named.
    {"an efi list without its elements", earlier_settings(), "efi=unknown",
     with([](option_flags& f) {
       // Starting from the earlier settings means that only the fields the list is expected to
       // change are written below.
       f = earlier_settings();
       f.nochunk = 0;
       f.nosoftreserve = 0;
     })},
    {"efi=debug", earlier_settings(), "efi=debug", with([](option_flags& f) {
       f = earlier_settings();
       f.nochunk = 0;
       f.nosoftreserve = 0;
       f.log_level = 10;
     })},
    {"an unknown mem_encrypt value", earlier_settings(), "mem_encrypt=maybe", earlier_settings()},
    {"nothing of ours", earlier_settings(), "root=/dev/sda1 efi mem_encrypt", earlier_settings()},
};

TEST_P(boot_options_test, LaterOptionsChangeOnlyWhatTheyName) {
  for (const later_case& c : later_cases) {
    SCOPED_TRACE(c.name);
    set_flags(c.earlier);
    ASSERT_EQ(parse(c.command_line), efi_status_64::success);
    EXPECT_EQ(current_flags(), c.expected);
  }
}

TEST_P(boot_options_test, NoCommandLineChangesNothingAndTakesNoMemory) {
  // Flags other than the defaults show that a null line doesn't reset them either. parse() builds
  // its line from a string and can't pass null, so parse_options() is called directly.
  set_flags(earlier_settings());
  EXPECT_EQ(parse_options(nullptr, record_efifb), efi_status_64::success);
  EXPECT_EQ(current_flags(), earlier_settings());
  EXPECT_TRUE(requested().empty());
}

TEST_P(boot_options_test, TheCopyIsReleasedOnceAndSizedForTheText) {
  ASSERT_EQ(parse("nokaslr quiet"), efi_status_64::success);
  // "nokaslr quiet" is 7 + 1 + 5 = 13 characters, and the terminator makes 14.
  EXPECT_EQ(requested(), std::vector<u64>{14});
  // The one block handed out is the one freed (the firmware refuses any
  // other), and nothing stays allocated.
  ASSERT_EQ(fw().count("FreePool"), 1u);
  ASSERT_EQ(fw().freed_pool.size(), 1u);
  EXPECT_EQ(fw().freed_pool[0].bytes, 14u);
  EXPECT_TRUE(fw().pool().empty());
}

TEST_P(boot_options_test, AFailedAllocationAppliesNothingAndReturnsItsStatus) {
  // All three words would set a flag if the parser fell back to reading the caller's line, so
  // unchanged defaults prove that nothing was applied.
  fw().fail("AllocatePool", efi_status_64::out_of_resources);
  EXPECT_EQ(parse("nokaslr quiet efi=nochunk"), efi_status_64::out_of_resources);
  EXPECT_EQ(current_flags(), option_flags{});
  EXPECT_EQ(fw().count("FreePool"), 0u);
}

TEST_P(boot_options_test, OnlyTheFirst2047BytesAreLookedAt) {
  struct limit_case {
    u64 filler;  // bytes before the blank that precedes the word
    const char* word;
    int expected_nokaslr;
  };
  // With 2039 filler bytes the blank is byte 2039 and the word fills bytes 2040 to 2046, the last
  // ones kept. One more filler byte pushes the final "r" to byte 2047, and the third row confirms
  // that the shortened word matches nothing.
  const limit_case cases[] = {
      {2039, "nokaslr", 1},  // the word ends at byte 2046
      {2040, "nokaslr", 0},  // byte 2047 is cut: the parser sees "nokasl"
      {2040, "nokasl", 0},
      {3000, "nokaslr", 0},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.filler);
    set_flags({});
    // A fresh firmware empties the call log, so requested() holds this row's single allocation.
    restart_firmware();
    ASSERT_EQ(parse(std::string(c.filler, 'a') + " " + c.word), efi_status_64::success);
    EXPECT_EQ(opt_nokaslr, c.expected_nokaslr);
    const u64 whole = c.filler + 1 + std::strlen(c.word);
    // The block is the kept text plus a terminator. Each row here reaches 2047 bytes or more, so
    // each one asks for 2048: for 2039 filler bytes, 2039 + 1 + 7 = 2047, plus 1.
    EXPECT_EQ(requested(), std::vector<u64>{std::min<u64>(whole, 2047) + 1});
  }
}

TEST_P(boot_options_test, TheCutEndsAWordThatCrossesTheLimit) {
  // "efi=nochunk,nosoftreserve" cut after "efi=nochunk,nosoft": the list
  // still holds nochunk, and the cut element is no known one.
  const std::string list = "efi=nochunk,nosoftreserve";
  // The kept part "efi=nochunk,nosoft" is 18 bytes long. 2028 filler bytes and a blank put the
  // list at byte 2029, and 2029 + 18 = 2047 is exactly the limit.
  const std::string line = std::string(2047 - 18 - 1, 'x') + " " + list;
  ASSERT_EQ(parse(line), efi_status_64::success);
  EXPECT_EQ(opt_nochunk, 1);
  EXPECT_EQ(opt_nosoftreserve, 0);
}

TEST_P(boot_options_test, VideoEfifbValuesReachTheGraphicsParserInOrder) {
  ASSERT_EQ(parse("video=efifb:list video=vesafb:mtrr video=efifb video=efifb: video "
                  "video=efifb:mode=2,auto -- video=efifb:late"),
            efi_status_64::success);
  // Only values starting with "efifb:" are passed on, without that prefix. "video=efifb" has no
  // colon and gives nothing, "video=efifb:" gives an empty text, commas stay in place, and the
  // option after "--" is not reached.
  EXPECT_EQ(efifb_texts, (std::vector<std::string>{"list", "", "mode=2,auto"}));
}

TEST_P(boot_options_test, WithoutAGraphicsParserVideoOptionsAreSkipped) {
  // The word behind the video option shows that the scan goes on after skipping it.
  std::string line = "video=efifb:list nokaslr";
  std::vector<char> text(line.begin(), line.end());
  text.push_back('\0');
  ASSERT_EQ(parse_options(text.data(), nullptr), efi_status_64::success);
  EXPECT_EQ(opt_nokaslr, 1);
}

TEST_P(boot_options_test, ApplyWorksOnTheCopyItIsGiven) {
  // The text is a writable array because the function takes a copy it may change; it asks the
  // firmware for no memory of its own.
  char copy[] = "nokaslr efi=nosoftreserve";
  apply_efi_options(copy, nullptr);
  EXPECT_EQ(opt_nokaslr, 1);
  EXPECT_EQ(opt_nosoftreserve, 1);
  EXPECT_TRUE(requested().empty());
}

TEST_P(boot_options_test, SpecificPurposeMemoryIsHonouredUnlessNoSoftReserve) {
  EXPECT_TRUE(honour_specific_purpose());
  ASSERT_EQ(parse("efi=nosoftreserve"), efi_status_64::success);
  EXPECT_FALSE(honour_specific_purpose());
  // The new efi= list doesn't name nosoftreserve, so it clears the switch and the memory is
  // honoured again.
  ASSERT_EQ(parse("efi=nochunk"), efi_status_64::success);
  EXPECT_TRUE(honour_specific_purpose());
}

TEST(stub_log_level_test, TheThresholdStartsAtFive) {
  // Read before any test has run: the image's initialised value.
  EXPECT_EQ(level_before_any_test, 5);
}

}  // namespace
}  // namespace boot
