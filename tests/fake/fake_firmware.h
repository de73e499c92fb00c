// Simulated UEFI firmware for the front end's host tests, in either word
// size.
//
// The fake builds a system table with boot services, runtime services and
// ConOut in the layout of the word size chosen, points fw_system_table at it
// and sets firmware_is_64bit. The code under test then calls it through the
// firmware-call layer exactly as it calls real firmware:
//   - 64-bit firmware: every service entry is a real function with the
//     Microsoft x64 convention, called directly;
//   - 32-bit firmware: every entry is a 32-bit address that only the fake
//     knows; the layer hands it to call_firmware_32 with the eight slots,
//     and the fake (through the fake machine's firmware32_handler) decodes
//     them by the service's argument kinds, runs the service and folds the
//     status to 32 bits.
// Every call is logged with the arguments the service saw (and, on 32-bit
// firmware, the raw slots).
//
// 32-bit firmware can only reach memory below 4 GiB. Its tables, pool,
// pages and handles therefore lie in mmap(MAP_32BIT) memory; a pointer the
// code under test passes that does not fit 32 bits is refused by the call
// layer before it reaches the fake. Code under test passes pointers to its
// stack variables: in 32-bit mode run it with test::run_on_low_stack
// (tests/support/low_stack.h) — the fake fails the test when
// call_firmware_32 runs on a stack above 4 GiB — and link the test program
// without position independence, so that the image's own data and
// read-only data (GUIDs, variable names) lie below 4 GiB as well.
//
// Rules that fail the test (ADD_FAILURE) when broken: no boot service but
// GetMemoryMap and ExitBootServices, and no console output, once
// ExitBootServices has been called (whatever it answered); FreePages and
// FreePool only of what was allocated; a 32-bit call on a stack below 4 GiB
// with unused slots zero; an entry of one word size never called while the
// firmware has the other.
//
// One fake at a time; create it after the fake machine is reset, since it
// installs the machine's firmware32_handler.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_types.h"
#include "boot/uefi/firmware_call.h"

namespace boot::fake {

// Thrown by the host's efi_enter_kernel: where the boot flow jumped, with
// which block in RSI.
struct kernel_entered {
  u64 entry;
  u64 block;
};

enum class firmware_word { bits64, bits32 };

// How one argument of a simulated function travels in 32-bit slots.
enum class slot_kind : u8 {
  word,  // pointer, handle, UINTN, 32-bit value: one slot
  wide,  // 64-bit value: two slots, low half first
};

struct firmware_call_record {
  std::string function;
  std::vector<u64> args;        // as the function saw them
  std::array<u32, 8> slots{};   // 32-bit firmware: the slots as passed
  bool through_thunk = false;   // came through call_firmware_32
};

struct memory_region {
  u32 type;  // efi_memory_type
  u64 start;
  u64 pages;
  u64 attribute;
  bool backed;  // host memory the tests and the code under test may touch
};

struct page_allocation {
  u64 pages;
  u32 memory_type;
};

struct pool_allocation {
  u64 bytes;
  u32 memory_type;
};

struct firmware_variable {
  u32 attributes;
  std::vector<u8> data;
};

class firmware {
 public:
  // arena_pages of conventional memory (host memory, 2 MiB-aligned) form the
  // initial memory map.
  explicit firmware(firmware_word word, u64 arena_pages = 4096);
  ~firmware();
  firmware(const firmware&) = delete;
  firmware& operator=(const firmware&) = delete;

  bool is_64bit() const { return word_ == firmware_word::bits64; }
  // Runs code under test as the front end runs on this firmware: directly on
  // 64-bit firmware, on a stack below 4 GiB on 32-bit firmware.
  void run_front_end(const std::function<void()>& body) const;
  u64 word_bytes() const { return is_64bit() ? 8 : 4; }
  u64 system_table() const { return system_table_; }
  u64 boot_services_table() const { return boot_services_; }
  u64 image_handle() const { return image_handle_; }
  u64 con_out_interface() const { return con_out_; }

  // ---- Firmware memory ----------------------------------------------------
  // Zeroed bytes the firmware owns (tables, handles, interfaces, data a test
  // hands to the code under test), reachable in this word size, kept until
  // the fake goes. 16-byte aligned.
  u64 alloc_data(u64 bytes);
  // Whole pages of zeroed memory as a loader would have allocated them:
  // described in the map as EfiLoaderData, reachable in this word size.
  u64 alloc_loader_data(u64 bytes);
  u64 read_word(u64 address) const;
  // Fails the test when the value does not fit the word.
  void write_word(u64 address, u64 value);

  // ---- Functions ----------------------------------------------------------
  // A firmware function with these argument kinds: its address in this word
  // size (a real entry point on 64-bit firmware, a token on 32-bit). body
  // gets the arguments (words zero-extended) and returns a 64-bit status,
  // or a word when returns_word.
  using function_body = std::function<u64(const std::vector<u64>& args)>;
  u64 add_function(const std::string& name, std::vector<slot_kind> kinds, function_body body,
                   bool returns_word = false);
  // A protocol interface: `bytes` of firmware memory with each function
  // address stored at its member's offset for this word size.
  u64 add_interface(u64 bytes64, u64 bytes32, const std::vector<std::pair<fw::member, u64>>& members);

  // ---- Memory map ---------------------------------------------------------
  u64 arena_start() const { return arena_start_; }
  u64 arena_bytes() const { return arena_pages_ * efi_page_bytes; }
  // A region that is only described, never touched (no host memory).
  void add_region(u32 type, u64 start, u64 pages, u64 attribute = efi_memory_wb);
  // Drops every region (the arena included) for a map a test builds itself.
  void clear_regions();
  std::vector<memory_region> regions() const;
  u64 map_key() const { return map_key_; }

  // What GetMemoryMap reports; may be below the descriptor's 40 bytes (the
  // fake then writes only that many bytes of each).
  u64 descriptor_size = 48;
  u32 descriptor_version = 1;
  // After the next probe (an answer of EFI_BUFFER_TOO_SMALL) the map gains
  // this many descriptors.
  unsigned grow_map_after_probe = 0;
  // The first calls of ExitBootServices are refused with
  // EFI_INVALID_PARAMETER, and each one changes the map first.
  unsigned reject_exit_boot_services = 0;

  // What each AllocatePages asked for (the address as it was passed in).
  struct page_request {
    u32 allocate_type;
    u32 memory_type;
    u64 pages;
    u64 address;
  };
  std::vector<page_request> page_requests;

  const std::map<u64, page_allocation>& pages() const { return pages_; }
  const std::map<u64, pool_allocation>& pool() const { return pool_; }

  // ---- Protocols and configuration tables -------------------------------------
  u64 new_handle();
  void install_protocol(u64 handle, const efi_guid& guid, u64 interface);
  std::optional<u64> configuration_table(const efi_guid& guid) const;
  u64 configuration_table_count() const;

  // An entry appended to the configuration table as it is, even one whose
  // GUID is already there (InstallConfigurationTable would replace it).
  void add_configuration_table(const efi_guid& guid, u64 table);

  // ---- DXE services and the memory-attribute protocol ------------------------
  // One memory-space descriptor of the global coherency domain.
  struct gcd_space {
    u64 base;
    u64 length;
    u64 attributes;
    u32 type;  // efi_gcd_memory_type
  };
  // What GetMemorySpaceDescriptor answers from: the first entry holding the
  // address (EFI_NOT_FOUND when none)...
  std::vector<gcd_space> gcd;
  // ...unless this is set: it answers for the address itself (nullopt:
  // EFI_NOT_FOUND), any descriptor at all.
  std::function<std::optional<gcd_space>(u64 address)> gcd_answer;
  struct attribute_change {
    std::string function;  // SetMemorySpaceAttributes, SetMemoryAttributes, ClearMemoryAttributes
    u64 base;
    u64 length;
    u64 attributes;
    friend bool operator==(const attribute_change&, const attribute_change&) = default;
  };
  // Every change asked for through the DXE services or the protocol, in
  // order (refused ones included).
  std::vector<attribute_change> attribute_changes;
  // Publishes a DXE services table (GetMemorySpaceDescriptor and
  // SetMemorySpaceAttributes; the other members are not simulated) as the
  // configuration table dxe_services_table_guid; its address.
  u64 install_dxe_services(u64 signature = efi_dxe_services_signature);
  // Installs the memory-attribute protocol on a new handle; its interface.
  // GetMemoryAttributes answers memory_attributes.
  u64 install_memory_attribute_protocol();
  u64 memory_attributes = 0;

  // ---- Variables -------------------------------------------------------------
  void put_variable(const std::u16string& name, const efi_guid& vendor, u32 attributes,
                    std::vector<u8> data);
  std::optional<firmware_variable> variable(const std::u16string& name, const efi_guid& vendor) const;

  // ---- What the code under test did ----------------------------------------------
  std::u16string con_out_text;
  std::vector<std::u16string> con_out_writes;  // each OutputString's text
  std::string con_out_utf8() const;

  std::vector<std::vector<u64>> waited_events;  // each WaitForEvent's array
  // The index WaitForEvent answers (default 0).
  std::function<u64(const std::vector<u64>& events)> wait_for_event_answer;
  u64 stalled_microseconds = 0;
  std::vector<std::array<u64, 3>> disconnected;  // controller, driver, child
  std::optional<efi_status> exit_status;         // 64-bit form
  bool exit_boot_services_called = false;
  bool boot_services_exited = false;

  // The nth next call of `function` answers `status` without running.
  void fail(const std::string& function, efi_status status, unsigned nth = 1);
  // Just before the nth next call of `function` runs (or answers a planned
  // failure), `action` changes the firmware: a map that changes between two
  // reads, a table that appears.
  void before_call(const std::string& function, std::function<void()> action, unsigned nth = 1);

  std::vector<firmware_call_record> calls;
  unsigned count(const std::string& function) const;
  // The calls of `function`, in order.
  std::vector<firmware_call_record> calls_of(const std::string& function) const;

  // ---- For simulated protocols (tests/fake/fake_graphics.*) --------------------
  // A pool block of boot-services data, as AllocatePool would hand out, for
  // a protocol member that returns one for its caller to free; 0 when the
  // pool is full.
  u64 allocate_pool_block(u64 bytes);
  // An event WaitForEvent and CloseEvent know, as a protocol's own event
  // (a console input's WaitForKey).
  u64 new_event();

  // The two doors (used by the entry points; not for tests).
  u64 run_64(std::size_t slot, std::vector<u64> args);
  u32 run_32(u32 function, const std::array<u32, 8>& slots);

  // ---- Variable failures and the pool's past (seed and Secure Boot tests) ----
  // From now on every GetVariable of `name` (any vendor) answers `status`
  // without reading the store (the size and data are not written).
  void fail_variable_read(const std::u16string& name, efi_status status);
  // From now on every SetVariable of `name` (writes and deletions alike)
  // answers `status` and leaves the store as it is.
  void fail_variable_write(const std::u16string& name, efi_status status);

  // A pool block as if an earlier stage had allocated it (its bytes 0xa5);
  // the code under test may free it.
  u64 pool_block(u64 bytes, u32 memory_type);

  // Every block FreePool gave back, with its bytes as they were when it was
  // freed.
  struct freed_pool_block {
    u64 address;
    u64 bytes;
    u32 memory_type;
    std::vector<u8> contents;
  };
  std::vector<freed_pool_block> freed_pool;

 private:
  struct function_entry {
    std::string name;
    std::vector<slot_kind> kinds;
    function_body body;
    bool returns_word;
    bool boot_service;
    bool console;
    u64 address;
  };
  struct event_state {
    u32 timer_type = 0;
    u64 trigger_time = 0;
  };

  u64 map_memory(u64 bytes);
  u64 run(std::size_t slot, std::vector<u64> args, const std::array<u32, 8>* slots);
  u64 service(const std::string& name, std::vector<slot_kind> kinds, function_body body);
  void build_tables();
  void publish_configuration_tables();
  void carve(u64 start, u64 pages, u32 type);
  void normalise_regions();
  void change_map();

  efi_status allocate_pages(u32 allocate_type, u32 memory_type, u64 pages, u64 address_pointer);
  efi_status free_pages(u64 address, u64 pages);
  efi_status get_memory_map(u64 size_pointer, u64 map, u64 key_pointer, u64 descriptor_size_pointer,
                            u64 version_pointer);
  u64 new_pool_block(u64 bytes, u32 memory_type);  // 0 when the pool is full
  efi_status allocate_pool(u32 memory_type, u64 bytes, u64 buffer_pointer);
  efi_status free_pool(u64 buffer);
  efi_status locate_device_path(u64 guid_pointer, u64 path_pointer, u64 device_pointer);
  efi_status locate_handle_buffer(u32 search_type, u64 guid_pointer, u64 count_pointer,
                                  u64 buffer_pointer);
  efi_status exit_boot_services(u64 handle, u64 key);
  efi_status get_variable(u64 name, u64 guid, u64 attributes_pointer, u64 size_pointer, u64 data);
  efi_status set_variable(u64 name, u64 guid, u32 attributes, u64 bytes, u64 data);

  firmware_word word_;
  std::vector<std::pair<void*, std::size_t>> mappings_;
  u64 data_next_ = 0, data_end_ = 0;
  u64 pool_next_ = 0, pool_end_ = 0;

  std::vector<function_entry> functions_;
  std::map<u32, std::size_t> tokens_;

  u64 system_table_ = 0, boot_services_ = 0, runtime_services_ = 0, con_out_ = 0;
  u64 configuration_array_ = 0;
  u64 image_handle_ = 0;

  u64 arena_start_ = 0, arena_pages_ = 0;
  std::vector<memory_region> regions_;
  u64 map_key_ = 1;
  u64 phantom_next_ = 0xfd00000000ull;

  std::map<u64, page_allocation> pages_;
  std::map<u64, pool_allocation> pool_;

  std::vector<u64> handles_;
  std::vector<std::tuple<u64, efi_guid, u64>> protocols_;  // handle, GUID, interface
  std::vector<std::pair<efi_guid, u64>> configuration_;
  std::vector<std::pair<std::pair<std::u16string, efi_guid>, firmware_variable>> variables_;
  std::map<u64, event_state> events_;

  std::map<std::string, std::vector<std::optional<efi_status>>> planned_;
  std::map<std::string, std::vector<std::function<void()>>> actions_;

  std::map<std::u16string, efi_status> variable_read_failures_;
  std::map<std::u16string, efi_status> variable_write_failures_;
};

}  // namespace boot::fake
