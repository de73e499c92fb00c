// The UEFI entries, the mixed-mode switch and the firmware thunk, run for
// real: linked into a flat blob (tests/support/blob32.py) and run under the
// model machine of tests/support/run32.h, which carries out what user mode
// cannot (descriptor tables, control registers, EFER, CLI, the far return
// into the new 64-bit code descriptor). Every run ends where the entries go
// on: at efi_boot_main, in 64-bit mode, whose arguments the test reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/run32.h"
#include "uefi_entries_blob.h"

namespace boot {
namespace {

using namespace run32;

constexpr u64 code64_descriptor = 0x00af9b000000ffffull;
constexpr u32 cr0_pg = 0x80000000;
constexpr u32 efer_lme = 1u << 8;
constexpr u32 handle = 0x7e551000, block = 0x0009c000;

class mixed_mode_test : public ::testing::TestWithParam<u32>, protected machine32 {
 protected:
  void SetUp() override {
    if (!compat_mode_works()) GTEST_SKIP() << "this kernel runs no 32-bit code in a 64-bit process";
    ASSERT_TRUE(open(uefi32::blob, sizeof uefi32::blob, GetParam()));
    set_word(uefi32::at_firmware_is_64bit, 1);
    H.stops = {sym(uefi32::at_efi_boot_main)};
    H.cr0 = 0x80000011;  // the firmware may run with paging on
    install_firmware_gdt(0x3f);
    system_table = sym(0) - GetParam() + 0xc0000;
    std::memcpy(at(system_table), "IBI SYST", 8);
  }
  void TearDown() override { close(); }

  // A system table the 32-bit entries accept: its signature, in the area.
  u32 system_table = 0;

  // The firmware's descriptor table, every byte telling where it lies.
  u32 firmware_gdt() const { return sym(0) - GetParam() + 0xa0000; }
  void install_firmware_gdt(u16 limit) {
    for (u32 i = 0; i <= 0xffff; ++i) at(firmware_gdt())[i] = static_cast<u8>(i * 7 + 1);
    H.gdt_base = firmware_gdt();
    H.gdt_limit = limit;
  }

  // A caller that jumps to mixed_mode_enter as the entries do: the return
  // address dropped, the block in EDX.
  u32 jump_to_mixed_mode(u32 block_address) {
    const u32 stub_at = stub({});
    const u32 jump_end = stub_at + 3 + 5 + 5;
    const u32 rel = sym(uefi32::at_mixed_mode_enter) - jump_end;
    auto b = [](u32 v, int i) { return static_cast<u8>(v >> (8 * i)); };
    return stub({0x83, 0xc4, 0x04,  // addl $4, %esp
                 0xba, b(block_address, 0), b(block_address, 1), b(block_address, 2), b(block_address, 3),
                 0xe9, b(rel, 0), b(rel, 1), b(rel, 2), b(rel, 3)});
  }

  static void expect_enters_boot_main(const outcome& o, u64 image_handle, u64 table, u64 block_address) {
    ASSERT_EQ(o.error, "");
    ASSERT_TRUE(o.stopped) << "did not reach efi_boot_main";
    EXPECT_TRUE(o.long_mode);
    EXPECT_EQ(o.r64.rdi, image_handle);
    EXPECT_EQ(o.r64.rsi, table);
    EXPECT_EQ(o.r64.rdx, block_address);
    EXPECT_EQ(o.rsp % 16, 8u) << "called with the stack aligned as the ABI wants";
  }

  // Runs a 32-bit entry that must return at once: with `status`, the
  // caller's callee-saved registers and its `stack` of arguments in place,
  // and nothing of mixed mode set up.
  void expect_returns_at_once(u32 entry, const std::vector<u32>& stack, u32 status) {
    regs32 in;
    in.ebx = 0x11111111;
    in.esi = 0x22222222;
    in.edi = 0x33333333;
    in.ebp = 0x44444444;
    const outcome o = run(entry, in, stack);
    ASSERT_EQ(o.error, "");
    EXPECT_FALSE(o.stopped) << "reached efi_boot_main";
    EXPECT_FALSE(o.long_mode);
    EXPECT_EQ(o.r.eax, status);
    EXPECT_EQ(o.r.ebx, 0x11111111u);
    EXPECT_EQ(o.r.esi, 0x22222222u);
    EXPECT_EQ(o.r.edi, 0x33333333u);
    EXPECT_EQ(o.r.ebp, 0x44444444u);
    EXPECT_EQ(o.esp, H.stack_top - 4 * stack.size()) << "returned with the arguments in place";
    EXPECT_EQ(word(uefi32::at_firmware_is_64bit), 1u);
    EXPECT_EQ(index_of(what::lgdt), H.events.size()) << "nothing of mixed mode was set up";
  }

  std::vector<u64> writes(what kind) const {
    std::vector<u64> v;
    for (const event& e : H.events)
      if (e.kind == kind) v.push_back(e.a);
    return v;
  }
  size_t index_of(what kind) const {
    for (size_t i = 0; i < H.events.size(); ++i)
      if (H.events[i].kind == kind) return i;
    return H.events.size();
  }
};

// Two load addresses: the code finds everything by its own position.
INSTANTIATE_TEST_SUITE_P(load_offsets, mixed_mode_test, ::testing::Values(0x2000u, 0x6000u));

// ---- mixed_mode_enter: the descriptor table ---------------------------------

struct gdt_case {
  u16 firmware_limit;
  u32 copied;  // = the new selector
  u16 new_limit;
};

TEST_P(mixed_mode_test, DescriptorTableCopyAndAppendedCodeDescriptor) {
  const gdt_case cases[] = {
      {0x3f, 0x40, 0x47},      // whole descriptors: all of them
      {0x3e, 0x38, 0x3f},      // a partial last descriptor is left out
      {0x17, 0x18, 0x1f},      //
      {0x7, 0x8, 0xf},         // only the null slot
      {0x0, 0x8, 0xf},         // nothing whole: the null slot is still kept
      {0xffff, 0xfff8, 0xffff} // full: the last slot makes room for ours
  };
  for (const gdt_case& c : cases) {
    // Stacks that end at each 4-byte position of a 16-byte line: the
    // appended descriptor must never land on the stacked arguments.
    // (The full table, 64 KiB copied a byte per step, at one position.)
    for (u32 padding = 0; padding < (c.copied > 0x1000 ? 1u : 4u); ++padding) {
      SCOPED_TRACE(testing::Message() << "limit " << std::hex << c.firmware_limit << " padding " << padding);
      close();
      ASSERT_TRUE(open(uefi32::blob, sizeof uefi32::blob, GetParam()));
      set_word(uefi32::at_firmware_is_64bit, 1);
      H.stops = {sym(uefi32::at_efi_boot_main)};
      install_firmware_gdt(c.firmware_limit);

      std::vector<u32> stack = {handle, system_table};
      for (u32 i = 0; i < padding; ++i) stack.push_back(0x5a5a0000 + i);
      const outcome o = run(jump_to_mixed_mode(block), {}, stack);
      expect_enters_boot_main(o, handle, system_table, block);
      const u32 handle_slot = H.stack_top - 4 * static_cast<u32>(stack.size());

      EXPECT_EQ(load32(handle_slot), handle) << "the stacked handle survives";
      EXPECT_EQ(load32(handle_slot + 4), system_table) << "the stacked system table survives";

      const u32 base = H.gdt_base;
      EXPECT_NE(base, firmware_gdt());
      EXPECT_EQ(base % 16, 0u);
      EXPECT_EQ(H.gdt_limit, c.new_limit);
      EXPECT_LE(base + c.copied + 8, handle_slot - 4) << "the table lies below the block that was pushed";
      EXPECT_EQ(std::memcmp(at(base), at(firmware_gdt()), c.copied), 0);
      u64 appended;
      std::memcpy(&appended, at(base + c.copied), 8);
      EXPECT_EQ(appended, code64_descriptor);
      // Both tables as the thunk will load them: the firmware's, then ours.
      const u32 gdtrs = sym(uefi32::at_thunk32_gdtrs);
      u16 limit = 0;
      std::memcpy(&limit, at(gdtrs), 2);
      EXPECT_EQ(limit, c.firmware_limit);
      EXPECT_EQ(load32(gdtrs + 2), firmware_gdt());
      std::memcpy(&limit, at(gdtrs + 8), 2);
      EXPECT_EQ(limit, c.new_limit);
      EXPECT_EQ(load32(gdtrs + 10), base);

      const std::vector<event> far = [&] {
        std::vector<event> v;
        for (const event& e : H.events)
          if (e.kind == what::far_jump) v.push_back(e);
        return v;
      }();
      ASSERT_EQ(far.size(), 1u);
      EXPECT_EQ(far[0].a, c.copied) << "the new selector is the copied size";
      EXPECT_EQ(far[0].b, sym(uefi32::at_mixed_mode_long_entry));
    }
  }
}

// ---- mixed_mode_enter: state, tables, long mode --------------------------------

TEST_P(mixed_mode_test, MixedModeEnterMarksTheFirmwareAndMakesTheThunkPointerAbsolute) {
  EXPECT_EQ(load32(sym(uefi32::at_thunk32_far_ptr)),
            sym(uefi32::at_thunk32_body) - sym(uefi32::at_thunk32_far_ptr))
      << "the image holds the distance";
  const outcome o = run(jump_to_mixed_mode(0), {}, {handle, system_table});
  expect_enters_boot_main(o, handle, system_table, 0);

  EXPECT_EQ(word(uefi32::at_firmware_is_64bit), 0u);
  EXPECT_EQ(load32(sym(uefi32::at_thunk32_far_ptr)), sym(uefi32::at_thunk32_body));
  u16 selector;
  std::memcpy(&selector, at(sym(uefi32::at_thunk32_far_ptr) + 4), 2);
  EXPECT_EQ(selector, user32_cs) << "the code selector the firmware ran us with";
}

TEST_P(mixed_mode_test, MixedModeEnterIdentityMapsFourGiBAndEntersLongMode) {
  const outcome o = run(jump_to_mixed_mode(block), {}, {handle, system_table});
  expect_enters_boot_main(o, handle, system_table, block);

  const u32 tables = sym(uefi32::at_mixed_mode_page_tables);
  for (u32 i = 0; i < 2048; ++i) {
    u64 entry;
    std::memcpy(&entry, at(tables + i * 8), 8);
    ASSERT_EQ(entry, u64{i} * 0x200000 | 0x83) << "level-2 entry " << i;
  }
  for (u32 i = 0; i < 512; ++i) {
    u64 entry;
    std::memcpy(&entry, at(tables + 0x4000 + i * 8), 8);
    EXPECT_EQ(entry, i < 4 ? u64{tables + i * 0x1000} | 3 : 0) << "level-3 entry " << i;
    std::memcpy(&entry, at(tables + 0x5000 + i * 8), 8);
    EXPECT_EQ(entry, i == 0 ? u64{tables + 0x4000} | 3 : 0) << "level-4 entry " << i;
  }
  EXPECT_EQ(H.cr3, tables + 0x5000);
  EXPECT_EQ(sym(uefi32::at_image_bss_end), tables + 0x6000) << "the tables end image_bss";

  // Paging off before CR3 changes, then long mode: PAE, LME, interrupts off,
  // paging on.
  EXPECT_EQ(writes(what::cr0_write), (std::vector<u64>{0x00000011, 0x80000011}));
  EXPECT_LT(index_of(what::cr0_write), index_of(what::cr3_write));
  EXPECT_EQ(H.cr4 & 0x20, 0x20u);
  EXPECT_EQ(H.msrs[x86::msr::efer] & efer_lme, efer_lme);
  EXPECT_EQ(o.eflags & eflags_if, 0u);
  EXPECT_LT(index_of(what::cli), H.events.size());
  EXPECT_LT(index_of(what::lgdt), index_of(what::far_jump));
}

// ---- compat_pe_entry_32 ----------------------------------------------------------

TEST_P(mixed_mode_test, CompatEntryWithoutLongModeReturnsUnsupported) {
  struct no_long_mode {
    const char* name;
    u32 max_extended, edx;
  };
  const no_long_mode cases[] = {
      {"long-mode bit clear", 0x80000008, ~(1u << 29)},
      {"no leaf 0x80000001", 0x80000000, 0xffffffff},
  };
  for (const no_long_mode& c : cases) {
    SCOPED_TRACE(c.name);
    H.events.clear();
    H.cpuid[0x80000000] = {c.max_extended, 0, 0, 0};
    H.cpuid[0x80000001] = {0, 0, 0, c.edx};
    expect_returns_at_once(sym(uefi32::at_compat_pe_entry_32), {handle, system_table}, 0x80000003u);
  }
}

TEST_P(mixed_mode_test, CompatEntryWithLongModeGoesOnWithoutABlock) {
  H.cpuid[0x80000000] = {0x80000008, 0, 0, 0};
  H.cpuid[0x80000001] = {0, 0, 0, 1u << 29 | 1u << 20};
  const outcome o = run(sym(uefi32::at_compat_pe_entry_32), {}, {handle, system_table});
  expect_enters_boot_main(o, handle, system_table, 0);
  EXPECT_EQ(word(uefi32::at_firmware_is_64bit), 0u);
}

// Both 32-bit entries that the firmware or a loader calls: a system table that
// fails its check ends the call at once with EFI_INVALID_PARAMETER, the
// caller's registers and stack as they were and nothing of mixed mode set up.
TEST_P(mixed_mode_test, Entries32WithoutASystemTableReturnInvalidParameter) {
  H.cpuid[0x80000000] = {0x80000008, 0, 0, 0};
  H.cpuid[0x80000001] = {0, 0, 0, 1u << 29 | 1u << 20};
  struct entry_case {
    const char* name;
    unsigned entry;
    unsigned words;  // stacked arguments
  };
  const entry_case entries[] = {
      {"compat_pe_entry_32", uefi32::at_compat_pe_entry_32, 2},
      {"handover_entry_32", uefi32::at_handover_entry_32, 3},
  };
  for (const entry_case& e : entries) {
    for (const char* table : {"null", "zeroed", "signature one byte off"}) {
      SCOPED_TRACE(std::string(e.name) + ", " + table);
      H.events.clear();
      std::memcpy(at(system_table), "IBI SYST", 8);
      if (std::string(table) == "zeroed") std::memset(at(system_table), 0, 8);
      if (std::string(table) == "signature one byte off") at(system_table)[7] = 'U';
      const u32 address = std::string(table) == "null" ? 0 : system_table;
      std::vector<u32> stack = {handle, address, block};
      stack.resize(e.words);
      expect_returns_at_once(sym(e.entry), stack, 0x80000002u);
    }
  }
}

// ---- handover_entry_32 -------------------------------------------------------------

TEST_P(mixed_mode_test, HandoverEntry32ClearsImageBssAndPassesTheBlock) {
  const u32 bss = sym(uefi32::at_image_bss), end = sym(uefi32::at_image_bss_end);
  std::memset(at(bss), 0xa5, end - bss);  // left by an earlier program
  const outcome o = run(sym(uefi32::at_handover_entry_32), {}, {handle, system_table, block});
  expect_enters_boot_main(o, handle, system_table, block);

  const u32 tables = sym(uefi32::at_mixed_mode_page_tables);
  for (u32 a = bss; a < tables; ++a) ASSERT_EQ(*at(a), 0) << "image_bss + " << a - bss;
  // The tables hold only what mixed_mode_enter wrote into the cleared area.
  for (u32 i = 0; i < 0x6000 / 8; ++i) {
    u32 high;
    std::memcpy(&high, at(tables + i * 8 + 4), 4);
    ASSERT_EQ(high, 0u) << "upper half of table entry " << i;
  }
  u64 entry;
  std::memcpy(&entry, at(tables + 0x4000 + 4 * 8), 8);
  EXPECT_EQ(entry, 0u);
}

// ---- the 64-bit entries ---------------------------------------------------------------

TEST_P(mixed_mode_test, HandoverEntry64LiesBehindTheOtherAndClearsImageBss) {
  EXPECT_EQ(uefi32::at_handover_entry_64, uefi32::at_handover_entry_32 + 0x200);
  const u32 bss = sym(uefi32::at_image_bss), end = sym(uefi32::at_image_bss_end);
  std::memset(at(bss), 0x5a, end - bss);
  regs64 in;
  in.rdi = 0x1234567890ull;
  in.rsi = 0xfedcba9876ull;
  in.rdx = 0x100009c000ull;  // a block above 4 GiB
  const outcome o = run64(sym(uefi32::at_handover_entry_64), in);
  expect_enters_boot_main(o, in.rdi, in.rsi, in.rdx);
  for (u32 a = bss; a < end; ++a) ASSERT_EQ(*at(a), 0) << "image_bss + " << a - bss;
}

TEST_P(mixed_mode_test, PeImageEntryTakesTheFirmwaresRegistersAndNoBlock) {
  for (unsigned misalign : {0u, 1u}) {
    SCOPED_TRACE(misalign);
    regs64 in;
    in.rcx = 0x7ffe12345000ull;
    in.rdx = 0x7ffe9abcd018ull;
    in.rdi = in.rsi = 0xbadbadbadull;
    std::vector<u64> stack(misalign, 0);  // the firmware's stack at either alignment
    const outcome o = run64(sym(uefi32::at_pe_image_entry), in, stack);
    expect_enters_boot_main(o, in.rcx, in.rdx, 0);
    EXPECT_EQ(word(uefi32::at_firmware_is_64bit), 1u);
  }
}

// ---- call_firmware_32 and thunk32_body --------------------------------------------------

class thunk_test : public mixed_mode_test {
 protected:
  void SetUp() override {
    mixed_mode_test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The state mixed_mode_enter leaves: long mode on, the thunk pointer
    // absolute with the firmware's code selector.
    store32(sym(uefi32::at_thunk32_far_ptr), sym(uefi32::at_thunk32_body));
    const u16 selector = user32_cs;
    std::memcpy(at(sym(uefi32::at_thunk32_far_ptr) + 4), &selector, 2);
    H.cr0 = 0x80000011;
    H.cr4 = 0x20;
    H.msrs[x86::msr::efer] = 0x500;
    H.stops.clear();
    // The two descriptor tables: the firmware's and the front end's copy.
    set_gdtr(0, 0x3f, firmware_gdt());
    set_gdtr(8, 0x47, own_gdt());
    H.gdt_base = own_gdt();
    H.gdt_limit = 0x47;
  }
  u32 own_gdt() const { return firmware_gdt() + 0x10000; }
  void set_gdtr(u32 offset, u16 limit, u32 base) {
    std::memcpy(at(sym(uefi32::at_thunk32_gdtrs) + offset), &limit, 2);
    store32(sym(uefi32::at_thunk32_gdtrs) + offset + 2, base);
  }

  struct firmware_view {
    bool called = false;
    std::vector<u32> slots;
    u32 esp = 0, cr0 = 0, gdt_base = 0;
    u16 gdt_limit = 0;
    u64 efer = 0;
  };

  // A firmware function returning `status`, and what it saw when called.
  u32 firmware_function(u32 status, firmware_view* view) {
    const u32 function = stub({0xb8, u8(status), u8(status >> 8), u8(status >> 16), u8(status >> 24)});
    H.hooks[function] = [view](const regs32&, u32 esp) {
      view->called = true;
      view->esp = esp;
      for (u32 i = 1; i <= 8; ++i) view->slots.push_back(load32(esp + 4 * i));
      view->cr0 = H.cr0;
      view->efer = H.msrs[x86::msr::efer];
      view->gdt_base = H.gdt_base;
      view->gdt_limit = H.gdt_limit;
    };
    return function;
  }
};

INSTANTIATE_TEST_SUITE_P(load_offsets, thunk_test, ::testing::Values(0x2000u, 0x6000u));

TEST_P(thunk_test, SlotsReachTheFirmwareInOrderWithPagingOff) {
  firmware_view view;
  regs64 in;
  in.rdi = u64{0xffffffff00000000ull} | firmware_function(0x80000005, &view);
  // Only the low halves of the slots count.
  in.rsi = 0xaaaaaaaa00000001ull;
  in.rdx = 0xbbbbbbbb00000002ull;
  in.rcx = 0x0000000300000003ull;
  in.r8 = 0x4444444400000004ull;
  in.r9 = 0x5555555500000005ull;
  // Callee-saved registers with values of their own, upper halves included.
  in.rbx = 0x1111222233334444ull;
  in.rbp = 0x5555666677778888ull;
  in.r12 = 0x0c0c0c0c0c0c0c0cull;
  in.r13 = 0x0d0d0d0d0d0d0d0dull;
  in.r14 = 0x0e0e0e0e0e0e0e0eull;
  in.r15 = 0x0f0f0f0f0f0f0f0full;
  const outcome o = run64(sym(uefi32::at_call_firmware_32), in,
                          {0x6666666600000006ull, 0x7777777700000007ull, 0x8888888800000008ull});
  ASSERT_EQ(o.error, "");
  ASSERT_TRUE(view.called);
  EXPECT_EQ(view.slots, (std::vector<u32>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ((view.esp + 4) % 16, 0u) << "slot 1 on a 16-byte boundary";
  EXPECT_EQ(view.cr0 & cr0_pg, 0u) << "paging off during the call";
  EXPECT_EQ(view.efer & efer_lme, 0u) << "long mode off during the call";
  // An Exit that never comes back leaves the firmware on its own table.
  EXPECT_EQ(view.gdt_base, firmware_gdt()) << "the firmware's descriptor table during the call";
  EXPECT_EQ(view.gdt_limit, 0x3f);
  EXPECT_EQ(H.gdt_base, own_gdt()) << "the front end's again after it";
  EXPECT_EQ(H.gdt_limit, 0x47);

  EXPECT_TRUE(o.long_mode);
  EXPECT_EQ(o.r64.rax & 0xffffffffu, 0x80000005u);
  EXPECT_EQ(o.r64.rbx, in.rbx);
  EXPECT_EQ(o.r64.rbp, in.rbp);
  EXPECT_EQ(o.r64.r12, in.r12);
  EXPECT_EQ(o.r64.r13, in.r13);
  EXPECT_EQ(o.r64.r14, in.r14);
  EXPECT_EQ(o.r64.r15, in.r15);
  EXPECT_EQ(o.rsp, H.stack_top - 32) << "returned to the caller, stack balanced";

  EXPECT_EQ(H.cr0 & cr0_pg, cr0_pg) << "back in long mode";
  EXPECT_EQ(H.msrs[x86::msr::efer] & efer_lme, efer_lme);
  EXPECT_EQ(o.eflags & eflags_if, 0u);
  EXPECT_EQ(writes(what::cr0_write), (std::vector<u64>{0x00000011, 0x80000011}));
}

TEST_P(thunk_test, FreePagesSlotsAndStatusesPassUnchanged) {
  // FreePages(0x7f000000, 3 pages): the address in two slots, low half first.
  for (u32 status : {0x00000000u, 0x00000004u, 0x80000002u}) {
    SCOPED_TRACE(status);
    firmware_view view;
    regs64 in;
    in.rdi = firmware_function(status, &view);
    in.rsi = 0x7f000000;
    in.rdx = 0;
    in.rcx = 3;
    const outcome o = run64(sym(uefi32::at_call_firmware_32), in, {0, 0, 0});
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(view.slots, (std::vector<u32>{0x7f000000, 0, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(o.r64.rax & 0xffffffffu, status);
    H.events.clear();
  }
}

TEST_P(thunk_test, FarPointerOffsetIsTheDistanceToTheBodyInTheImage) {
  // Checked against the blob as linked, before anything changed it.
  close();
  ASSERT_TRUE(open(uefi32::blob, sizeof uefi32::blob, GetParam()));
  EXPECT_EQ(static_cast<int32_t>(load32(sym(uefi32::at_thunk32_far_ptr))),
            static_cast<int32_t>(uefi32::at_thunk32_body - uefi32::at_thunk32_far_ptr));
  EXPECT_LT(static_cast<int32_t>(load32(sym(uefi32::at_thunk32_far_ptr))), 0) << "the body lies before it";
  u16 selector;
  std::memcpy(&selector, at(sym(uefi32::at_thunk32_far_ptr) + 4), 2);
  EXPECT_EQ(selector, 0u);
}

}  // namespace
}  // namespace boot
