// Differential test of the instruction decoder against Zydis 4.0.
//
// Millions of encodings, in 32-bit and 64-bit code, go through both
// decoders: every opcode of the legacy maps under the common prefixes with
// a spread of ModRM/SIB/displacement forms, every opcode of VEX, EVEX and
// XOP maps 0-11 under each pp/W/L, and random byte strings biased toward
// prefixes and escapes. Wherever Zydis accepts an encoding, the decoders
// must agree on the length, the legacy prefixes, REX, the VEX/EVEX/XOP
// prefix, the opcode and its map, ModRM, SIB, and the sizes of the
// displacement and the immediates. A disagreement is allowed only when it
// falls under one of the differences listed in `difference` (each checked
// against how Zydis read the bytes); anything else fails the test.
//
// Not compared at all are the encodings Zydis rejects: among them those newer
// than Zydis 4.0 that the decoder takes (REX2, EVEX map 4, VEX map 7), and
// the many that the decoder takes because it checks no operand constraints
// (it measures instructions, it does not validate them). Their numbers are
// printed with the others for the record.
#include <Zydis/Zydis.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "boot/confidential/insn_decoder.h"
#include "boot/runtime/string_lib.h"
#include "tests/support/runtime_fixture.h"

namespace boot {
namespace {

// The legitimate differences. Each is a rule of this decoder (or of the
// Intel opcode maps its tables follow) that Zydis does not share.
enum class difference {
  // The decoder skips a UD2 + "xen"/"jzq" forced-emulation marker in front
  // of an instruction; Zydis decodes the UD2.
  forced_emulation_marker,
  // A REX prefix ends the prefixes; Zydis ignores a REX that is followed by
  // a legacy prefix or another REX and reads on.
  rex_before_prefix,
  // At most four distinct legacy prefixes are taken; a fifth is read as the
  // opcode byte. Zydis takes any number up to the length limit.
  fifth_distinct_prefix,
  // Only the last legacy prefix selects the mandatory-prefix variant: a
  // segment or other prefix after 0x66/0xf3/0xf2 hides it, and of several of
  // them the last wins. Zydis finds the mandatory prefix anywhere and gives
  // 0xf3/0xf2 precedence over 0x66.
  last_mandatory_prefix,
  // Under a prefix whose variant column is empty or VEX/EVEX-only the
  // position is empty or invalid; Zydis falls back to the unprefixed
  // instruction and ignores the prefix (e.g. 0xf2 0x0f 0x92 SETB).
  empty_prefix_column,
  // MOV to/from control and debug registers: the processor ignores ModRM.mod
  // (always a register form); the decoder applies the general ModRM rules.
  mov_cr_dr_mod,
  // AMD-only encodings that are not in the Intel maps the tables follow:
  // 3DNow! (0x0f 0x0f), FMA4 and VPERMIL2 (VEX map 3 0x48/0x49, 0x5c-0x5f,
  // 0x68-0x6f, 0x78-0x7f), SSE4a EXTRQ/INSERTQ (0x66/0xf2 0x0f 0x78/0x79).
  amd_only,
  // Knights Corner: MVEX (0x62 with P1 bit 2 clear) and KNC's own VEX forms,
  // which Zydis decodes in 64-bit code; they belong to that coprocessor's
  // instruction set, not to the Intel 64 maps.
  knights_corner,
  // F6/F7 /1: an undocumented alias of TEST with an immediate that Zydis
  // decodes; the Intel group table leaves /1 empty.
  test_alias_f6_f7,
  // 0x66 on a near branch in 64-bit code: the operand size stays 64 and the
  // displacement 32 bits (Intel); Zydis in AMD mode would take 16 bits. Kept
  // for completeness: Zydis' default agrees with the decoder.
  near_branch_operand_size,
  count
};

const char* difference_name(difference d) {
  switch (d) {
    case difference::forced_emulation_marker: return "forced-emulation marker";
    case difference::rex_before_prefix: return "REX before a legacy prefix or REX";
    case difference::fifth_distinct_prefix: return "fifth distinct legacy prefix";
    case difference::last_mandatory_prefix: return "mandatory prefix only as the last prefix";
    case difference::empty_prefix_column: return "empty or VEX-only prefix column";
    case difference::mov_cr_dr_mod: return "MOV CRn/DRn ignores ModRM.mod";
    case difference::amd_only: return "AMD-only (3DNow!, FMA4, SSE4a)";
    case difference::knights_corner: return "Knights Corner (MVEX, KNC VEX)";
    case difference::test_alias_f6_f7: return "F6/F7 /1 TEST alias";
    case difference::near_branch_operand_size: return "0x66 on near branches";
    case difference::count: break;
  }
  return "?";
}

struct encoding_case {
  u8 bytes[15];
  int mode;  // decode_mode_32 or decode_mode_64
};

// ---- Our side: what the record says --------------------------------------

u32 our_map(const decoded_insn& d) {
  if (d.vex.count != 0) {
    if (one_byte_attr_table[d.vex.bytes[0]].prefix_kind() == prefix_kind_xop)
      return ZYDIS_OPCODE_MAP_XOP8 + ((d.vex.bytes[1] & 0x1f) - 8);
    if (d.vex.count == 2) return ZYDIS_OPCODE_MAP_0F;
    if (d.vex.count == 3) return d.vex.bytes[1] & 0x1f;
    return d.vex.bytes[1] & 0x07;
  }
  if (d.rex.count == 2) return (d.rex.bytes[1] & 0x80) ? ZYDIS_OPCODE_MAP_0F : ZYDIS_OPCODE_MAP_DEFAULT;
  if (d.opcode.count == 1) return ZYDIS_OPCODE_MAP_DEFAULT;
  if (d.opcode.count == 2) return ZYDIS_OPCODE_MAP_0F;
  return d.opcode.bytes[1] == 0x38 ? ZYDIS_OPCODE_MAP_0F38 : ZYDIS_OPCODE_MAP_0F3A;
}

int our_encoding(const decoded_insn& d) {
  if (d.vex.count == 0) return ZYDIS_INSTRUCTION_ENCODING_LEGACY;
  if (one_byte_attr_table[d.vex.bytes[0]].prefix_kind() == prefix_kind_xop)
    return ZYDIS_INSTRUCTION_ENCODING_XOP;
  return d.vex.count == 4 ? ZYDIS_INSTRUCTION_ENCODING_EVEX : ZYDIS_INSTRUCTION_ENCODING_VEX;
}

bool is_legacy_prefix(u8 b) {
  u32 k = one_byte_attr_table[b].prefix_kind();
  return k >= prefix_kind_operand_size && k <= prefix_kind_address_size;
}

// ---- Comparison -----------------------------------------------------------

struct verdict {
  bool agree = true;
  std::string why;
};

verdict compare(const encoding_case& c, int ours, const decoded_insn& d,
                const ZydisDecodedInstruction& z) {
  verdict v;
  auto differ = [&](const std::string& what, long a, long b) {
    if (v.agree) v.why = what + " ours " + std::to_string(a) + " zydis " + std::to_string(b);
    v.agree = false;
  };
  if (ours != 0) {
    differ("result", ours, 0);
    return v;
  }
  if (d.length != z.length) differ("length", d.length, z.length);
  int zydis_legacy = 0;
  for (int i = 0; i < z.raw.prefix_count; ++i) {
    u8 p = z.raw.prefixes[i].value;
    if (!(c.mode == decode_mode_64 && p >= 0x40 && p <= 0x4f)) ++zydis_legacy;
  }
  if (d.prefixes.count != zydis_legacy) differ("legacy prefixes", d.prefixes.count, zydis_legacy);
  bool zydis_rex = (z.attributes & ZYDIS_ATTRIB_HAS_REX) != 0;
  if ((d.rex.count == 1) != zydis_rex) differ("REX", d.rex.count, zydis_rex);
  if (zydis_rex && d.rex.count == 1) {
    u8 zrex = static_cast<u8>(0x40 | (z.raw.rex.W << 3) | (z.raw.rex.R << 2) | (z.raw.rex.X << 1) |
                              z.raw.rex.B);
    if (d.rex.bytes[0] != zrex) differ("REX byte", d.rex.bytes[0], zrex);
  }
  int zenc = z.encoding == ZYDIS_INSTRUCTION_ENCODING_3DNOW ? ZYDIS_INSTRUCTION_ENCODING_LEGACY
                                                           : z.encoding;
  if (our_encoding(d) != zenc) differ("encoding", our_encoding(d), zenc);
  if (z.encoding == ZYDIS_INSTRUCTION_ENCODING_VEX && d.vex.count != z.raw.vex.size)
    differ("VEX size", d.vex.count, z.raw.vex.size);
  if (our_map(d) != static_cast<u32>(z.opcode_map)) differ("map", our_map(d), z.opcode_map);
  u8 last_opcode = d.opcode.count ? d.opcode.bytes[d.opcode.count - 1] : 0;
  if (last_opcode != z.opcode) differ("opcode", last_opcode, z.opcode);
  bool zmodrm = (z.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0;
  if ((d.modrm.count == 1) != zmodrm) differ("ModRM", d.modrm.count, zmodrm);
  if (zmodrm && d.modrm.count == 1) {
    u8 zm = static_cast<u8>((z.raw.modrm.mod << 6) | (z.raw.modrm.reg << 3) | z.raw.modrm.rm);
    if (d.modrm.bytes[0] != zm) differ("ModRM byte", d.modrm.bytes[0], zm);
  }
  bool zsib = (z.attributes & ZYDIS_ATTRIB_HAS_SIB) != 0;
  if ((d.sib.count == 1) != zsib) differ("SIB", d.sib.count, zsib);
  if (zsib && d.sib.count == 1) {
    u8 zs = static_cast<u8>((z.raw.sib.scale << 6) | (z.raw.sib.index << 3) | z.raw.sib.base);
    if (d.sib.bytes[0] != zs) differ("SIB byte", d.sib.bytes[0], zs);
  }
  // Zydis reports a memory offset as a displacement.
  bool moffset = d.attr.moffset();
  int our_disp = moffset ? d.imm1.count + d.imm2.count : d.displacement.count;
  int our_imm = moffset ? 0 : d.imm1.count + d.imm2.count;
  if (our_disp != z.raw.disp.size / 8) differ("displacement size", our_disp, z.raw.disp.size / 8);
  if (!moffset && our_disp != 0 && d.displacement.value != z.raw.disp.value)
    differ("displacement", d.displacement.value, z.raw.disp.value);
  int zimm = (z.raw.imm[0].size + z.raw.imm[1].size) / 8;
  if (our_imm != zimm) differ("immediate size", our_imm, zimm);
  bool our_two = !moffset && (d.attr.second_imm() || d.attr.imm_kind() == imm_kind_far_pointer);
  if (our_two != (z.raw.imm[1].size != 0)) differ("second immediate", our_two, z.raw.imm[1].size);
  return v;
}

// The byte of the prefix Zydis takes as mandatory, or 0.
u8 zydis_mandatory_prefix(const ZydisDecodedInstruction& z) {
  for (int i = 0; i < z.raw.prefix_count; ++i)
    if (z.raw.prefixes[i].type == ZYDIS_PREFIX_TYPE_MANDATORY) return z.raw.prefixes[i].value;
  return 0;
}

bool zydis_ignored_rex(const ZydisDecodedInstruction& z) {
  for (int i = 0; i < z.raw.prefix_count; ++i) {
    u8 p = z.raw.prefixes[i].value;
    if (p >= 0x40 && p <= 0x4f && z.raw.prefixes[i].type == ZYDIS_PREFIX_TYPE_IGNORED) return true;
  }
  return false;
}

// Which listed difference explains a disagreement, if any. Each test also
// checks that Zydis read the bytes the way the difference says.
bool classify(const encoding_case& c, const decoded_insn& d, const ZydisDecodedInstruction& z,
              difference* out) {
  const bool legacy = d.vex.count == 0 && d.rex.count != 2;
  const u8 op0 = d.opcode.bytes[0];
  const u8 last = d.opcode.count ? d.opcode.bytes[d.opcode.count - 1] : 0;
  const int after_prefixes = d.forced_prefix_len + d.prefixes.count;
  const ZydisISAExt ext = z.meta.isa_ext;
  auto found = [&](difference why) {
    *out = why;
    return true;
  };

  if (z.encoding == ZYDIS_INSTRUCTION_ENCODING_MVEX || ext == ZYDIS_ISA_EXT_KNC ||
      ext == ZYDIS_ISA_EXT_KNCE || ext == ZYDIS_ISA_EXT_KNCV)
    return found(difference::knights_corner);
  if (d.forced_prefix_len == 5 && z.mnemonic == ZYDIS_MNEMONIC_UD2)
    return found(difference::forced_emulation_marker);
  if (c.mode == decode_mode_64 && d.rex.count == 1 && after_prefixes + 1 < 15 &&
      zydis_ignored_rex(z)) {
    u8 next = c.bytes[after_prefixes + 1];
    if (is_legacy_prefix(next) || one_byte_attr_table[next].prefix_kind() == prefix_kind_rex)
      return found(difference::rex_before_prefix);
  }
  if (legacy && d.rex.count == 0 && d.opcode.count >= 1 && is_legacy_prefix(op0) &&
      d.prefixes.bytes[0] && d.prefixes.bytes[1] && d.prefixes.bytes[2] &&
      z.raw.prefix_count > d.prefixes.count)
    return found(difference::fifth_distinct_prefix);
  if (z.encoding == ZYDIS_INSTRUCTION_ENCODING_3DNOW || ext == ZYDIS_ISA_EXT_AMD3DNOW ||
      ext == ZYDIS_ISA_EXT_FMA4 || ext == ZYDIS_ISA_EXT_SSE4A ||
      (ext == ZYDIS_ISA_EXT_XOP && z.encoding == ZYDIS_INSTRUCTION_ENCODING_VEX))
    return found(difference::amd_only);
  if (legacy && d.opcode.count >= 2) {
    // The mandatory prefix as this decoder sees it (only the last prefix
    // counts) against the one Zydis found.
    u8 last_prefix = d.prefixes.bytes[3];
    u8 ours = (last_prefix == 0x66 || last_prefix == 0xf2 || last_prefix == 0xf3) ? last_prefix : 0;
    u8 theirs = zydis_mandatory_prefix(z);
    if (ours != theirs) {
      int mandatory = 0;
      for (u8 p : {u8{0x66}, u8{0xf2}, u8{0xf3}})
        for (int i = 0; i < 4; ++i)
          if (d.prefixes.bytes[i] == p) {
            ++mandatory;
            break;
          }
      if (mandatory >= 2 || (mandatory == 1 && ours == 0))
        return found(difference::last_mandatory_prefix);
      // A single, last prefix that Zydis ignores or takes as an operand-size
      // prefix, while its variant column here is empty or VEX/EVEX-only.
      insn_attr escaping = d.opcode.count == 2 ? one_byte_attr_table[0x0f]
                                               : insn_attr{(d.opcode.bytes[1] == 0x38 ? 2u : 3u)
                                                           << insn_attr::escape_shift};
      insn_attr plain = escape_attr(last, 0, escaping);
      insn_attr variant = escape_attr(last, insn_prefix_id(&d), escaping);
      if (ours != 0 && plain.prefix_variants() &&
          (variant.word == 0 || variant.vex_only() || variant.evex_only()))
        return found(difference::empty_prefix_column);
    }
  }
  if (legacy && d.opcode.count == 2 && op0 == 0x0f && last >= 0x20 && last <= 0x23 &&
      d.modrm.count == 1 && (d.modrm.bytes[0] >> 6) != 3 && z.mnemonic == ZYDIS_MNEMONIC_MOV)
    return found(difference::mov_cr_dr_mod);
  if (legacy && d.opcode.count == 1 && (op0 == 0xf6 || op0 == 0xf7) && d.modrm.count == 1 &&
      ((d.modrm.bytes[0] >> 3) & 7) == 1 && z.mnemonic == ZYDIS_MNEMONIC_TEST)
    return found(difference::test_alias_f6_f7);
  if (c.mode == decode_mode_64 && legacy && d.operand_size == 8 && z.raw.imm[0].size == 16 &&
      ((d.opcode.count == 1 && (op0 == 0xe8 || op0 == 0xe9)) ||
       (d.opcode.count == 2 && op0 == 0x0f && last >= 0x80 && last <= 0x8f)))
    return found(difference::near_branch_operand_size);
  return false;
}

// ---- Encodings ------------------------------------------------------------

struct rng {
  u64 s;
  u64 next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  u8 byte() { return static_cast<u8>(next() >> 24); }
};

// ModRM forms: every reg value with register, SIB, RIP/disp32, 16-bit disp,
// disp8 and disp32 memory operands.
const u8 modrm_forms[][2] = {{3, 0}, {3, 5}, {0, 4}, {0, 5}, {0, 6}, {1, 4}, {2, 0}};
const u8 sib_forms[] = {0x24, 0x25, 0x88, 0xe5};

struct builder {
  encoding_case c{};
  int n = 0;
  void put(u8 b) {
    if (n < 15) c.bytes[n++] = b;
  }
  void tail() {
    static const u8 pattern[] = {0x11, 0x82, 0x33, 0x44, 0x95, 0x66, 0x77, 0x08,
                                 0x99, 0xaa, 0x3b, 0xcc, 0xdd, 0x7e, 0xff};
    for (int i = 0; n < 15; ++i) put(pattern[i]);
  }
};

class generator {
 public:
  explicit generator(std::vector<encoding_case>* out) : out_(out) {}

  void legacy(int mode) {
    std::vector<std::vector<u8>> contexts = {{}, {0x66}, {0xf3}, {0xf2}, {0x67}, {0xf0}, {0x2e}};
    if (mode == decode_mode_64) {
      for (std::vector<u8> rex : {std::vector<u8>{0x48}, {0x41}, {0x66, 0x48}, {0xf3, 0x48}})
        contexts.push_back(rex);
    } else {
      contexts.push_back({0x66, 0xf2});
    }
    const std::vector<std::vector<u8>> escapes = {{}, {0x0f}, {0x0f, 0x38}, {0x0f, 0x3a}};
    for (const auto& ctx : contexts)
      for (const auto& esc : escapes)
        for (int op = 0; op < 256; ++op)
          for (int reg = 0; reg < 8; ++reg)
            for (const auto& form : modrm_forms) {
              builder b;
              b.c.mode = mode;
              for (u8 p : ctx) b.put(p);
              for (u8 e : esc) b.put(e);
              b.put(static_cast<u8>(op));
              b.put(static_cast<u8>((form[0] << 6) | (reg << 3) | form[1]));
              b.put(sib_forms[(op + reg) & 3]);
              b.tail();
              out_->push_back(b.c);
            }
  }

  // VEX2, VEX3 (maps 0-7), EVEX (maps 0-7) and XOP (maps 8-11).
  void vex(int mode) {
    for (int l = 0; l < 2; ++l)
      for (int pp = 0; pp < 4; ++pp) each_opcode(mode, {0xc5, static_cast<u8>(0xf8 | (l << 2) | pp)});
    for (int map = 0; map < 8; ++map)
      for (int w = 0; w < 2; ++w)
        for (int l = 0; l < 2; ++l)
          for (int pp = 0; pp < 4; ++pp)
            each_opcode(mode, {0xc4, static_cast<u8>(0xe0 | map),
                               static_cast<u8>((w << 7) | 0x78 | (l << 2) | pp)});
    for (int map = 0; map < 8; ++map)
      for (int w = 0; w < 2; ++w)
        for (int pp = 0; pp < 4; ++pp)
          for (u8 p2 : {u8{0x08}, u8{0x28}, u8{0x49}, u8{0x18}})
            each_opcode(mode, {0x62, static_cast<u8>(0xf0 | map),
                               static_cast<u8>((w << 7) | 0x7c | pp), p2});
    for (int map = 8; map < 12; ++map)
      for (int w = 0; w < 2; ++w)
        for (int l = 0; l < 2; ++l)
          each_opcode(mode, {0x8f, static_cast<u8>(0xe0 | map),
                             static_cast<u8>((w << 7) | 0x78 | (l << 2))});
  }

  // Random strings: prefixes, optional REX, then a legacy escape or a
  // VEX/EVEX/XOP header with random fields, then random bytes.
  void random(int mode, int count, u64 seed) {
    rng r{seed};
    const u8 legacy_prefixes[] = {0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x36, 0x3e, 0x26, 0x64, 0x65};
    for (int i = 0; i < count; ++i) {
      builder b;
      b.c.mode = mode;
      u64 shape = r.next();
      if (shape % 10 == 9) {
        for (int k = 0; k < 15; ++k) b.put(r.byte());
        out_->push_back(b.c);
        continue;
      }
      int prefixes = static_cast<int>((shape >> 8) % 8);
      if (prefixes > 3) prefixes = (shape >> 12) % 2 ? 0 : prefixes - 3;
      for (int k = 0; k < prefixes; ++k) b.put(legacy_prefixes[r.next() % sizeof(legacy_prefixes)]);
      if (mode == decode_mode_64 && (shape >> 16) % 3 == 0) b.put(static_cast<u8>(0x40 | (r.next() & 15)));
      switch ((shape >> 20) % 9) {
        case 0: case 1: case 2: break;
        case 3: b.put(0x0f); break;
        case 4: b.put(0x0f); b.put((shape >> 30) & 1 ? 0x38 : 0x3a); break;
        case 5:
          b.put(0xc5);
          b.put(static_cast<u8>(r.byte() | (mode == decode_mode_32 ? 0xc0 : 0)));
          break;
        case 6: {
          b.put(0xc4);
          u8 map = static_cast<u8>((shape >> 32) % 4 ? 1 + (shape >> 34) % 3 : (shape >> 34) % 32);
          b.put(static_cast<u8>((r.byte() & 0xe0) | map | (mode == decode_mode_32 ? 0xc0 : 0)));
          b.put(r.byte());
          break;
        }
        case 7: {
          b.put(0x62);
          u8 p0 = r.byte();
          if ((shape >> 40) % 4) p0 &= 0xf7;
          if (mode == decode_mode_32) p0 |= 0xc0;
          b.put(p0);
          b.put(static_cast<u8>(r.byte() | ((shape >> 42) % 4 ? 0x04 : 0)));
          b.put(r.byte());
          break;
        }
        case 8: {
          b.put(0x8f);
          u8 map = static_cast<u8>((shape >> 44) % 4 ? 8 + (shape >> 46) % 3 : (shape >> 46) % 32);
          b.put(static_cast<u8>((r.byte() & 0xe0) | map | (mode == decode_mode_32 ? 0xc0 : 0)));
          b.put(static_cast<u8>(r.byte() & ((shape >> 50) % 2 ? 0xfc : 0xff)));
          break;
        }
      }
      while (b.n < 15) b.put(r.byte());
      out_->push_back(b.c);
    }
  }

  // A few encodings whose difference is known, so that every category shows.
  void known(int mode) {
    const std::vector<std::vector<u8>> known_cases = {
        {0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2},
        {0x0f, 0x0b, 'j', 'z', 'q', 0x90},
        {0x0f, 0x20, 0x00},
        {0xf6, 0xc8, 0x01},
        {0x66, 0x0f, 0x78, 0xc0, 0x01, 0x02},
        {0xf2, 0x0f, 0x92, 0xc0},
        {0x0f, 0x0f, 0xc0, 0x9e},
        {0x66, 0x26, 0x2e, 0x36, 0x3e, 0x64, 0x90},
        {0xf3, 0x66, 0x0f, 0xb8, 0xc0},
        {0x66, 0xe8, 0x01, 0x02, 0x03, 0x04},
    };
    for (const auto& k : known_cases) {
      builder b;
      b.c.mode = mode;
      for (u8 x : k) b.put(x);
      b.tail();
      out_->push_back(b.c);
    }
    if (mode == decode_mode_64) {
      builder b;
      b.c.mode = mode;
      for (u8 x : {0x48, 0x66, 0x90}) b.put(static_cast<u8>(x));
      b.tail();
      out_->push_back(b.c);
    }
  }

 private:
  void each_opcode(int mode, std::initializer_list<u8> header) {
    for (int op = 0; op < 256; ++op)
      for (int reg = 0; reg < 8; ++reg)
        for (int form = 0; form < 2; ++form) {
          builder b;
          b.c.mode = mode;
          for (u8 h : header) b.put(h);
          b.put(static_cast<u8>(op));
          b.put(static_cast<u8>(form == 0 ? 0xc1 | (reg << 3) : 0x04 | (reg << 3)));
          b.put(sib_forms[(op + reg) & 3]);
          b.tail();
          out_->push_back(b.c);
        }
  }

  std::vector<encoding_case>* out_;
};

// ---- The run --------------------------------------------------------------

std::string hex(const u8* p, int n) {
  std::string s;
  char buf[4];
  for (int i = 0; i < n; ++i) {
    snprintf(buf, sizeof(buf), "%02x ", p[i]);
    s += buf;
  }
  return s;
}

class insn_decoder_zydis : public test::runtime_test {
 protected:
  void SetUp() override {
    runtime_test::SetUp();
    init_attr_table_pointers();
  }
};

TEST_F(insn_decoder_zydis, agrees_wherever_zydis_decodes) {
  ZydisDecoder zydis[2];
  ASSERT_TRUE(ZYAN_SUCCESS(
      ZydisDecoderInit(&zydis[0], ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32)));
  ASSERT_TRUE(ZYAN_SUCCESS(
      ZydisDecoderInit(&zydis[1], ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64)));
  for (ZydisDecoder& z : zydis) ZydisDecoderEnableMode(&z, ZYDIS_DECODER_MODE_WBNOINVD, ZYAN_TRUE);

  struct counts {
    u64 cases = 0, zydis_invalid = 0, compared = 0, agreed = 0, failed = 0;
    u64 excluded[static_cast<int>(difference::count)] = {};
    // Encodings Zydis rejects but the decoder takes (it checks no operand
    // constraints); REX2, EVEX map 4 and map 7 are newer than Zydis 4.0.
    u64 ours_only_rex2 = 0, ours_only_map4 = 0, ours_only_map7 = 0, ours_only_other = 0;
  } total;
  const char* mode_names[2] = {"32-bit", "64-bit"};
  u64 compared_by_mode[2] = {0, 0};
  std::vector<std::string> failures, failure_keys;
  std::set<int> agreed_mnemonics;
  std::string samples[static_cast<int>(difference::count)];

  for (int mode : {decode_mode_32, decode_mode_64}) {
    std::vector<encoding_case> cases;
    generator g(&cases);
    g.known(mode);
    g.legacy(mode);
    g.vex(mode);
    g.random(mode, 1000000, mode == decode_mode_64 ? 0x243f6a8885a308d3ull : 0x13198a2e03707344ull);
    for (const encoding_case& c : cases) {
      ++total.cases;
      decoded_insn d;
      int ours = decode_insn(&d, c.bytes, 15, c.mode);
      ZydisDecodedInstruction z;
      bool zydis_ok =
          ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&zydis[mode], nullptr, c.bytes, 15, &z));
      if (!zydis_ok) {
        ++total.zydis_invalid;
        if (ours == 0) {
          if (c.mode == decode_mode_64 && d.rex.count == 2) ++total.ours_only_rex2;
          else if (d.vex.count == 4 && (d.vex.bytes[1] & 7) == 4) ++total.ours_only_map4;
          else if (d.vex.count >= 3 && our_map(d) == 7) ++total.ours_only_map7;
          else ++total.ours_only_other;
        }
        continue;
      }
      ++total.compared;
      ++compared_by_mode[mode];
      verdict v = compare(c, ours, d, z);
      if (v.agree) {
        ++total.agreed;
        agreed_mnemonics.insert(z.mnemonic);
        continue;
      }
      difference why;
      if (ours == 0 || ours == error_invalid || ours == error_no_data) {
        if (classify(c, d, z, &why)) {
          int i = static_cast<int>(why);
          ++total.excluded[i];
          std::string m = ZydisMnemonicGetString(z.mnemonic);
          if (samples[i].size() < 400 && samples[i].find(" " + m + " ") == std::string::npos)
            samples[i] += " " + m + " ";
          continue;
        }
      }
      ++total.failed;
      // One line per Zydis mnemonic, encoding and map, with the first example.
      std::string key = std::string(ZydisMnemonicGetString(z.mnemonic)) + " enc " +
                        std::to_string(z.encoding) + " map " + std::to_string(z.opcode_map);
      bool seen = false;
      for (const auto& f : failure_keys) seen |= f == key;
      if (!seen && failures.size() < 200) {
        failure_keys.push_back(key);
        failures.push_back(key + " " + std::string(mode_names[mode]) + ": " + hex(c.bytes, 15) +
                           "-> " + v.why);
      }
    }
  }

  std::cout << "decoder vs Zydis " << ZYDIS_VERSION_MAJOR(ZYDIS_VERSION) << "."
            << ZYDIS_VERSION_MINOR(ZYDIS_VERSION) << ": " << total.cases << " encodings, "
            << total.compared << " compared (" << compared_by_mode[0] << " 32-bit, "
            << compared_by_mode[1] << " 64-bit), " << total.agreed << " agreed, " << total.failed
            << " unexplained; " << agreed_mnemonics.size() << " distinct Zydis mnemonics agreed\n";
  std::cout << "  not compared (Zydis rejects): " << total.zydis_invalid
            << "; of these the decoder takes " << total.ours_only_rex2 << " with REX2, "
            << total.ours_only_map4 << " in EVEX map 4, " << total.ours_only_map7 << " in map 7, "
            << total.ours_only_other << " others\n";
  std::cout << "  excluded differences:\n";
  for (int i = 0; i < static_cast<int>(difference::count); ++i)
    std::cout << "    " << difference_name(static_cast<difference>(i)) << ": " << total.excluded[i]
              << (getenv("DECODER_DIFF_SAMPLES") ? " [" + samples[i] + "]" : std::string()) << "\n";
  for (const std::string& f : failures) std::cout << "  DIFF " << f << "\n";
  EXPECT_EQ(total.failed, 0u);
  EXPECT_GT(total.agreed, 1000000u);
}

}  // namespace
}  // namespace boot
