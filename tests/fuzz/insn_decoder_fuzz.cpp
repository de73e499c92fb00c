// The x86 instruction decoder of the #VC handler over arbitrary bytes, in
// 32- and 64-bit mode, with a buffer that ends exactly where the bytes do
// (the sanitizer sees any read past it). A decoded instruction is at most
// 15 bytes, no longer than the bytes offered, and made of exactly its parts.
#include <cstring>
#include <memory>

#include "boot/confidential/insn_decoder.h"
#include "boot/runtime/errors.h"
#include "tests/fuzz/fuzz_support.h"

using namespace boot;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  const int length = static_cast<int>(size - 1);
  // A copy of exactly the bytes offered (at most 15 are ever read).
  const int held = length < max_insn_length ? length : max_insn_length;
  std::unique_ptr<u8[]> bytes(new u8[held > 0 ? held : 1]);
  std::memcpy(bytes.get(), data + 1, held);

  decoded_insn insn;
  const int r = decode_insn(&insn, bytes.get(), held, mode);
  FUZZ_CHECK(r == 0 || r == error_no_data || r == error_invalid);
  FUZZ_CHECK(insn.start == bytes.get() && insn.end == bytes.get() + held);
  FUZZ_CHECK(insn.cursor >= insn.start && insn.cursor <= insn.end);
  if (r != 0) return 0;

  FUZZ_CHECK(insn.length >= 1 && insn.length <= max_insn_length && insn.length <= held);
  const insn_part* parts[] = {&insn.prefixes, &insn.rex, &insn.vex, &insn.opcode, &insn.modrm,
                              &insn.sib, &insn.displacement, &insn.imm1, &insn.imm2};
  int taken = insn.forced_prefix_len;
  for (const insn_part* p : parts) taken += p->count;
  FUZZ_CHECK(taken == insn.length);
  FUZZ_CHECK(insn.opcode.count >= 1 && insn.opcode.count <= 3);
  FUZZ_CHECK(insn.operand_size == 2 || insn.operand_size == 4 || insn.operand_size == 8);
  FUZZ_CHECK(insn.address_size == 2 || insn.address_size == 4 || insn.address_size == 8);
  FUZZ_CHECK(insn.long_mode == (mode != decode_mode_32 ? 1 : 0));
  // Decoding again gives the same instruction.
  decoded_insn again;
  FUZZ_CHECK(decode_insn(&again, bytes.get(), held, mode) == 0 && again.length == insn.length);
  (void)insn_is_rip_relative(&insn);
  return 0;
}
