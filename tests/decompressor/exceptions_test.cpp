// The boot exception table: the gates each stage writes, the page-fault and
// NMI decisions, the fault report byte for byte, and the entry stubs
// themselves, run in user mode with a simulated exception frame.
#include "boot/decompressor/exceptions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/confidential/ghcb.h"
#include "boot/confidential/sev.h"
#include "boot/paging/identity_map.h"
#include "boot/paging/paging_levels.h"
#include "boot/runtime/console.h"
#include "tests/fake/fake_phys_memory.h"
#include "tests/support/runtime_fixture.h"
#include "tests/support/serial_capture.h"

namespace {

using namespace boot;
using boot::test::on_serial;

// The report text already ends in a newline, so this tail starts right after it, and nothing
// follows "halted", not even a line end.
const std::string halt_frame_stopping = "\n\nStopping.\n\n\n -- System halted";

// Page alignment keeps the low 12 bits of a table's address zero, which leaves them free for the
// flag bits of the entry that points to it.
struct alignas(4096) table_page {
  u64 entry[512];
};

u64 address_of(const void* p) { return static_cast<u64>(reinterpret_cast<uintptr_t>(p)); }
template <typename F>
u64 function_address(F* f) {
  return static_cast<u64>(reinterpret_cast<uintptr_t>(f));
}

// Inverse of the split made by make_boot_idt_gate: 16 + 16 + 32 bits. For 0x4a6f010 the parts are
// 0xf010, 0x04a6 and 0, and they join back to the same address.
u64 gate_handler(const idt_gate& g) {
  return u64{g.offset_low} | (u64{g.offset_mid} << 16) | (u64{g.offset_high} << 32);
}

// Compares the raw bytes, so a gate with handler address 0 but a selector or type set does not
// count as zero. FullTableReplacesTheStaleEarlyGate depends on that difference.
bool gate_is_zero(const idt_gate& g) {
  static const idt_gate zero{};
  return std::memcmp(&g, &zero, sizeof g) == 0;
}

// Takes the address as the report prints it, which for a page fault is the start of the 2 MiB
// region and not the raw CR2. The RIP must already be reduced to its offset in the image.
std::string expected_report(const char* cause, u64 error_code, u64 address, u64 rip_offset) {
  char text[256];
  std::snprintf(text, sizeof text,
                "%s\nError Code: %016llx\nCR2: 0x%016llx\nRIP relative to _head: 0x%016llx\n", cause,
                static_cast<unsigned long long>(error_code), static_cast<unsigned long long>(address),
                static_cast<unsigned long long>(rip_offset));
  return on_serial(text + halt_frame_stopping);
}

// Calls the handlers as plain functions: a test sets CR2 and the tables in fake::machine, passes a
// hand-made frame, and reads the outcome from the tables, the pool or the serial text. Host
// addresses serve as physical addresses, so the handler writes real memory in pages_.
class exceptions_test : public test::runtime_test {
 protected:
  // Where the image "runs" in these tests: the moved copy of an image whose
  // output address is 16 MiB.
  static constexpr u64 image_address = 0x4869000;

  // Replaces the base class's SetUp without calling it. The reset lives in a static function
  // instead, so that a test with a table of cases can repeat it between cases.
  void SetUp() override { fresh_machine(); }
  // Clears the globals that may still hold addresses inside pages_, which is freed with the
  // fixture.
  void TearDown() override { reset_shared_state(); }

  // Power-on state with the serial console on and the image in place; each
  // case of a table starts here.
  static void fresh_machine() {
    test::reset_runtime_state();
    // Has to run before set_image_address below, because it sets the image address back to 0.
    reset_shared_state();
    test::enable_serial_console();
    fake::set_image_address(image_address);
  }

  // Globals of the neighbouring modules that these tests set.
  static void reset_shared_state() {
    sev_status_word = 0;
    enc_bit_mask = 0;
    // Bits 0 to 51, the widest physical address that an x86-64 page-table entry can hold.
    phys_addr_mask = 0x000fffffffffffffull;
    ghcb_page_ptr = nullptr;
    boot_ident_map = ident_mapping_info{};
    boot_page_pool = page_pool{};
    ident_top_table = 0;
    fake::set_image_address(0);
    fake::set_page_table_area_address(0);
    five_level_active = 0;
  }

  // The direct-boot map over host pages: an empty top table (loaded in
  // CR3) and a pool of pool_pages pages behind it.
  void make_map(u64 pool_pages, bool five_level = false) {
    // Page 0 becomes the top table and the pool starts at page 1, so the top table is not counted
    // in boot_page_pool.used. The array is value-initialised, so no entry is present at first. A
    // second call frees the pages of the first.
    pages_ = std::make_unique<table_page[]>(1 + pool_pages);
    ident_top_table = address_of(&pages_[0]);
    boot_page_pool = page_pool{address_of(&pages_[1]), pool_pages * 4096, 0};
    boot_ident_map.alloc_page = pool_alloc_page;
    boot_ident_map.context = &boot_page_pool;
    boot_ident_map.leaf_flags = page_leaf_flags;
    boot_ident_map.table_flags = page_table_flags;
    // The handler is expected to report a fault when CR3 names some other table, so CR3 must agree
    // with ident_top_table for a mapping to succeed.
    fake::machine.cr3 = ident_top_table;
    if (five_level) {
      // The software flag and CR4.LA57 are set together so that both describe the same paging
      // depth.
      five_level_active = 1;
      fake::machine.cr4 |= x86::cr4::la57;
    }
  }

  // The page-directory entry for address in the map (0 when a level above
  // it is missing).
  static u64 pd_entry(u64 address) {
    // Walks from shift 48 or 39 down to 21, nine bits a level. For 0x7654321 with four levels the
    // indices are 0, 0 and 0x3b.
    u64 table = ident_top_table;
    int top_shift = five_level_active ? 48 : 39;
    for (int shift = top_shift; shift >= 21; shift -= 9) {
      u64 entry = reinterpret_cast<u64*>(table)[(address >> shift) & 511];
      // The page-directory entry is returned raw, present or not, so callers that want to know
      // whether a page is mapped must test the present bit themselves.
      if (shift == 21) return entry;
      if (!(entry & x86::pte::present)) return 0;
      // Drops the flags in bits 0 to 11 and 52 to 63, leaving the address of the next table.
      table = entry & 0x000ffffffffff000ull;
    }
    return 0;
  }

  static boot_trap_frame frame_at(u64 rip) {
    boot_trap_frame frame{};
    frame.rip = rip;
    frame.cs = boot_gate_selector;
    return frame;
  }

  std::unique_ptr<table_page[]> pages_;
};

// ---- Gates -------------------------------------------------------------------

TEST_F(exceptions_test, GateSplitsTheHandlerAddressAroundSelectorAndType) {
  struct gate_case {
    u64 handler;
    u8 bytes[16];
  };
  // In the first row, 88 77 is the low part, 10 00 the selector, 00 the IST byte, 8f the type, 66
  // 55 the middle part and 44 33 22 11 the high part, all little-endian. Type 0x8f is a present
  // 64-bit trap gate for ring 0.
  const gate_case cases[] = {
      {0x1122334455667788ull, {0x88, 0x77, 0x10, 0x00, 0x00, 0x8f, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}},
      {0x0000000004a6f010ull, {0x10, 0xf0, 0x10, 0x00, 0x00, 0x8f, 0xa6, 0x04, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0}},
      {0xffffffffffffffffull, {0xff, 0xff, 0x10, 0x00, 0x00, 0x8f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
      {0, {0x00, 0x00, 0x10, 0x00, 0x00, 0x8f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0}},
  };
  for (const gate_case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.handler);
    idt_gate gate = make_boot_idt_gate(c.handler);
    EXPECT_EQ(std::memcmp(&gate, c.bytes, 16), 0);
    // Also proves gate_handler on known bytes, which the table tests below use to read handlers
    // back.
    EXPECT_EQ(gate_handler(gate), c.handler);
    EXPECT_EQ(gate.selector, 0x10);
    EXPECT_EQ(gate.ist, 0);
    EXPECT_EQ(gate.type, 0x8f);
    EXPECT_EQ(gate.reserved, 0u);
  }
}

TEST_F(exceptions_test, ImageHoldsAnEmptyTableWithLimit0x1ff) {
  // 32 gates of 16 bytes. The limit is the offset of the last valid byte, hence 512 - 1 = 0x1ff.
  EXPECT_EQ(sizeof head_idt, 512u);
  EXPECT_EQ(head_idt_pointer.limit, 0x1ff);
  EXPECT_EQ(head_idt_pointer.base, 0u);
  for (const idt_gate& g : head_idt) EXPECT_TRUE(gate_is_zero(g));
}

TEST_F(exceptions_test, EarlyTableHoldsOnlyTheEarlyVcGate) {
  install_early_idt();
  for (int v = 0; v < boot_idt_vectors; ++v) {
    SCOPED_TRACE(v);
    if (v == x86::vector::vmm_communication) {
      EXPECT_EQ(gate_handler(head_idt[v]), function_address(&vc_entry_stub_early));
      EXPECT_EQ(head_idt[v].selector, 0x10);
      EXPECT_EQ(head_idt[v].type, 0x8f);
      EXPECT_EQ(head_idt[v].ist, 0);
    } else {
      // A zero gate has its present bit clear, so the processor cannot deliver the exception
      // through it.
      EXPECT_TRUE(gate_is_zero(head_idt[v]));
    }
  }
  // The base starts as 0 and must be filled in at run time with the table's actual address before
  // the pointer is loaded. The next two checks confirm that the loaded register got the same
  // values.
  EXPECT_EQ(head_idt_pointer.base, address_of(head_idt));
  EXPECT_EQ(fake::machine.idt.limit, 0x1ff);
  EXPECT_EQ(fake::machine.idt.base, address_of(head_idt));
}

TEST_F(exceptions_test, FullTableReplacesTheStaleEarlyGate) {
  struct sev_case {
    u64 status;
    bool vc_gate;  // vc_entry_stub; else a gate to address 0
  };
  const sev_case cases[] = {
      {0, false},                            // no SEV
      {x86::sev_status::sev, false},        // SEV without SEV-ES: no #VC
      {x86::sev_status::sev | x86::sev_status::sev_es, true},
      {x86::sev_status::sev | x86::sev_status::sev_es | x86::sev_status::snp, true},
  };
  for (const sev_case& c : cases) {
    SCOPED_TRACE(c.status);
    fresh_machine();
    // Must follow fresh_machine, which sets the status word back to 0.
    sev_status_word = c.status;
    // The moved copy: the stage-1 gate and the pointer base still name the
    // loaded image.
    install_early_idt();
    // An address that is not head_idt's, so the base check at the end passes only if
    // install_boot_idt computes the base anew.
    head_idt_pointer.base = 0x2000000;

    install_boot_idt();
    for (int v = 0; v < boot_idt_vectors; ++v) {
      SCOPED_TRACE(v);
      u64 want;
      if (v == x86::vector::page_fault) {
        want = function_address(&pf_entry_stub);
      } else if (v == x86::vector::nmi) {
        want = function_address(&nmi_entry_stub);
      } else if (v == x86::vector::vmm_communication) {
        // Without SEV-ES the expected gate is not a zero gate: the handler address is 0, but the
        // selector and type checks below still apply to it. This also shows that the early stub's
        // address was overwritten.
        want = c.vc_gate ? function_address(&vc_entry_stub) : 0;
      } else {
        EXPECT_TRUE(gate_is_zero(head_idt[v]));
        continue;
      }
      EXPECT_EQ(gate_handler(head_idt[v]), want);
      EXPECT_EQ(head_idt[v].selector, 0x10);
      EXPECT_EQ(head_idt[v].type, 0x8f);
      EXPECT_EQ(head_idt[v].ist, 0);
      EXPECT_EQ(head_idt[v].reserved, 0u);
    }
    EXPECT_EQ(head_idt_pointer.limit, 0x1ff);
    EXPECT_EQ(head_idt_pointer.base, address_of(head_idt));
    EXPECT_EQ(fake::machine.idt.limit, 0x1ff);
    EXPECT_EQ(fake::machine.idt.base, address_of(head_idt));
  }
}

TEST_F(exceptions_test, DroppingTheTableLoadsAnEmptyOne) {
  // Installed first so that the zeros checked below come from drop_boot_idt and not from the
  // starting state.
  install_boot_idt();
  drop_boot_idt();
  // With limit 0 no 16-byte gate fits in the table, so no exception can be delivered until another
  // table is loaded.
  EXPECT_EQ(head_idt_pointer.limit, 0);
  EXPECT_EQ(head_idt_pointer.base, 0u);
  EXPECT_EQ(fake::machine.idt.limit, 0);
  EXPECT_EQ(fake::machine.idt.base, 0u);
  EXPECT_EQ(fake::serial_output(0x3f8), "");
}

// ---- NMI ---------------------------------------------------------------------

TEST_F(exceptions_test, NmisAreOnlyCounted) {
  boot_trap_frame frame = frame_at(image_address + 0x100);
  const boot_trap_frame before = frame;
  EXPECT_EQ(early_nmi_count, 0u);
  // An NMI has no error code, so 0 is passed here, as the stub does.
  count_spurious_nmi(&frame, 0);
  count_spurious_nmi(&frame, 0);
  EXPECT_EQ(early_nmi_count, 2u);
  // The frame is what IRETQ returns through, so leaving it untouched resumes the interrupted code
  // exactly where it was.
  EXPECT_EQ(std::memcmp(&frame, &before, sizeof frame), 0);
  EXPECT_EQ(fake::serial_output(0x3f8), "");
  EXPECT_EQ(fake::machine.halt_forever_count, 0);
}

// ---- Page faults -------------------------------------------------------------

TEST_F(exceptions_test, NotPresentFaultMapsItsTwoMegabytes) {
  struct map_case {
    u64 address;
    u64 error_code;  // not present: read, write, instruction fetch
    bool five_level;
  };
  const map_case cases[] = {
      {0x7654321, 0x0, false},
      {0x7654321, 0x2, false},
      {0x7600000, 0x10, false},
      {0x77fffff, 0x12, false},
      {0x0, 0x0, false},
      {0x12345678abcull, 0x2, false},  // above 512 GiB: its own PML4 entry
      {0x7654321, 0x0, true},
      {0x1234567890123ull, 0x2, true},  // above 256 TiB: its own PML5 entry
  };
  for (const map_case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " error " << c.error_code
                                    << (c.five_level ? " 5-level" : " 4-level"));
    fresh_machine();
    make_map(8, c.five_level);
    fake::machine.cr2 = c.address;
    // Clears the low 21 bits: 0x7600000, 0x7654321 and 0x77fffff all give 0x7600000, being the
    // first, an inner and the last byte of one region.
    const u64 region = c.address & ~(x86::paging::page_2m_bytes - 1);
    boot_trap_frame frame = frame_at(image_address + 0x2345);

    auto run = test::run_until_halt([&] { handle_boot_page_fault(&frame, c.error_code); });
    EXPECT_FALSE(run.halted);
    EXPECT_EQ(run.serial, "");
    // 0x1e3 is present, writable, accessed, dirty, large page and global. For 0x7654321 the entry
    // is 0x76001e3.
    EXPECT_EQ(pd_entry(c.address), region | 0x1e3);
    // Exactly the one 2 MiB page: not its neighbours.
    EXPECT_EQ(pd_entry(region + x86::paging::page_2m_bytes) & x86::pte::present, 0u);
    // Region 0 has no lower neighbour; the subtraction would wrap to the top of the address space.
    if (region != 0) {
      EXPECT_EQ(pd_entry(region - x86::paging::page_2m_bytes) & x86::pte::present, 0u);
    }
    // The top table exists already, so four levels take a page-directory-pointer table and a page
    // directory from the pool, 8192 bytes. Five levels take a PML4 as well, 12288 bytes.
    EXPECT_EQ(boot_page_pool.used, (c.five_level ? 3u : 2u) * 4096);
  }
}

TEST_F(exceptions_test, FaultsTheHandlerMustNotServeAreReported) {
  // Protection violation (0), user-mode access (2) or reserved bit (3).
  const u64 error_codes[] = {0x1, 0x3, 0x4, 0x5, 0x7, 0x8, 0x9, 0xb, 0xd, 0xf, 0x11, 0x1c};
  // Every code in the list has bit 0, 2 or 3 set. 0x4 and 0x8 have bit 0 clear, so checking for
  // "not present" alone would let them through, while the write and fetch bits (1 and 4) do not
  // matter by themselves.
  for (u64 error_code : error_codes) {
    SCOPED_TRACE(error_code);
    fresh_machine();
    make_map(8);
    fake::machine.cr2 = 0x7654321;
    boot_trap_frame frame = frame_at(image_address + 0x10abc);
    auto run = test::run_until_halt([&] { handle_boot_page_fault(&frame, error_code); });
    EXPECT_TRUE(run.halted);
    // CR2 appears rounded down to its 2 MiB region, 0x7600000 for a fault at 0x7654321, and RIP
    // appears as its offset from the image address.
    EXPECT_EQ(run.serial, expected_report("Unexpected page-fault:", error_code, 0x7600000, 0x10abc));
    EXPECT_EQ(boot_page_pool.used, 0u);  // nothing mapped
  }
}

TEST_F(exceptions_test, FaultsOnTheGhcbPageAreReported) {
  const u64 ghcb = address_of(ghcb_page);
  struct ghcb_case {
    u64 address;
    u64 error_code;
    const char* cause;  // nullptr: mapped on demand
  };
  // The offsets sit on both edges of the 4 KiB page: 0 and 0xfff are inside, 0x1000 and -1 are
  // just outside.
  const ghcb_case cases[] = {
      {ghcb, 0x0, "Page-fault on GHCB page:"},
      {ghcb + 0x123, 0x2, "Page-fault on GHCB page:"},
      {ghcb + 0xfff, 0x0, "Page-fault on GHCB page:"},
      // The error bits are judged first.
      {ghcb + 0x8, 0x3, "Unexpected page-fault:"},
      // Outside the page: an ordinary fault.
      {ghcb + 0x1000, 0x0, nullptr},
      {ghcb - 1, 0x2, nullptr},
  };
  for (const ghcb_case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address - ghcb);
    // Leaves ghcb_page_ptr null, yet the GHCB rows must still be reported: the decision rests on
    // the page's address, not on the pointer being set.
    fresh_machine();
    make_map(8);
    fake::machine.cr2 = c.address;
    const u64 region = c.address & ~(x86::paging::page_2m_bytes - 1);
    boot_trap_frame frame = frame_at(image_address + 0x777);
    auto run = test::run_until_halt([&] { handle_boot_page_fault(&frame, c.error_code); });
    if (c.cause != nullptr) {
      EXPECT_TRUE(run.halted);
      EXPECT_EQ(run.serial, expected_report(c.cause, c.error_code, region, 0x777));
      EXPECT_EQ(boot_page_pool.used, 0u);
    } else {
      EXPECT_FALSE(run.halted);
      EXPECT_EQ(run.serial, "");
      EXPECT_EQ(pd_entry(c.address), region | 0x1e3);
    }
  }
}

// A fault the handler can add nothing for would come straight back: it is
// reported instead of retried for ever.
TEST_F(exceptions_test, FaultThatMapsNothingNewIsReported) {
  // Error code 0x2 passes the error-bit check in all four setups, so the report has to come from a
  // later check in the handler.
  enum class setup { no_map_yet, top_of_address_space, unmapped_small_page, tables_not_loaded };
  struct repeat_case {
    setup what;
    u64 address;
  };
  // The second address lies in the last 2 MiB region, 0xffffffffffe00000, whose end wraps to 0 in
  // 64 bits, so a range from start to end looks empty or reversed.
  const repeat_case cases[] = {
      {setup::no_map_yet, 0x7654321},
      {setup::top_of_address_space, 0xffffffffffe12345ull},
      {setup::unmapped_small_page, 0x7654321},
      {setup::tables_not_loaded, 0x7654321},
  };
  for (const repeat_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.what));
    fresh_machine();
    table_page other_top{};
    if (c.what != setup::no_map_yet) make_map(8);
    if (c.what == setup::unmapped_small_page) {
      // The 2 MiB region already split into 4 KiB pages, the faulting one
      // not present (as after unmap_boot_page): the map leaves a present
      // page-directory entry alone.
      ASSERT_EQ(kernel_ident_mapping_init(&boot_ident_map, ident_top_table, 0x7600000, 0x7800000), 0);
      // Mapping the region used two pool pages, first the page-directory-pointer table and then
      // the directory. The next free page becomes the 4 KiB table, and used is advanced by hand so
      // that a later allocation cannot hand it out again.
      u64* pt = reinterpret_cast<u64*>(boot_page_pool.base + boot_page_pool.used);
      boot_page_pool.used += 4096;
      for (u64 i = 0; i < 512; ++i) pt[i] = (0x7600000 + i * 4096) | 0x163;
      // Index of the faulting page: (0x7654321 - 0x7600000) >> 12 = 0x54.
      pt[0x54] = 0;
      u64* pd = reinterpret_cast<u64*>(boot_page_pool.base + 4096);
      // 0x63 lacks the large-page bit, so the entry now points to a table instead of mapping 2
      // MiB. The index is 0x3b and needs no mask, because the address is below 1 GiB.
      pd[0x7600000 >> 21] = address_of(pt) | 0x63;
    }
    // The handler can fill ident_top_table, but the processor walks the table in CR3, so the
    // retried access would still find nothing.
    if (c.what == setup::tables_not_loaded) fake::machine.cr3 = address_of(&other_top);
    fake::machine.cr2 = c.address;
    const u64 region = c.address & ~(x86::paging::page_2m_bytes - 1);
    boot_trap_frame frame = frame_at(image_address + 0x4242);
    auto run = test::run_until_halt([&] { handle_boot_page_fault(&frame, 0x2); });
    EXPECT_TRUE(run.halted);
    EXPECT_EQ(run.serial, expected_report("Unexpected page-fault:", 0x2, region, 0x4242));
  }
}

// Nothing above the processor's physical-address width can be mapped: an
// entry naming it has reserved bits set, and the retried access would fault
// again on them. Such a fault is reported at once.
TEST_F(exceptions_test, FaultBeyondThePhysicalWidthIsReported) {
  constexpr u64 tib = u64{1} << 40;
  struct width_case {
    u32 bits;
    u64 address;
    bool five_level;
    bool mapped;
  };
  // At 40 bits, tib - 1 falls in the region that ends exactly at the limit and is mapped, while
  // tib starts the first region past it. The row at bit 47 uses five levels because four-level
  // paging has no canonical address there.
  const width_case cases[] = {
      {40, 8 * tib + 0x1234, false, false},  // a record link at 8 TiB
      {40, tib, false, false},                // the first byte beyond
      {40, tib - 1, false, true},             // the last 2 MiB within
      {40, 0x7654321, false, true},
      {36, u64{1} << 36, false, false},
      {46, u64{1} << 47, true, false},
      {52, 0x1234567890123ull, true, true},
  };
  for (const width_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, 0x" << std::hex << c.address);
    fresh_machine();
    // Leaf 0x80000000 must announce 0x80000008 before that leaf can be relied on. The latter gives
    // the physical width in EAX bits 0 to 7 and the linear width, 0x30 = 48, in bits 8 to 15.
    fake::set_cpuid(0x80000000, 0, 0x80000008, 0, 0, 0);
    fake::set_cpuid(0x80000008, 0, 0x3000 | c.bits, 0, 0, 0);
    make_map(8, c.five_level);
    fake::machine.cr2 = c.address;
    const u64 region = c.address & ~(x86::paging::page_2m_bytes - 1);
    boot_trap_frame frame = frame_at(image_address + 0x5150);
    auto run = test::run_until_halt([&] { handle_boot_page_fault(&frame, 0x0); });
    if (c.mapped) {
      EXPECT_FALSE(run.halted);
      EXPECT_EQ(pd_entry(c.address), region | 0x1e3);
    } else {
      EXPECT_TRUE(run.halted);
      EXPECT_EQ(run.serial, expected_report("Unexpected page-fault:", 0x0, region, 0x5150));
      EXPECT_EQ(boot_page_pool.used, 0u) << "no table made for it";
    }
  }
}

TEST_F(exceptions_test, ExhaustedPoolHaltsWithTheMappingError) {
  make_map(1);  // room for a page-directory-pointer table, not for a directory
  fake::machine.cr2 = 0x7654321;
  boot_trap_frame frame = frame_at(image_address);
  // The halt is expected from the mapping step itself, so the text has no error code, CR2 or RIP
  // lines.
  auto run = test::run_until_halt([&] { handle_boot_page_fault(&frame, 0); });
  EXPECT_TRUE(run.halted);
  EXPECT_EQ(run.serial, on_serial("\n\nError: kernel_ident_mapping_init() failed\n\n\n -- System halted"));
}

// ---- The report --------------------------------------------------------------

TEST_F(exceptions_test, ReportTextIsExact) {
  struct report_case {
    const char* cause;
    u64 error_code, address, image, rip;
    const char* text;
  };
  // The texts are written out instead of built with expected_report, so they check the format
  // independently of that helper. In the first row 0x4879abc - 0x4869000 gives 0x10abc; the
  // address is printed just as passed, without rounding.
  const report_case cases[] = {
      {"Unexpected page-fault:", 0x3, 0x7600000, 0x4869000, 0x4879abc,
       "Unexpected page-fault:\nError Code: 0000000000000003\nCR2: 0x0000000007600000\n"
       "RIP relative to _head: 0x0000000000010abc\n"},
      {"Page-fault on GHCB page:", 0x2, 0xfffffffffe00000ull, 0x100000, 0x100000,
       "Page-fault on GHCB page:\nError Code: 0000000000000002\nCR2: 0x0fffffffffe00000\n"
       "RIP relative to _head: 0x0000000000000000\n"},
      // The same code in the loaded image: the same offset.
      {"Unexpected page-fault:", 0xdeadbeefcafef00dull, 0, 0x100000, 0x110abc,
       "Unexpected page-fault:\nError Code: deadbeefcafef00d\nCR2: 0x0000000000000000\n"
       "RIP relative to _head: 0x0000000000010abc\n"},
  };
  for (const report_case& c : cases) {
    SCOPED_TRACE(c.text);
    fake::set_image_address(c.image);
    auto run = test::run_until_halt([&] { report_boot_fault(c.cause, c.error_code, c.address, c.rip); });
    EXPECT_TRUE(run.halted);
    EXPECT_EQ(run.serial, on_serial(c.text + halt_frame_stopping));
  }
}

TEST_F(exceptions_test, ReportWithoutAConsolePrintsNothingAndHalts) {
  // Port 0 means no serial console; this undoes what fresh_machine switched on.
  serial_console_port = 0;
  auto run = test::run_until_halt([] { report_boot_fault("Unexpected page-fault:", 1, 2, 3); });
  EXPECT_TRUE(run.halted);
  EXPECT_EQ(fake::serial_output(0x3f8), "");
}

}  // namespace

// ---- The entry stubs ---------------------------------------------------------

namespace {

// The assertion below rules out padding: the registers take bytes 0 to 119, rsp_difference starts
// at 120 and rflags at 128.
struct stub_result {
  boot::u64 regs[15];  // r15 ... rdi, as in boot_trap_frame
  boot::u64 rsp_difference;
  boot::u64 rflags;
};
static_assert(sizeof(stub_result) == 17 * 8);

// What the recording handler saw and does.
struct handler_record {
  int calls = 0;
  boot::boot_trap_frame frame{};
  boot::u64 error_code = 0;
  bool stack_aligned = false;
  bool direction_clear = false;
  boot::u64 add_to_registers = 0;  // added to every saved register
  boot::u64 new_rip = 0;           // 0: rip left alone
};
// A global because a stub passes its handler nothing but the frame and the error code. Each test
// resets it before entering a stub, since counts and requested changes would otherwise carry over.
handler_record record;

}  // namespace

extern "C" {
// `in` holds 15 register values in frame order, r15 first. push_error_code selects between the two
// kinds of exception frame, with and without an error code, and error_code is used only with the
// first kind.
void probe_enter_stub(const boot::u64* in, stub_result* out, void (*stub)(), boot::u64 push_error_code,
                      boot::u64 error_code);
void probe_alternate_return();
extern boot::u64 probe_alternate_taken;
void probe_pf_entry_stub();
void probe_nmi_entry_stub();
void probe_vc_entry_stub_early();
void probe_vc_entry_stub();

__attribute__((noinline)) void probe_stub_handler(boot::boot_trap_frame* frame, boot::u64 error_code) {
  ++record.calls;
  // The frame pointer is a multiple of 16 when the stack was aligned at the call: the return
  // address and the saved RBP take 16 bytes together. A stub that called with the stack off by 8
  // would show up here. noinline keeps this frame the function's own.
  record.stack_aligned = (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) & 15) == 0;
  unsigned long flags;
  asm volatile("pushfq; popq %0" : "=r"(flags));
  record.direction_clear = (flags & 0x400) == 0;
  // Copied before the registers are changed below, so the record holds what the stub saved.
  record.frame = *frame;
  record.error_code = error_code;
  // Treats the start of the frame as an array, which relies on the 15 registers lying next to each
  // other from r15 to rdi.
  boot::u64* saved = &frame->r15;
  for (int i = 0; i < 15; ++i) saved[i] += record.add_to_registers;
  if (record.new_rip != 0) frame->rip = record.new_rip;
}
}

namespace {

struct stub_case {
  const char* name;
  void (*stub)();
  // The processor pushes an error code for page faults and #VC but not for an NMI. The NMI stub
  // must fill that slot itself, or the rest of the frame would be shifted by 8 bytes.
  bool processor_pushes_error_code;
};
const stub_case stub_cases[] = {
    {"pf_entry_stub", probe_pf_entry_stub, true},
    {"nmi_entry_stub", probe_nmi_entry_stub, false},
    {"vc_entry_stub_early", probe_vc_entry_stub_early, true},
    {"vc_entry_stub", probe_vc_entry_stub, true},
};

boot::u64 input_registers[15];

void fill_inputs() {
  // Gives every register its own value with both halves in use, from 0x1000000000000101 to
  // 0xf000000000000f0f, so a swapped or truncated register is noticed.
  for (int i = 0; i < 15; ++i) input_registers[i] = 0x1000000000000000ull * (i + 1) + 0x0101 * (i + 1);
}

TEST(exception_stubs, FrameHoldsEveryRegisterInOrderAndTheErrorCode) {
  for (const stub_case& c : stub_cases) {
    SCOPED_TRACE(c.name);
    record = handler_record{};
    fill_inputs();
    stub_result out{};
    // Bit 31 is set, so a 32-bit sign extension on the way would turn it into 0xffffffff80000072
    // and fail the comparison.
    const boot::u64 error_code = 0x80000072;
    probe_enter_stub(input_registers, &out, c.stub, c.processor_pushes_error_code ? 1 : 0, error_code);

    ASSERT_EQ(record.calls, 1);
    const boot::u64* saved = &record.frame.r15;
    for (int i = 0; i < 15; ++i) EXPECT_EQ(saved[i], input_registers[i]) << "register " << i;
    const boot::u64 want_error = c.processor_pushes_error_code ? error_code : 0;
    EXPECT_EQ(record.frame.error_code, want_error);
    EXPECT_EQ(record.error_code, want_error);
    // The processor's part of the frame as the probe pushed it.
    unsigned long cs, ss;
    // The probe runs in user mode, so the frame holds the live selectors of this process and not
    // boot_gate_selector.
    asm volatile("movq %%cs, %0; movq %%ss, %1" : "=r"(cs), "=r"(ss));
    EXPECT_EQ(record.frame.cs, cs);
    EXPECT_EQ(record.frame.ss, ss);
    // The direction flag is set in the interrupted code and must be clear in the handler, as the
    // calling convention requires. IRETQ then brings it back, which the last check confirms.
    EXPECT_NE(record.frame.rflags & 0x400, 0u);
    EXPECT_TRUE(record.stack_aligned);
    EXPECT_TRUE(record.direction_clear);
    // Back from IRETQ: registers unchanged, stack balanced, flags restored.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(out.regs[i], input_registers[i]) << "register " << i;
    EXPECT_EQ(out.rsp_difference, 0u);
    EXPECT_NE(out.rflags & 0x400, 0u);
  }
}

TEST(exception_stubs, RegistersAndRipChangedInTheFrameAreRestored) {
  for (const stub_case& c : stub_cases) {
    SCOPED_TRACE(c.name);
    record = handler_record{};
    record.add_to_registers = 0x5a5a;
    record.new_rip = reinterpret_cast<uintptr_t>(&probe_alternate_return);
    // Cleared for each stub, so a jump made in an earlier case cannot count for this one.
    probe_alternate_taken = 0;
    fill_inputs();
    stub_result out{};
    probe_enter_stub(input_registers, &out, c.stub, c.processor_pushes_error_code ? 1 : 0, 0x7b);
    ASSERT_EQ(record.calls, 1);
    // Register 0 must come back as 0x1000000000005b5b. A stub that restored registers from
    // anywhere but the frame would return the old values.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(out.regs[i], input_registers[i] + 0x5a5a) << "register " << i;
    EXPECT_EQ(probe_alternate_taken, 1u);
    // The stack must balance even though IRETQ went to a different address than the one
    // interrupted.
    EXPECT_EQ(out.rsp_difference, 0u);
  }
}

}  // namespace
