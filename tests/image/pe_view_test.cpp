// make_image's PE view and SBAT record on crafted inputs: the record at its
// page's edge, and layouts that break one rule each of the one-to-one
// mapping, beside one that holds every rule at its boundary.
#include "boot/image/pe_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/image/build_support.h"
#include "boot/image/kernel_elf.h"

namespace boot::image {
namespace {

// The message of the build_error that `body` fails with, or "" when it
// does not fail.
std::string failure_of(const std::function<void()>& body) {
  try {
    // Only build_error is caught. An exception of another type leaves the helper and fails the
    // test instead of passing as a refusal.
    body();
  } catch (const build_error& e) {
    return e.what();
  }
  // Callers search the result for a non-empty fragment, so a body that unexpectedly succeeds fails
  // their expectation too.
  return "";
}

// A component line that makes the record exactly `record_bytes` long with
// the format URL "u".
std::string component_for(size_t record_bytes) {
  const std::string format_line = "sbat,1,SBAT Version,sbat,1,u";
  const std::string start = "c,1,v,p,1,";
  // The 2 counts the line ends of the two lines. For 4095 bytes this gives 4095 - 28 - 2 - 10 =
  // 4055 filler characters. The subtraction is unsigned, so record_bytes must be at least 40 or it
  // wraps to a huge length.
  const size_t contact = record_bytes - format_line.size() - 2 - start.size();
  return start + std::string(contact, 'x');
}

TEST(sbat_record, fits_its_page_with_a_nul_behind_it_and_no_more) {
  const std::string largest = sbat_record("u", component_for(sbat_page_bytes - 1));
  EXPECT_EQ(largest.size(), sbat_page_bytes - 1);
  const std::string refused = failure_of([] { (void)sbat_record("u", component_for(sbat_page_bytes)); });
  EXPECT_NE(refused.find("takes 4096 bytes; at most 4095 fit its page"), std::string::npos) << refused;

  // The page check takes the largest record, with its one NUL at the end.
  std::vector<u8> page(sbat_page_bytes, 0);
  std::memcpy(page.data(), largest.data(), largest.size());
  EXPECT_EQ(check_sbat_page(page.data(), page.size()), largest);
  // The record fills the first 4095 bytes, so this overwrites the page's only NUL.
  page.back() = 'x';
  EXPECT_NE(failure_of([&] { (void)check_sbat_page(page.data(), page.size()); }).find("no NUL"), std::string::npos);
  page.back() = 0;
  // The 4095 bytes passed here hold no NUL either, so expecting the length message also pins that
  // the length is tested first.
  EXPECT_NE(failure_of([&] { (void)check_sbat_page(page.data(), page.size() - 1); }).find("bytes long"),
            std::string::npos);
}

// A linked image as far as make_pe_view reads it: its path and two symbols.
struct crafted {
  // Everything but the magic, class, byte order and machine stays zero, so the header names no
  // sections or symbols; view() supplies the symbols directly.
  std::vector<u8> header_bytes = [] {
    std::vector<u8> b(sizeof(elf64_header), 0);
    std::memcpy(b.data(), elf_magic, 4);
    b[elf_ident_class] = elf_class_64;
    b[elf_ident_data] = elf_data_little_endian;
    const u16 machine = elf_machine_x86_64;
    std::memcpy(b.data() + offsetof(elf64_header, e_machine), &machine, 2);
    return b;
  }();
  // Members initialise in declaration order, so header_bytes must stay declared above this one.
  elf_file elf{"crafted.elf", header_bytes};
  layout l{};
  u64 pe_entry = 0, compat_entry = 0;

  // The fields depend on each other: data_start is sbat_start plus one 0x1000 page, and
  // stored_bytes is data_start + data_bytes, 0x23000 + 0x1200 = 0x24200. Change one and its
  // partners must follow, or the baseline layout is refused.
  crafted() {
    l.code_start = 0x10000;
    l.rodata_start = 0x20000;
    l.rodata_end = 0x21000;
    l.sbat_start = 0x22000;
    l.data_start = 0x23000;
    l.data_bytes = 0x1200;
    l.stored_bytes = 0x24200;
    l.image_span = 0x30000;
    pe_entry = l.code_start;           // the code's first byte
    compat_entry = l.rodata_start - 1;  // and its last
  }
  // The linked image is built anew on each call, so changes made to the layout or the entries
  // beforehand take effect.
  pe_view_figures view() const {
    linked_image image{elf, {{"pe_image_entry", pe_entry}, {"compat_pe_entry_32", compat_entry}}, {}};
    return make_pe_view(image, l);
  }
};

TEST(pe_view, a_layout_at_every_boundary_maps_one_to_one) {
  const crafted c;
  const pe_view_figures v = c.view();
  EXPECT_EQ(v.entry_point, pm_image_file_offset + 0x10000);
  EXPECT_EQ(v.compat_entry, pm_image_file_offset + 0x1ffff);
  const pe32plus_optional_header& o = v.headers.optional;
  EXPECT_EQ(o.address_of_entry_point, v.entry_point);
  // Code counts everything below data_start: the 0x22000 bytes of section 2 plus the 0x1000 of the
  // SBAT page.
  EXPECT_EQ(o.size_of_code, 0x23000u);
  EXPECT_EQ(o.size_of_initialized_data, 0x30000u - 0x23000u);
  EXPECT_EQ(o.size_of_image, pm_image_file_offset + 0x30000);
  const pe_section_header* s = v.headers.sections;
  EXPECT_EQ(s[2].virtual_address, pm_image_file_offset);
  EXPECT_EQ(s[2].virtual_size, 0x22000u);
  EXPECT_EQ(s[3].virtual_address, pm_image_file_offset + 0x22000);
  EXPECT_EQ(s[4].virtual_address, pm_image_file_offset + 0x23000);
  EXPECT_EQ(s[4].pointer_to_raw_data, s[4].virtual_address);
  // Only 0x1200 bytes come from the file, while the section spans 0xd000 in memory; the PE loader
  // zero-fills the other 0xbe00.
  EXPECT_EQ(s[4].size_of_raw_data, 0x1200u);
  EXPECT_EQ(s[4].virtual_size, 0x30000u - 0x23000u);
}

TEST(pe_view, crafted_layouts_that_break_one_rule_are_refused) {
  struct row {
    const char* name;
    std::function<void(crafted&)> change;
    const char* message;
  };
  // Some rows change two fields to keep the other rules intact. In the gap row data_start becomes
  // 0x24000 and stored_bytes 0x25200, still data_start + data_bytes, so only the gap is wrong. The
  // 4 GiB span is page-aligned, so it gets past the alignment rule and meets the size limit.
  const row rows[] = {
      {"SBAT page off its page", [](crafted& c) { c.l.sbat_start += 0x200, c.l.data_start += 0x200; },
       "must follow the SBAT page directly"},
      {"a gap behind the SBAT page", [](crafted& c) { c.l.data_start += 0x1000, c.l.stored_bytes += 0x1000; },
       "must follow the SBAT page directly"},
      {"no initialised data", [](crafted& c) { c.l.data_bytes = 0, c.l.stored_bytes = c.l.data_start; },
       "is not a whole number of"},
      {"initialised data in part units", [](crafted& c) { c.l.data_bytes -= 0x100, c.l.stored_bytes -= 0x100; },
       "is not a whole number of"},
      {"stored bytes beyond the data", [](crafted& c) { c.l.stored_bytes += 0x200; },
       "does not end with the initialised data"},
      {"stored bytes short of the data", [](crafted& c) { c.l.stored_bytes -= 0x200; },
       "does not end with the initialised data"},
      {"image_span off its page", [](crafted& c) { c.l.image_span += 0x200; }, "image_span is not page-aligned"},
      {"entry one byte before the code", [](crafted& c) { c.pe_entry = c.l.code_start - 1; },
       "pe_image_entry at 0xffff does not lie in the code"},
      {"entry at the read-only data", [](crafted& c) { c.pe_entry = c.l.rodata_start; },
       "pe_image_entry at 0x20000 does not lie in the code"},
      {"32-bit entry at the read-only data", [](crafted& c) { c.compat_entry = c.l.rodata_start; },
       "compat_pe_entry_32 at 0x20000 does not lie in the code"},
      {"an image past 4 GiB", [](crafted& c) { c.l.image_span = u64{1} << 32; }, "does not fit the PE view"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh baseline for each row keeps one row's change from leaking into the next.
    crafted c;
    r.change(c);
    const std::string message = failure_of([&] { (void)c.view(); });
    EXPECT_NE(message.find(r.message), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace boot::image
