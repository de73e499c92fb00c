#include "boot/runtime/cmdline.h"

#include "boot/runtime/handoff.h"

namespace boot {

namespace {

// The command line as the finders see it: bytes up to the first NUL or up to
// the scan window's end, whichever comes first. A loader may hand over a line
// without a terminator, so every read goes through at(), which never touches
// a byte at or beyond the window's end and reports the end as a NUL.
//
// The window ends 64 KiB past the address rounded down to 16; its length is
// kept as an offset from the address so that no end pointer has to be formed.
struct cmdline_text {
  const u8* bytes;
  u64 length;

  explicit cmdline_text(u64 address)
      : bytes(phys_to_ptr<const u8>(address)), length(cmdline_scan_window - (address & 15)) {}

  bool inside(u64 offset) const { return offset < length; }
  u8 at(u64 offset) const { return inside(offset) ? bytes[offset] : 0; }
};

// Bytes 0x01-0x20 separate words; everything above 0x20 (0x80-0xff too)
// belongs to a word. The NUL ends the text.
inline bool is_word_byte(u8 c) { return c > 0x20; }
inline bool is_separator(u8 c) { return c != 0 && c <= 0x20; }

// Moves `offset` to the next word's first byte; false when the text ends.
bool next_word(const cmdline_text& text, u64& offset) {
  while (is_separator(text.at(offset))) ++offset;
  return text.at(offset) != 0;
}

void skip_word(const cmdline_text& text, u64& offset) {
  while (is_word_byte(text.at(offset))) ++offset;
}

// Matches the option's bytes against the word starting at `offset`, stopping
// at the first difference or where the word ends; returns the number of option
// bytes matched and leaves `offset` just past them.
u64 match_prefix(const cmdline_text& text, u64& offset, const u8* option) {
  u64 matched = 0;
  while (option[matched] != 0 && is_word_byte(text.at(offset)) &&
         text.at(offset) == option[matched]) {
    ++matched;
    ++offset;
  }
  return matched;
}

}  // namespace

u64 boot_command_line_address() {
  if (current_handoff_block == nullptr) return 0;
  return block_cmdline_address(*current_handoff_block);
}

int lookup_option_value_at(u64 cmdline_address, const char* option, char* buffer,
                           int buffer_size) {
  if (cmdline_address == 0) return -1;

  const cmdline_text text(cmdline_address);
  const u8* wanted = reinterpret_cast<const u8*>(option);
  const s64 room = s64{buffer_size} - 1;  // value bytes the buffer can hold
  int result = -1;
  int written = 0;
  u64 offset = 0;

  while (next_word(text, offset)) {
    u64 matched = match_prefix(text, offset, wanted);
    if (wanted[matched] != 0 || text.at(offset) != '=') {
      skip_word(text, offset);
      continue;
    }
    // A later match replaces an earlier one: the last occurrence wins.
    ++offset;
    result = 0;
    written = 0;
    for (u8 c = text.at(offset); is_word_byte(c); c = text.at(++offset)) {
      if (result < room) buffer[written++] = static_cast<char>(c);
      ++result;
    }
  }

  if (buffer_size != 0) buffer[written] = '\0';
  return result;
}

int lookup_option_word_at(u64 cmdline_address, const char* option) {
  if (cmdline_address == 0) return -1;

  const cmdline_text text(cmdline_address);
  const u8* wanted = reinterpret_cast<const u8*>(option);
  u64 offset = 0;

  while (next_word(text, offset)) {
    const u64 start = offset;
    u64 matched = match_prefix(text, offset, wanted);
    // The whole option matched and the word ends right there. A word that
    // runs into the window's end is not known to end, so it does not count.
    if (matched != 0 && wanted[matched] == 0 && text.inside(offset) &&
        !is_word_byte(text.at(offset))) {
      return static_cast<int>(start + 1);
    }
    skip_word(text, offset);
  }
  return 0;
}

int lookup_option_value(const char* option, char* buffer, int buffer_size) {
  return lookup_option_value_at(boot_command_line_address(), option, buffer, buffer_size);
}

int lookup_option_word(const char* option) {
  return lookup_option_word_at(boot_command_line_address(), option);
}

}  // namespace boot
