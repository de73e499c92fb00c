// The image's load options as firmware or a boot manager hands them over:
// arbitrary bytes (an exact allocation, at an odd address when the input
// says so). A boot-option descriptor's OptionalData lies inside the bytes;
// the command line's length pass and its conversion agree (exactly that
// many bytes of UTF-8, no NUL among them, nothing written past the NUL),
// the cut keeps it within the kernel's limit, and the converted text is
// valid UTF-8.
#include <cstring>
#include <memory>
#include <vector>

#include "boot/runtime/handoff.h"
#include "boot/uefi/load_options.h"
#include "boot/uefi/stub_messages.h"
#include "tests/fuzz/fuzz_support.h"

using namespace boot;

namespace {

bool valid_utf8(const u8* s, u64 n) {
  for (u64 i = 0; i < n;) {
    const u8 c = s[i];
    u64 len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    for (u64 j = 1; j < len; ++j)
      if ((s[i + j] & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  if (size == 0) return 0;
  const bool odd = (data[0] & 1) != 0;
  const u32 bytes = static_cast<u32>(size - 1);
  std::unique_ptr<u8[]> holder(new u8[bytes + 1]);
  u8* options = holder.get() + (odd ? 1 : 0);
  std::memcpy(options, data + 1, bytes);
  const u8* begin = options;
  const u8* end = options + bytes;

  load_options_span optional{};
  if (find_load_option_data(options, bytes, &optional)) {
    if (optional.address != 0) {
      FUZZ_CHECK(optional.address >= ptr_to_phys(begin) && optional.address <= ptr_to_phys(end));
      FUZZ_CHECK(optional.size <= ptr_to_phys(end) - optional.address);
      FUZZ_CHECK(optional.size != 0);
    } else {
      FUZZ_CHECK(optional.size == 0);
    }
  }
  u64 address = ptr_to_phys(options);
  u32 unwrapped = bytes;
  load_option_warned_descriptor = load_option_warned_workaround = 0;
  // No console here: a threshold of 0 keeps every levelled warning back.
  stub_log_level = 0;
  unwrap_load_option(&address, &unwrapped);
  if (address != 0) {
    FUZZ_CHECK(address >= ptr_to_phys(begin) && address <= ptr_to_phys(end));
    FUZZ_CHECK(unwrapped <= ptr_to_phys(end) - address);
  } else {
    FUZZ_CHECK(unwrapped == 0);
  }

  // The command line from the whole bytes, and from the OptionalData.
  const u64 sources[2][2] = {{ptr_to_phys(options), bytes}, {address, unwrapped}};
  for (const auto& source : sources) {
    const u8* text = source[0] != 0 ? phys_to_ptr<const u8>(source[0]) : options;
    const u32 text_bytes = source[0] != 0 ? static_cast<u32>(source[1]) : 0;
    const cmdline_cut cut = utf16_cmdline_size(text, text_bytes);
    FUZZ_CHECK(cut.bytes <= header_cmdline_limit);
    std::unique_ptr<char[]> out(new char[cut.bytes + 1]);
    convert_utf16_cmdline(text, text_bytes, cut.bytes, out.get());
    FUZZ_CHECK(out[cut.bytes] == '\0');
    FUZZ_CHECK(std::strlen(out.get()) == cut.bytes);
    // A cut may split nothing: what is left is still valid UTF-8.
    FUZZ_CHECK(valid_utf8(reinterpret_cast<const u8*>(out.get()), cut.bytes));
  }
  return 0;
}
