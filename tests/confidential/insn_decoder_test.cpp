// Tests of the instruction decoder and its attribute tables: the telling
// table entries, the lookups, the decoder's worked examples and edge cases,
// the stage protocol, and a guard page behind the last byte of the buffer.
#include "boot/confidential/insn_decoder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "boot/runtime/string_lib.h"
#include "tests/support/runtime_fixture.h"

namespace boot {
namespace {

using bytes = std::vector<u8>;

// Every test in the suite starts with the table pointers filled, because the lookups return 0 or
// only the common attributes while a pointer slot is null. A test that wants the unfilled state
// has to reset it itself, as lookups_before_the_pointers_are_filled_give_0 does.
class insn_test : public test::runtime_test {
 protected:
  void SetUp() override {
    // The base set-up comes first and the pointers are filled on top of the state it leaves. The
    // reset used by one test below clears the same slots, so filling must come after anything that
    // resets runtime state.
    runtime_test::SetUp();
    init_attr_table_pointers();
  }
};

std::string hex(const bytes& b) {
  std::string s;
  // Four chars hold exactly one step of output: two hex digits, the space and the terminating NUL.
  // A u8 cannot print wider than two digits, so 0xff becomes "ff " and fits.
  char buf[4];
  for (u8 v : b) {
    snprintf(buf, sizeof(buf), "%02x ", v);
    s += buf;
  }
  return s;
}

// ---- Attribute words --------------------------------------------------------

enum class where { one_byte, two_byte, map_0f38, group, avx };

// One expected attribute word and the place to find it. The meaning of the two indices depends on
// the table, and raw_word is what maps them to the subscripts.
struct word_case {
  const char* name;
  where table;
  u32 index_a;  // prefix id, group id or map
  u32 index_b;  // pp for avx, prefix id for groups
  // For opcode maps this is the opcode byte. For groups it is the reg field of the ModRM byte, so
  // it runs from 0 to 7: "group 11 /5" has position 5.
  u32 position;
  u32 word;
};

// Reads the arrays directly instead of going through escape_attr, group_attr and avx_attr, so a
// wrong entry and a wrong lookup show up in different tests. There is no null check here: a row
// may name only a slot that init_attr_table_pointers fills, so pp 1 of map 7 could not be listed.
u32 raw_word(const word_case& c) {
  switch (c.table) {
    case where::one_byte: return one_byte_attr_table[c.position].word;
    // The first subscript is the value of the escape field: 1 is the map behind 0x0f, 2 the one
    // behind 0x0f 0x38. The second is the mandatory prefix id, 0 for no prefix, 1 for 0x66, 2 for
    // 0xf3 and 3 for 0xf2.
    case where::two_byte: return escape_attr_tables[1][c.index_a][c.position].word;
    case where::map_0f38: return escape_attr_tables[2][c.index_a][c.position].word;
    case where::group: return group_attr_tables[c.index_a][c.index_b][c.position].word;
    case where::avx: return avx_attr_tables[c.index_a][c.index_b][c.position].word;
  }
  // Reached only for a value outside the enumerators. All ones cannot equal an expected word,
  // since several bits are 0 throughout the tables.
  return ~0u;
}

// Whole words are compared, so an extra bit fails as surely as a lost one. Two can be read off the
// other tests: 0x0f 0x01 is 0x8580, which is the ModRM bit 0x8000 plus group 11 shifted left by 7
// (0x580). CALL rel is 0x816000, which is 0x800000 for no_rex2, 0x10000 for force64 and 0x6000 for
// the immediate kind that TEST in group 0xf7 /0 also adds.
TEST_F(insn_test, telling_table_entries) {
  const word_case cases[] = {
      {"0x0f escape", where::one_byte, 0, 0, 0x0f, 0x20},
      {"0x66 operand size", where::one_byte, 0, 0, 0x66, 0x1},
      {"0x67 address size", where::one_byte, 0, 0, 0x67, 0xb},
      {"0xf3", where::one_byte, 0, 0, 0xf3, 0x2},
      {"0xf2", where::one_byte, 0, 0, 0xf2, 0x3},
      {"0xf0", where::one_byte, 0, 0, 0xf0, 0x4},
      {"REX 0x40", where::one_byte, 0, 0, 0x40, 0xc},
      {"REX 0x4f", where::one_byte, 0, 0, 0x4f, 0xc},
      {"EVEX / BOUND", where::one_byte, 0, 0, 0x62, 0x800f},
      {"VEX3 / LES", where::one_byte, 0, 0, 0xc4, 0x800e},
      {"VEX2 / LDS", where::one_byte, 0, 0, 0xc5, 0x800d},
      {"REX2 / AAD", where::one_byte, 0, 0, 0xd5, 0x1010},
      {"XOP / POP", where::one_byte, 0, 0, 0x8f, 0x18111},
      {"PUSH ES", where::one_byte, 0, 0, 0x06, 0x4000000},
      {"CALLF", where::one_byte, 0, 0, 0x9a, 0x4005000},
      {"group 1 Eb,Ib", where::one_byte, 0, 0, 0x80, 0x9080},
      {"MOV moffs", where::one_byte, 0, 0, 0xa1, 0x840000},
      {"MOV r,imm", where::one_byte, 0, 0, 0xb8, 0x7000},
      {"ENTER", where::one_byte, 0, 0, 0xc8, 0x22000},
      {"IN AL,imm8", where::one_byte, 0, 0, 0xe4, 0x801000},
      {"IN AL,DX", where::one_byte, 0, 0, 0xec, 0x800000},
      {"CALL rel", where::one_byte, 0, 0, 0xe8, 0x816000},
      {"0x0f 0x01", where::two_byte, 0, 0, 0x01, 0x8580},
      {"0x0f 0x10", where::two_byte, 0, 0, 0x10, 0x188000},
      {"RDTSC", where::two_byte, 0, 0, 0x31, 0x800000},
      {"CPUID", where::two_byte, 0, 0, 0xa2, 0},
      {"0x0f 0x38", where::two_byte, 0, 0, 0x38, 0x40},
      {"0x0f 0x3a", where::two_byte, 0, 0, 0x3a, 0x60},
      {"0x0f 0xb8 no prefix", where::two_byte, 0, 0, 0xb8, 0x80000},
      {"0x0f 0xb8 0xf3", where::two_byte, 2, 0, 0xb8, 0x8000},
      {"ANDN", where::map_0f38, 0, 0, 0xf2, 0x308000},
      {"EVEX map 4 0x01", where::avx, 4, 0, 0x01, 0x2588000},
      {"map 7 0xf8 pp 0", where::avx, 7, 0, 0xf8, 0x80000},
      {"map 7 0xf8 pp 2", where::avx, 7, 2, 0xf8, 0x10b000},
      {"map 7 0xf8 pp 3", where::avx, 7, 3, 0xf8, 0x10b000},
      {"group 11 /5 no prefix", where::group, 11, 0, 5, 0x80000},
      {"group 11 /5 0xf3", where::group, 11, 2, 5, 0x8000},
      {"group 31 /0", where::group, 31, 0, 0, 0x10b000},
      {"group 31 /1", where::group, 31, 0, 1, 0x10b000},
  };
  for (const word_case& c : cases) EXPECT_EQ(raw_word(c), c.word) << c.name << std::hex;
}

// Checks the markings in two strengths. The force64 lists are samples that must carry the flag,
// and other positions may carry it too. For invalid64, second_imm, moffset and no_rex2 the loop
// over 256 opcodes demands equality, so a flag on an unlisted opcode fails as well.
TEST_F(insn_test, derived_markings_follow_the_maps) {
  // force64: the default- and forced-64-bit positions.
  for (u32 op : {0x50u, 0x57u, 0x5fu, 0x6au, 0x8fu, 0x9cu, 0x9du, 0xc2u, 0xc9u, 0xe0u, 0xe3u,
                 0xe8u, 0xe9u, 0xebu})
    EXPECT_TRUE(one_byte_attr_table[op].force64()) << std::hex << op;
  for (u32 op : {0x80u, 0x8fu, 0xa0u, 0xa1u, 0xa8u, 0xa9u})
    EXPECT_TRUE(escape_attr_tables[1][0][op].force64()) << std::hex << op;
  // The members /2, /4 and /6 of group 9, reached through opcode 0xff, are near CALL, near JMP and
  // PUSH, whose operands are 64-bit in 64-bit mode.
  for (u32 reg : {2u, 4u, 6u}) EXPECT_TRUE(group_attr_tables[9][0][reg].force64()) << reg;
  // invalid64: exactly the listed one-byte positions.
  const u32 invalid[] = {0x06, 0x07, 0x0e, 0x16, 0x17, 0x1e, 0x1f, 0x27, 0x2f,
                         0x37, 0x3f, 0x60, 0x61, 0x82, 0x9a, 0xce, 0xd4, 0xea};
  for (u32 op = 0; op < 256; ++op) {
    bool listed = false;
    // The comparison binds tighter than the compound assignment, so this collects whether op
    // equals one of the list's entries.
    for (u32 i : invalid) listed |= i == op;
    EXPECT_EQ(one_byte_attr_table[op].invalid64(), listed) << std::hex << op;
    EXPECT_EQ(one_byte_attr_table[op].second_imm(), op == 0xc8) << std::hex << op;
    EXPECT_EQ(one_byte_attr_table[op].moffset(), op >= 0xa0 && op <= 0xa3) << std::hex << op;
    // The REX2 restriction goes by whole rows of sixteen opcodes, and the high nibble is the row:
    // 0xe8 >> 4 is 0xe, so CALL rel32 is marked, while 0xb8 in row 0xb is not.
    u32 row = op >> 4;
    EXPECT_EQ(one_byte_attr_table[op].no_rex2(), row == 0x7 || row == 0xa || row == 0xe)
        << std::hex << op;
  }
  // Bits 24 and 27-31 are 0 everywhere; prefix kinds only in the one-byte map,
  // escapes only at 0x0f and at 0x38/0x3a of the two-byte map.
  for (int t = 0; t < opcode_table_count; ++t)
    for (u32 op = 0; op < 256; ++op) {
      insn_attr a = insn_attr_tables.opcode[t].entry[op];
      // The mask 0xf9000000 is binary 1111 1001 in the top byte, which covers bits 31 to 27 and
      // bit 24. Bits 26 and 25 stay out of it because they are in use: 0x4000000 marks invalid64,
      // for one.
      EXPECT_EQ(a.word & 0xf9000000u, 0u) << t << " " << op;
      EXPECT_EQ(a.prefix_kind(), 0u) << t << " " << op;
      // The first four tables are the ones allowed to hold the two further escapes. The two
      // positions are exempted rather than required to escape, which leaves their exact words to
      // telling_table_entries.
      bool escape_position = t < 4 && (op == 0x38 || op == 0x3a);
      if (!escape_position) {
        EXPECT_EQ(a.escape(), 0u) << t << " " << op;
      }
      // A group member is picked by the reg field of the ModRM byte, so a group entry without the
      // ModRM flag could not be resolved.
      if (a.group() != 0) {
        EXPECT_TRUE(a.has_modrm()) << t << " " << op;
      }
    }
  for (u32 op = 0; op < 256; ++op) {
    insn_attr a = one_byte_attr_table[op];
    EXPECT_EQ(a.word & 0xf9000000u, 0u) << op;
    EXPECT_EQ(a.escape() != 0, op == 0x0f) << op;
    if (a.group() != 0) {
      EXPECT_TRUE(a.has_modrm()) << op;
    }
  }
}

// Counts filled slots and the different tables they point to. Maps 1 to 3 of the AVX array add 3 x
// 4 = 12 slots but no new table, and 78 - 12 = 66, so the remaining filled slots must each point
// to a table of their own. Two slots wired to the same table by mistake would lower the second
// number while leaving the first alone.
TEST_F(insn_test, pointer_arrays_fill_78_slots_with_66_tables) {
  std::vector<const insn_attr*> distinct;
  int slots = 0;
  // Null slots are skipped. The slot is counted before the search for duplicates, so a repeated
  // table still adds to slots but not to distinct.
  auto count = [&](const insn_attr* p) {
    if (p == nullptr) return;
    ++slots;
    for (const insn_attr* d : distinct)
      if (d == p) return;
    distinct.push_back(p);
  };
  // Maps 1-3 of the AVX array repeat the escape tables: count them once.
  for (auto& row : escape_attr_tables)
    for (const insn_attr* p : row) count(p);
  for (int map = 1; map < 32; ++map)
    for (int pp = 0; pp < 4; ++pp) {
      if (map <= 3) {
        // Pointer equality, not equal contents: the escape and AVX arrays must share the very same
        // tables for these maps. The slots are added by hand here because the loop above has
        // already passed the tables to count.
        EXPECT_EQ(avx_attr_tables[map][pp], escape_attr_tables[map][pp]);
        ++slots;
      } else {
        count(avx_attr_tables[map][pp]);
      }
    }
  for (const insn_attr* p : xop_attr_tables) count(p);
  for (auto& row : group_attr_tables)
    for (const insn_attr* p : row) count(p);
  EXPECT_EQ(slots, 78);
  EXPECT_EQ(distinct.size(), 66u);
  // Both null slots matter to avx_attr, which has to turn them into the word 0: map 7 has no table
  // for pp 1, and map 0 has none for pp 0.
  EXPECT_EQ(avx_attr_tables[7][1], nullptr);
  EXPECT_EQ(avx_attr_tables[0][0], nullptr);

  // Running it again writes the same values.
  const insn_attr* before = group_attr_tables[24][2];
  init_attr_table_pointers();
  EXPECT_EQ(group_attr_tables[24][2], before);
}

// Exercises the lookup functions with the pointers filled, mainly where they fall back. An entry
// with the variant bit 0x80000 is looked up again in the table of its prefix, so 0xb8 gives
// 0x80000 without a prefix and 0x8000 under 0xf3. An entry without that bit, such as 0x31, is
// returned whatever the prefix is.
TEST_F(insn_test, lookups) {
  insn_attr two_byte_escape = one_byte_attr_table[0x0f];
  // The word of 0x0f 0x01 carries group 11. In the calls below the ModRM byte selects the member
  // by bits 3 to 5: 0xf9 is 11 111 001, member 7, and 0xe8 is 11 101 000, member 5.
  insn_attr grp11 = escape_attr(0x01, 0, two_byte_escape);
  struct {
    const char* name;
    u32 got;
    u32 want;
  } cases[] = {
      {"escape 0xb8 with 0xf3", escape_attr(0xb8, 2, two_byte_escape).word, 0x8000},
      {"escape 0xb8 no prefix", escape_attr(0xb8, 0, two_byte_escape).word, 0x80000},
      {"escape without variants ignores the prefix", escape_attr(0x31, 3, two_byte_escape).word,
       0x800000},
      {"escape with an empty variant", escape_attr(0x54, 2, two_byte_escape).word, 0},
      {"non-escaping word", escape_attr(0x00, 0, insn_attr{0x9080}).word, 0},
      {"RDTSCP", group_attr(0xf9, 0, grp11).word, 0x8000},
      {"group 11 /5 under 0xf3", group_attr(0xe8, 2, grp11).word, 0x8000},
      {"group 11 /5 under 0xf2: no table", group_attr(0xe8, 3, grp11).word, 0x8000},
      {"group 1 has no tables", group_attr(0xc0, 0, one_byte_attr_table[0x80]).word, 0x1000 | 0x8000},
      {"group member adds its immediate",
       group_attr(0xc0, 0, one_byte_attr_table[0xf7]).word, 0x8000 | 0x6000},
      {"group 9 /2 adds force64", group_attr(0xd0, 0, one_byte_attr_table[0xff]).word,
       0x8000 | 0x10000},
      {"avx map 7 pp 1", avx_attr(0xf8, 7, 1).word, 0},
      {"avx map 7 pp 2", avx_attr(0xf8, 7, 2).word, 0x10b000},
      {"avx map 0", avx_attr(0x58, 0, 0).word, 0},
      {"avx map 32", avx_attr(0x58, 32, 0).word, 0},
      {"avx pp 4", avx_attr(0x58, 1, 4).word, 0},
      {"avx pp selects its table", avx_attr(0x58, 1, 2).word, 0x108000},
      {"avx group stays in the pp 0 table", avx_attr(0x71, 1, 1).word,
       (16u << 7) | 0x8000},
  };
  // The result of group_attr is the member's word joined with the common bits of the opcode's
  // word, with the group number dropped. Opcode 0x80 shows it: 0x9080 goes in and 0x9000 comes
  // out. For avx_attr, maps outside 1 to 31 and pp values above 3 must give 0 instead of indexing
  // beyond the array.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(insn_test, lookups_before_the_pointers_are_filled_give_0) {
  test::reset_runtime_state();  // back to the image's start: every slot 0
  EXPECT_EQ(escape_attr(0x10, 0, one_byte_attr_table[0x0f]).word, 0u);
  // group_attr without a table returns the common attributes.
  EXPECT_EQ(group_attr(0xd0, 0, one_byte_attr_table[0xff]).word, 0x8000u);
  // Map 1 shares its tables with the escape array and map 4 has its own, so the two calls cover
  // both kinds of AVX slot while they are null.
  EXPECT_EQ(avx_attr(0x58, 1, 0).word, 0u);
  EXPECT_EQ(avx_attr(0x01, 4, 0).word, 0u);
  // The one-byte map needs no pointer: a decode gets as far as the escape.
  decoded_insn insn;
  // A one-byte instruction decodes in full without any pointer, because one_byte_attr_table is an
  // array of its own and not reached through a slot.
  const u8 nop[] = {0x90};
  EXPECT_EQ(decode_insn(&insn, nop, 1, decode_mode_64), 0);
  const u8 cpuid[] = {0x0f, 0xa2};
  EXPECT_EQ(decode_insn(&insn, cpuid, 2, decode_mode_64), 0);
  // The word of CPUID is 0 in the filled tables too, so the decode succeeds with the same length
  // either way. This shows that a null slot yields an empty word and not a crash.
  EXPECT_EQ(insn.attr.word, 0u);
}

// ---- Decoding ---------------------------------------------------------------

struct decode_case {
  // Names the case in the failure trace, next to the bytes in hex.
  const char* name;
  bytes code;
  int mode;
  // Differs from the size of the code when a case needs spare bytes behind the limit. "Marker cut
  // by the buffer" passes 4 of its 5 bytes, so the marker does not fit and the plain two-byte UD2
  // is decoded.
  int length;  // -1: the size of `code`
  int result;
  // Compared only when the decode succeeds.
  int insn_length;
  // Checked for failing cases too, as are the address size and the two prefix counts. For a
  // failure the expected value is what the stages had settled before they stopped: {0x48} alone
  // already gives 8.
  int operand_size;
  int address_size;
  // Holds opcode bytes including legacy escapes, such as 0x0f 0x3a 0x0f. Under VEX, XOP, EVEX and
  // REX2 the map comes from the prefix, so a single byte is listed there.
  bytes opcode;
  int modrm;         // -1: none
  // Number of bytes read for the immediate, 0 when there is none. An eight-byte immediate or
  // offset is split into two halves of four, low half first: bytes 1 to 8 give 0x04030201 here and
  // 0x08070605 in the second one.
  int imm1_count;
  // The first immediate is sign-extended, so the bytes fe ff give -2 and the port byte 0x80 gives
  // -128. A far pointer's selector in the second immediate is not: ff ff stays 0xffff.
  s32 imm1;
  int imm2_count;
  s32 imm2;
  // Counts legacy prefix bytes with repeats, so fourteen times 0x66 is 14. REX, REX2, VEX, XOP and
  // EVEX bytes are not included.
  int prefix_count;
  // Length of the forced emulation marker, 0x0f 0x0b followed by three letters: 5 when present,
  // otherwise 0. Its bytes count toward the instruction length, so marker plus CPUID is 7.
  int forced;
  // The final word, after escape, group and AVX lookups have been applied.
  u32 attr;          // checked when `check_attr`
  bool check_attr;
};

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The parentheses select the constructor that takes a count and a value. Braces would ask for a
// list of two elements instead.
bytes repeat(u8 b, int n) { return bytes(static_cast<size_t>(n), b); }

// Several cases sit on a limit. Fourteen 0x66 and a NOP make exactly 15 bytes and decode, while
// fifteen 0x66 use up the maximum before an opcode and give error_no_data even though the buffer
// has 20 bytes. Six 0x66, 0x48 0xb8 and an eight-byte immediate would need 16 and fail the same
// way. Four distinct legacy prefixes are accepted, and a fifth distinct one is taken as the
// opcode.
std::vector<decode_case> decode_cases() {
  // Many byte strings change meaning with the mode. In 32-bit code 0xc4 is VEX3 only when the top
  // two bits of the next byte are set: 0xe1 qualifies, while 0x00 is the ModRM byte of LES. 0xd5
  // is REX2 in 64-bit code and AAD in 32-bit code.
  const int m32 = decode_mode_32, m64 = decode_mode_64;
  // For VEX3 and XOP the low five bits of the second byte are the map: 0xe9 is map 9, 0xeb is 11,
  // which has no table, and 0xe0 is map 0. In EVEX map 4, pp 1 (0x7d) makes the operand 16-bit and
  // the immediate two bytes, and W (0xfd) makes it 64-bit with an immediate of four bytes.
  return {
      {"length 0", {0x90}, m64, 0, error_no_data, 0, 4, 8, {}, -1, 0, 0, 0, 0, 0, 0, 0, false},
      {"14 x 0x66 + NOP with length 20", cat({repeat(0x66, 14), {0x90}, repeat(0xcc, 5)}), m64, 20,
       0, 15, 2, 8, {0x90}, -1, 0, 0, 0, 0, 14, 0, 0, false},
      {"15 x 0x66 + NOP", cat({repeat(0x66, 15), {0x90}, repeat(0xcc, 4)}), m64, 20, error_no_data,
       0, 2, 8, {}, -1, 0, 0, 0, 0, 15, 0, 0, false},
      {"repeated 0x66 toggles once", {0x66, 0x66, 0xb8, 0x34, 0x12}, m64, -1, 0, 5, 2, 8, {0xb8},
       -1, 2, 0x1234, 0, 0, 2, 0, 0, false},
      {"fifth distinct prefix is the opcode", {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x90}, m32, -1, 0, 5, 4,
       4, {0x64}, -1, 0, 0, 0, 0, 4, 0, 0x8, true},
      {"forced emulation prefix xen", {0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2}, m64, -1, 0, 7, 4, 8,
       {0x0f, 0xa2}, -1, 0, 0, 0, 0, 0, 5, 0, true},
      {"forced emulation prefix jzq", {0x0f, 0x0b, 'j', 'z', 'q', 0x0f, 0x31}, m32, -1, 0, 7, 4, 4,
       {0x0f, 0x31}, -1, 0, 0, 0, 0, 0, 5, 0x800000, true},
      {"marker cut by the buffer is UD2", {0x0f, 0x0b, 'x', 'e', 'n'}, m64, 4, 0, 2, 4, 8,
       {0x0f, 0x0b}, -1, 0, 0, 0, 0, 0, 0, 0, true},
      {"REX.W mov imm64", {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, m64, -1, 0, 10, 8, 8, {0xb8}, -1, 4,
       0x04030201, 4, 0x08070605, 0, 0, 0x7000, true},
      {"0xc5 after REX is LDS", {0x48, 0xc5, 0xc0}, m64, -1, 0, 3, 8, 8, {0xc5}, 0xc0, 0, 0, 0, 0, 0,
       0, 0x800d, true},
      {"moffset 64", {0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, m64, -1, 0, 9, 4, 8, {0xa1}, -1, 4, 0x04030201,
       4, 0x08070605, 0, 0, 0, false},
      {"moffset with 0x67", {0x67, 0xa1, 1, 2, 3, 4}, m64, -1, 0, 6, 4, 4, {0xa1}, -1, 4, 0x04030201,
       0, 0, 1, 0, 0, false},
      {"moffset 16 in 32-bit code", {0x67, 0xa0, 0xfe, 0xff}, m32, -1, 0, 4, 4, 2, {0xa0}, -1, 2, -2,
       0, 0, 1, 0, 0, false},
      {"invalid in 64-bit mode", {0x06, 0x90}, m64, -1, 0, 1, 4, 8, {0x06}, -1, 0, 0, 0, 0, 0, 0,
       0x4000000, true},
      {"valid in 32-bit mode", {0x06, 0x90}, m32, -1, 0, 1, 4, 4, {0x06}, -1, 0, 0, 0, 0, 0, 0,
       0x4000000, true},
      {"far call with 0x66", {0x66, 0x9a, 0x34, 0x12, 0x78, 0x56}, m32, -1, 0, 6, 2, 4, {0x9a}, -1,
       2, 0x1234, 2, 0x5678, 1, 0, 0, false},
      {"far call selector zero-extended", {0x9a, 1, 2, 3, 4, 0xff, 0xff}, m32, -1, 0, 7, 4, 4,
       {0x9a}, -1, 4, 0x04030201, 2, 0xffff, 0, 0, 0, false},
      {"LES in 32-bit code", {0xc4, 0x00}, m32, -1, 0, 2, 4, 4, {0xc4}, 0x00, 0, 0, 0, 0, 0, 0, 0,
       false},
      {"VEX3 in 32-bit code", {0xc4, 0xe1, 0x79, 0x6e, 0xc0}, m32, -1, 0, 5, 4, 4, {0x6e}, 0xc0, 0,
       0, 0, 0, 0, 0, 0x108000, true},
      {"ENTER", {0xc8, 0x10, 0x00, 0x01}, m64, -1, 0, 4, 4, 8, {0xc8}, -1, 2, 0x10, 1, 1, 0, 0, 0,
       false},
      {"CALL rel32 is 64-bit", {0xe8, 1, 2, 3, 4}, m64, -1, 0, 5, 8, 8, {0xe8}, -1, 4, 0x04030201, 0,
       0, 0, 0, 0, false},
      {"CALL rel32 ignores 0x66", {0x66, 0xe8, 1, 2, 3, 4}, m64, -1, 0, 6, 8, 8, {0xe8}, -1, 4,
       0x04030201, 0, 0, 1, 0, 0, false},
      {"CALL rel16 in 32-bit code", {0x66, 0xe8, 0xfe, 0xff}, m32, -1, 0, 4, 2, 4, {0xe8}, -1, 2, -2,
       0, 0, 1, 0, 0, false},
      {"POP with ModRM", {0x8f, 0xc0}, m64, -1, 0, 2, 8, 8, {0x8f}, 0xc0, 0, 0, 0, 0, 0, 0, 0, false},
      {"XOP map 9", {0x8f, 0xe9, 0x78, 0x01, 0xc8}, m64, -1, 0, 5, 4, 8, {0x01}, 0xc8, 0, 0, 0, 0, 0,
       0, 0, false},
      {"XOP map 10 with a dword", {0x8f, 0xea, 0x78, 0x10, 0xc0, 1, 2, 3, 4}, m64, -1, 0, 9, 4, 8,
       {0x10}, 0xc0, 4, 0x04030201, 0, 0, 0, 0, 0, false},
      {"VEX-only instruction without VEX", {0x0f, 0x38, 0xf2, 0xc0}, m64, -1, error_invalid, 0, 4,
       8, {0x0f, 0x38, 0xf2}, -1, 0, 0, 0, 0, 0, 0, 0, true},
      {"ANDN with VEX3", {0xc4, 0xe2, 0x78, 0xf2, 0xc0}, m64, -1, 0, 5, 4, 8, {0xf2}, 0xc0, 0, 0, 0,
       0, 0, 0, 0x308000, true},
      {"mov with SIB and disp32", {0x8b, 0x84, 0x88, 1, 2, 3, 4}, m64, -1, 0, 7, 4, 8, {0x8b}, 0x84,
       0, 0, 0, 0, 0, 0, 0, false},
      {"SIB base 5 with mod 0", {0x8b, 0x04, 0x25, 1, 2, 3, 4}, m64, -1, 0, 7, 4, 8, {0x8b}, 0x04,
       0, 0, 0, 0, 0, 0, 0, false},
      {"16-bit addressing", {0x67, 0x8b, 0x06, 0x34, 0x12}, m32, -1, 0, 5, 4, 2, {0x8b}, 0x06, 0, 0,
       0, 0, 1, 0, 0, false},
      {"16-bit addressing has no SIB", {0x67, 0x8b, 0x44, 0x10}, m32, -1, 0, 4, 4, 2, {0x8b}, 0x44,
       0, 0, 0, 0, 1, 0, 0, false},
      {"three-byte opcode with imm8", {0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x08}, m64, -1, 0, 6, 2, 8,
       {0x0f, 0x3a, 0x0f}, 0xc1, 1, 8, 0, 0, 1, 0, 0, false},
      {"POPCNT under 0xf3", {0xf3, 0x48, 0x0f, 0xb8, 0xc1}, m64, -1, 0, 5, 8, 8, {0x0f, 0xb8}, 0xc1,
       0, 0, 0, 0, 1, 0, 0x8000, true},
      {"RDTSCP", {0x0f, 0x01, 0xf9}, m64, -1, 0, 3, 4, 8, {0x0f, 0x01}, 0xf9, 0, 0, 0, 0, 0, 0,
       0x8000, true},
      {"IN AL, imm8", {0xe4, 0x71}, m64, -1, 0, 2, 4, 8, {0xe4}, -1, 1, 0x71, 0, 0, 0, 0, 0x801000,
       true},
      {"IN AL, imm8 port sign-extended", {0xe5, 0x80}, m64, -1, 0, 2, 4, 8, {0xe5}, -1, 1, -128, 0,
       0, 0, 0, 0, false},
      {"REP OUTSB", {0xf3, 0x6e}, m64, -1, 0, 2, 4, 8, {0x6e}, -1, 0, 0, 0, 0, 1, 0, 0, false},
      {"REX2 two-byte map", {0xd5, 0x80, 0xaf, 0xc1}, m64, -1, 0, 4, 4, 8, {0xaf}, 0xc1, 0, 0, 0, 0,
       0, 0, 0x8000, true},
      {"REX2 with W and an imm64", {0xd5, 0x08, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, m64, -1, 0, 11, 8, 8,
       {0xb8}, -1, 4, 0x04030201, 4, 0x08070605, 0, 0, 0, false},
      {"REX2 far pointer with operand size 8", {0xd5, 0x08, 0x9a, 1, 2, 3, 4, 5, 6}, m64, -1,
       error_no_data, 0, 8, 8, {0x9a}, -1, 0, 0, 0, 0, 0, 0, 0, false},
      {"AAD in 32-bit code", {0xd5, 0x0a}, m32, -1, 0, 2, 4, 4, {0xd5}, -1, 1, 10, 0, 0, 0, 0, 0,
       false},
      {"EVEX map 4 with pp 1 is 16-bit", {0x62, 0xf4, 0x7d, 0x08, 0x81, 0xc0, 0x34, 0x12}, m64, -1, 0,
       8, 2, 8, {0x81}, 0xc0, 2, 0x1234, 0, 0, 0, 0, 0, false},
      {"EVEX map 4 with W is 64-bit", {0x62, 0xf4, 0xfd, 0x08, 0x81, 0xc0, 1, 2, 3, 4}, m64, -1, 0,
       10, 8, 8, {0x81}, 0xc0, 4, 0x04030201, 0, 0, 0, 0, 0, false},
      {"EVEX vaddps", {0x62, 0xf1, 0x7c, 0x48, 0x58, 0x44, 0x24, 0x01}, m64, -1, 0, 8, 4, 8, {0x58},
       0x44, 0, 0, 0, 0, 0, 0, 0, false},
      {"EVEX-only instruction under VEX", {0xc4, 0xe2, 0x79, 0x1f, 0xc0}, m64, -1, error_invalid, 0,
       4, 8, {0x1f}, -1, 0, 0, 0, 0, 0, 0, 0, true},
      {"VEX map 0", {0xc4, 0xe0, 0x78, 0x10, 0xc0}, m64, -1, error_invalid, 0, 4, 8, {0x10}, -1, 0,
       0, 0, 0, 0, 0, 0, true},
      {"XOP map below 8", {0x8f, 0xe1, 0x78, 0x01, 0xc8}, m64, -1, error_invalid, 0, 4, 8, {0x01},
       -1, 0, 0, 0, 0, 0, 0, 0, true},
      {"XOP map without table", {0x8f, 0xeb, 0x78, 0x01, 0xc8}, m64, -1, error_invalid, 0, 4, 8,
       {0x01}, -1, 0, 0, 0, 0, 0, 0, 0, true},
      {"VEX on a group member without VEX form", {0xc5, 0xf8, 0x71, 0xd0, 0x01}, m64, -1,
       error_invalid, 0, 4, 8, {0x71}, 0xd0, 0, 0, 0, 0, 0, 0, 0, true},
      {"VEX group member", {0xc5, 0xf9, 0x71, 0xd0, 0x01}, m64, -1, 0, 5, 4, 8, {0x71}, 0xd0, 1, 1,
       0, 0, 0, 0, 0, false},
      {"instruction needing a 16th byte", cat({repeat(0x66, 6), {0x48, 0xb8}, repeat(0, 8)}), m64,
       -1, error_no_data, 0, 8, 8, {0xb8}, -1, 0, 0, 0, 0, 6, 0, 0, false},
      {"bytes end inside the prefixes", {0xf3, 0x66}, m64, -1, error_no_data, 0, 2, 8, {}, -1, 0, 0,
       0, 0, 2, 0, 0, false},
      {"bytes end after REX", {0x48}, m64, -1, error_no_data, 0, 8, 8, {}, -1, 0, 0, 0, 0, 0, 0, 0,
       false},
      {"bytes end inside the immediate", {0xb8, 1, 2, 3}, m32, -1, error_no_data, 0, 4, 4, {0xb8},
       -1, 0, 0, 0, 0, 0, 0, 0, false},
      {"unknown mode reads 32-bit code", {0x40}, 7, -1, 0, 1, 4, 4, {0x40}, -1, 0, 0, 0, 0, 0, 0,
       0xc, true},
      {"mode 2 reads 64-bit code", {0x48, 0x90}, decode_mode_native, -1, 0, 2, 8, 8, {0x90}, -1, 0,
       0, 0, 0, 0, 0, 0, false},
  };
}

TEST_F(insn_test, decodes) {
  for (const decode_case& c : decode_cases()) {
    SCOPED_TRACE(std::string(c.name) + ": " + hex(c.code));
    // Left uninitialized on purpose of the check below: decode_insn has to set up the whole record
    // itself, with no preparation by the caller.
    decoded_insn insn;
    int length = c.length < 0 ? static_cast<int>(c.code.size()) : c.length;
    int r = decode_insn(&insn, c.code.data(), length, c.mode);
    EXPECT_EQ(r, c.result);
    // A failed decode compares the length with itself, which leaves it unconstrained in that case.
    EXPECT_EQ(insn.length, r == 0 ? c.insn_length : insn.length);
    EXPECT_EQ(insn.operand_size, c.operand_size);
    EXPECT_EQ(insn.address_size, c.address_size);
    EXPECT_EQ(insn.prefixes.count, c.prefix_count);
    EXPECT_EQ(insn.forced_prefix_len, c.forced);
    if (c.check_attr) {
      EXPECT_EQ(insn.attr.word, c.attr) << std::hex;
    }
    // When the bytes run out, how much of the opcode was recorded depends on where they ended, so
    // the opcode is not compared. After error_invalid it is, since the opcode had been read before
    // its attributes were rejected.
    if (r == error_no_data) continue;
    EXPECT_EQ(insn.opcode.count, c.opcode.size());
    for (size_t i = 0; i < c.opcode.size() && i < 4; ++i)
      EXPECT_EQ(insn.opcode.bytes[i], c.opcode[i]) << i;
    // The operand parts behind the opcode are checked only for instructions that decoded
    // completely.
    if (r != 0) continue;
    EXPECT_EQ(insn.modrm.count, c.modrm >= 0 ? 1 : 0);
    if (c.modrm >= 0) { EXPECT_EQ(insn.modrm.bytes[0], c.modrm); }
    EXPECT_EQ(insn.imm1.count, c.imm1_count);
    if (c.imm1_count) { EXPECT_EQ(insn.imm1.value, c.imm1); }
    EXPECT_EQ(insn.imm2.count, c.imm2_count);
    if (c.imm2_count) { EXPECT_EQ(insn.imm2.value, c.imm2); }
  }
}

// The first three slots collect distinct prefixes in order, and byte 3 holds the last prefix seen.
// In 66 f2 f3 f0 66 the four slots first fill up as 66 f2 f3 f0. The second 66 is then last, so it
// changes places with f0 and leaves f0 f2 f3 66, with a count of 5 because repeats are counted.
TEST_F(insn_test, prefix_bytes_keep_the_last_prefix_in_byte_3) {
  struct {
    bytes code;
    u8 want[4];
    int count;
    u32 prefix_id;
  } cases[] = {
      {{0xf0, 0xf3, 0x66, 0x90}, {0xf0, 0xf3, 0x66, 0x66}, 3, 1},
      {{0x66, 0xf2, 0xf3, 0xf0, 0x66, 0x90}, {0xf0, 0xf2, 0xf3, 0x66}, 5, 1},
      {{0x66, 0xf3, 0x90}, {0x66, 0xf3, 0x00, 0xf3}, 2, 2},
      {{0xf2, 0xf2, 0xf2, 0x90}, {0xf2, 0x00, 0x00, 0xf2}, 3, 3},
      {{0x2e, 0x3e, 0x26, 0x64, 0x90}, {0x2e, 0x3e, 0x26, 0x64}, 4, 0},
      {{0x90}, {0, 0, 0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.code));
    decoded_insn insn;
    ASSERT_EQ(decode_insn(&insn, c.code.data(), static_cast<int>(c.code.size()), decode_mode_64), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(insn.prefixes.bytes[i], c.want[i]) << i;
    EXPECT_EQ(insn.prefixes.count, c.count);
    // The id follows the last prefix: 66 f3 gives 2 and f0 f3 66 gives 1. A segment override in
    // that place has no id and gives 0.
    EXPECT_EQ(insn_prefix_id(&insn), c.prefix_id);
  }
}

TEST_F(insn_test, vex_record_bytes) {
  decoded_insn insn;
  const u8 vex2[] = {0xc5, 0xf9, 0x6e, 0xc0};  // vmovd xmm0, eax
  ASSERT_EQ(decode_insn(&insn, vex2, 4, decode_mode_64), 0);
  EXPECT_EQ(insn.vex.count, 2);
  EXPECT_EQ(insn.vex.bytes[0], 0xc5);
  EXPECT_EQ(insn.vex.bytes[1], 0xf9);
  // A two-byte VEX prefix also fills the position of the third byte, with bit 7 cleared: 0xf9 &
  // 0x7f is 0x79. Code that reads pp can then use byte 2 for either VEX length, and the count of 2
  // still tells how many bytes were really there.
  EXPECT_EQ(insn.vex.bytes[2], 0x79);
  // With a VEX prefix the id comes from pp, the low two bits of 0x79, which are 01, although no
  // 0x66 byte is present.
  EXPECT_EQ(insn_prefix_id(&insn), 1u);
  EXPECT_EQ(insn.length, 4);

  const u8 evex[] = {0x62, 0xf1, 0xfd, 0x48, 0x6f, 0x00};  // vmovdqa64 zmm0, [rax]
  ASSERT_EQ(decode_insn(&insn, evex, 6, decode_mode_64), 0);
  EXPECT_EQ(insn.vex.count, 4);
  EXPECT_EQ(insn.vex.bytes[3], 0x48);
  EXPECT_EQ(insn.operand_size, 8);  // EVEX.W in 64-bit code
  // The same bytes are EVEX in 32-bit code as well, because the top bits of 0xf1 rule out BOUND. W
  // does not widen the operand there.
  ASSERT_EQ(decode_insn(&insn, evex, 6, decode_mode_32), 0);
  EXPECT_EQ(insn.operand_size, 4);

  const u8 rex[] = {0x41, 0x50};
  ASSERT_EQ(decode_insn(&insn, rex, 2, decode_mode_64), 0);
  EXPECT_EQ(insn.rex.count, 1);
  EXPECT_EQ(insn.rex.value, 0x41);
  EXPECT_EQ(insn.operand_size, 8);  // PUSH is 64-bit
  // Outside 64-bit code 0x41 is an instruction of its own, so the decode stops after one byte and
  // 0x50 belongs to the next instruction.
  ASSERT_EQ(decode_insn(&insn, rex, 2, decode_mode_32), 0);
  EXPECT_EQ(insn.rex.count, 0);
  EXPECT_EQ(insn.opcode.bytes[0], 0x41);  // INC ECX
  EXPECT_EQ(insn.length, 1);
}

// The width comes from the mod field and the address size: ModRM 0x40 takes one byte and 0x80
// takes four, or two with 16-bit addressing. 0x05 has mod 0 and still takes four, and 0xc0 names a
// register and takes none.
TEST_F(insn_test, displacements_are_sign_extended) {
  struct {
    bytes code;
    int mode;
    int count;
    s32 value;
  } cases[] = {
      {{0x8b, 0x40, 0xf0}, decode_mode_64, 1, -16},
      {{0x8b, 0x80, 0x00, 0x00, 0x00, 0x80}, decode_mode_64, 4, static_cast<s32>(0x80000000u)},
      {{0x67, 0x8b, 0x80, 0xfe, 0xff}, decode_mode_32, 2, -2},
      {{0x8b, 0x05, 0x10, 0x00, 0x00, 0x00}, decode_mode_64, 4, 16},
      {{0x8b, 0xc0}, decode_mode_64, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.code));
    decoded_insn insn;
    ASSERT_EQ(decode_insn(&insn, c.code.data(), static_cast<int>(c.code.size()), c.mode), 0);
    EXPECT_EQ(insn.displacement.count, c.count);
    EXPECT_EQ(insn.displacement.value, c.value);
    EXPECT_EQ(insn.length, c.code.size());
  }
}

// RIP-relative addressing is ModRM mod 0 with rm 5 in 64-bit code. The same ModRM in 32-bit code
// is a plain absolute address, and an absolute address in 64-bit code needs the SIB form tested
// below.
TEST_F(insn_test, rip_relative) {
  const u8 code[] = {0x8b, 0x05, 1, 2, 3, 4};
  decoded_insn insn;
  ASSERT_EQ(decode_insn(&insn, code, 6, decode_mode_64), 0);
  EXPECT_TRUE(insn_is_rip_relative(&insn));
  ASSERT_EQ(decode_insn(&insn, code, 6, decode_mode_32), 0);
  EXPECT_FALSE(insn_is_rip_relative(&insn));
  const u8 sib[] = {0x8b, 0x04, 0x25, 1, 2, 3, 4};  // absolute, not RIP-relative
  ASSERT_EQ(decode_insn(&insn, sib, 7, decode_mode_64), 0);
  EXPECT_FALSE(insn_is_rip_relative(&insn));
  const u8 no_modrm[] = {0x90};
  ASSERT_EQ(decode_insn(&insn, no_modrm, 1, decode_mode_64), 0);
  EXPECT_FALSE(insn_is_rip_relative(&insn));
  // The decode fails at the opcode, before 0x05 is read as a ModRM byte. The query must then
  // answer false, although that byte would otherwise match.
  const u8 invalid[] = {0x0f, 0x38, 0xf2, 0x05};
  EXPECT_EQ(decode_insn(&insn, invalid, 4, decode_mode_64), error_invalid);
  EXPECT_FALSE(insn_is_rip_relative(&insn));
}

// A record prepared the way decode_insn prepares it, for driving the stages.
void prepare(decoded_insn* insn, const u8* code, int n, bool long_mode) {
  // Clears the done flags, so each stage runs, and the padding as well, which stage_comparison
  // relies on when it compares whole records with memcmp.
  boot::memset(insn, 0, sizeof(*insn));
  insn->start = insn->cursor = code;
  // One past the last readable byte. The stages take their limit from here and do not cap it to
  // the maximum instruction length, so a caller has to pass an already capped n.
  insn->end = code + n;
  insn->long_mode = long_mode ? 1 : 0;
  insn->operand_size = 4;
  insn->address_size = long_mode ? 8 : 4;
}

// A stage first runs the ones before it and then marks itself done, so calling it again returns at
// once without moving the cursor. The ten bytes are 0x66, opcode 0xc7, ModRM 0x84, SIB 0x24, a
// four-byte displacement of 0x10 and an immediate that 0x66 shortens to two bytes, 0x1234.
TEST_F(insn_test, stages_run_their_predecessors_once) {
  const u8 code[] = {0x66, 0xc7, 0x84, 0x24, 0x10, 0x00, 0x00, 0x00, 0x34, 0x12};
  decoded_insn insn;
  prepare(&insn, code, sizeof(code), true);
  ASSERT_EQ(decode_immediates(&insn), 0);
  EXPECT_TRUE(insn.prefixes.done && insn.opcode.done && insn.modrm.done && insn.sib.done &&
              insn.displacement.done && insn.imm1.done);
  EXPECT_EQ(insn.sib.bytes[0], 0x24);
  EXPECT_EQ(insn.displacement.value, 0x10);
  EXPECT_EQ(insn.imm1.value, 0x1234);
  EXPECT_EQ(insn.length, 0);  // only decode_length sets it
  const u8* cursor = insn.cursor;
  EXPECT_EQ(decode_opcode(&insn), 0);
  EXPECT_EQ(decode_modrm(&insn), 0);
  EXPECT_EQ(decode_immediates(&insn), 0);
  EXPECT_EQ(insn.cursor, cursor);
  EXPECT_EQ(decode_length(&insn), 0);
  EXPECT_EQ(insn.length, sizeof(code));
  insn.length = 3;  // a set length is not recomputed
  EXPECT_EQ(decode_length(&insn), 0);
  EXPECT_EQ(insn.length, 3);

  // decode_displacement reads the SIB byte itself.
  prepare(&insn, code, sizeof(code), true);
  ASSERT_EQ(decode_displacement(&insn), 0);
  EXPECT_TRUE(insn.sib.done);
  EXPECT_EQ(insn.sib.count, 1);
  EXPECT_FALSE(insn.imm1.done);

  // decode_length of a fresh record runs everything; failures propagate.
  prepare(&insn, code, sizeof(code), true);
  EXPECT_EQ(decode_length(&insn), 0);
  EXPECT_EQ(insn.length, sizeof(code));
  const u8 andn_legacy[] = {0x0f, 0x38, 0xf2, 0xc0};
  prepare(&insn, andn_legacy, 4, true);
  EXPECT_EQ(decode_length(&insn), error_invalid);
  // Nine of the ten bytes leave half of the two-byte immediate.
  prepare(&insn, code, 9, true);  // the immediate is cut
  EXPECT_EQ(decode_length(&insn), error_no_data);
  // Five bytes end one byte into the displacement, so the SIB stage still succeeds and the failure
  // belongs to the stage after it.
  prepare(&insn, code, 5, true);  // the displacement is cut
  EXPECT_EQ(decode_sib(&insn), 0);
  EXPECT_EQ(decode_displacement(&insn), error_no_data);
}

// A small reproducible source of random bytes (xorshift64).
struct xorshift {
  // Must start nonzero, because zero maps to itself under the shifts and xors. The seeds are
  // constants, so a failure repeats on the next run, as long as the number and order of calls stay
  // the same.
  u64 state;
  u64 operator()() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// ---- One pass against the stages --------------------------------------------

// decode_insn decodes the common encodings in one pass and leaves the rest to
// the stages. Whichever way it goes, the record must be the one the stages
// make, byte for byte, with the same result.
struct stage_comparison {
  long decodes = 0;
  long differences = 0;

  // Decodes the same bytes both ways from the same address, so the start, cursor and end pointers
  // in the records can be compared along with the rest.
  void check(const u8* code, int n, int mode) {
    decoded_insn fast, staged;
    // The fill value also reaches padding and fields that a short instruction does not use. The
    // comparison therefore holds only if decode_insn overwrites the whole record.
    std::memset(&fast, 0xa5, sizeof fast);  // what was in the record before must not matter
    int r_fast = decode_insn(&fast, code, n, mode);
    // Repeats the limits that decode_insn applies itself: lengths above the maximum are cut to it
    // and negative ones count as 0. Without this the end pointers would differ for such lengths.
    int capped = n > max_insn_length ? max_insn_length : n < 0 ? 0 : n;
    // Any mode other than these two is read as 32-bit code, which is why 7 appears among the
    // tested modes.
    prepare(&staged, code, capped, mode == decode_mode_64 || mode == decode_mode_native);
    int r_staged = decode_length(&staged);
    ++decodes;
    // Failed decodes are compared in full as well, so both ways must stop with the same partial
    // record.
    if (r_fast == r_staged && std::memcmp(&fast, &staged, sizeof fast) == 0) return;
    // Prints the first ten differences and goes on counting, so that a broad mismatch does not
    // flood the log but its size still reaches the final message.
    if (++differences <= 10)
      ADD_FAILURE() << "mode " << mode << ", " << n << " bytes: " << hex(bytes(code, code + capped))
                    << "results " << r_fast << " and " << r_staged;
  }
};

TEST_F(insn_test, one_pass_gives_the_records_of_the_stages) {
  stage_comparison compare;
  xorshift next{0x2545f4914f6cdd1dull};
  const int modes[] = {decode_mode_32, decode_mode_64, decode_mode_native, 7};

  // Every pair of bytes after each common lead (prefixes, REX, escapes),
  // then random bytes, whole (15 bytes) and cut at a random length.
  const bytes leads[] = {{},           {0x66},       {0xf3},       {0xf2},       {0x67},
                         {0x48},       {0x41},       {0x66, 0x48}, {0xf3, 0x48}, {0x0f},
                         {0x0f, 0x38}, {0x0f, 0x3a}, {0x66, 0x0f}, {0xf3, 0x0f}, {0xf2, 0x0f},
                         {0x66, 0x0f, 0x38}, {0x66, 0x0f, 0x3a}, {0xf2, 0x0f, 0x38},
                         {0xf0, 0x66, 0x2e}, {0x66, 0xf2, 0x66}, {0x67, 0x66, 0x48, 0x0f}};
  for (const bytes& lead : leads) {
    for (int pair = 0; pair < 0x10000; ++pair) {
      // Room for the longest lead of four bytes and the pair, with random bytes up to the end. At
      // most 15 of the 20 are handed to the decoder.
      u8 code[20];
      size_t n = lead.size();
      std::copy(lead.begin(), lead.end(), code);
      code[n] = static_cast<u8>(pair >> 8);
      code[n + 1] = static_cast<u8>(pair);
      for (size_t i = n + 2; i < sizeof code; ++i) code[i] = static_cast<u8>(next() >> 24);
      // The lowest bit of the pair picks between the first two modes. The native and the unknown
      // mode come up in the random loop below.
      int mode = modes[pair & 1];
      compare.check(code, 15, mode);
      // The length is 0 to 15, so the same bytes are also cut inside prefixes, opcode or operands.
      compare.check(code, static_cast<int>(next() % 16), mode);
    }
  }

  // Random strings biased toward the bytes that change how the rest is read.
  const u8 telling[] = {0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36,
                        0x40, 0x48, 0x4c, 0x0f, 0x38, 0x3a, 0x0b, 0xc4, 0xc5, 0x62, 0x8f,
                        0xd5, 0xa1, 0xa3, 0xb8, 0xc7, 0xc8, 0x9a, 0xea, 0xf6, 0xf7, 0x04,
                        0x05, 0x44, 0x84, 0x24, 0x25, 0x80, 0x81, 0x83, 'x', 'e', 'n'};
  for (int i = 0; i < 400000; ++i) {
    u8 code[16];
    for (u8& b : code) {
      u64 r = next();
      // Three bytes in four come from the list. The choice uses the low two bits and the value
      // uses higher ones, so the two do not depend on each other.
      b = (r & 3) ? telling[(r >> 8) % sizeof telling] : static_cast<u8>(r >> 16);
    }
    u64 r = next();
    // The remainder 0 to 17 less 1 gives lengths from -1 to 16: one negative, the empty buffer,
    // and one above the 15-byte maximum that still fits the 16-byte array.
    compare.check(code, static_cast<int>(r % 18) - 1, modes[(r >> 8) % 4]);
  }
  EXPECT_EQ(compare.differences, 0) << "of " << compare.decodes << " decodes";
}

// ---- Guard page -------------------------------------------------------------

// Two pages: the first readable, the second PROT_NONE. Instructions are
// placed so that their last byte is the last readable one.
class guarded_buffer {
 public:
  guarded_buffer() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A constructor cannot return an error, so base_ stays null and the tests assert ok() before
    // they place anything.
    if (m == MAP_FAILED) return;
    base_ = static_cast<u8*>(m);
    // Protection can only be set on whole pages, which is why the mapping is two pages and the
    // code is aligned to the end of the first. If it fails, the mapping is released here, because
    // the destructor skips a null base_.
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
      munmap(base_, 2 * page_);
      base_ = nullptr;
    }
  }
  ~guarded_buffer() {
    if (base_) munmap(base_, 2 * page_);
  }
  bool ok() const { return base_ != nullptr; }
  // Copies `n` bytes of `code` so that they end at the guard page.
  const u8* place(const u8* code, size_t n) {
    // The caller keeps n within one page. With n = 0 the result is the first address of the guard
    // page itself, so even a single read of an empty buffer faults.
    u8* at = base_ + page_ - n;
    std::memcpy(at, code, n);
    // The pointer refers to the shared page, and the next call overwrites the bytes behind it.
    return at;
  }

 private:
  size_t page_ = 0;
  u8* base_ = nullptr;
};

struct guarded_case {
  bytes code;
  int mode;
};

// Each listed instruction must decode using exactly its own bytes, and any shorter start of it
// must give error_no_data. A new row therefore must not begin with a complete shorter instruction,
// except for the marker handled below.
TEST_F(insn_test, never_reads_past_the_buffer) {
  guarded_buffer guard;
  ASSERT_TRUE(guard.ok());
  const int m32 = decode_mode_32, m64 = decode_mode_64;
  const guarded_case cases[] = {
      {{0x90}, m64},
      {{0x66, 0x66, 0xb8, 0x34, 0x12}, m64},
      {cat({repeat(0x66, 14), {0x90}}), m64},
      {{0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, m64},
      {{0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, m64},
      {{0x67, 0xa1, 1, 2, 3, 4}, m64},
      {{0x66, 0x9a, 1, 2, 3, 4}, m32},
      {{0x9a, 1, 2, 3, 4, 5, 6}, m32},
      {{0xc4, 0x00}, m32},
      {{0xc4, 0xe1, 0x79, 0x6e, 0xc0}, m32},
      {{0xc5, 0xf9, 0x6e, 0xc0}, m64},
      {{0x62, 0xf1, 0x7c, 0x48, 0x58, 0x44, 0x24, 0x01}, m64},
      {{0x62, 0xf4, 0x7d, 0x08, 0x81, 0x80, 1, 2, 3, 4, 0x34, 0x12}, m64},
      {{0x8f, 0xe9, 0x78, 0x01, 0xc8}, m64},
      {{0x8f, 0xea, 0x78, 0x10, 0x04, 0x24, 1, 2, 3, 4}, m64},
      {{0x8f, 0xc0}, m64},
      {{0xc8, 0x10, 0x00, 0x01}, m64},
      {{0xe8, 1, 2, 3, 4}, m64},
      {{0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2}, m64},
      {{0x0f, 0x0b, 'j', 'z', 'q', 0xec}, m64},
      {{0xf3, 0x48, 0x0f, 0xb8, 0xc1}, m64},
      {{0x66, 0x0f, 0x3a, 0x0f, 0x84, 0x88, 1, 2, 3, 4, 0x08}, m64},
      {{0x67, 0x8b, 0x06, 0x34, 0x12}, m32},
      {{0xd5, 0x80, 0xaf, 0xc1}, m64},
      {{0xd5, 0x08, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, m64},
      {{0xf0, 0x66, 0x81, 0x44, 0x24, 0x08, 0x34, 0x12}, m64},
      {{0xe4, 0x71}, m64},
      {{0xf3, 0x6e}, m64},
      {{0x0f, 0x01, 0xf9}, m64},
  };
  for (const guarded_case& c : cases) {
    SCOPED_TRACE(hex(c.code));
    const int n = static_cast<int>(c.code.size());
    decoded_insn insn;
    const u8* at = guard.place(c.code.data(), c.code.size());
    ASSERT_EQ(decode_insn(&insn, at, n, c.mode), 0);
    EXPECT_EQ(insn.length, n);
    // Every shorter buffer ends in the middle of the instruction: the
    // decoder must say so, without touching the guard page.
    bool marker = c.code.size() > 2 && c.code[0] == 0x0f && c.code[1] == 0x0b;
    for (int k = 0; k < n; ++k) {
      SCOPED_TRACE(k);
      at = guard.place(c.code.data(), static_cast<size_t>(k));
      int r = decode_insn(&insn, at, k, c.mode);
      // With 2, 3 or 4 bytes the marker is incomplete and 0x0f 0x0b stands as UD2. From 5 bytes on
      // the marker is recognized, and the instruction behind it is what is cut short.
      if (marker && k >= 2 && k < 5) {
        // The marker does not fit, so the buffer starts with a whole UD2.
        EXPECT_EQ(r, 0);
        EXPECT_EQ(insn.length, 2);
      } else {
        EXPECT_EQ(r, error_no_data);
      }
    }
  }
}

// No expected decode is known for random bytes, so the test checks what must hold for any input:
// one of three results, no fault at the guard page, and a cursor that stays within the buffer.
TEST_F(insn_test, random_bytes_at_the_guard_page) {
  guarded_buffer guard;
  ASSERT_TRUE(guard.ok());
  xorshift next{0x9e3779b97f4a7c15ull};
  // Bytes biased toward prefixes and escapes, which make the decoder read on.
  const u8 interesting[] = {0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x48, 0x0f, 0x38, 0x3a,
                            0xc4, 0xc5, 0x62, 0x8f, 0xd5, 0x0b, 0xa1, 0xb8, 0xc8, 0x9a};
  for (int i = 0; i < 200000; ++i) {
    u8 code[15];
    for (u8& b : code) {
      u64 r = next();
      b = (r & 3) ? interesting[(r >> 8) % sizeof(interesting)] : static_cast<u8>(r >> 16);
    }
    // Lengths 0 to 15 leave out anything above the maximum, so the end of the buffer is the limit
    // that applies and not the 15-byte cap.
    int k = static_cast<int>(next() % 16);
    const u8* at = guard.place(code, static_cast<size_t>(k));
    decoded_insn insn;
    int r = decode_insn(&insn, at, k, static_cast<int>(next() % 2));
    ASSERT_TRUE(r == 0 || r == error_no_data || r == error_invalid);
    if (r == 0) {
      ASSERT_LE(insn.length, k);
      // On success the cursor and the length have to agree, with nothing read ahead and left out
      // of the length.
      ASSERT_EQ(insn.cursor, at + insn.length);
    }
    // Holds after a failure too: a read that does not fit must leave the cursor at or before the
    // end.
    ASSERT_LE(insn.cursor, at + k);
  }
}

}  // namespace
}  // namespace boot
