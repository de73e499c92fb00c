// Opcode attribute tables of the instruction decoder.
//
// Everything the decoder knows about an opcode position comes from one
// 32-bit attribute word: whether the byte is a prefix (and of which kind),
// whether it escapes to another opcode map, whether a ModRM byte, an
// immediate or a memory offset follows, whether ModRM.reg picks the
// instruction out of a group, whether a mandatory prefix changes its meaning,
// and how it relates to VEX, EVEX and XOP encodings.
//
// The words are read-only data built at compile time from a compact listing
// of the opcode maps (insn_attr_tables.cpp). The decoder reaches all tables
// except the one-byte map through four pointer arrays, which live in the
// zero-initialised data because the image is position independent: they are
// filled by init_attr_table_pointers() before the first decode.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

// Prefix kinds (insn_attr::prefix_kind). 1-11 are the legacy prefixes; 1-3
// double as the mandatory-prefix ids.
enum insn_prefix_kind : u32 {
  prefix_kind_none = 0,
  prefix_kind_operand_size = 1,  // 0x66
  prefix_kind_rep = 2,           // 0xf3
  prefix_kind_repne = 3,         // 0xf2
  prefix_kind_lock = 4,          // 0xf0
  prefix_kind_cs = 5,            // 0x2e
  prefix_kind_ds = 6,            // 0x3e
  prefix_kind_es = 7,            // 0x26
  prefix_kind_fs = 8,            // 0x64
  prefix_kind_gs = 9,            // 0x65
  prefix_kind_ss = 10,           // 0x36
  prefix_kind_address_size = 11, // 0x67
  prefix_kind_rex = 12,          // 0x40-0x4f
  prefix_kind_vex2 = 13,         // 0xc5
  prefix_kind_vex3 = 14,         // 0xc4
  prefix_kind_evex = 15,         // 0x62
  prefix_kind_rex2 = 16,         // 0xd5
  prefix_kind_xop = 17,          // 0x8f
};

// Immediate kinds (insn_attr::imm_kind).
enum insn_imm_kind : u32 {
  imm_kind_none = 0,
  imm_kind_byte = 1,
  imm_kind_word = 2,
  imm_kind_dword = 3,
  imm_kind_qword = 4,
  imm_kind_far_pointer = 5,   // offset of the operand size, then a selector
  imm_kind_word_or_dword = 6, // 2 bytes with operand size 2, else 4
  imm_kind_full = 7,          // 2, 4 or 8 bytes by operand size
};

// The attribute word of one opcode position.
struct insn_attr {
  u32 word;

  static constexpr u32 prefix_kind_mask = 0x1fu;
  static constexpr u32 escape_shift = 5;
  static constexpr u32 escape_mask = 0x3u << escape_shift;
  static constexpr u32 group_shift = 7;
  static constexpr u32 group_mask = 0x1fu << group_shift;
  static constexpr u32 imm_kind_shift = 12;
  static constexpr u32 imm_kind_mask = 0x7u << imm_kind_shift;
  static constexpr u32 has_modrm_bit = 1u << 15;
  static constexpr u32 force64_bit = 1u << 16;
  static constexpr u32 second_imm_bit = 1u << 17;
  static constexpr u32 moffset_bit = 1u << 18;
  static constexpr u32 prefix_variants_bit = 1u << 19;
  static constexpr u32 vex_ok_bit = 1u << 20;
  static constexpr u32 vex_only_bit = 1u << 21;
  static constexpr u32 evex_only_bit = 1u << 22;
  static constexpr u32 no_rex2_bit = 1u << 23;
  static constexpr u32 evex_scalable_bit = 1u << 25;
  static constexpr u32 invalid64_bit = 1u << 26;

  constexpr u32 prefix_kind() const { return word & prefix_kind_mask; }
  constexpr u32 escape() const { return (word & escape_mask) >> escape_shift; }
  constexpr u32 group() const { return (word & group_mask) >> group_shift; }
  constexpr u32 imm_kind() const { return (word & imm_kind_mask) >> imm_kind_shift; }
  constexpr bool has_modrm() const { return (word & has_modrm_bit) != 0; }
  constexpr bool force64() const { return (word & force64_bit) != 0; }
  constexpr bool second_imm() const { return (word & second_imm_bit) != 0; }
  constexpr bool moffset() const { return (word & moffset_bit) != 0; }
  constexpr bool prefix_variants() const { return (word & prefix_variants_bit) != 0; }
  constexpr bool vex_ok() const { return (word & vex_ok_bit) != 0; }
  constexpr bool vex_only() const { return (word & vex_only_bit) != 0; }
  constexpr bool evex_only() const { return (word & evex_only_bit) != 0; }
  constexpr bool no_rex2() const { return (word & no_rex2_bit) != 0; }
  constexpr bool evex_scalable() const { return (word & evex_scalable_bit) != 0; }
  constexpr bool invalid64() const { return (word & invalid64_bit) != 0; }
};
static_assert(sizeof(insn_attr) == 4);

// 256 words indexed by an opcode byte; 8 words indexed by ModRM.reg.
struct opcode_attr_table {
  insn_attr entry[256];
  constexpr insn_attr operator[](u32 opcode) const { return entry[opcode & 0xff]; }
};
struct group_attr_table {
  insn_attr entry[8];
};
static_assert(sizeof(opcode_attr_table) == 1024);
static_assert(sizeof(group_attr_table) == 32);

// The one-byte map, indexed directly by the first opcode byte.
extern const opcode_attr_table one_byte_attr_table;

// The other 66 tables: the two-byte map and the 0x0f 0x38 and 0x0f 0x3a maps
// (each without prefix and for 0x66, 0xf3, 0xf2; they double as VEX/EVEX maps
// 1-3), EVEX maps 4-6 (pp 0-3), map 7 (pp 0, 2, 3), XOP maps 8-10, and the
// 36 group tables.
inline constexpr int opcode_table_count = 30;
inline constexpr int group_table_count = 36;
struct insn_attr_table_set {
  opcode_attr_table opcode[opcode_table_count];
  group_attr_table group[group_table_count];
};
extern const insn_attr_table_set insn_attr_tables;

// Pointer arrays through which the lookups reach the tables; a 0 slot means
// "no table". Zero until init_attr_table_pointers() runs.
extern const insn_attr* escape_attr_tables[4][4];   // [escape id][prefix id]
extern const insn_attr* avx_attr_tables[32][4];     // [map][pp]
extern const insn_attr* xop_attr_tables[24];        // [map - 8]
extern const insn_attr* group_attr_tables[32][4];   // [group id][prefix id]

// Writes the 78 table addresses into the pointer arrays. Cannot fail; running
// it again writes the same values.
void init_attr_table_pointers();

// The word of `opcode` in the map that the escaping byte `escaping` leads to,
// in the variant of `prefix_id` when the position has prefix variants.
insn_attr escape_attr(u8 opcode, u32 prefix_id, insn_attr escaping);

// The word of the group member that `modrm`.reg selects, added to the common
// attributes of the opcode position `grp` (its word without the group id).
insn_attr group_attr(u8 modrm, u32 prefix_id, insn_attr grp);

// The word of `opcode` in VEX/EVEX map `map` for the pp value `pp`.
insn_attr avx_attr(u8 opcode, u32 map, u32 pp);

}  // namespace boot
