/*
 * Turns typed firmware calls into real ones on both 64-bit and 32-bit UEFI. A wrapper near the end
 * of the chain tags its arguments by kind and names a member; the call templates erase these into
 * a list and pass it to invoke or invoke_word, which read the function's address from the table
 * and branch on firmware_is_64bit. The 64-bit branch passes the values on as they are, while the
 * 32-bit one first checks that they fit and then packs them into slots. The wrappers find their
 * tables through fw_system_table, so it has to be stored before one of them runs.
 */
#include "boot/uefi/firmware_call.h"

#include "boot/runtime/machine.h"
#include "boot/firmware/efi_protocols.h"

namespace boot {

// The image starts on 64-bit firmware unless the mixed-mode entry says
// otherwise, and that entry runs before the zero-initialised area is
// trustworthy: the value lives in the initialised data.
extern "C" {
u8 firmware_is_64bit BOOT_INIT_DATA = 1;
}

// Read afresh by each accessor below rather than cached, so boot_services(), runtime_services()
// and con_out() follow whatever the system table holds at that moment.
u64 fw_system_table;

namespace fw {
namespace {

constexpr u64 low_word_max = 0xffffffff;

// The Microsoft x64 convention of 64-bit UEFI, one type per argument count:
// the member is called with exactly the arguments its caller gave.
using ms_call0 = u64(__attribute__((ms_abi)) *)();
using ms_call1 = u64(__attribute__((ms_abi)) *)(u64);
using ms_call2 = u64(__attribute__((ms_abi)) *)(u64, u64);
using ms_call3 = u64(__attribute__((ms_abi)) *)(u64, u64, u64);
using ms_call4 = u64(__attribute__((ms_abi)) *)(u64, u64, u64, u64);
using ms_call5 = u64(__attribute__((ms_abi)) *)(u64, u64, u64, u64, u64);
using ms_call6 = u64(__attribute__((ms_abi)) *)(u64, u64, u64, u64, u64, u64);
using ms_call7 = u64(__attribute__((ms_abi)) *)(u64, u64, u64, u64, u64, u64, u64);
using ms_call8 = u64(__attribute__((ms_abi)) *)(u64, u64, u64, u64, u64, u64, u64, u64);

// Firmware tables hold plain addresses; the type chosen here fixes both the argument count and the
// calling convention of the call that follows.
template <typename F>
F as_function(u64 address) {
  return reinterpret_cast<F>(static_cast<uintptr_t>(address));
}

// The argument kinds play no part here: in this convention a 64-bit value, a pointer and a UINTN
// each take one full argument, so the bare values suffice.
u64 call_64(u64 function, const detail::arg* args, unsigned count) {
  // The templates cap count at max_slots at compile time, which keeps this copy in bounds and
  // leaves eight as the one count that reaches the default case.
  u64 a[detail::max_slots] = {};
  for (unsigned i = 0; i < count; ++i) a[i] = args[i].value;
  switch (count) {
    case 0: return as_function<ms_call0>(function)();
    case 1: return as_function<ms_call1>(function)(a[0]);
    case 2: return as_function<ms_call2>(function)(a[0], a[1]);
    case 3: return as_function<ms_call3>(function)(a[0], a[1], a[2]);
    case 4: return as_function<ms_call4>(function)(a[0], a[1], a[2], a[3]);
    case 5: return as_function<ms_call5>(function)(a[0], a[1], a[2], a[3], a[4]);
    case 6: return as_function<ms_call6>(function)(a[0], a[1], a[2], a[3], a[4], a[5]);
    case 7: return as_function<ms_call7>(function)(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    default: return as_function<ms_call8>(function)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  }
}

// Whether every argument can travel in 32-bit slots without losing a bit.
bool fits_32(const detail::arg* args, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    const detail::arg& a = args[i];
    switch (a.kind) {
      // Neither kind can be refused: a wide value is split over two slots, and a status is folded
      // instead of cut.
      case detail::arg_kind::wide:
      case detail::arg_kind::status_word:
        break;
      case detail::arg_kind::inout_word:
        // The address is tested first, so the variable is read only once its address is known to
        // fit. Its contents matter too, because the firmware reads just 4 bytes: a size of
        // 0x100000000 would arrive as 0.
        if (a.value > low_word_max || load_u64(phys_to_ptr<const void>(a.value)) > low_word_max)
          return false;
        break;
      // For an out_word the value is the variable's address. What the variable holds beforehand is
      // not checked, as the firmware is not meant to read it.
      case detail::arg_kind::word:
      case detail::arg_kind::out_word:
        if (a.value > low_word_max) return false;
        break;
    }
  }
  return true;
}

// The 32-bit road; false when an argument does not fit (nothing is called).
bool call_32(u32 function, const detail::arg* args, unsigned count, u32* result) {
  // Checked before the loop below touches anything, so a refused call leaves the caller's out
  // variables unchanged.
  if (!fits_32(args, count)) return false;
  // All eight slots are handed over whatever the call needs, so the unused ones go as zero.
  u32 slot[detail::max_slots] = {};
  unsigned n = 0;
  for (unsigned i = 0; i < count; ++i) {
    const detail::arg& a = args[i];
    switch (a.kind) {
      // The slot index n runs ahead of i after a wide argument. For example 0x123456789 becomes
      // 0x23456789 followed by 0x1.
      case detail::arg_kind::wide:
        slot[n++] = static_cast<u32>(a.value);
        slot[n++] = static_cast<u32>(a.value >> 32);
        break;
      case detail::arg_kind::status_word:
        slot[n++] = fold_efi_status(a.value);
        break;
      case detail::arg_kind::out_word:
        // The firmware writes the low 4 bytes; the variable then holds the
        // value zero-extended.
        store_u32(phys_to_ptr<u8>(a.value) + 4, 0);
        slot[n++] = static_cast<u32>(a.value);
        break;
      // No clearing is needed for an inout_word: fits_32 has shown its upper half to be zero
      // already, so the 4 bytes written back leave a correctly zero-extended value.
      case detail::arg_kind::inout_word:
      case detail::arg_kind::word:
        slot[n++] = static_cast<u32>(a.value);
        break;
    }
  }
  *result = hw::call_firmware_32(function, slot[0], slot[1], slot[2], slot[3], slot[4], slot[5], slot[6],
                                 slot[7]);
  // True says only that the call was made; whether the firmware succeeded is in *result.
  return true;
}

}  // namespace

namespace detail {

efi_status invoke(u64 table, member m, const arg* args, unsigned count) {
  if (firmware_is_64bit) return call_64(load_efi<u64>(table + m.offset64), args, count);
  u32 status = 0;
  // A refusal looks the same to the caller as a firmware that answered EFI_INVALID_PARAMETER
  // itself.
  if (!call_32(load_efi<u32>(table + m.offset32), args, count, &status))
    return efi_status_64::invalid_parameter;
  // The error bit has to move for comparisons with 64-bit status constants to work: 0x80000005
  // becomes 0x8000000000000005.
  return widen_efi_status(status);
}

u64 invoke_word(u64 table, member m, const arg* args, unsigned count) {
  if (firmware_is_64bit) return call_64(load_efi<u64>(table + m.offset64), args, count);
  u32 result = 0;
  // The result is left unwidened, since bit 31 of a pointer is an address bit and not an error
  // mark.
  if (!call_32(load_efi<u32>(table + m.offset32), args, count, &result)) return 0;
  return result;
}

}  // namespace detail

// ---- Reading firmware structures --------------------------------------------------

u64 word_bytes() { return firmware_is_64bit ? 8 : 4; }
u64 word_max() { return firmware_is_64bit ? ~u64{0} : low_word_max; }

u64 load_word(u64 base, member m) {
  return firmware_is_64bit ? load_efi<u64>(base + m.offset64) : load_efi<u32>(base + m.offset32);
}

// The stride follows the firmware's word: element 3 lies at byte 24 on 64-bit firmware and at byte
// 12 on 32-bit firmware.
u64 load_word_at(u64 array, u64 index) {
  return firmware_is_64bit ? load_efi<u64>(array + index * 8) : load_efi<u32>(array + index * 4);
}

u64 system_table_word(member m) { return load_word(fw_system_table, m); }
u64 boot_services() { return system_table_word(BOOT_FW_MEMBER(efi_system_table_t, boot_services)); }
u64 runtime_services() {
  return system_table_word(BOOT_FW_MEMBER(efi_system_table_t, runtime_services));
}
u64 con_out() { return system_table_word(BOOT_FW_MEMBER(efi_system_table_t, con_out)); }

bool firmware_vendor_is(const char16_t* expected) {
  const u64 vendor = system_table_word(BOOT_FW_MEMBER(efi_system_table_t, firmware_vendor));
  // A table without a vendor text matches nothing, not even an empty expected text.
  if (vendor == 0) return false;
  // Unit by unit, stopping at the first difference: the vendor text may be
  // shorter than the one compared with.
  for (u64 i = 0;; ++i) {
    // Also ends the walk at the vendor's own terminator: "AB" against "ABC" differs at index 2,
    // where 0 meets 'C', so nothing past the text is read. A longer vendor text fails in the same
    // way at the terminator of expected.
    if (load_efi<u16>(vendor + 2 * i) != static_cast<u16>(expected[i])) return false;
    if (expected[i] == 0) return true;
  }
}

// ---- Boot services ---------------------------------------------------------------

#define BOOT_SERVICE(field) BOOT_FW_MEMBER(efi_boot_services_t, field)

// The address may carry a limit or a fixed place into the call, depending on allocate_type.
// Passing it as out_word would zero its upper half first on 32-bit firmware and lose part of that
// input.
efi_status allocate_pages(u32 allocate_type, u32 memory_type, u64 pages, u64* address) {
  // The address is an EFI_PHYSICAL_ADDRESS, 64 bits wide on both sizes.
  return call(boot_services(), BOOT_SERVICE(allocate_pages), word{allocate_type}, word{memory_type},
              word{pages}, ptr(address));
}

// The address travels as wide because it is a physical address, not a pointer; on 32-bit firmware
// the call therefore fills three slots.
efi_status free_pages(u64 address, u64 pages) {
  return call(boot_services(), BOOT_SERVICE(free_pages), wide{address}, word{pages});
}

// map_bytes goes in as the buffer's capacity and comes back as the map's size. descriptor_version
// is a u32 on both firmware sizes and so goes by ptr: as an out_word it would have the 4 bytes
// after it zeroed.
efi_status get_memory_map(u64* map_bytes, u64 map, u64* map_key, u64* descriptor_size,
                          u32* descriptor_version) {
  return call(boot_services(), BOOT_SERVICE(get_memory_map), inout_word{map_bytes}, word{map},
              out_word{map_key}, out_word{descriptor_size}, ptr(descriptor_version));
}

efi_status allocate_pool(u32 memory_type, u64 bytes, u64* buffer) {
  return call(boot_services(), BOOT_SERVICE(allocate_pool), word{memory_type}, word{bytes},
              out_word{buffer});
}

efi_status free_pool(u64 buffer) { return call(boot_services(), BOOT_SERVICE(free_pool), word{buffer}); }

efi_status create_event(u32 type, u64 notify_tpl, u64 notify_function, u64 notify_context, u64* event) {
  return call(boot_services(), BOOT_SERVICE(create_event), word{type}, word{notify_tpl},
              word{notify_function}, word{notify_context}, out_word{event});
}

// trigger_time counts units of 100 ns, so 10000000 is one second. It is 64 bits wide on both
// firmware sizes.
efi_status set_timer(u64 event, u32 timer_type, u64 trigger_time) {
  return call(boot_services(), BOOT_SERVICE(set_timer), word{event}, word{timer_type},
              wide{trigger_time});
}

efi_status wait_for_event(u64 count, const u64* events, u64* index) {
  if (firmware_is_64bit)
    return call(boot_services(), BOOT_SERVICE(wait_for_event), word{count}, ptr(events), out_word{index});
  // 32-bit firmware reads an array of 4-byte events.
  if (count > wait_for_event_max) return efi_status_64::invalid_parameter;
  // Lives on this stack frame, which is enough because the firmware uses the array only until the
  // call returns.
  u32 narrow[wait_for_event_max] = {};
  for (u64 i = 0; i < count; ++i) {
    // The handles sit inside an array, where fits_32 sees just the array's address, so each one
    // has to be checked here before it is narrowed.
    if (events[i] > low_word_max) return efi_status_64::invalid_parameter;
    narrow[i] = static_cast<u32>(events[i]);
  }
  return call(boot_services(), BOOT_SERVICE(wait_for_event), word{count}, ptr(narrow), out_word{index});
}

efi_status close_event(u64 event) {
  return call(boot_services(), BOOT_SERVICE(close_event), word{event});
}

efi_status handle_protocol(u64 handle, const efi_guid* protocol, u64* interface) {
  return call(boot_services(), BOOT_SERVICE(handle_protocol), word{handle}, ptr(protocol),
              out_word{interface});
}

// device_path is both read and written: the firmware takes the path to match and moves the pointer
// to the part of it that remains unmatched.
efi_status locate_device_path(const efi_guid* protocol, u64* device_path, u64* device) {
  return call(boot_services(), BOOT_SERVICE(locate_device_path), ptr(protocol), inout_word{device_path},
              out_word{device});
}

efi_status install_configuration_table(const efi_guid* guid, u64 table) {
  return call(boot_services(), BOOT_SERVICE(install_configuration_table), ptr(guid), word{table});
}

// The status goes as status_word so that its error bit survives on 32-bit firmware:
// 0x8000000000000001 is folded into 0x80000001. As a plain word it would not fit, and the call
// would be refused.
efi_status exit(u64 image_handle, efi_status exit_status, u64 exit_data_bytes, u64 exit_data) {
  return call(boot_services(), BOOT_SERVICE(exit), word{image_handle}, status_word{exit_status},
              word{exit_data_bytes}, word{exit_data});
}

// map_key has to come from the latest get_memory_map; an allocation or release in between can
// change the map, and the firmware then rejects the key.
efi_status exit_boot_services(u64 image_handle, u64 map_key) {
  return call(boot_services(), BOOT_SERVICE(exit_boot_services), word{image_handle}, word{map_key});
}

efi_status stall(u64 microseconds) {
  return call(boot_services(), BOOT_SERVICE(stall), word{microseconds});
}

efi_status disconnect_controller(u64 controller, u64 driver_image, u64 child) {
  return call(boot_services(), BOOT_SERVICE(disconnect_controller), word{controller},
              word{driver_image}, word{child});
}

efi_status locate_handle_buffer(u32 search_type, const efi_guid* protocol, u64 search_key, u64* count,
                                u64* buffer) {
  return call(boot_services(), BOOT_SERVICE(locate_handle_buffer), word{search_type}, ptr(protocol),
              word{search_key}, out_word{count}, out_word{buffer});
}

efi_status locate_protocol(const efi_guid* protocol, u64 registration, u64* interface) {
  return call(boot_services(), BOOT_SERVICE(locate_protocol), ptr(protocol), word{registration},
              out_word{interface});
}

#undef BOOT_SERVICE

// ---- Runtime services ----------------------------------------------------------------

efi_status get_variable(const u16* name, const efi_guid* vendor, u32* attributes, u64* data_bytes,
                        void* data) {
  // data_bytes carries the capacity of data in and the variable's size out, also when the buffer
  // proves too small.
  return call(runtime_services(), BOOT_FW_MEMBER(efi_runtime_services_t, get_variable), ptr(name),
              ptr(vendor), ptr(attributes), inout_word{data_bytes}, ptr(data));
}

efi_status set_variable(const u16* name, const efi_guid* vendor, u32 attributes, u64 data_bytes,
                        const void* data) {
  // The size only goes in here, so it travels by value, unlike in get_variable.
  return call(runtime_services(), BOOT_FW_MEMBER(efi_runtime_services_t, set_variable), ptr(name),
              ptr(vendor), word{attributes}, word{data_bytes}, ptr(data));
}

// ---- Console ------------------------------------------------------------------------

efi_status output_string(const u16* text) {
  // call_member puts the ConOut interface in front of the text. The text must end in a zero unit,
  // as no length is passed.
  return call_member(con_out(), BOOT_FW_MEMBER(efi_simple_text_output_t, output_string), ptr(text));
}

}  // namespace fw
}  // namespace boot
