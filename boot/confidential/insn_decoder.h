// Table-driven decoder of one x86 instruction (32-bit and 64-bit code).
//
// The #VC handler uses it to learn the length, opcode, operand and address
// size, prefixes and immediate of the instruction that raised the exception.
// Decoding runs in stages (prefixes, opcode, ModRM, SIB, displacement,
// immediates); each stage fills its parts of a decoded_insn, marks them done
// and first runs the earlier stages it needs. The decoder reads only the
// bytes it is given, at most 15, and keeps no state outside the record, so
// it may run in exception context. The tables it consults must have been
// made reachable by init_attr_table_pointers() first.
#pragma once

#include "boot/confidential/insn_attr_tables.h"
#include "boot/runtime/base.h"
#include "boot/runtime/errors.h"

namespace boot {

// One decoded part of an instruction: its bytes in order, or the same four
// bytes read as a signed number (displacement, immediates).
struct insn_part {
  union {
    s32 value;
    u8 bytes[4];
  };
  u8 done;   // 1 once the stage that fills the part has run
  u8 count;  // instruction bytes the part took; 0 = no such part
};
static_assert(sizeof(insn_part) == 8);
static_assert(offsetof(insn_part, done) == 4);
static_assert(offsetof(insn_part, count) == 5);

struct decoded_insn {
  insn_part prefixes;      // distinct legacy prefixes; byte 3 = the last one
  insn_part rex;           // REX byte, or 0xd5 and the REX2 payload
  insn_part vex;           // VEX2/VEX3/XOP/EVEX bytes (VEX2: byte 2 = byte 1 & 0x7f)
  insn_part opcode;        // 1 to 3 opcode bytes, escapes included
  insn_part modrm;
  insn_part sib;
  insn_part displacement;  // sign-extended to 32 bits
  insn_part imm1;          // immediate, offset or low half of a 64-bit value
  insn_part imm2;          // second immediate, selector or high half
  s32 forced_prefix_len;   // 5 after a forced-emulation marker, else 0
  insn_attr attr;          // 0 after an invalid encoding
  u8 operand_size;         // 2, 4 or 8
  u8 address_size;         // 2, 4 or 8
  u8 length;               // 0 = not yet computed
  u8 long_mode;            // 1 = 64-bit code
  const u8* start;
  const u8* end;           // one past the last byte that may be read
  const u8* cursor;
};
static_assert(offsetof(decoded_insn, rex) == 8);
static_assert(offsetof(decoded_insn, vex) == 16);
static_assert(offsetof(decoded_insn, opcode) == 24);
static_assert(offsetof(decoded_insn, modrm) == 32);
static_assert(offsetof(decoded_insn, sib) == 40);
static_assert(offsetof(decoded_insn, displacement) == 48);
static_assert(offsetof(decoded_insn, imm1) == 56);
static_assert(offsetof(decoded_insn, imm2) == 64);
static_assert(offsetof(decoded_insn, forced_prefix_len) == 72);
static_assert(offsetof(decoded_insn, attr) == 76);
static_assert(offsetof(decoded_insn, operand_size) == 80);
static_assert(offsetof(decoded_insn, address_size) == 81);
static_assert(offsetof(decoded_insn, length) == 82);
static_assert(offsetof(decoded_insn, long_mode) == 83);
static_assert(offsetof(decoded_insn, start) == 88);
static_assert(offsetof(decoded_insn, end) == 96);
static_assert(offsetof(decoded_insn, cursor) == 104);
static_assert(sizeof(decoded_insn) == 112);

// How to read the bytes: as 32-bit code, as 64-bit code, or in the mode the
// decoder itself runs in (64-bit). Any other value reads 32-bit code.
enum decode_mode : int {
  decode_mode_32 = 0,
  decode_mode_64 = 1,
  decode_mode_native = 2,
};

// The longest x86 instruction.
inline constexpr int max_insn_length = 15;

// Results: 0, error_no_data (the bytes ran out, or an immediate the sizes
// in force do not allow) or error_invalid (invalid encoding).

// Decodes one whole instruction of at most `length` (capped at 15) bytes
// into a fresh record. Legacy prefixes, REX and the legacy opcode maps with
// 32- or 64-bit addressing are decoded in one pass; everything else, and
// every failure, by the stages from the first byte. The record and the
// result are the same either way.
int decode_insn(decoded_insn* insn, const u8* bytes, int length, int mode);

// The single stages; each returns 0 at once when its part is done.
int decode_prefixes(decoded_insn* insn);
int decode_opcode(decoded_insn* insn);
int decode_modrm(decoded_insn* insn);
int decode_sib(decoded_insn* insn);
int decode_displacement(decoded_insn* insn);
int decode_immediates(decoded_insn* insn);
int decode_length(decoded_insn* insn);

// The mandatory-prefix id (0 none, 1 0x66, 2 0xf3, 3 0xf2) of a decoded
// record: the pp field of a VEX/EVEX/XOP prefix, else the last legacy prefix.
u32 insn_prefix_id(const decoded_insn* insn);

// True for a RIP-relative memory operand (64-bit code, ModRM mod 0, rm 5).
bool insn_is_rip_relative(decoded_insn* insn);

}  // namespace boot
