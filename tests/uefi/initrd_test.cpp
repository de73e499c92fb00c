// The initial RAM disk: a boot loader's LoadFile2 on the media device path,
// the "initrd=" files of the load options joined in order, the location
// table and the block's fields, in both word sizes against the simulated
// firmware, with every failure leaving no file open and no page or pool
// block behind.
#include "boot/uefi/initrd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/runtime/handoff.h"
#include "boot/uefi/boot_options.h"
#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/load_options.h"
#include "boot/uefi/memory_map.h"
#include "boot/uefi/stub_messages.h"
#include "tests/fake/fake_file_system.h"
#include "tests/support/firmware_fixture.h"

namespace boot {
namespace {

// Used as an address limit, this means no limit at all. It is the default for both the preferred
// and the hard limit, and tests about placement pass smaller values.
constexpr u64 all_ones = ~u64{0};
constexpr u64 mib = 0x100000;

// The constant as raw bytes, so that the simulated loader is registered under exactly the path
// that the code under test looks up.
std::vector<u8> media_path_bytes() {
  std::vector<u8> bytes(sizeof initrd_media_device_path);
  std::memcpy(bytes.data(), &initrd_media_device_path, bytes.size());
  return bytes;
}

// The i * 7 part repeats every 256 bytes, so alone it would look the same in every page. Adding i
// >> 12 shifts each page by one: with seed 1, byte 0 is 1 and byte 4096 is 2. Chunks or pages that
// are swapped or copied twice therefore show up in a comparison.
std::vector<u8> pattern(u64 bytes, u8 seed) {
  std::vector<u8> data(bytes);
  for (u64 i = 0; i < bytes; ++i) data[i] = static_cast<u8>(seed + i * 7 + (i >> 12));
  return data;
}

struct measured {
  u64 address, size;
  u32 index;
};
// The hook is a plain function without a context argument, so what it records and what it answers
// are kept in globals. reset_state() clears both around each test.
std::vector<measured> measurements;
efi_status measure_status = efi_status_64::success;
efi_status record_measurement(u64 address, u64 size, u32 index) {
  measurements.push_back({address, size, index});
  return measure_status;
}

class initrd : public test::firmware_test {
 protected:
  void SetUp() override {
    test::firmware_test::SetUp();
    files_ = std::make_unique<fake::file_system>(fw());
    reset_state();
  }
  void TearDown() override {
    files_.reset();
    reset_state();
    test::firmware_test::TearDown();
  }
  static void reset_state() {
    stub_log_level = stub_log_level_debug;
    measurements.clear();
    measure_status = efi_status_64::success;
  }

  fake::file_system& files() { return *files_; }

  // The image's volume and a loaded-image instance whose load options are text.
  u64 image_with_options(const std::u16string& text) {
    // Sets volume_, so files for the image's own volume have to be added after this call.
    volume_ = files().add_volume();
    return loaded_image(volume_, text);
  }
  // Builds a loaded-image instance by hand, with only the device handle and the load options
  // filled in. The offsets depend on the word size, while the space allocated is always that of
  // the 64-bit layout.
  u64 loaded_image(u64 device, const std::u16string& text) {
    const u64 image = fw().alloc_data(sizeof(efi_loaded_image_64));
    const u64 options = fw().alloc_data(2 * text.size() + 2);
    std::memcpy(phys_to_ptr<void>(options), text.data(), 2 * text.size());
    const auto at = [&](fw::member m) { return image + (w64() ? m.offset64 : m.offset32); };
    fw().write_word(at(BOOT_FW_MEMBER(efi_loaded_image_t, device_handle)), device);
    fw().write_word(at(BOOT_FW_MEMBER(efi_loaded_image_t, load_options)), options);
    // The size is in bytes and leaves out the two spare bytes behind the text, so the parser has
    // to stop at the size and cannot count on a terminator.
    const u32 size = static_cast<u32>(2 * text.size());
    // This field is 32 bits wide in both layouts, so it is copied as four bytes. write_word, used
    // for the two fields above, writes a value of the firmware's word size.
    std::memcpy(phys_to_ptr<void>(at(BOOT_FW_MEMBER(efi_loaded_image_t, load_options_size))), &size, 4);
    return image;
  }

  struct outcome {
    efi_status status = 1;
    initrd_location_record* record = nullptr;
  };
  outcome load(u64 image, u64 preferred = all_ones, u64 hard = all_ones,
               measurement_hook measure = record_measurement) {
    outcome out;
    // A non-null marker that is no real record. If the call leaves the pointer alone, the marker
    // is turned into null at the end, so callers see null both when nothing was written and when
    // null was.
    auto* sentinel = reinterpret_cast<initrd_location_record*>(0x1);
    out.record = sentinel;
    run([&] {
      initrd_location_record* record = sentinel;
      out.status = load_initial_ramdisk(image, preferred, hard, &record, measure);
      out.record = record;
    });
    if (out.record == sentinel) out.record = nullptr;
    return out;
  }
  // Address and size start at 1, so a routine that is expected to set them to zero cannot pass by
  // leaving them untouched.
  struct files_outcome {
    efi_status status = 1;
    u64 address = 1, size = 1;
  };
  files_outcome load_files(u64 image, u64 preferred = all_ones, u64 hard = all_ones) {
    files_outcome out;
    run([&] {
      u64 address = 1, size = 1;
      // 14 is the length of the option text in bytes: seven UTF-16 units of two bytes each.
      out.status = load_option_files(image, u"initrd=", 14, preferred, hard, &address, &size);
      out.address = address;
      out.size = size;
    });
    return out;
  }

  std::vector<u8> bytes_at(u64 address, u64 size) {
    const auto* p = phys_to_ptr<const u8>(address);
    return {p, p + size};
  }
  // Nothing left behind: no file or volume open, no page or pool block.
  void expect_nothing_kept() {
    // Ends the failure tests and those without a RAM disk. The memory the fixture takes through
    // alloc_data is not in the page or pool list, so both must be empty even when an image was set
    // up. The volume counts as an open file too.
    EXPECT_EQ(files().open_count(), 0u);
    EXPECT_TRUE(fw().pages().empty());
    EXPECT_TRUE(fw().pool().empty());
    EXPECT_FALSE(fw().configuration_table(initrd_media_guid).has_value());
  }
  // What the console shows, its line ends as the formats write them.
  std::string console() {
    std::string text = fw().con_out_utf8();
    std::erase(text, '\r');
    return text;
  }
  bool printed(const std::string& text) { return console().find(text) != std::string::npos; }

  std::unique_ptr<fake::file_system> files_;
  u64 volume_ = 0;
};

BOOT_FIRMWARE_WORD_SIZES(initrd);

// ---- The media device path -------------------------------------------------------------

TEST(initrd_media_path, is_the_vendor_node_and_the_end_node) {
  const u8 expected[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                           0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
  // Comparing raw bytes also catches padding between the two nodes, which would move the end node
  // away from offset 20, where the length of the first node places it.
  EXPECT_EQ(std::memcmp(&initrd_media_device_path, expected, sizeof expected), 0);
}

TEST_P(initrd, loader_ram_disk_is_loaded_below_the_hard_limit_and_published) {
  const auto data = pattern(5000, 3);
  fake::load_file2 loader(fw(), media_path_bytes(), data);
  files().add_file(volume_, u"a", pattern(10, 1));  // never looked at
  const u64 image = image_with_options(u"initrd=a");

  // The last byte of the simulated memory, so the hard limit is one that can be met. The preferred
  // limit passed along is lower and would show in the page request if it were used.
  const u64 hard = fw().arena_start() + fw().arena_bytes() - 1;
  const outcome out = load(image, fw().arena_start() + 0x1fffff, hard);
  ASSERT_EQ(out.status, efi_status_64::success);
  ASSERT_NE(out.record, nullptr);
  EXPECT_EQ(out.record->length, data.size());
  EXPECT_EQ(bytes_at(out.record->start, data.size()), data);
  // One allocation, below the hard limit (the preferred one is not asked).
  ASSERT_EQ(fw().page_requests.size(), 1u);
  EXPECT_EQ(fw().page_requests[0].allocate_type, efi_allocate_max_address);
  EXPECT_EQ(fw().page_requests[0].memory_type, efi_loader_data);
  // 5000 bytes need two pages of 4096.
  EXPECT_EQ(fw().page_requests[0].pages, 2u);
  // A maximum address has to be the last byte of a page, so the limit is rounded down to a page
  // boundary before one is taken off.
  EXPECT_EQ(fw().page_requests[0].address, ((hard + 1) & ~u64{0xfff}) - 1);
  // Both calls on the rest of the path: its end node.
  ASSERT_EQ(loader.paths.size(), 2u);
  const u64 end_node = loader.paths[0];
  EXPECT_EQ(load_efi<u8>(end_node), efi_device_path_end);
  EXPECT_EQ(loader.paths[1], end_node);
  // With a loader present, the "initrd=" option is not followed and no file is opened.
  EXPECT_EQ(files().opened.size(), 0u);

  // The table is the record, pool memory of the loader's data type.
  ASSERT_EQ(fw().configuration_table(initrd_media_guid), ptr_to_phys(out.record));
  // Two 64-bit fields, start and length, in both word sizes. Both the record and the data have to
  // outlive the load, since the configuration table leads to them.
  EXPECT_EQ(fw().pool().at(ptr_to_phys(out.record)).bytes, 16u);
  EXPECT_EQ(fw().pool().at(ptr_to_phys(out.record)).memory_type, efi_loader_data);
  EXPECT_EQ(fw().pages().at(out.record->start).memory_type, efi_loader_data);

  ASSERT_EQ(measurements.size(), 1u);
  EXPECT_EQ(measurements[0].address, out.record->start);
  EXPECT_EQ(measurements[0].size, data.size());
  EXPECT_EQ(measurements[0].index, 0u);
  EXPECT_TRUE(printed("EFI stub: Loaded initrd from ZELNO_EFI_INITRD_MEDIA_GUID device path\n"));
  EXPECT_TRUE(printed("EFI stub: Measured initrd data into PCR 9\n"));
}

TEST_P(initrd, without_a_measurement_hook_nothing_is_measured) {
  fake::load_file2 loader(fw(), media_path_bytes(), pattern(100, 1));
  // Image 0 is enough, because the loader is found through the device path and the image is only
  // needed for the file route.
  const outcome out = load(0, all_ones, all_ones, nullptr);
  ASSERT_EQ(out.status, efi_status_64::success);
  ASSERT_NE(out.record, nullptr);
  EXPECT_FALSE(printed("Measured"));
}

TEST_P(initrd, failed_measurement_does_not_stop_the_load) {
  fake::load_file2 loader(fw(), media_path_bytes(), pattern(100, 1));
  measure_status = efi_status_64::device_error;
  const outcome out = load(0);
  ASSERT_EQ(out.status, efi_status_64::success);
  EXPECT_EQ(measurements.size(), 1u);
  // A failed measurement is visible only through the missing message. The RAM disk stays loaded
  // and published, and the status is success.
  EXPECT_FALSE(printed("Measured"));
}

TEST_P(initrd, loader_size_query_other_than_too_small_fails_without_trying_files) {
  for (const efi_status answer : {efi_status_64::success, efi_status_64::not_found, efi_status_64::device_error}) {
    restart_firmware();
    files_ = std::make_unique<fake::file_system>(fw());
    fake::load_file2 loader(fw(), media_path_bytes(), pattern(100, 1));
    // Asked without a buffer, a loader has to answer that the buffer is too small. Any other
    // answer, even success, gives no size to rely on and becomes load_error.
    loader.query_status = answer;
    const u64 image = image_with_options(u"initrd=a");
    files().add_file(volume_, u"a", pattern(10, 1));
    const outcome out = load(image);
    EXPECT_EQ(out.status, efi_status_64::load_error) << answer;
    EXPECT_EQ(out.record, nullptr);
    // The loader was found but did not behave, so the load fails there and then, although the
    // image names a file that could have been read.
    EXPECT_EQ(files().opened.size(), 0u);
    EXPECT_TRUE(printed("EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\n"));
    expect_nothing_kept();
  }
}

TEST_P(initrd, failed_loader_load_releases_the_pages) {
  fake::load_file2 loader(fw(), media_path_bytes(), pattern(100, 1));
  // The third argument picks the second call: the size query succeeds and the load into the new
  // pages fails. The caller gets load_error, not the device_error that the loader answered.
  fw().fail("LoadFile", efi_status_64::device_error, 2);
  const outcome out = load(0);
  EXPECT_EQ(out.status, efi_status_64::load_error);
  EXPECT_EQ(fw().count("FreePages"), 1u);
  expect_nothing_kept();
}

// A loader that reports more than the pages it was given must not be
// believed: nothing is published, the pages go back.
TEST_P(initrd, loader_second_size_above_the_allocation_fails) {
  fake::load_file2 loader(fw(), media_path_bytes(), pattern(5000, 1));
  // 5001 bytes would still fit in the two pages taken for 5000. The load fails all the same, so
  // the size from the first answer is the limit, not the room in the pages.
  loader.load_size = 5001;
  const outcome out = load(0);
  EXPECT_EQ(out.status, efi_status_64::load_error);
  expect_nothing_kept();
}

TEST_P(initrd, loader_second_size_below_the_allocation_is_the_length) {
  fake::load_file2 loader(fw(), media_path_bytes(), pattern(5000, 1));
  loader.load_size = 4000;
  const outcome out = load(0);
  ASSERT_EQ(out.status, efi_status_64::success);
  EXPECT_EQ(out.record->length, 4000u);
  // Only the recorded length follows the second answer. The two pages taken for 5000 bytes are
  // kept as they are.
  EXPECT_EQ(fw().pages().at(out.record->start).pages, 2u);
}

TEST_P(initrd, loader_allocation_failure_is_that_status) {
  fake::load_file2 loader(fw(), media_path_bytes(), pattern(100, 1));
  fw().fail("AllocatePages", efi_status_64::out_of_resources);
  const outcome out = load(0);
  // Unlike a failing loader, a failing allocation keeps its own status: the printed code is the
  // error bit plus 9, which is out of resources.
  EXPECT_EQ(out.status, efi_status_64::out_of_resources);
  EXPECT_TRUE(printed("ERROR: Failed to load initrd: 0x8000000000000009\n"));
  expect_nothing_kept();
}

TEST_P(initrd, loader_without_a_place_falls_back_to_the_files) {
  fake::load_file2 loader(fw(), media_path_bytes(), pattern(100, 1));
  const u64 image = image_with_options(u"initrd=a");
  const auto data = pattern(300, 9);
  files().add_file(volume_, u"a", data);
  // not_found from the allocator is the one that counts as having no loader, so the file route
  // gets its turn; out_of_resources would end the load. The fault hits only the first call, so the
  // allocation for the file succeeds.
  fw().fail("AllocatePages", efi_status_64::not_found);
  const outcome out = load(image);
  ASSERT_EQ(out.status, efi_status_64::success);
  ASSERT_NE(out.record, nullptr);
  EXPECT_EQ(bytes_at(out.record->start, out.record->length), data);
  EXPECT_TRUE(printed("EFI stub: Loaded initrd from command line option\n"));
}

TEST_P(initrd, loader_handle_without_the_protocol_fails_with_that_status) {
  // The device path is there, LoadFile2 is found by it, but HandleProtocol refuses.
  fake::load_file2 loader(fw(), media_path_bytes(), pattern(100, 1));
  fw().fail("HandleProtocol", efi_status_64::unsupported);
  const outcome out = load(0);
  // The refusal is passed on as it is, without being turned into load_error and without a fallback
  // to the files.
  EXPECT_EQ(out.status, efi_status_64::unsupported);
  expect_nothing_kept();
}

// ---- noinitrd and no source --------------------------------------------------------------

TEST_P(initrd, noinitrd_loads_nothing_at_all) {
  fake::load_file2 loader(fw(), media_path_bytes(), pattern(100, 1));
  const u64 image = image_with_options(u"initrd=a");
  files().add_file(volume_, u"a", pattern(10, 1));
  opt_noinitrd = 1;
  const outcome out = load(image);
  EXPECT_EQ(out.status, efi_status_64::success);
  EXPECT_EQ(out.record, nullptr);
  // Both sources are available, yet not a single firmware call is made: the option is checked
  // before anything else.
  EXPECT_TRUE(fw().calls.empty());
  expect_nothing_kept();
}

TEST_P(initrd, no_loader_and_no_image_is_no_ram_disk) {
  const outcome out = load(0);
  EXPECT_EQ(out.status, efi_status_64::success);
  EXPECT_EQ(out.record, nullptr);
  // The loader is still looked for once. With no image to fall back on, having no RAM disk is an
  // ordinary result and not an error.
  EXPECT_EQ(fw().count("LocateDevicePath"), 1u);
  expect_nothing_kept();
}

TEST_P(initrd, options_without_a_file_are_no_ram_disk) {
  // No text at all, a text without the option, and the option with an empty name. All three count
  // as no file given, so none of them prints an error.
  for (const std::u16string text : {u"", u"root=/dev/sda quiet", u"root=x initrd="}) {
    restart_firmware();
    files_ = std::make_unique<fake::file_system>(fw());
    const u64 image = image_with_options(text);
    const outcome out = load(image);
    EXPECT_EQ(out.status, efi_status_64::success);
    EXPECT_EQ(out.record, nullptr);
    EXPECT_TRUE(files().opened.empty());
    EXPECT_FALSE(printed("ERROR"));
    expect_nothing_kept();
  }
}

// ---- Files from the load options -------------------------------------------------------

TEST_P(initrd, files_are_joined_in_order_relative_to_the_image_volume) {
  // The names come in two spellings. For both, the leading separator is dropped and forward
  // slashes become backslashes, as the names in files().opened show.
  const u64 image = image_with_options(u"root=x initrd=\\boot\\a.img initrd=/boot/b.img quiet");
  const auto a = pattern(5000, 1), b = pattern(7000, 2);
  files().add_file(volume_, u"boot\\a.img", a);
  files().add_file(volume_, u"boot\\b.img", b);
  const u64 preferred = fw().arena_start() + 8 * mib - 1;

  const outcome out = load(image, preferred, all_ones);
  ASSERT_EQ(out.status, efi_status_64::success);
  ASSERT_NE(out.record, nullptr);
  EXPECT_EQ(files().opened, (std::vector<std::u16string>{u"boot\\a.img", u"boot\\b.img"}));
  // 5000 + 7000 = 12000 bytes, which is three pages with 288 bytes to spare. The files follow one
  // another without padding, so the second starts at offset 5000 and not at a page boundary.
  ASSERT_EQ(out.record->length, a.size() + b.size());
  std::vector<u8> joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  EXPECT_EQ(bytes_at(out.record->start, joined.size()), joined);
  // The last byte of the third page still lies within the preferred limit, so the grown buffer is
  // placed by the same rule as the first one.
  EXPECT_LE(out.record->start + 3 * efi_page_bytes - 1, preferred);
  // Grown once for the second file: the first buffer went back.
  EXPECT_EQ(fw().page_requests.size(), 2u);  // a, then a and b
  // The first buffer had two pages, 8192 bytes, and could not take the second file. Its contents
  // were moved to the new buffer, and just that one remains.
  EXPECT_EQ(fw().pages().size(), 1u);
  EXPECT_EQ(fw().pages().at(out.record->start).pages, 3u);
  EXPECT_EQ(files().open_count(), 0u);
  // The volume is opened anew for each file and closed again, so the count goes up to two while
  // nothing stays open.
  EXPECT_EQ(files().volumes_opened, 2u);
  EXPECT_EQ(fw().configuration_table(initrd_media_guid), ptr_to_phys(out.record));
  ASSERT_EQ(measurements.size(), 1u);
  EXPECT_EQ(measurements[0].size, joined.size());
  EXPECT_TRUE(printed("EFI stub: Loaded initrd from command line option\n"));

  // The block takes address and size as halves.
  handoff_block block{};
  record_initrd_in_block(&block, out.record);
  EXPECT_EQ(u64{block.header_copy.initrd_addr_lo} | u64{block.initrd_addr_hi} << 32, out.record->start);
  EXPECT_EQ(u64{block.header_copy.initrd_bytes_lo} | u64{block.initrd_bytes_hi} << 32, out.record->length);
}

TEST(initrd_block, empty_or_no_record_leaves_the_block_alone) {
  handoff_block block{};
  // A value other than zero, so that a write of zero would be noticed as well.
  block.header_copy.initrd_addr_lo = 7;
  // An address with length 0 counts as no RAM disk, and the address must not reach the block
  // either.
  const initrd_location_record empty{0x123456789000ull, 0};
  record_initrd_in_block(&block, nullptr);
  record_initrd_in_block(&block, &empty);
  EXPECT_EQ(block.header_copy.initrd_addr_lo, 7u);
  EXPECT_EQ(block.initrd_addr_hi, 0u);
  // Both values need their upper halves: the address splits into 0x56789000 and 0x1234, and the
  // size 0x100000002 into 2 and 1.
  const initrd_location_record big{0x123456789000ull, 0x100000002ull};
  record_initrd_in_block(&block, &big);
  EXPECT_EQ(block.header_copy.initrd_addr_lo, 0x56789000u);
  EXPECT_EQ(block.initrd_addr_hi, 0x1234u);
  EXPECT_EQ(block.header_copy.initrd_bytes_lo, 2u);
  EXPECT_EQ(block.initrd_bytes_hi, 1u);
}

TEST_P(initrd, file_names_as_the_options_give_them) {
  struct row {
    std::u16string options;
    std::vector<std::u16string> opened;
  };
  const std::u16string long_name(300, u'n');
  // All leading separators are skipped, not only the first. The option is found inside a longer
  // word as well, as "xinitrd=a" shows. A space, a newline or a zero unit ends a name, and an
  // empty name at the end adds nothing. A name of 300 units is cut to 255, and what is left over
  // is searched for further options.
  const std::vector<row> rows = {
      {u"initrd=//\\\\a", {u"a"}},
      {u"xinitrd=a", {u"a"}},
      {u"initrd=a\ninitrd=b", {u"a", u"b"}},
      {std::u16string(u"initrd=a") + u'\0' + u"initrd=b", {u"a", u"b"}},
      {u"initrd=a/b/c", {u"a\\b\\c"}},
      {u"initrd=a initrd=", {u"a"}},
      // 255 units form the name; the search goes on inside the rest.
      {u"initrd=" + std::u16string(255, u'n') + u"initrd=b", {std::u16string(255, u'n'), u"b"}},
      {u"initrd=" + long_name, {std::u16string(255, u'n')}},
  };
  for (const row& r : rows) {
    restart_firmware();
    files_ = std::make_unique<fake::file_system>(fw());
    const u64 image = image_with_options(r.options);
    // Only the names expected to be opened exist, with ten bytes each. A name parsed differently
    // would fail to open, and the total size checks the number of files read.
    for (const auto& name : r.opened) files().add_file(volume_, name, pattern(10, 1));
    const files_outcome out = load_files(image);
    EXPECT_EQ(out.status, efi_status_64::success);
    EXPECT_EQ(files().opened, r.opened);
    EXPECT_EQ(out.size, 10 * r.opened.size());
  }
}

TEST_P(initrd, empty_files_add_nothing) {
  const u64 image = image_with_options(u"initrd=e1 initrd=e2");
  files().add_file(volume_, u"e1", {});
  files().add_file(volume_, u"e2", {});
  const files_outcome none = load_files(image);
  // not_ready means that the options led to no data. Address and size are set to 0 although the
  // helper starts them at 1, and neither a read nor an allocation is made for files without
  // contents.
  EXPECT_EQ(none.status, efi_status_64::not_ready);
  EXPECT_EQ(none.address, 0u);
  EXPECT_EQ(none.size, 0u);
  EXPECT_EQ(files().read_requests.size(), 0u);
  expect_nothing_kept();

  const outcome out = load(image);
  // load_initial_ramdisk turns not_ready into success without a record, so empty files do not make
  // the start fail.
  EXPECT_EQ(out.status, efi_status_64::success);
  EXPECT_EQ(out.record, nullptr);
  expect_nothing_kept();
}

TEST_P(initrd, empty_file_between_others_keeps_them_back_to_back) {
  const u64 image = image_with_options(u"initrd=a initrd=e initrd=b");
  const auto a = pattern(100, 1), b = pattern(50, 2);
  files().add_file(volume_, u"a", a);
  files().add_file(volume_, u"e", {});
  files().add_file(volume_, u"b", b);
  const files_outcome out = load_files(image);
  ASSERT_EQ(out.status, efi_status_64::success);
  std::vector<u8> joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  EXPECT_EQ(bytes_at(out.address, out.size), joined);
  // b fits in the slack of a's page: one allocation.
  EXPECT_EQ(fw().page_requests.size(), 1u);
}

TEST_P(initrd, files_are_read_in_chunks_unless_nochunk) {
  const u64 image = image_with_options(u"initrd=big");
  const auto data = pattern(5 * mib / 2, 4);
  files().add_file(volume_, u"big", data);
  files_outcome out = load_files(image);
  ASSERT_EQ(out.status, efi_status_64::success);
  // 2.5 MiB is read as two chunks of 1 MiB and the remaining half.
  EXPECT_EQ(files().read_requests, (std::vector<u64>{mib, mib, mib / 2}));
  EXPECT_EQ(bytes_at(out.address, out.size), data);

  files().read_requests.clear();
  opt_nochunk = 1;
  // The first buffer goes back before the second load, because the assignment that follows
  // replaces the only copy of its address.
  run([&] { release_pages(out.size, out.address); });
  out = load_files(image);
  ASSERT_EQ(out.status, efi_status_64::success);
  EXPECT_EQ(files().read_requests, (std::vector<u64>{5 * mib / 2}));
  EXPECT_EQ(bytes_at(out.address, out.size), data);
}

TEST_P(initrd, short_reads_continue_where_they_ended) {
  const u64 image = image_with_options(u"initrd=a");
  const auto data = pattern(10000, 4);
  files().add_file(volume_, u"a", data);
  // Each read gives at most 3000 bytes. Every new request asks for all that is left, 10000, 7000,
  // 4000 and then 1000, and has to land behind the bytes already read.
  files().read_answer = [](u64 asked, u64 left) { return std::min<u64>({asked, left, 3000}); };
  const files_outcome out = load_files(image);
  ASSERT_EQ(out.status, efi_status_64::success);
  EXPECT_EQ(files().read_requests, (std::vector<u64>{10000, 7000, 4000, 1000}));
  EXPECT_EQ(bytes_at(out.address, out.size), data);
}

TEST_P(initrd, preferred_limit_full_falls_back_to_the_hard_limit) {
  const u64 image = image_with_options(u"initrd=a");
  files().add_file(volume_, u"a", pattern(100, 1));
  fw().fail("AllocatePages", efi_status_64::out_of_resources);
  const files_outcome out = load_files(image, 0x7fffffff, all_ones);
  ASSERT_EQ(out.status, efi_status_64::success);
  ASSERT_EQ(fw().page_requests.size(), 1u);  // the refused one is not logged
  // Two attempts: the one below 0x7fffffff is refused, and the one below the hard limit succeeds.
  EXPECT_EQ(fw().count("AllocatePages"), 2u);
  // all_ones + 1 wraps to 0, and taking one off after the rounding gives all_ones again, so no
  // limit stays no limit. For 32-bit firmware the address is capped at the largest one it can
  // express.
  EXPECT_EQ(fw().page_requests[0].address, w64() ? all_ones : u64{0xffffffff});
}

TEST_P(initrd, preferred_limit_without_room_falls_back_whatever_the_firmware_answers) {
  // Firmware may answer EFI_NOT_FOUND as well as EFI_OUT_OF_RESOURCES when
  // nothing is free below the limit; either way the hard limit is tried.
  struct answer_case {
    const char* name;
    efi_status planned;  // 0: the firmware's own answer for a limit below all its memory
  };
  const answer_case cases[] = {
      {"planned EFI_NOT_FOUND", efi_status_64::not_found},
      {"planned EFI_OUT_OF_RESOURCES", efi_status_64::out_of_resources},
      {"no memory below the limit", 0},
  };
  for (const answer_case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_firmware();
    files_ = std::make_unique<fake::file_system>(fw());
    const u64 image = image_with_options(u"initrd=a");
    files().add_file(volume_, u"a", pattern(100, 1));
    if (c.planned != 0) fw().fail("AllocatePages", c.planned);
    const u64 preferred = c.planned != 0 ? 0x7fffffff : fw().arena_start() - 1;
    const files_outcome out = load_files(image, preferred, all_ones);
    ASSERT_EQ(out.status, efi_status_64::success);
    EXPECT_EQ(fw().count("AllocatePages"), 2u);
    EXPECT_EQ(fw().page_requests.back().address, w64() ? all_ones : u64{0xffffffff});
    EXPECT_EQ(bytes_at(out.address, out.size), pattern(100, 1));
    EXPECT_EQ(fw().pages().count(out.address), 1u);
  }
}

TEST_P(initrd, preferred_limit_not_below_the_hard_one_asks_once) {
  const u64 image = image_with_options(u"initrd=a");
  files().add_file(volume_, u"a", pattern(100, 1));
  fw().fail("AllocatePages", efi_status_64::out_of_resources);
  const files_outcome out = load_files(image, all_ones, all_ones);
  EXPECT_EQ(out.status, efi_status_64::out_of_resources);
  // When both limits are the same, a second attempt would repeat the first, so the refusal is
  // final.
  EXPECT_EQ(fw().count("AllocatePages"), 1u);
  EXPECT_TRUE(printed("EFI stub: ERROR: Failed to allocate memory for files\n"));
  expect_nothing_kept();
}

TEST_P(initrd, load_option_descriptor_is_narrowed) {
  // An EFI_LOAD_OPTION: attributes 1, a one-unit description, the end node,
  // then the UTF-16 OptionalData.
  std::vector<u8> option = {1, 0, 0, 0, 4, 0, 'd', 0, 0, 0, 0x7f, 0xff, 4, 0};
  for (char16_t c : std::u16string(u"initrd=a")) {
    option.push_back(static_cast<u8>(c));
    option.push_back(0);
  }
  volume_ = files().add_volume();
  files().add_file(volume_, u"a", pattern(10, 1));
  // Built with empty options first; the pointer and the size are then replaced by those of the
  // descriptor, which is 14 bytes of header plus 16 bytes of text. The binary header must not be
  // taken for part of the text.
  const u64 image = loaded_image(volume_, u"");
  const u64 options = fw().alloc_data(option.size());
  std::memcpy(phys_to_ptr<void>(options), option.data(), option.size());
  const auto at = [&](fw::member m) { return image + (w64() ? m.offset64 : m.offset32); };
  fw().write_word(at(BOOT_FW_MEMBER(efi_loaded_image_t, load_options)), options);
  const u32 size = static_cast<u32>(option.size());
  std::memcpy(phys_to_ptr<void>(at(BOOT_FW_MEMBER(efi_loaded_image_t, load_options_size))), &size, 4);
  const files_outcome out = load_files(image);
  EXPECT_EQ(out.status, efi_status_64::success);
  EXPECT_EQ(files().opened, (std::vector<std::u16string>{u"a"}));
  EXPECT_TRUE(printed("LoadOptions is an EFI_LOAD_OPTION descriptor"));
}

// ---- Failures of the file route -------------------------------------------------------------

// Each failure after a first file was read: the second file's step fails,
// and the first file's buffer goes back with everything closed.
TEST_P(initrd, every_file_failure_closes_and_releases_everything) {
  // One way for the second file to go wrong. arrange runs once file a is in place, and the faults
  // given with a 2 reach b because a has used up the first call. Status and message are those of
  // the failing step.
  struct row {
    const char* name;
    std::function<void(fake::firmware&, fake::file_system&, u64 volume)> arrange;
    efi_status status;
    const char* message;
  };
  // The two odd sizes show why the total is checked twice. Adding 5000 to ~0 - 100 wraps to 4899,
  // which would seem to fit the buffer already there. ~0 - 5000 - 10 gives a total just below the
  // top, which does not wrap itself but would when rounded up to whole pages.
  const std::vector<row> rows = {
      {"open", [](auto&, auto& fs, u64) { (void)fs; }, efi_status_64::not_found,
       "ERROR: Failed to open file: b\n"},
      {"open volume", [](auto& f, auto&, u64) { f.fail("OpenVolume", efi_status_64::device_error, 2); },
       efi_status_64::device_error, "ERROR: Failed to open volume\n"},
      {"get info", [](auto& f, auto& fs, u64 v) { fs.add_file(v, u"b", pattern(10, 1)); f.fail("GetInfo", efi_status_64::device_error, 2); },
       efi_status_64::device_error, "ERROR: Failed to get file info\n"},
      {"allocation", [](auto& f, auto& fs, u64 v) { fs.add_file(v, u"b", pattern(9000, 1)); f.fail("AllocatePages", efi_status_64::out_of_resources, 2); },
       efi_status_64::out_of_resources, "ERROR: Failed to allocate memory for files\n"},
      {"read", [](auto& f, auto& fs, u64 v) { fs.add_file(v, u"b", pattern(10, 1)); f.fail("Read", efi_status_64::device_error, 2); },
       efi_status_64::device_error, "ERROR: Failed to read file\n"},
      // The mends: sizes and read counts are the file system's word.
      {"total wraps", [](auto&, auto& fs, u64 v) { fs.add_file(v, u"b", pattern(10, 1)); fs.set_reported_size(v, u"b", ~u64{0} - 100); },
       efi_status_64::out_of_resources, "ERROR: Failed to allocate memory for files\n"},
      {"total beyond the last page", [](auto&, auto& fs, u64 v) { fs.add_file(v, u"b", pattern(10, 1)); fs.set_reported_size(v, u"b", ~u64{0} - 5000 - 10); },
       efi_status_64::out_of_resources, "ERROR: Failed to allocate memory for files\n"},
      {"read more than asked", [](auto&, auto& fs, u64 v) {
         fs.add_file(v, u"b", pattern(10, 1));
         // Only the ten-byte request for b is answered with 11, while file a is read normally. A
         // count above the request would push the position and the remaining size out of step.
         fs.read_answer = [](u64 asked, u64) { return asked == 10 ? u64{11} : asked; };
       }, efi_status_64::load_error, "ERROR: Failed to read file\n"},
      {"read nothing", [](auto&, auto& fs, u64 v) {
         fs.add_file(v, u"b", pattern(10, 1));
         // The first read returns the ten bytes that exist and the next one returns none. Reading
         // nothing has to be an error, since a loop waiting for the other ten would never end.
         fs.set_reported_size(v, u"b", 20);  // the file ends before its size
       }, efi_status_64::load_error, "ERROR: Failed to read file\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    restart_firmware();
    files_ = std::make_unique<fake::file_system>(fw());
    const u64 image = image_with_options(u"initrd=a initrd=b initrd=c");
    files().add_file(volume_, u"a", pattern(5000, 1));
    files().add_file(volume_, u"c", pattern(10, 1));
    r.arrange(fw(), files(), volume_);
    const outcome out = load(image);
    EXPECT_EQ(out.status, r.status);
    EXPECT_EQ(out.record, nullptr);
    EXPECT_TRUE(printed(r.message)) << fw().con_out_utf8();
    EXPECT_TRUE(printed("ERROR: Failed to load initrd: 0x")) << fw().con_out_utf8();
    // File c exists and could be read, but the first failure ends the walk through the options. A
    // RAM disk with a gap in it is never handed on.
    EXPECT_EQ(std::count(files().opened.begin(), files().opened.end(), u"c"), 0);
    EXPECT_TRUE(measurements.empty());
    expect_nothing_kept();
  }
}

TEST_P(initrd, image_device_without_a_file_system_is_no_ram_disk) {
  // A handle that carries no file system protocol, so the file route has no volume to open.
  const u64 device = fw().new_handle();
  const u64 image = loaded_image(device, u"initrd=a");
  const outcome out = load(image);
  EXPECT_EQ(out.status, efi_status_64::success);
  EXPECT_EQ(out.record, nullptr);
  EXPECT_TRUE(printed("EFI stub: ERROR: Failed to handle fs_proto\n"));
  // The protocol error is printed, yet it counts as having no RAM disk: the status is success and
  // the message about a failed load does not appear.
  EXPECT_FALSE(printed("Failed to load initrd"));
  expect_nothing_kept();
}

TEST_P(initrd, record_failures_release_the_ram_disk) {
  // By now the data has been loaded. If the record cannot be allocated or installed, the pages go
  // back, and after a failed installation the record does too.
  for (const char* failing : {"AllocatePool", "InstallConfigurationTable"}) {
    SCOPED_TRACE(failing);
    restart_firmware();
    files_ = std::make_unique<fake::file_system>(fw());
    fake::load_file2 loader(fw(), media_path_bytes(), pattern(100, 1));
    fw().fail(failing, efi_status_64::out_of_resources);
    const outcome out = load(0);
    EXPECT_EQ(out.status, efi_status_64::out_of_resources);
    EXPECT_EQ(out.record, nullptr);
    EXPECT_TRUE(printed("ERROR: Failed to load initrd: 0x8000000000000009\n"));
    expect_nothing_kept();
  }
}

// The pages go back as they were allocated, for the loader's first answer,
// even when its second answer was shorter.
TEST_P(initrd, record_failures_after_a_shorter_second_answer_release_every_page) {
  for (const char* failing : {"AllocatePool", "InstallConfigurationTable"}) {
    SCOPED_TRACE(failing);
    restart_firmware();
    files_ = std::make_unique<fake::file_system>(fw());
    fake::load_file2 loader(fw(), media_path_bytes(), pattern(0x3000, 1));
    loader.load_size = 0x800;
    fw().fail(failing, efi_status_64::out_of_resources);
    const outcome out = load(0);
    EXPECT_EQ(out.status, efi_status_64::out_of_resources);
    const auto frees = fw().calls_of("FreePages");
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].args[1], 3u) << "the three pages of the first answer";
    expect_nothing_kept();
  }
}

TEST_P(initrd, empty_loader_ram_disk_still_installs_the_record) {
  fake::load_file2 loader(fw(), media_path_bytes(), {});
  // The size query answers 1 and the load then delivers 0 bytes. A record of length 0 is still
  // published, but nothing is measured, and record_initrd_in_block passes over such a record.
  loader.query_size = 1;  // a page is allocated
  loader.load_size = 0;
  const outcome out = load(0);
  ASSERT_EQ(out.status, efi_status_64::success);
  ASSERT_NE(out.record, nullptr);
  EXPECT_EQ(out.record->length, 0u);
  EXPECT_TRUE(measurements.empty());
  EXPECT_TRUE(fw().configuration_table(initrd_media_guid).has_value());
}

}  // namespace
}  // namespace boot

namespace boot {
namespace {

// A device-path text names the volume: the firmware turns it into the
// volume's path and a file-path node, and the file is opened by that node.
class initrd_device_path_text : public initrd {
 protected:
  // The volume's path: one vendor node. What ConvertTextToDevicePath answers
  // is that node, then a node of the given type carrying text, then the end.
  static std::vector<u8> volume_path(bool with_end = true) {
    // A hardware node of 20 bytes: four for the header and 16 for the GUID. Without the end node,
    // another node can be appended directly behind it.
    std::vector<u8> path = {efi_device_path_hardware, efi_media_vendor_dp, 20, 0};
    const efi_guid vendor = efi_guid_text("0d0e0f10-1112-1314-1516-171819202122");
    path.insert(path.end(), vendor.bytes, vendor.bytes + 16);
    if (with_end) path.insert(path.end(), {efi_device_path_end, efi_end_entire_subtype, 4, 0});
    return path;
  }
  // Installs a converter that gives the same path for every text, so a test picks the answer here
  // and not through the option. The texts it was asked about are collected in converted.
  void install_converter(u8 node_type, u8 node_subtype, const std::u16string& text) {
    std::vector<u8> path = volume_path(false);
    // Header, text and its two-byte terminator. For a single letter this is 4 + 2 * 2 = 8, stored
    // with the low byte first.
    const u16 length = static_cast<u16>(4 + 2 * (text.size() + 1));
    path.insert(path.end(), {node_type, node_subtype, static_cast<u8>(length), static_cast<u8>(length >> 8)});
    for (char16_t c : text) path.insert(path.end(), {static_cast<u8>(c), static_cast<u8>(c >> 8)});
    // The first two zeros are the terminator already counted in the node's length; the end node
    // comes after them.
    path.insert(path.end(), {0, 0, efi_device_path_end, efi_end_entire_subtype, 4, 0});
    const u64 answer = fw().alloc_data(path.size());
    std::memcpy(phys_to_ptr<void>(answer), path.data(), path.size());
    const u64 convert = fw().add_function(
        "ConvertTextToDevicePath", {fake::slot_kind::word},
        [this, answer](const std::vector<u64>& a) -> u64 {
          std::u16string name;
          // The text arrives as an address in the firmware's memory and is read unit by unit up to
          // its zero terminator.
          for (u64 at = a[0]; load_efi<u16>(at) != 0; at += 2) name.push_back(static_cast<char16_t>(load_efi<u16>(at)));
          converted.push_back(name);
          return answer;
        },
        true);
    converter = fw().add_interface(sizeof(efi_device_path_from_text_64), sizeof(efi_device_path_from_text_32),
                                   {{BOOT_FW_MEMBER(efi_device_path_from_text_t, convert_text_to_device_path), convert}});
    fw().install_protocol(fw().new_handle(), efi_device_path_from_text_protocol_guid, converter);
  }
  std::vector<std::u16string> converted;
  u64 converter = 0;
};

BOOT_FIRMWARE_WORD_SIZES(initrd_device_path_text);

TEST_P(initrd_device_path_text, opens_the_file_by_the_file_path_node) {
  const u64 image = image_with_options(u"initrd=VenHw(x)/dir/x initrd=b");
  // The volume is registered under the path that the converter's answer begins with, so the
  // file-path node is what remains after the match.
  const u64 named = files().add_volume(volume_path());
  const auto data = pattern(100, 5);
  files().add_file(named, u"\\dir\\x", data);
  // The slash inside the node's text becomes a backslash, but the leading backslash stays, unlike
  // with names opened on the image's own volume.
  install_converter(efi_device_path_media, efi_media_filepath_dp, u"\\dir/x");
  files().add_file(named, u"b", pattern(10, 6));
  const files_outcome out = load_files(image);
  ASSERT_EQ(out.status, efi_status_64::success);
  // The converter sees each name as it was written, with its forward slashes.
  EXPECT_EQ(converted, (std::vector<std::u16string>{u"VenHw(x)/dir/x", u"b"}));
  // Both names lead to the same file, because the converter ignores its input. The file called b
  // is never opened, and the total is twice 100 bytes.
  EXPECT_EQ(files().opened, (std::vector<std::u16string>{u"\\dir\\x", u"\\dir\\x"}));
  EXPECT_EQ(fw_devpath_from_text, converter);
  // The protocol's address is kept in fw_devpath_from_text after the first name, which is why
  // reset_state() has to clear it between tests.
  EXPECT_EQ(fw().count("LocateProtocol"), 1u);  // kept for the second name
  EXPECT_EQ(out.size, 200u);
  EXPECT_EQ(files().open_count(), 0u);
}

// Names longer than the name buffer's 255 units and its NUL are cut there:
// the text handed to the firmware, and the name its file-path node gives.
TEST_P(initrd_device_path_text, names_over_255_units_are_cut_at_255) {
  for (size_t units : {255u, 256u, 300u}) {
    SCOPED_TRACE(units);
    restart_firmware();
    files_ = std::make_unique<fake::file_system>(fw());
    fw_devpath_from_text = 0;
    converted.clear();
    const std::u16string long_text(units, u'n');
    const u64 image = image_with_options(u"initrd=" + long_text + u" initrd=b");
    const u64 named = files().add_volume(volume_path());
    const std::u16string node_text(units, u'f');
    install_converter(efi_device_path_media, efi_media_filepath_dp, node_text);
    files().add_file(named, node_text.substr(0, 255), pattern(40, 3));
    files().add_file(named, u"b", pattern(10, 6));
    const files_outcome out = load_files(image);
    ASSERT_EQ(out.status, efi_status_64::success) << console();
    EXPECT_EQ(converted, (std::vector<std::u16string>{long_text.substr(0, 255), u"b"}));
    ASSERT_EQ(files().opened.size(), 2u);
    EXPECT_EQ(files().opened[0], node_text.substr(0, 255));
    EXPECT_EQ(out.size, 80u) << "the converter names the same file twice";
  }
}

TEST_P(initrd_device_path_text, unexpected_node_fails_the_load) {
  const u64 image = image_with_options(u"initrd=a");
  files().add_volume(volume_path());
  // The volume is found, but the node left over is a vendor node where a file path is needed. This
  // fails the load and does not fall back to the image's volume.
  install_converter(efi_device_path_media, efi_media_vendor_dp, u"a");
  const outcome out = load(image);
  EXPECT_EQ(out.status, efi_status_64::load_error);
  EXPECT_TRUE(printed("EFI stub: WARNING: Unexpected device path node type: (4, 3)\n")) << console();
  expect_nothing_kept();
}

TEST_P(initrd_device_path_text, path_of_no_volume_falls_back_to_the_image_volume) {
  const u64 image = image_with_options(u"initrd=a");
  const auto data = pattern(100, 5);
  files().add_file(volume_, u"a", data);
  // No volume is registered under the path in the answer. The name from the option, not the text
  // of the node, is then opened on the image's own volume.
  install_converter(efi_device_path_media, efi_media_filepath_dp, u"elsewhere");
  const files_outcome out = load_files(image);
  ASSERT_EQ(out.status, efi_status_64::success);
  EXPECT_EQ(files().opened, (std::vector<std::u16string>{u"a"}));
  EXPECT_EQ(bytes_at(out.address, out.size), data);
}

}  // namespace
}  // namespace boot
