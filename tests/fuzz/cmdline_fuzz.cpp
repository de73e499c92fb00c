// The direct road's command-line readers: the single-option finders, which
// read a loader's line in place (terminated or not, bounded by the 64 KiB
// window, which here is exactly the allocation, so the sanitizer sees any
// read past it), checked against a plain model of what they must answer;
// and the argument splitter and number parsers over a private copy.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "boot/runtime/args.h"
#include "boot/runtime/cmdline.h"
#include "tests/fuzz/fuzz_support.h"

using namespace boot;

namespace {

constexpr const char* options[] = {"nokaslr", "earlyprintk", "console", "memmap", "mem", "hugepages",
                                   "hugepagesz", "no5lvl", "acpi_rsdp", "efi", "a", "x=y"};

bool word_byte(u8 c) { return c > 0x20; }

// The words of the window's text: up to the first NUL or the window's end.
// A word that runs into the window's end is marked as not known to end.
struct word {
  std::size_t start;
  std::string text;
  bool ended;
};
std::vector<word> words_of(const u8* bytes, std::size_t window) {
  std::vector<word> out;
  std::size_t i = 0;
  for (;;) {
    while (i < window && bytes[i] != 0 && !word_byte(bytes[i])) ++i;
    if (i >= window || bytes[i] == 0) return out;
    word w{i, "", false};
    while (i < window && word_byte(bytes[i])) w.text.push_back(static_cast<char>(bytes[i++]));
    w.ended = i < window;
    out.push_back(w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  if (size < 2) return 0;
  fuzz::input in(data, size);
  // Mostly terminated: a line without a NUL is read to the window's end.
  const bool terminated = (in.byte() & 3) != 0;
  const int buffer_size = in.byte() % 40;
  const std::vector<u8> text = in.rest();

  // The window: exactly cmdline_scan_window bytes from a 16-byte boundary,
  // kept from run to run.
  static u8* const window = static_cast<u8*>(std::aligned_alloc(16, cmdline_scan_window));
  if (terminated) {
    std::memset(window, 0, cmdline_scan_window);
    if (!text.empty())
      std::memcpy(window, text.data(), std::min<std::size_t>(text.size(), cmdline_scan_window - 1));
  } else {
    // No NUL anywhere: the text repeated up to the window's end.
    for (std::size_t i = 0; i < cmdline_scan_window; ++i) {
      const u8 c = text.empty() ? 'a' : text[i % text.size()];
      window[i] = c == 0 ? ' ' : c;
    }
  }
  const u64 address = ptr_to_phys(window);
  const std::vector<word> words = words_of(window, cmdline_scan_window);

  // A line without its NUL is read to the window's end for every option:
  // a few options are enough there.
  const std::size_t asked = terminated ? std::size(options) : 3;
  for (std::size_t o = 0; o < asked; ++o) {
    const char* option = options[(o + text.size()) % std::size(options)];
    const std::string key = std::string(option) + "=";
    int expected = -1;
    std::string value;
    int first_word = 0;
    for (const word& w : words) {
      if (w.text.compare(0, key.size(), key) == 0) {
        value = w.text.substr(key.size());
        expected = static_cast<int>(value.size());
      }
      if (first_word == 0 && w.ended && w.text == option) first_word = static_cast<int>(w.start + 1);
    }
    std::vector<char> buffer(buffer_size + 1, '\x7f');
    const int got = lookup_option_value_at(address, option, buffer.data(), buffer_size);
    FUZZ_CHECK(got == expected);
    FUZZ_CHECK(buffer[buffer_size] == '\x7f');  // nothing past the room given
    if (buffer_size > 0) {
      const std::size_t kept = got < 0 ? 0 : std::min<std::size_t>(value.size(), buffer_size - 1);
      FUZZ_CHECK(std::memcmp(buffer.data(), value.data(), kept) == 0 && buffer[kept] == '\0');
    }
    FUZZ_CHECK(lookup_option_word_at(address, option) == first_word);
  }

  // The splitter over a NUL-terminated private copy, exactly its size.
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  char* const begin = copy.data();
  char* const end = begin + copy.size();
  char* cursor = begin;
  for (int guard = 0; *cursor != '\0'; ++guard) {
    FUZZ_CHECK(guard < static_cast<int>(copy.size()) + 1);
    char* name = nullptr;
    char* value = nullptr;
    char* next = split_next_param(cursor, &name, &value);
    FUZZ_CHECK(next > cursor - 1 && next < end);
    FUZZ_CHECK(name != nullptr && name >= begin && name < end);
    FUZZ_CHECK(value == nullptr || (value >= begin && value < end));
    if (value != nullptr) {
      char* size_end = nullptr;
      (void)parse_size_suffixed(value, &size_end);
      FUZZ_CHECK(size_end >= value && size_end < end);
      int ints[4];
      std::vector<char> list(value, value + std::strlen(value) + 1);
      char* after = parse_int_list(list.data(), 4, ints);
      FUZZ_CHECK(after >= list.data() && after < list.data() + list.size());
      (void)option_list_contains(value, "nokaslr");
    }
    if (next == cursor) break;
    cursor = next;
  }
  return 0;
}
