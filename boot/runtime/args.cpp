#include "boot/runtime/args.h"

#include "boot/runtime/string_lib.h"

namespace boot {

namespace {

// The Latin-1 character classes, written as runs of byte values that share
// an entry. Bytes no run names (0x80-0x9f) have no class.
struct class_run {
  u8 first;
  u8 last;
  u8 entry;
};

using namespace char_class;

constexpr class_run class_runs[] = {
    {0x00, 0x08, control},
    {0x09, 0x0d, control | blank},
    {0x0e, 0x1f, control},
    {0x20, 0x20, blank | hard_space},
    {0x21, 0x2f, punct},
    {0x30, 0x39, digit},
    {0x3a, 0x40, punct},
    {0x41, 0x46, upper | hex_letter},
    {0x47, 0x5a, upper},
    {0x5b, 0x60, punct},
    {0x61, 0x66, lower | hex_letter},
    {0x67, 0x7a, lower},
    {0x7b, 0x7e, punct},
    {0x7f, 0x7f, control},
    {0xa0, 0xa0, blank | hard_space},
    {0xa1, 0xbf, punct},
    {0xc0, 0xd6, upper},
    {0xd7, 0xd7, punct},
    {0xd8, 0xde, upper},
    {0xdf, 0xf6, lower},
    {0xf7, 0xf7, punct},
    {0xf8, 0xff, lower},
};

struct class_table {
  u8 entries[256];
};

constexpr class_table build_class_table() {
  class_table table{};
  for (const class_run& run : class_runs) {
    for (unsigned c = run.first; c <= run.last; ++c) table.entries[c] = run.entry;
  }
  return table;
}

constexpr class_table built_classes = build_class_table();

static_assert(built_classes.entries[' '] == (blank | hard_space));
static_assert(built_classes.entries['\t'] == (control | blank));
static_assert(built_classes.entries[0x85] == 0);
static_assert(built_classes.entries[0xff] == lower);

// Spells the built table out as the initializer of a plain array, so that the
// exported table is ordinary read-only data.
#define BOOT_CLASS_1(i) built_classes.entries[(i)]
#define BOOT_CLASS_4(i) \
  BOOT_CLASS_1(i), BOOT_CLASS_1((i) + 1), BOOT_CLASS_1((i) + 2), BOOT_CLASS_1((i) + 3)
#define BOOT_CLASS_16(i) \
  BOOT_CLASS_4(i), BOOT_CLASS_4((i) + 4), BOOT_CLASS_4((i) + 8), BOOT_CLASS_4((i) + 12)
#define BOOT_CLASS_64(i) \
  BOOT_CLASS_16(i), BOOT_CLASS_16((i) + 16), BOOT_CLASS_16((i) + 32), BOOT_CLASS_16((i) + 48)

constexpr char quote = '"';

}  // namespace

constinit const u8 char_class_table[256] = {
    BOOT_CLASS_64(0), BOOT_CLASS_64(64), BOOT_CLASS_64(128), BOOT_CLASS_64(192)};

#undef BOOT_CLASS_1
#undef BOOT_CLASS_4
#undef BOOT_CLASS_16
#undef BOOT_CLASS_64

const char* skip_blanks(const char* text) {
  while (is_blank(*text)) ++text;
  return text;
}

char* split_next_param(char* args, char** name, char** value) {
  bool quoted = false;
  bool leading_quote = false;
  if (*args == quote) {
    ++args;
    quoted = true;
    leading_quote = true;
  }

  if (*args == '\0') {
    *name = args;
    *value = nullptr;
    return args;
  }

  // Find the token's end and its first splitting '='. An '=' at the very
  // start is part of the name, so a later one can still split the token.
  u64 equals = 0;
  u64 i = 0;
  for (; args[i] != '\0'; ++i) {
    if (!quoted && is_blank(args[i])) break;
    if (equals == 0 && i > 0 && args[i] == '=') {
      equals = i;
    } else if (args[i] == quote) {
      quoted = !quoted;
    }
  }
  // A token that starts with an unquoted blank ends at index 0 and has no
  // last byte to strip.
  const bool closing_quote = i > 0 && args[i - 1] == quote;

  *name = args;
  bool value_quoted = false;
  if (equals != 0) {
    args[equals] = '\0';
    *value = &args[equals + 1];
    if (**value == quote) {
      ++*value;
      value_quoted = true;
      if (closing_quote) args[i - 1] = '\0';
    }
  } else {
    *value = nullptr;
  }
  if (!value_quoted && leading_quote && closing_quote) args[i - 1] = '\0';

  if (args[i] == '\0') return &args[i];
  args[i] = '\0';
  return const_cast<char*>(skip_blanks(&args[i + 1]));
}

bool option_list_contains(const char* list, const char* item) {
  if (*list == '\0') return false;
  for (const char* element = list;;) {
    u64 n = 0;
    while (item[n] != '\0' && element[n] != ',' && element[n] == item[n]) ++n;
    if (item[n] == '\0' && (element[n] == ',' || element[n] == '\0')) return true;

    while (*element != '\0' && *element != ',') ++element;
    if (*element == '\0') return false;
    ++element;
    if (*element == '\0') return false;
  }
}

u64 parse_size_suffixed(const char* text, char** end) {
  char* e;
  u64 v = strtoull(text, &e, 0);
  if (e != text) {
    unsigned shift = 0;
    switch (*e) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      case 'T': case 't': shift = 40; break;
      case 'P': case 'p': shift = 50; break;
      case 'E': case 'e': shift = 60; break;
      default: break;
    }
    if (shift != 0) {
      u64 scaled = v << shift;
      v = (scaled >> shift) == v ? scaled : ~u64{0};
      ++e;
    }
  }
  if (end != nullptr) *end = e;
  return v;
}

int parse_int_item(char** cursor, int* value) {
  char* start = *cursor;
  char* digits = *start == '-' ? start + 1 : start;
  char* e;
  s64 v = strtoll(start, &e, 0);
  // strtoll steps over a lone '-' even when no digit follows it.
  if (e == digits) return 0;

  if (value != nullptr) *value = static_cast<int>(v);
  if (*e == ',') {
    *cursor = e + 1;
    return 2;
  }
  *cursor = e;
  return *e == '-' ? 3 : 1;
}

char* parse_int_list(char* text, int count, int* values) {
  // values[0] holds the count read, so the list has room for count - 1.
  const int room = count - 1;
  int read = 0;
  char* cursor = text;

  while (read < room) {
    int v;
    int kind = parse_int_item(&cursor, &v);
    if (kind == 0) break;
    if (kind != 3) {
      values[++read] = v;
      if (kind == 2) continue;
      break;
    }

    // A range a-b: the cursor is on the '-'.
    char* range_end = cursor + 1;
    int last;
    int end_kind = parse_int_item(&range_end, &last);
    if (end_kind == 0) break;  // "a-" with no upper bound: stop at the '-'
    cursor = range_end;
    for (s64 x = v; x <= last && read < room; ++x) values[++read] = static_cast<int>(x);
    if (end_kind != 2) break;
  }

  if (count > 0) values[0] = read;
  return cursor;
}

}  // namespace boot
