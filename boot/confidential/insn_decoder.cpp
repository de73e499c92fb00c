// x86 instruction decoder: the stages, in the order they run.
#include "boot/confidential/insn_decoder.h"

#include "boot/runtime/errors.h"
#include "boot/runtime/string_lib.h"

namespace boot {
namespace {

// The two forms of the forced-emulation marker: UD2 followed by "xen" or
// "jzq". It is skipped and counted into the length only.
constexpr u8 forced_marker_xen[5] = {0x0f, 0x0b, 'x', 'e', 'n'};
constexpr u8 forced_marker_jzq[5] = {0x0f, 0x0b, 'j', 'z', 'q'};

// The stages check this before they read at the cursor, so nothing at or beyond `end` is touched.
inline long bytes_left(const decoded_insn* insn) { return insn->end - insn->cursor; }

inline u32 prefix_kind_of(u8 byte) { return one_byte_attr_table[byte].prefix_kind(); }

// Compares five bytes without a bounds check, so the caller must first know that five are left.
bool marker_at(const u8* p, const u8 (&marker)[5]) {
  for (int i = 0; i < 5; ++i)
    if (p[i] != marker[i]) return false;
  return true;
}

// The value of `n` (1, 2 or 4) little-endian bytes, sign-extended.
inline u32 signed_value(const u8* p, u32 n) {
  if (n == 1) return static_cast<u32>(static_cast<s32>(static_cast<s8>(p[0])));
  if (n == 2) return static_cast<u32>(static_cast<s32>(static_cast<s16>(load_u16(p))));
  return load_u32(p);
}

// Reads `n` (1, 2 or 4) little-endian bytes into `part`, sign-extending 1-
// and 2-byte values unless `zero_extend`.
int read_value(decoded_insn* insn, insn_part* part, int n, bool zero_extend = false) {
  if (bytes_left(insn) < n) return error_no_data;
  const u8* p = insn->cursor;
  u32 v = n == 2 && zero_extend ? load_u16(p) : signed_value(p, static_cast<u32>(n));
  part->value = static_cast<s32>(v);
  part->count = static_cast<u8>(n);
  insn->cursor += n;
  return 0;
}

// The mandatory-prefix id that the last legacy prefix gives: 0 unless it is
// 0x66, 0xf3 or 0xf2.
inline u32 legacy_prefix_id(u8 last_prefix) {
  u32 kind = prefix_kind_of(last_prefix);
  return kind <= prefix_kind_repne ? kind : 0;
}

// Byte 3 always holds the last prefix before the opcode (the one that
// selects the mandatory-prefix variant); where it was stored earlier it
// gives its place to the byte it displaces.
inline void put_last_prefix_in_byte_3(u8* bytes, int stored, u8 last) {
  if (last == 0 || last == bytes[3]) return;
  u8 old = bytes[3];
  if (old != 0)
    for (int i = 0; i < stored; ++i)
      if (bytes[i] == last) bytes[i] = old;
  bytes[3] = last;
}

// Displacement bytes after `modrm` (and the SIB byte, where `sib_count`).
inline u32 displacement_size(u32 modrm, u32 address_size, u32 sib_count, u32 sib) {
  u32 mod = modrm >> 6;
  u32 rm = modrm & 7;
  if (mod == 1) return 1;
  if (mod == 2) return address_size == 2 ? 2 : 4;
  if (mod != 0) return 0;
  if (address_size == 2) return rm == 6 ? 2 : 0;
  return rm == 5 || (sib_count != 0 && (sib & 7) == 5) ? 4 : 0;
}

bool vex_is_xop(const decoded_insn* insn) {
  return prefix_kind_of(insn->vex.bytes[0]) == prefix_kind_xop;
}

}  // namespace

u32 insn_prefix_id(const decoded_insn* insn) {
  if (insn->vex.value != 0) {
    if (insn->vex.count == 2) return insn->vex.bytes[1] & 3;
    return insn->vex.bytes[2] & 3;
  }
  return legacy_prefix_id(insn->prefixes.bytes[3]);
}

int decode_prefixes(decoded_insn* insn) {
  if (insn->prefixes.done) return 0;

  if (bytes_left(insn) >= 5 &&
      (marker_at(insn->cursor, forced_marker_xen) || marker_at(insn->cursor, forced_marker_jzq))) {
    insn->forced_prefix_len = 5;
    insn->cursor += 5;
  }
  if (bytes_left(insn) < 1) return error_no_data;

  // Legacy prefixes: at most four distinct ones are stored; a repeat is
  // counted but neither stored nor applied again.
  insn_part& prefixes = insn->prefixes;
  int stored = 0;
  u8 last = 0;
  while (true) {
    u8 b = *insn->cursor;
    u32 kind = prefix_kind_of(b);
    if (kind < prefix_kind_operand_size || kind > prefix_kind_address_size) break;
    bool repeat = false;
    for (int i = 0; i < stored; ++i)
      if (prefixes.bytes[i] == b) repeat = true;
    if (!repeat) {
      if (stored == 4) break;  // a fifth distinct prefix is read as the opcode
      prefixes.bytes[stored++] = b;
      if (kind == prefix_kind_address_size)
        insn->address_size ^= insn->long_mode ? 12 : 6;
      else if (kind == prefix_kind_operand_size)
        insn->operand_size ^= 6;
    }
    prefixes.count++;
    insn->cursor++;
    last = b;
    if (bytes_left(insn) < 1) return error_no_data;
  }

  put_last_prefix_in_byte_3(prefixes.bytes, stored, last);

  if (bytes_left(insn) < 1) return error_no_data;
  u8 b = *insn->cursor;
  if (insn->long_mode) {
    u32 kind = prefix_kind_of(b);
    if (kind == prefix_kind_rex) {
      insn->rex.value = b;
      insn->rex.count = 1;
      insn->cursor++;
      if (b & 0x08) insn->operand_size = 8;
      insn->rex.done = 1;
      // Nothing else is a prefix after REX: no VEX, EVEX or XOP.
      if (bytes_left(insn) < 1) return error_no_data;
      insn->vex.done = 1;
      prefixes.done = 1;
      return 0;
    }
    if (kind == prefix_kind_rex2) {
      if (bytes_left(insn) < 2) return error_no_data;
      insn->rex.bytes[0] = b;
      insn->rex.bytes[1] = insn->cursor[1];
      insn->rex.count = 2;
      insn->cursor += 2;
      if (insn->rex.bytes[1] & 0x08) insn->operand_size = 8;
      insn->rex.done = 1;
      insn->vex.done = 1;
      prefixes.done = 1;
      return 0;
    }
  }
  insn->rex.done = 1;

  // VEX, EVEX and XOP. In 32-bit code 0xc4, 0xc5 and 0x62 are LES, LDS and
  // BOUND unless the next byte looks like a register operand (mod 11).
  u32 kind = prefix_kind_of(b);
  insn_part& vex = insn->vex;
  if (kind == prefix_kind_vex2 || kind == prefix_kind_vex3 || kind == prefix_kind_evex) {
    if (bytes_left(insn) < 2) return error_no_data;
    u8 b2 = insn->cursor[1];
    if (insn->long_mode || (b2 & 0xc0) == 0xc0) {
      vex.bytes[0] = b;
      vex.bytes[1] = b2;
      if (kind == prefix_kind_evex) {
        if (bytes_left(insn) < 4) return error_no_data;
        vex.bytes[2] = insn->cursor[2];
        vex.bytes[3] = insn->cursor[3];
        vex.count = 4;
        insn->cursor += 4;
        if (insn->long_mode && (vex.bytes[2] & 0x80)) insn->operand_size = 8;
      } else if (kind == prefix_kind_vex3) {
        if (bytes_left(insn) < 3) return error_no_data;
        vex.bytes[2] = insn->cursor[2];
        vex.count = 3;
        insn->cursor += 3;
        if (insn->long_mode && (vex.bytes[2] & 0x80)) insn->operand_size = 8;
      } else {
        vex.bytes[2] = b2 & 0x7f;  // W, vvvv, L, pp where VEX3 has them
        vex.count = 2;
        insn->cursor += 2;
      }
    }
  } else if (kind == prefix_kind_xop) {
    // 0x8f with ModRM.reg 0 is POP (group 1a).
    if (bytes_left(insn) < 2) return error_no_data;
    u8 b2 = insn->cursor[1];
    if ((b2 & 0x38) != 0 && (insn->long_mode || (b2 & 0xc0) == 0xc0)) {
      vex.bytes[0] = b;
      vex.bytes[1] = b2;
      if (bytes_left(insn) < 3) return error_no_data;
      vex.bytes[2] = insn->cursor[2];
      vex.count = 3;
      insn->cursor += 3;
      if (insn->long_mode && (vex.bytes[2] & 0x80)) insn->operand_size = 8;
    }
  }
  vex.done = 1;
  prefixes.done = 1;
  return 0;
}

// Finds the attribute word by one of three routes: the map named in a VEX, EVEX or XOP prefix, the
// map bit of REX2, or the chain of escape bytes. The word left in `attr` steers all later stages;
// an encoding rejected here leaves it 0.
int decode_opcode(decoded_insn* insn) {
  if (insn->opcode.done) return 0;
  if (!insn->prefixes.done) {
    int r = decode_prefixes(insn);
    if (r) return r;
  }
  if (bytes_left(insn) < 1) return error_no_data;
  insn_part& opcode = insn->opcode;
  u8 op = *insn->cursor++;
  opcode.bytes[0] = op;
  opcode.count = 1;

  const insn_part& vex = insn->vex;
  if (vex.value != 0) {
    // A VEX-coded instruction has exactly one opcode byte; the map and the
    // pp field stand for the escapes and the mandatory prefix.
    if (vex_is_xop(insn)) {
      // The five-bit map number is at most 31, so `map - 8` stays within the 24 slots.
      u32 map = vex.bytes[1] & 0x1f;
      const insn_attr* t = map >= 8 ? xop_attr_tables[map - 8] : nullptr;
      insn_attr a = t != nullptr ? t[op] : insn_attr{0};
      // A missing table yielded the zero word above, which lacks this bit, so unknown maps are
      // rejected here as well.
      if (!a.vex_ok()) {
        insn->attr = insn_attr{0};
        return error_invalid;
      }
      insn->attr = a;
    } else {
      u32 map, pp;
      if (vex.count == 2) {
        map = 1;
        pp = vex.bytes[1] & 3;
      } else if (vex.count == 3) {
        map = vex.bytes[1] & 0x1f;
        pp = vex.bytes[2] & 3;
      } else {
        map = vex.bytes[1] & 0x07;
        pp = vex.bytes[2] & 3;
      }
      insn_attr a = avx_attr(op, map, pp);
      bool w = vex.count != 2 && (vex.bytes[2] & 0x80);
      // With EVEX the 0x66 prefix is expressed as pp 1, so the prefix loop never saw it and the
      // 16-bit size has to be set here. W takes precedence, as REX.W does over 0x66.
      if (a.evex_scalable() && !w && pp == 1) insn->operand_size = 2;
      // A group position without the VEX bit is let through, because the member that ModRM.reg
      // picks decides; decode_modrm() repeats the test on that member.
      if ((a.evex_only() && vex.count != 4) || (!a.vex_ok() && a.group() == 0)) {
        insn->attr = insn_attr{0};
        return error_invalid;
      }
      insn->attr = a;
    }
  } else if (insn->rex.count == 2) {
    // REX2 selects the one-byte or the two-byte map itself (payload bit 7);
    // no escape byte follows.
    if (insn->rex.bytes[1] & 0x80)
      insn->attr = escape_attr(op, insn_prefix_id(insn), one_byte_attr_table[0x0f]);
    else
      insn->attr = one_byte_attr_table[op];
  } else {
    insn_attr a = one_byte_attr_table[op];
    if (insn->long_mode && a.invalid64()) {
      // Not a failure: the instruction decodes as this one opcode byte.
      insn->attr = insn_attr{insn_attr::invalid64_bit};
      // The word kept has no ModRM, immediate or offset bits, so the later stages consume nothing
      // more.
      opcode.done = 1;
      return 0;
    }
    // For 0f 38 f0 the word of 0x0f leads to the two-byte map, the word of 0x38 there leads to the
    // next map, and 0xf0 ends the chain with three opcode bytes. Each step needs the word of the
    // step before it.
    while (a.escape() != 0) {
      if (bytes_left(insn) < 1) return error_no_data;
      u8 b = *insn->cursor++;
      opcode.bytes[opcode.count++] = b;
      a = escape_attr(b, insn_prefix_id(insn), a);
    }
    // This route has no VEX or EVEX prefix, so positions that exist only with one are invalid.
    if (a.vex_only() || a.evex_only()) {
      insn->attr = insn_attr{0};
      return error_invalid;
    }
    insn->attr = a;
  }
  opcode.done = 1;
  return 0;
}

// Settles the attribute word: where the opcode is a group, the word of the selected member
// replaces it. Immediates must therefore be decoded after this stage.
int decode_modrm(decoded_insn* insn) {
  if (insn->modrm.done) return 0;
  if (!insn->opcode.done) {
    int r = decode_opcode(insn);
    if (r) return r;
  }
  if (insn->attr.has_modrm()) {
    if (bytes_left(insn) < 1) return error_no_data;
    u8 m = *insn->cursor++;
    insn->modrm.bytes[0] = m;
    insn->modrm.count = 1;
    if (insn->attr.group() != 0) {
      // Members of one group can differ in what follows: 0xf7 takes an immediate with reg 0 (TEST)
      // but none with reg 2 (NOT).
      insn->attr = group_attr(m, insn_prefix_id(insn), insn->attr);
      if (insn->vex.value != 0 && !insn->attr.vex_ok()) {
        insn->attr = insn_attr{0};
        return error_invalid;
      }
    }
  }
  // Comes after the group lookup because the member may supply the bit. It also overrides the
  // 16-bit size set by 0x66.
  if (insn->long_mode && insn->attr.force64()) insn->operand_size = 8;
  insn->modrm.done = 1;
  return 0;
}

int decode_sib(decoded_insn* insn) {
  if (insn->sib.done) return 0;
  if (!insn->modrm.done) {
    int r = decode_modrm(insn);
    if (r) return r;
  }
  // 16-bit addressing has no SIB byte. Otherwise rm 4 with a memory operand announces one: 0x44
  // (mod 1, rm 4) does, 0xc4 (mod 3) is a register.
  if (insn->modrm.count != 0 && insn->address_size != 2) {
    u8 m = insn->modrm.bytes[0];
    if ((m >> 6) != 3 && (m & 7) == 4) {
      if (bytes_left(insn) < 1) return error_no_data;
      insn->sib.bytes[0] = *insn->cursor++;
      insn->sib.count = 1;
    }
  }
  insn->sib.done = 1;
  return 0;
}

int decode_displacement(decoded_insn* insn) {
  if (insn->displacement.done) return 0;
  if (!insn->sib.done) {
    int r = decode_sib(insn);
    if (r) return r;
  }
  if (insn->modrm.count != 0) {
    int n = static_cast<int>(displacement_size(insn->modrm.bytes[0], insn->address_size,
                                               insn->sib.count, insn->sib.bytes[0]));
    if (n != 0) {
      int r = read_value(insn, &insn->displacement, n);
      if (r) return r;
    }
  }
  insn->displacement.done = 1;
  return 0;
}

// `imm1.done` stands for the whole stage and is set last, even if the instruction has no
// immediate.
int decode_immediates(decoded_insn* insn) {
  if (insn->imm1.done) return 0;
  if (!insn->displacement.done) {
    int r = decode_displacement(insn);
    if (r) return r;
  }
  insn_attr a = insn->attr;
  int r = 0;
  // A memory offset follows the address size, not the operand size: a1 takes 8 bytes in 64-bit
  // code, and 67 a1 takes 4.
  if (a.moffset()) {
    switch (insn->address_size) {
      case 2: r = read_value(insn, &insn->imm1, 2); break;
      case 4: r = read_value(insn, &insn->imm1, 4); break;
      case 8:
        r = read_value(insn, &insn->imm1, 4);
        // Little-endian order puts the low half first, so imm2 is the high half.
        if (!r) r = read_value(insn, &insn->imm2, 4);
        break;
      default: r = error_no_data; break;
    }
    if (r) return r;
    insn->imm1.done = 1;
    insn->imm2.done = 1;
    return 0;
  }

  // By now 0x66, W and the forced 64-bit size have all been applied.
  u8 operand_size = insn->operand_size;
  switch (a.imm_kind()) {
    case imm_kind_none:
      break;
    case imm_kind_byte:
      r = read_value(insn, &insn->imm1, 1);
      break;
    case imm_kind_word:
      r = read_value(insn, &insn->imm1, 2);
      break;
    case imm_kind_dword:
      r = read_value(insn, &insn->imm1, 4);
      break;
    case imm_kind_qword:
      r = read_value(insn, &insn->imm1, 4);
      if (!r) r = read_value(insn, &insn->imm2, 4);
      if (!r) insn->imm2.done = 1;
      break;
    case imm_kind_far_pointer:
      // Only sizes 2 and 4 are accepted, for 4 or 6 bytes in all with the selector.
      if (operand_size == 2) r = read_value(insn, &insn->imm1, 2);
      else if (operand_size == 4) r = read_value(insn, &insn->imm1, 4);
      else r = error_no_data;
      if (!r) r = read_value(insn, &insn->imm2, 2, true);
      if (!r) insn->imm2.done = 1;
      break;
    case imm_kind_word_or_dword:
      // Size 8 still takes 4 bytes, which read_value() leaves as a signed value.
      if (operand_size == 2) r = read_value(insn, &insn->imm1, 2);
      else if (operand_size == 4 || operand_size == 8) r = read_value(insn, &insn->imm1, 4);
      else r = error_no_data;
      break;
    case imm_kind_full:
      if (operand_size == 2) {
        r = read_value(insn, &insn->imm1, 2);
      } else if (operand_size == 4) {
        r = read_value(insn, &insn->imm1, 4);
      } else if (operand_size == 8) {
        // The one kind here that grows with the operand size: 48 b8 is followed by 8 bytes, b8
        // alone by 4.
        r = read_value(insn, &insn->imm1, 4);
        if (!r) r = read_value(insn, &insn->imm2, 4);
      } else {
        r = error_no_data;
      }
      if (!r) insn->imm2.done = 1;
      break;
  }
  if (r) return r;
  // The byte follows the first immediate, as in ENTER, which has a word and then a byte.
  if (a.second_imm()) {
    r = read_value(insn, &insn->imm2, 1);
    if (r) return r;
    insn->imm2.done = 1;
  }
  insn->imm1.done = 1;
  return 0;
}

namespace {

// Runs every stage still to run; a failure of the immediate stage itself
// counts as running out of bytes.
int decode_remaining(decoded_insn* insn) {
  // Stages already done return 0 at once, so this can finish a partly decoded record.
  int r = decode_prefixes(insn);
  if (!r) r = decode_opcode(insn);
  if (!r) r = decode_modrm(insn);
  if (!r) r = decode_sib(insn);
  if (!r) r = decode_displacement(insn);
  if (r) return r;
  if (decode_immediates(insn)) return error_no_data;
  // Counts from `start`, so prefixes and a forced-emulation marker are included.
  insn->length = static_cast<u8>(insn->cursor - insn->start);
  return 0;
}

}  // namespace

int decode_length(decoded_insn* insn) {
  if (insn->length != 0) return 0;
  return decode_remaining(insn);
}

namespace {

// The one-pass decode below handles the encodings that make up nearly all
// real code and fills the record exactly as the stages would; it hands
// everything else (VEX, EVEX, XOP, REX2, the forced-emulation marker, 16-bit
// addressing, a fifth distinct prefix, every failure) to the stages, which
// start again from the first byte.
constexpr int use_the_stages = 1;

// One part of the record in a single store: the four bytes, then `done` and
// `count`, the two padding bytes 0 as in a cleared record.
inline void put_part(insn_part* part, u32 value, u32 count, u32 done) {
  store_u64(part, value | (u64{done} << 32) | (u64{count} << 40));
}

int decode_one_pass(decoded_insn* insn, const u8* start, const u8* end, u32 long_mode) {
  const u8* p = start;
  if (p == end) return use_the_stages;
  u32 b = *p;
  insn_attr a = one_byte_attr_table[b];
  u32 kind = a.prefix_kind();
  u32 operand_size = 4;
  u32 address_size = long_mode ? 8 : 4;

  // Legacy prefixes, by the rules of decode_prefixes.
  u32 prefix_word = 0;
  u32 prefix_count = 0;
  if (kind - prefix_kind_operand_size <= prefix_kind_address_size - prefix_kind_operand_size) {
    u8 stored_bytes[4] = {0, 0, 0, 0};
    u32 stored = 0;
    u32 last = 0;
    do {
      bool repeat = false;
      for (u32 i = 0; i < stored; ++i) repeat |= stored_bytes[i] == b;
      if (!repeat) {
        if (stored == 4) return use_the_stages;
        stored_bytes[stored++] = static_cast<u8>(b);
        if (kind == prefix_kind_address_size)
          address_size ^= long_mode ? 12 : 6;
        else if (kind == prefix_kind_operand_size)
          operand_size ^= 6;
      }
      ++prefix_count;
      last = b;
      if (++p == end) return use_the_stages;
      b = *p;
      a = one_byte_attr_table[b];
      kind = a.prefix_kind();
    } while (kind - prefix_kind_operand_size <=
             prefix_kind_address_size - prefix_kind_operand_size);
    put_last_prefix_in_byte_3(stored_bytes, static_cast<int>(stored), static_cast<u8>(last));
    prefix_word = load_u32(stored_bytes);
  } else if (b == 0x0f && end - p >= 5 && p[1] == 0x0b) {
    return use_the_stages;  // perhaps the forced-emulation marker
  }
  const u8 last_prefix = static_cast<u8>(prefix_word >> 24);

  // REX; VEX, EVEX, XOP and REX2 go to the stages. In 32-bit code 0x40-0x4f
  // and 0xd5 are opcodes.
  u32 rex = 0;
  if (kind >= prefix_kind_rex) {
    if (kind == prefix_kind_rex) {
      if (long_mode) {
        rex = b;
        if (b & 0x08) operand_size = 8;
        if (++p == end) return use_the_stages;
        b = *p;
        a = one_byte_attr_table[b];
      }
    } else if (long_mode || kind != prefix_kind_rex2) {
      return use_the_stages;
    }
  }

  // The opcode bytes, escapes included.
  u32 opcode_word = b;
  u32 opcode_count = 1;
  ++p;
  if (long_mode && a.invalid64()) {
    a = insn_attr{insn_attr::invalid64_bit};
  } else {
    if (a.escape() != 0) {
      u32 prefix_id = legacy_prefix_id(last_prefix);
      do {
        if (p == end) return use_the_stages;
        b = *p++;
        opcode_word |= b << (8 * opcode_count);
        ++opcode_count;
        a = escape_attr(static_cast<u8>(b), prefix_id, a);
      } while (a.escape() != 0);
    }
    if (a.word & (insn_attr::vex_only_bit | insn_attr::evex_only_bit)) return use_the_stages;
  }

  // ModRM, SIB and displacement (32- and 64-bit addressing only).
  u32 modrm = 0, modrm_count = 0, sib = 0, sib_count = 0, displacement = 0, displacement_count = 0;
  if (a.has_modrm()) {
    if (p == end) return use_the_stages;
    modrm = *p++;
    modrm_count = 1;
    if (a.group() != 0) a = group_attr(static_cast<u8>(modrm), legacy_prefix_id(last_prefix), a);
    if (address_size == 2) return use_the_stages;
    if ((modrm >> 6) != 3 && (modrm & 7) == 4) {
      if (p == end) return use_the_stages;
      sib = *p++;
      sib_count = 1;
    }
    displacement_count = displacement_size(modrm, address_size, sib_count, sib);
    if (displacement_count != 0) {
      if (end - p < static_cast<long>(displacement_count)) return use_the_stages;
      displacement = signed_value(p, displacement_count);
      p += displacement_count;
    }
  }
  if (long_mode && a.force64()) operand_size = 8;

  // Immediates, by the rules of decode_immediates.
  u32 imm1 = 0, imm1_count = 0, imm2 = 0, imm2_count = 0, imm2_done = 0;
  if (a.moffset()) {
    imm1_count = address_size == 2 ? 2 : 4;
    imm2_count = address_size == 8 ? 4 : 0;
    imm2_done = 1;
  } else {
    switch (a.imm_kind()) {
      case imm_kind_none: break;
      case imm_kind_byte: imm1_count = 1; break;
      case imm_kind_word: imm1_count = 2; break;
      case imm_kind_dword: imm1_count = 4; break;
      case imm_kind_qword:
        imm1_count = imm2_count = 4;
        imm2_done = 1;
        break;
      case imm_kind_far_pointer:
        if (operand_size == 8) return use_the_stages;
        imm1_count = operand_size;
        imm2_count = 2;
        imm2_done = 1;
        break;
      case imm_kind_word_or_dword:
        imm1_count = operand_size == 2 ? 2 : 4;
        break;
      case imm_kind_full:
        imm1_count = operand_size == 2 ? 2 : 4;
        imm2_count = operand_size == 8 ? 4 : 0;
        imm2_done = 1;
        break;
    }
    if (a.second_imm()) {
      if (imm2_count != 0) return use_the_stages;
      imm2_count = 1;
      imm2_done = 1;
    }
  }
  if (end - p < static_cast<long>(imm1_count + imm2_count)) return use_the_stages;
  if (imm1_count != 0) {
    imm1 = signed_value(p, imm1_count);
    p += imm1_count;
  }
  if (imm2_count != 0) {
    // A far pointer's selector is zero-extended.
    imm2 = imm2_count == 2 ? load_u16(p) : signed_value(p, imm2_count);
    p += imm2_count;
  }

  put_part(&insn->prefixes, prefix_word, prefix_count, 1);
  put_part(&insn->rex, rex, rex != 0 ? 1 : 0, 1);
  put_part(&insn->vex, 0, 0, 1);
  put_part(&insn->opcode, opcode_word, opcode_count, 1);
  put_part(&insn->modrm, modrm, modrm_count, 1);
  put_part(&insn->sib, sib, sib_count, 1);
  put_part(&insn->displacement, displacement, displacement_count, 1);
  put_part(&insn->imm1, imm1, imm1_count, 1);
  put_part(&insn->imm2, imm2, imm2_count, imm2_done);
  store_u64(&insn->forced_prefix_len, u64{a.word} << 32);
  u32 insn_length = static_cast<u32>(p - start);
  store_u64(&insn->operand_size,
            operand_size | (address_size << 8) | (insn_length << 16) | (long_mode << 24));
  insn->start = start;
  insn->end = end;
  insn->cursor = p;
  return 0;
}

}  // namespace

int decode_insn(decoded_insn* insn, const u8* bytes, int length, int mode) {
  if (length > max_insn_length) length = max_insn_length;
  if (length < 0) length = 0;
  const u32 long_mode = (mode == decode_mode_64 || mode == decode_mode_native) ? 1 : 0;
  if (decode_one_pass(insn, bytes, bytes + length, long_mode) == 0) return 0;

  memset(insn, 0, sizeof(*insn));
  insn->start = insn->cursor = bytes;
  insn->end = bytes + length;
  insn->long_mode = static_cast<u8>(long_mode);
  insn->operand_size = 4;
  insn->address_size = long_mode ? 8 : 4;

  int r = decode_remaining(insn);
  if (r) return r;
  if (insn->opcode.done && insn->modrm.done && insn->sib.done && insn->displacement.done &&
      insn->imm1.done)
    return 0;
  return error_invalid;
}

bool insn_is_rip_relative(decoded_insn* insn) {
  if (!insn->long_mode) return false;
  if (decode_modrm(insn) != 0) return false;
  if (insn->modrm.count == 0) return false;
  // The mask drops the reg field: 0x0d (reg 1) matches, 0x45 (mod 1) does not.
  return (insn->modrm.bytes[0] & 0xc7) == 0x05;
}

}  // namespace boot
