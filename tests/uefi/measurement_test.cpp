// Measuring the initial RAM disk and the load options (TCG2 protocol, else
// the CC measurement protocol), and the copy of the firmware's event log,
// in both word sizes against the simulated firmware and its measurement
// protocols.
#include "boot/uefi/measurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_memory.h"
#include "boot/uefi/load_options.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fake/fake_measurement.h"
#include "tests/support/firmware_fixture.h"

namespace boot {
namespace {

using bytes = std::vector<u8>;
using protocol = fake::measurement_protocol;

// The tests below pass a bare 0 for the initial RAM disk and a bare 1 for the load options. If the
// constants were renumbered, these calls would silently measure the other event, so the build
// stops here instead.
static_assert(load_options_event_index == 1 && initrd_event_index == 0);

// The status in its 64-bit form, with the error flag in bit 63. 32-bit firmware has that flag in
// bit 31, so the tests that expect this value in both word sizes also check that the code widens
// the status.
constexpr u64 device_error = 0x8000000000000007ull;

// Writes the low byte first and byte by byte, so the expected bytes depend neither on the host's
// byte order nor on any structure padding: 0x8f3b22ec becomes ec 22 3b 8f.
void put32(bytes& b, u32 v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
}
void put16(bytes& b, u16 v) {
  b.push_back(static_cast<u8>(v));
  b.push_back(static_cast<u8>(v >> 8));
}
void append(bytes& b, const bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The record the firmware must see for an event: head, tag, text.
bytes expected_record(u32 index_field, u32 tag, const std::string& text) {
  // Built by hand rather than from the structures of the code under test, so a field that moves or
  // gains padding there shows up as a difference here.
  bytes b;
  const u32 text_bytes = static_cast<u32>(text.size() + 1);
  // The seven fixed fields take 4 + 4 + 2 + 4 + 4 + 4 + 4 = 26 bytes, and the total includes this
  // size field itself. "Zelno initrd" has 12 characters and a terminator, so its record is 26 + 13
  // = 39 bytes.
  put32(b, 26 + text_bytes);
  // The head's own size: these 4 bytes, the 2 of the version, 4 of the index and 4 of the event
  // type make 14. The tag is not part of it.
  put32(b, 14);
  put16(b, 1);
  // The PCR number under TCG2, but the measurement register index under the CC protocol, which is
  // why the caller passes it in.
  put32(b, index_field);
  put32(b, 6);
  put32(b, tag);
  // The count includes the terminating zero byte, which is therefore part of what the record
  // carries.
  put32(b, text_bytes);
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  return b;
}

struct algorithm {
  u16 id;
  u16 digest_size;
};
constexpr algorithm sha1{0x0004, 20};
constexpr algorithm sha256{0x000b, 32};

// The "Spec ID Event03" header listing the algorithms; count_field (when
// set) in place of their number, event_size_field in place of the event
// data's size.
bytes spec_id_header(const std::vector<algorithm>& algorithms, std::optional<u32> count_field = {},
                     std::optional<u32> event_size_field = {}) {
  bytes data;
  // Fifteen characters and the terminating zero fill the 16 bytes exactly, and all 16 are copied
  // into the header.
  const char signature[16] = "Spec ID Event03";
  data.insert(data.end(), signature, signature + 16);
  put32(data, 0);       // platform class
  data.push_back(0);    // spec minor
  data.push_back(2);    // spec major
  data.push_back(0);    // errata
  data.push_back(2);    // UINTN size
  // An override changes the count alone; the list that follows keeps its real length. That is how
  // a test makes the header claim more algorithms than it holds.
  put32(data, count_field.value_or(static_cast<u32>(algorithms.size())));
  for (const algorithm& a : algorithms) {
    put16(data, a.id);
    put16(data, a.digest_size);
  }
  data.push_back(0);  // vendor info size
  // The header is itself an event in the TCG 1.2 form: PCR, type, a 20-byte digest of zeros and
  // the data size, 32 bytes in all before the data. The data takes 28 bytes, 4 for each algorithm
  // and 1 for the vendor size, so a header listing one algorithm is 32 + 33 = 65 bytes long.
  bytes b;
  put32(b, 0);
  put32(b, 3);
  b.insert(b.end(), 20, 0);
  put32(b, event_size_field.value_or(static_cast<u32>(data.size())));
  append(b, data);
  return b;
}

// A TCG_PCR_EVENT2 with one digest per algorithm (filled with fill) and
// data_size bytes of data (or event_size_field in the size field).
bytes agile_event(u32 pcr, u32 type, const std::vector<algorithm>& digests, u32 data_size, u8 fill = 0xa5,
                  std::optional<u32> event_size_field = {}) {
  // The size comes to 12 bytes, then 2 plus the digest size for each digest, then 4 and the data.
  // With a single SHA-256 digest that is 12 + 34 + 4 = 50 bytes before the data, the 50 that the
  // bound tests subtract. The event holds algorithm ids but no digest sizes, so a reader needs the
  // header to step over the digests.
  bytes b;
  put32(b, pcr);
  put32(b, type);
  put32(b, static_cast<u32>(digests.size()));
  for (const algorithm& a : digests) {
    put16(b, a.id);
    b.insert(b.end(), a.digest_size, fill);
  }
  // With an override the field can claim data that is not in the buffer, so a test can state a
  // huge event without building one.
  put32(b, event_size_field.value_or(data_size));
  for (u32 i = 0; i < data_size; ++i) b.push_back(static_cast<u8>(i));
  return b;
}

// A TCG 1.2 TCG_PCR_EVENT.
bytes legacy_event(u32 pcr, u32 type, u32 data_size) {
  // The fixed part is 32 bytes, with the size field at offset 28. No algorithm list is involved,
  // so the data size alone gives the event's length: 4 bytes of data make a 36-byte event.
  bytes b;
  put32(b, pcr);
  put32(b, type);
  b.insert(b.end(), 20, 0x11);
  put32(b, data_size);
  b.insert(b.end(), data_size, 0x22);
  return b;
}

class measurement : public test::firmware_test {
 protected:
  efi_status measure(u64 address, u64 size, u32 index) {
    // Starts at a value that is not success, so a status that is never assigned cannot pass for a
    // good one.
    efi_status status = 1;
    run([&] { status = measure_event_data(address, size, index); });
    return status;
  }
  void publish() {
    run([] { publish_event_log_copy(); });
  }
  // Bytes placed in firmware memory; their address.
  u64 place(const bytes& b) {
    // The 16 extra bytes keep the request above zero even when the vector is empty.
    const u64 address = fw().alloc_data(b.size() + 16);
    std::memcpy(phys_to_ptr<void>(address), b.data(), b.size());
    return address;
  }
  // The installed copy: its bytes (head, log, tail), or empty.
  bytes installed_copy() {
    // The length is taken from the pool block and not from the size fields in the copy, so a block
    // that is too large or too small fails the comparison as well. An empty result cannot be
    // mistaken for an empty log, whose copy still has 12 bytes.
    const std::optional<u64> table = fw().configuration_table(tcg_log_copy_table_guid);
    if (!table) return {};
    const auto it = fw().pool().find(*table);
    if (it == fw().pool().end()) {
      ADD_FAILURE() << "the copy is not pool memory";
      return {};
    }
    EXPECT_EQ(it->second.memory_type, efi_acpi_reclaim_memory);
    const u8* p = phys_to_ptr<const u8>(*table);
    return bytes(p, p + it->second.bytes);
  }
  static bytes copy_of(u32 final_bytes, u8 format, const bytes& log) {
    // Nine head bytes (log size, final events size, format), the log, then three zero bytes: 12
    // bytes more than the log. Two 32-bit fields and one byte round up to 12 at 4-byte alignment,
    // which leaves the three bytes at the end. The comparison covers them, so the code has to
    // clear them.
    bytes b;
    put32(b, static_cast<u32>(log.size()));
    put32(b, final_bytes);
    b.push_back(format);
    append(b, log);
    b.insert(b.end(), 3, 0);
    return b;
  }
  // A final-events table: version 1, number_of_events, then the events.
  u64 final_table(u64 number_of_events, const bytes& events) {
    // The head is 16 bytes, two 64-bit fields written low half first. The count is taken as 64
    // bits so that a test can set its upper half too.
    bytes b;
    put32(b, 1);
    put32(b, 0);
    put32(b, static_cast<u32>(number_of_events));
    put32(b, static_cast<u32>(number_of_events >> 32));
    append(b, events);
    return place(b);
  }
};

BOOT_FIRMWARE_WORD_SIZES(measurement);

// ---- measure_event_data --------------------------------------------------------------

TEST_P(measurement, the_tcg2_protocol_gets_the_tagged_records_of_both_events) {
  protocol tcg2(fw(), protocol::kind::tcg2);
  const u64 initrd = fw().alloc_data(64), options = fw().alloc_data(64);
  // The length needs more than 32 bits. Cut to its low half it would arrive as 0x23456789, and the
  // check on the recorded length would fail.
  EXPECT_EQ(measure(initrd, 0x123456789, 0), efi_status_64::success);
  EXPECT_EQ(measure(options, 42, 1), efi_status_64::success);

  ASSERT_EQ(tcg2.extends.size(), 2u);
  EXPECT_EQ(tcg2.extends[0].flags, 0u);
  EXPECT_EQ(tcg2.extends[0].address, initrd);
  EXPECT_EQ(tcg2.extends[0].length, 0x123456789u);  // a 64-bit length in two slots on 32-bit firmware
  EXPECT_EQ(tcg2.extends[0].event, expected_record(9, 0x8f3b22ec, "Zelno initrd"));
  EXPECT_EQ(tcg2.extends[0].event.size(), 39u);
  EXPECT_EQ(tcg2.extends[1].address, options);
  EXPECT_EQ(tcg2.extends[1].length, 42u);
  EXPECT_EQ(tcg2.extends[1].event, expected_record(9, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
  // The text has 25 characters, so 26 fixed bytes, 25 and the terminator make 52.
  EXPECT_EQ(tcg2.extends[1].event.size(), 52u);

  // Each record came from the loader-data pool and went back to it.
  const auto allocations = fw().calls_of("AllocatePool");
  ASSERT_EQ(allocations.size(), 2u);
  EXPECT_EQ(allocations[0].args[0], efi_loader_data);
  EXPECT_EQ(allocations[0].args[1], 39u);
  EXPECT_EQ(allocations[1].args[1], 52u);
  // One release for each of the two allocations; together with the empty pool this shows that a
  // record does not outlive its call on success.
  EXPECT_EQ(fw().count("FreePool"), 2u);
  EXPECT_TRUE(fw().pool().empty());
  EXPECT_EQ(fw().con_out_utf8(), "");
}

TEST_P(measurement, the_cc_protocol_is_the_fallback_and_its_register_index_is_used) {
  protocol cc(fw(), protocol::kind::cc);
  // Differs from PCR 9 on purpose: the record must carry the index the protocol answered with,
  // while the question put to the protocol still names PCR 9.
  cc.mr_index = 2;
  EXPECT_EQ(measure(0x5000, 16, 0), efi_status_64::success);
  EXPECT_EQ(cc.mapped_pcrs, std::vector<u32>{9});
  ASSERT_EQ(cc.extends.size(), 1u);
  EXPECT_EQ(cc.extends[0].event, expected_record(2, 0x8f3b22ec, "Zelno initrd"));
  EXPECT_TRUE(fw().pool().empty());
}

TEST_P(measurement, the_tcg2_protocol_wins_over_the_cc_protocol) {
  // The CC protocol is set up first, so the result cannot come from the order in which the two
  // appeared.
  protocol cc(fw(), protocol::kind::cc);
  protocol tcg2(fw(), protocol::kind::tcg2);
  EXPECT_EQ(measure(0x5000, 16, 1), efi_status_64::success);
  EXPECT_EQ(tcg2.extends.size(), 1u);
  EXPECT_TRUE(cc.extends.empty());
  // Not even the PCR mapping is asked for, so the choice is made before the CC protocol is called
  // at all.
  EXPECT_TRUE(cc.mapped_pcrs.empty());
}

TEST_P(measurement, without_either_protocol_nothing_is_measured_and_nothing_said) {
  EXPECT_EQ(measure(0x5000, 16, 0), efi_status_64::unsupported);
  // One lookup for each protocol. Both come before the record is allocated, so there is nothing to
  // free when neither is found.
  EXPECT_EQ(fw().count("LocateProtocol"), 2u);
  EXPECT_EQ(fw().count("AllocatePool"), 0u);
  EXPECT_EQ(fw().con_out_utf8(), "");
}

TEST_P(measurement, an_event_index_beyond_the_table_is_refused_before_any_call) {
  protocol tcg2(fw(), protocol::kind::tcg2);
  // Two events exist, so 2 is the first index out of range. 0xffffffff would read as -1 in a
  // signed comparison and slip below the limit.
  EXPECT_EQ(measure(0x5000, 16, 2), efi_status_64::invalid_parameter);
  EXPECT_EQ(measure(0x5000, 16, 0xffffffff), efi_status_64::invalid_parameter);
  EXPECT_TRUE(fw().calls.empty());
}

TEST_P(measurement, failures_are_warnings_with_the_index_and_the_widened_status) {
  struct failure_case {
    const char* name;
    bool cc;
    const char* fail;  // the firmware function that fails (null: HashLogExtendEvent, after recording)
    u32 index;
    unsigned extends;
    unsigned allocations;
  };
  // The last two figures show how far each path gets. A failed allocation still counts as a call,
  // so the pool cases have one allocation and no extend. The extend cases have one of each,
  // because the protocol records the event before it fails. The mapping comes before the
  // allocation, so its failure leaves both at zero.
  const failure_case cases[] = {
      {"extend", false, nullptr, 1, 1, 1},
      {"pool", false, "AllocatePool", 0, 0, 1},
      {"cc pool", true, "AllocatePool", 1, 0, 1},
      {"cc extend", true, nullptr, 0, 1, 1},
      {"map", true, "Cc.MapPcrToMrIndex", 0, 0, 0},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Call counts, injected failures and console text belong to one firmware instance, so each
    // case needs its own.
    restart_firmware();
    protocol p(fw(), c.cc ? protocol::kind::cc : protocol::kind::tcg2);
    if (c.fail)
      fw().fail(c.fail, device_error);
    else
      p.extend_status = device_error;
    EXPECT_EQ(measure(0x5000, 16, c.index), device_error);
    EXPECT_EQ(p.extends.size(), c.extends);
    EXPECT_EQ(fw().count("AllocatePool"), c.allocations);
    EXPECT_TRUE(fw().pool().empty());  // a record allocated is freed
    EXPECT_EQ(fw().con_out_utf8(), "EFI stub: WARNING: Failed to measure data for event " +
                                       std::to_string(c.index) + ": 0x8000000000000007\r\n");
  }
}

TEST_P(measurement, the_load_options_conversion_measures_through_it) {
  protocol tcg2(fw(), protocol::kind::tcg2);
  // UTF-16 without a terminator: 13 characters, 26 bytes. The size passed below is in bytes, so
  // the conversion has to stop by the size and add the terminator itself.
  const std::u16string text = u"root=/dev/sda";
  const u64 options = place(bytes(reinterpret_cast<const u8*>(text.data()),
                                  reinterpret_cast<const u8*>(text.data()) + 2 * text.size()));
  char* line = nullptr;
  run([&] { line = load_options_to_cmdline({options, static_cast<u32>(2 * text.size())}); });
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "root=/dev/sda");
  ASSERT_EQ(tcg2.extends.size(), 1u);
  // What is measured is the options as the firmware handed them over, 26 bytes of UTF-16 at their
  // own address, and not the converted line.
  EXPECT_EQ(tcg2.extends[0].address, options);
  EXPECT_EQ(tcg2.extends[0].length, 2 * text.size());
  EXPECT_EQ(tcg2.extends[0].event, expected_record(9, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
}

// ---- crypto_agile_event_size -----------------------------------------------------------

TEST_P(measurement, an_agile_event_is_as_long_as_its_digests_and_data) {
  const u64 header = place(spec_id_header({sha256}));
  const u64 event = place(agile_event(9, 6, {sha256}, 10));
  u32 size = 0;
  // The event comes first and the header second. The header is used to look up how long the digest
  // for each algorithm id is.
  run([&] { size = crypto_agile_event_size(event, header); });
  EXPECT_EQ(size, 4u + 4 + 4 + 2 + 32 + 4 + 10);

  // Two banks, in another order than the header lists them.
  const u64 header2 = place(spec_id_header({sha1, sha256}));
  const u64 event2 = place(agile_event(0, 1, {sha256, sha1}, 7));
  run([&] { size = crypto_agile_event_size(event2, header2); });
  // 12 + 34 + 22 + 4 + 7 = 79 bytes. Each digest has to be looked up by its id; pairing digests
  // and list entries by position would misread where the second digest starts.
  EXPECT_EQ(size, 12u + 2 + 32 + 2 + 20 + 4 + 7);

  // An algorithm listed twice: its first entry names the digest size.
  const u64 header3 = place(spec_id_header({sha256, {0x000b, 48}}));
  const u64 event3 = place(agile_event(9, 6, {sha256, sha256}, 1));
  run([&] { size = crypto_agile_event_size(event3, header3); });
  // 12 + 68 + 4 + 1 = 85 bytes. Had the second entry's 48 been used, the walk would step 16 bytes
  // too far for each digest and read the data size from the wrong place.
  EXPECT_EQ(size, 12u + 2 * (2 + 32) + 4 + 1);
}

TEST_P(measurement, an_unsound_header_or_event_has_no_size) {
  struct size_case {
    const char* name;
    bytes header;
    bytes event;
  };
  bytes wrong_signature = spec_id_header({sha256});
  // The header's event data starts at offset 32, and byte 14 of the signature is its last
  // character, so "Event03" becomes "Event04".
  wrong_signature[32 + 14] = '4';
  bytes digest_set = spec_id_header({sha256});
  // The digest follows the PCR and the type, so offset 8 is its first byte. One nonzero byte is
  // enough to disqualify the header.
  digest_set[8] = 1;
  bytes pcr1 = spec_id_header({sha256});
  pcr1[0] = 1;
  // This event has a size under an unchanged SHA-256 header, so in the cases that pair it with an
  // altered header the refusal comes from the header.
  const bytes good = agile_event(9, 6, {sha256}, 10);
  // Some figures are chosen to hit a limit exactly. Seventeen is one more than the accepted number
  // of algorithms. A size field of 28 + 4 covers the fixed part and one list entry while the count
  // says two. A data size of 0xfffffff0 plus 50 would wrap to 34 in 32 bits and look like a small
  // event. The last case adds up to one byte more than event_log_max_bytes.
  const size_case cases[] = {
      {"signature", wrong_signature, good},
      {"digest of the header", digest_set, good},
      {"header PCR", pcr1, good},
      {"header type", legacy_event(0, 4, 40), good},
      {"no algorithms", spec_id_header({}), agile_event(9, 6, {}, 10)},
      {"count differs", spec_id_header({sha1, sha256}), good},
      {"unknown algorithm", spec_id_header({sha1}), good},
      {"empty event", spec_id_header({sha256}), agile_event(0, 0, {sha256}, 0)},
      // Hostile figures: an algorithm count far beyond any TPM's...
      {"huge count", spec_id_header({sha256}, 0xffffffff), agile_event(9, 6, {sha256}, 10)},
      {"seventeen", spec_id_header(std::vector<algorithm>(17, sha256)),
       agile_event(9, 6, std::vector<algorithm>(17, sha256), 10)},
      // ...or beyond the header's own event data...
      {"list beyond header", spec_id_header({sha1, sha256}, {}, 28 + 4), agile_event(9, 6, {sha1, sha256}, 10)},
      // ...and event data beyond any log.
      {"huge event data", spec_id_header({sha256}), agile_event(9, 6, {sha256}, 0, 0, 0xfffffff0)},
      {"just beyond the bound", spec_id_header({sha256}),
       agile_event(9, 6, {sha256}, 0, 0, event_log_max_bytes - 50 + 1)},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.name);
    const u64 header = place(c.header), event = place(c.event);
    // Starts nonzero, so the 0 expected below must have come from the function.
    u32 size = 1;
    run([&] { size = crypto_agile_event_size(event, header); });
    EXPECT_EQ(size, 0u);
  }
  // Right at the bound the size stands.
  const u64 header = place(spec_id_header({sha256}));
  // 50 bytes before the data and event_log_max_bytes - 50 of data reach the bound exactly, which
  // is still accepted. The data itself is not placed in memory, since the size follows from the
  // fields in front of it.
  const u64 event = place(agile_event(9, 6, {sha256}, 0, 0, event_log_max_bytes - 50));
  u32 size = 0;
  run([&] { size = crypto_agile_event_size(event, header); });
  EXPECT_EQ(size, event_log_max_bytes);
}

// ---- publish_event_log_copy ---------------------------------------------------------------

TEST_P(measurement, the_crypto_agile_log_is_copied_with_the_final_events_already_logged) {
  protocol tcg2(fw(), protocol::kind::tcg2);
  bytes log = spec_id_header({sha256});
  append(log, agile_event(0, 8, {sha256}, 5));
  // The firmware reports where the last event starts, not where the log ends. The code has to size
  // that event to find the end, so the tests keep its offset.
  const u64 last_offset = log.size();
  append(log, agile_event(9, 6, {sha256}, 10));
  const u64 location = place(log);
  // The answer holds the status, the log's address and the last event's address in its first three
  // places; the map's key is the log format, 2 for crypto-agile and 1 for TCG 1.2.
  tcg2.logs[2] = {0, location, location + last_offset, 0};
  bytes finals = agile_event(9, 6, {sha256}, 3);
  append(finals, agile_event(9, 6, {sha256}, 4));
  fw().add_configuration_table(efi_tcg2_final_events_table_guid, final_table(2, finals));

  publish();
  EXPECT_EQ(tcg2.log_formats, std::vector<u32>{2});
  // The two final events take 53 + 54 = 107 bytes. That number goes into the head, but the events
  // are not appended: the copy holds the log alone.
  EXPECT_EQ(installed_copy(), copy_of(static_cast<u32>(finals.size()), 2, log));
  const auto allocations = fw().calls_of("AllocatePool");
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].args[0], efi_acpi_reclaim_memory);
  // The log is 65 + 55 + 60 = 180 bytes, so 192 are requested.
  EXPECT_EQ(allocations[0].args[1], log.size() + 12);
  EXPECT_EQ(fw().con_out_utf8(), "");
}

TEST_P(measurement, a_log_of_one_event_and_an_empty_log) {
  protocol tcg2(fw(), protocol::kind::tcg2);
  const bytes header = spec_id_header({sha256});
  const u64 location = place(header);
  // The header is the last event: it is sized as an agile event, which it
  // is not, so the copy ends where it starts.
  tcg2.logs[2] = {0, location, location, 0};
  publish();
  EXPECT_EQ(installed_copy(), copy_of(0, 2, {}));

  restart_firmware();
  protocol again(fw(), protocol::kind::tcg2);
  const u64 l2 = place(header);
  // A last event address of 0 means that the log has no event. A log address was still given, so a
  // copy of 12 bytes is installed, unlike the cases where no log address is given.
  again.logs[2] = {0, l2, 0, 0};  // no event at all
  publish();
  EXPECT_EQ(installed_copy(), copy_of(0, 2, {}));
}

TEST_P(measurement, without_the_crypto_agile_form_the_tcg_1_2_log_is_copied) {
  protocol tcg2(fw(), protocol::kind::tcg2);
  bytes log = legacy_event(0, 8, 4);
  const u64 last_offset = log.size();
  append(log, legacy_event(9, 6, 13));
  const u64 location = place(log);
  // Format 2 has no answer here, so the first request is refused and the code goes on to format 1.
  tcg2.logs[1] = {0, location, location + last_offset, 1};
  // A final-events table is there but belongs to the crypto-agile form.
  fw().add_configuration_table(efi_tcg2_final_events_table_guid,
                               final_table(1, agile_event(9, 6, {sha256}, 3)));
  publish();
  EXPECT_EQ(tcg2.log_formats, (std::vector<u32>{2, 1}));
  // The log is 36 + 45 = 81 bytes. The final events size stays 0 although the table holds a
  // 53-byte event.
  EXPECT_EQ(installed_copy(), copy_of(0, 1, log));
}

TEST_P(measurement, a_crypto_agile_answer_without_a_log_falls_back_to_tcg_1_2) {
  protocol tcg2(fw(), protocol::kind::tcg2);
  const bytes log = legacy_event(0, 8, 4);
  const u64 location = place(log);
  // A successful status with address 0 counts as no log, so success alone does not end the search.
  tcg2.logs[2] = {0, 0, 0, 0};
  tcg2.logs[1] = {0, location, location, 0};
  publish();
  EXPECT_EQ(tcg2.log_formats, (std::vector<u32>{2, 1}));
  EXPECT_EQ(installed_copy(), copy_of(0, 1, log));
}

TEST_P(measurement, the_cc_log_is_copied_in_the_crypto_agile_form_only) {
  protocol cc(fw(), protocol::kind::cc);
  bytes log = spec_id_header({sha1, sha256});
  const u64 last_offset = log.size();
  append(log, agile_event(1, 6, {sha1, sha256}, 9));
  const u64 location = place(log);
  cc.logs[2] = {0, location, location + last_offset, 0};
  const bytes finals = agile_event(2, 6, {sha1, sha256}, 1);
  fw().add_configuration_table(efi_cc_final_events_table_guid, final_table(1, finals));
  // The TCG2 table is not the CC protocol's.
  fw().add_configuration_table(efi_tcg2_final_events_table_guid, final_table(0, {}));
  // This table lists no events, so taking it by mistake would put 0 into the head instead of the
  // 73 bytes of the CC event.
  publish();
  EXPECT_EQ(installed_copy(), copy_of(static_cast<u32>(finals.size()), 2, log));

  // A refused crypto-agile log: no retry, no copy.
  restart_firmware();
  protocol refusing(fw(), protocol::kind::cc);
  // A TCG 1.2 log is there to be found, so the missing copy shows that format 1 was not asked for,
  // as the list of requested formats confirms.
  refusing.logs[1] = {0, place(legacy_event(0, 8, 4)), 0, 0};
  publish();
  EXPECT_EQ(refusing.log_formats, std::vector<u32>{2});
  EXPECT_FALSE(fw().configuration_table(tcg_log_copy_table_guid));
}

TEST_P(measurement, nothing_is_installed_without_a_log) {
  struct missing_case {
    const char* name;
    bool tcg2;
    std::map<u32, protocol::log_answer> logs;
  };
  // The third case gives log addresses along with a failing status: the status must be checked
  // first, since nothing was placed at 0x1000. In the fourth the status is good but the addresses
  // are 0.
  const missing_case cases[] = {
      {"no protocol", false, {}},
      {"both formats refused", true, {}},
      {"both formats refused with a log", true, {{1, {device_error, 0x1000, 0x1000, 0}}, {2, {device_error, 0x1000, 0, 0}}}},
      {"no log in either", true, {{1, {0, 0, 0, 0}}, {2, {0, 0, 0, 0}}}},
  };
  for (const missing_case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_firmware();
    std::optional<protocol> p;
    if (c.tcg2) {
      p.emplace(fw(), protocol::kind::tcg2);
      p->logs = c.logs;
    }
    publish();
    EXPECT_FALSE(fw().configuration_table(tcg_log_copy_table_guid));
    EXPECT_EQ(fw().count("AllocatePool"), 0u);
    EXPECT_EQ(fw().con_out_utf8(), "");
  }
}

TEST_P(measurement, the_final_events_count_is_a_signed_32_bit_count_of_sound_events) {
  struct final_case {
    const char* name;
    u64 number_of_events;
    bytes events;
    u32 expected;
  };
  // The events are 53 and 54 bytes long, so the expected values below are 0, 53 or 107.
  const bytes e1 = agile_event(9, 6, {sha256}, 3), e2 = agile_event(9, 6, {sha256}, 4);
  bytes two = e1;
  append(two, e2);
  bytes sound_then_empty = e1;
  // An event whose size comes out as 0 gives the walk nothing to step over, so it ends there and
  // does not reach the event behind it.
  append(sound_then_empty, agile_event(0, 0, {sha256}, 0));
  append(sound_then_empty, e2);
  bytes sound_then_huge = e1;
  // Its size lies beyond what the walk accepts: it stops before it.
  append(sound_then_huge, agile_event(9, 6, {sha256}, 0, 0, event_log_max_bytes - 50));
  // The low 32 bits of the count are read as signed: 0x100000002 gives 2, while 0xffffffff gives
  // -1 and 0x80000000 the lowest value, and both count as no events. A large positive count is
  // bounded by the first unsound event. In the last case the second event alone would just fit the
  // bound, but with the 53 bytes before it the total does not.
  const final_case cases[] = {
      {"none", 0, two, 0},
      {"one of two", 1, two, static_cast<u32>(e1.size())},
      {"two", 2, two, static_cast<u32>(two.size())},
      {"upper half ignored", 0x100000002ull, two, static_cast<u32>(two.size())},
      {"negative", 0xffffffff, two, 0},
      {"most negative", 0x80000000, two, 0},
      {"an empty event ends the walk", 3, sound_then_empty, static_cast<u32>(e1.size())},
      {"a huge count stops at the first unsound event", 0x7fffffff, sound_then_empty,
       static_cast<u32>(e1.size())},
      {"the total stays within the bound", 5, sound_then_huge, static_cast<u32>(e1.size())},
  };
  for (const final_case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_firmware();
    protocol tcg2(fw(), protocol::kind::tcg2);
    const bytes log = spec_id_header({sha256});
    const u64 location = place(log);
    // With no last event the log part of the copy is empty, so the copy has 12 bytes in each case
    // and the final events size is what varies.
    tcg2.logs[2] = {0, location, 0, 0};
    fw().add_configuration_table(efi_tcg2_final_events_table_guid, final_table(c.number_of_events, c.events));
    publish();
    const bytes copy = installed_copy();
    ASSERT_EQ(copy.size(), 12u);
    u32 final_bytes = 0;
    std::memcpy(&final_bytes, copy.data() + 4, 4);
    EXPECT_EQ(final_bytes, c.expected);
  }
}

TEST_P(measurement, hostile_log_figures_are_refused_before_the_copy) {
  struct hostile_case {
    const char* name;
    u32 format;
    s64 last_delta;  // last - location
    bytes log;
  };
  bytes agile = spec_id_header({sha256});
  const s64 agile_last = static_cast<s64>(agile.size());
  append(agile, agile_event(9, 6, {sha256}, 10));
  bytes legacy_huge = legacy_event(0, 8, 4);
  append(legacy_huge, legacy_event(9, 6, 0));
  // The first event is 36 bytes long and the size field lies 28 bytes into the second. 32 +
  // 0xfffffff0 would wrap to 16 in 32 bits, so the sum has to be made in a wider type or checked
  // first.
  std::memcpy(legacy_huge.data() + 36 + 28, "\xf0\xff\xff\xff", 4);  // EventSize 0xfffffff0
  bytes legacy_over = legacy_event(0, 8, 4);
  append(legacy_over, legacy_event(9, 6, 0));
  // 36 bytes of first event, 32 fixed bytes of the second and this data size add up to
  // event_log_max_bytes + 1.
  const u32 over = event_log_max_bytes - 36 - 32 + 1;  // one byte beyond the bound in total
  std::memcpy(legacy_over.data() + 36 + 28, &over, 4);
  const hostile_case cases[] = {
      {"last before the first event", 2, -16, agile},
      {"last far beyond the log", 2, static_cast<s64>(event_log_max_bytes) + 1, agile},
      {"last wraps around", 2, -1, agile},
      {"a huge TCG 1.2 event", 1, 36, legacy_huge},
      {"a TCG 1.2 log one byte beyond the bound", 1, 36, legacy_over},
  };
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_firmware();
    protocol tcg2(fw(), protocol::kind::tcg2);
    const u64 location = place(c.log);
    // The cast turns a negative distance into its 64-bit complement, and the addition wraps around
    // to location - 16 or location - 1. Seen from the log's start, such an address is nearly 2^64
    // bytes away.
    const u64 last = location + static_cast<u64>(c.last_delta);
    if (c.format == 2)
      tcg2.logs[2] = {0, location, last, 0};
    else
      tcg2.logs[1] = {0, location, last, 0};
    publish();
    EXPECT_FALSE(fw().configuration_table(tcg_log_copy_table_guid));
    // The figures are refused before memory is requested, so none of them reaches the firmware as
    // an allocation size.
    EXPECT_EQ(fw().count("AllocatePool"), 0u);
  }
  // The same log with a sound last event is copied.
  restart_firmware();
  protocol tcg2(fw(), protocol::kind::tcg2);
  const u64 location = place(agile);
  tcg2.logs[2] = {0, location, location + static_cast<u64>(agile_last), 0};
  publish();
  EXPECT_EQ(installed_copy(), copy_of(0, 2, agile));
}

TEST_P(measurement, figures_right_at_the_bounds_are_copied) {
  // Sixteen algorithms, the most accepted: every event carries sixteen
  // digests and is sized by them.
  const std::vector<algorithm> sixteen(event_log_max_algorithms, sha1);
  bytes agile = spec_id_header(sixteen);
  const u64 agile_last = agile.size();
  // Sixteen SHA-1 digests take 16 * 22 = 352 bytes, so this event is 12 + 352 + 4 + 3 = 371 bytes
  // long. All sixteen ids are the same, which is allowed.
  append(agile, agile_event(9, 6, sixteen, 3));
  protocol tcg2(fw(), protocol::kind::tcg2);
  u64 location = place(agile);
  tcg2.logs[2] = {0, location, location + agile_last, 0};
  publish();
  EXPECT_EQ(installed_copy(), copy_of(0, 2, agile));

  // A TCG 1.2 log of exactly event_log_max_bytes.
  restart_firmware();
  protocol legacy(fw(), protocol::kind::tcg2);
  bytes log = legacy_event(0, 8, 4);
  // 36 + 32 and the rest of the bound make a log of exactly event_log_max_bytes, one byte less
  // than the refused log in the previous test.
  append(log, legacy_event(9, 6, event_log_max_bytes - 36 - 32));
  ASSERT_EQ(log.size(), event_log_max_bytes);
  location = place(log);
  legacy.logs[1] = {0, location, location + 36, 0};
  publish();
  const bytes copy = installed_copy();
  ASSERT_EQ(copy.size(), u64{event_log_max_bytes} + 12);
  u32 log_bytes = 0;
  std::memcpy(&log_bytes, copy.data(), 4);
  EXPECT_EQ(log_bytes, event_log_max_bytes);
  EXPECT_EQ(copy[8], 1);
  // The log begins right behind the 9 head bytes, without padding in between.
  EXPECT_TRUE(std::equal(log.begin(), log.end(), copy.begin() + 9));
}

TEST_P(measurement, an_allocation_failure_is_reported_and_an_installation_failure_is_not) {
  protocol tcg2(fw(), protocol::kind::tcg2);
  const bytes log = legacy_event(0, 8, 4);
  const u64 location = place(log);
  tcg2.logs[1] = {0, location, location, 0};
  // The injected failure is used up by the first call, so the second publish in this test gets its
  // memory.
  fw().fail("AllocatePool", efi_status_64::out_of_resources);
  publish();
  EXPECT_FALSE(fw().configuration_table(tcg_log_copy_table_guid));
  EXPECT_EQ(fw().con_out_utf8(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");

  // The console is emptied so that the last check sees the output of the second attempt alone.
  fw().con_out_text.clear();
  fw().con_out_writes.clear();
  fw().fail("InstallConfigurationTable", device_error);
  publish();
  EXPECT_FALSE(fw().configuration_table(tcg_log_copy_table_guid));
  // The copy was allocated and then could not be installed. Nothing would refer to it any more, so
  // the code has to free it itself.
  EXPECT_EQ(fw().count("FreePool"), 1u);
  EXPECT_TRUE(fw().pool().empty());
  EXPECT_EQ(fw().con_out_utf8(), "");
}

}  // namespace
}  // namespace boot
