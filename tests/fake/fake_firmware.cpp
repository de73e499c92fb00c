/*
 * Simulates UEFI firmware of either word size inside the test process. Construction maps host
 * memory, builds the system, boot-service and runtime tables in it and fills their members with
 * callable addresses: real Microsoft x64 functions for 64-bit, bare tokens for 32-bit. Both kinds
 * of call arrive in run(), which logs the call, applies planned actions and failures and then runs
 * the function's body. The bodies share the records of pages, pool, events, protocols and
 * variables. A change to the memory map moves the map key, so ExitBootServices refuses a stale
 * one. One instance may exist at a time.
 */
#include "tests/fake/fake_firmware.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "boot/uefi/efi_boot_main.h"
#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/firmware/efi_tables.h"
#include "boot/uefi/memory_map.h"
#include "tests/fake/fake_machine.h"
#include "tests/support/low_stack.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// In an address-sanitizer build the gaps between pool blocks become memory that traps on access;
// other builds evaluate the arguments and do nothing.
#define BOOT_FAKE_POISON(address, bytes) ASAN_POISON_MEMORY_REGION(address, bytes)
#define BOOT_FAKE_UNPOISON(address, bytes) ASAN_UNPOISON_MEMORY_REGION(address, bytes)
#else
#define BOOT_FAKE_POISON(address, bytes) ((void)(address), (void)(bytes))
#define BOOT_FAKE_UNPOISON(address, bytes) ((void)(address), (void)(bytes))
#endif

namespace boot::fake {
namespace {

// The 64-bit entry points are plain static functions without a context argument, so they reach
// their firmware through this pointer. The constructor sets it and the destructor clears it.
firmware* active = nullptr;

constexpr u64 below_4g = 0x100000000ull;
// Each slot costs max_arity + 1 entry points, so 192 slots make 1728 small functions. A
// boot-service member that is filled first with a default and then with its real service uses two
// slots.
constexpr std::size_t max_functions = 192;
constexpr std::size_t max_arity = 8;
// The array is allocated once at this size, so its address in the system table stays the same as
// tables come and go.
constexpr u64 configuration_capacity = 64;
constexpr u64 data_chunk_bytes = 1 << 20;
constexpr u64 pool_arena_bytes = 48 << 20;  // room for a 16 MiB option ROM record
constexpr u64 two_mib = 2 << 20;

using efi64 = efi_status_64;

// ---- 64-bit entry points ------------------------------------------------------
// One Microsoft x64 function per slot and argument count, so that each
// simulated function has a real address with exactly its own arity.

u64 enter_64(std::size_t slot, std::vector<u64> args) {
  if (active == nullptr) throw std::logic_error("a simulated firmware entry ran with no fake firmware");
  return active->run_64(slot, std::move(args));
}

template <std::size_t Slot>
struct entry_points {
  static u64 __attribute__((ms_abi)) a0() { return enter_64(Slot, {}); }
  static u64 __attribute__((ms_abi)) a1(u64 a) { return enter_64(Slot, {a}); }
  static u64 __attribute__((ms_abi)) a2(u64 a, u64 b) { return enter_64(Slot, {a, b}); }
  static u64 __attribute__((ms_abi)) a3(u64 a, u64 b, u64 c) { return enter_64(Slot, {a, b, c}); }
  static u64 __attribute__((ms_abi)) a4(u64 a, u64 b, u64 c, u64 d) { return enter_64(Slot, {a, b, c, d}); }
  static u64 __attribute__((ms_abi)) a5(u64 a, u64 b, u64 c, u64 d, u64 e) {
    return enter_64(Slot, {a, b, c, d, e});
  }
  static u64 __attribute__((ms_abi)) a6(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f) {
    return enter_64(Slot, {a, b, c, d, e, f});
  }
  static u64 __attribute__((ms_abi)) a7(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g) {
    return enter_64(Slot, {a, b, c, d, e, f, g});
  }
  static u64 __attribute__((ms_abi)) a8(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g, u64 h) {
    return enter_64(Slot, {a, b, c, d, e, f, g, h});
  }
  // The index into this array is the argument count, so the order from a0 to a8 matters. A
  // function in slot 5 with three arguments is entered at entry_points<5>::a3, which reads three
  // arguments and passes on slot number 5.
  static std::array<u64, max_arity + 1> addresses() {
    return {reinterpret_cast<u64>(&a0), reinterpret_cast<u64>(&a1), reinterpret_cast<u64>(&a2),
            reinterpret_cast<u64>(&a3), reinterpret_cast<u64>(&a4), reinterpret_cast<u64>(&a5),
            reinterpret_cast<u64>(&a6), reinterpret_cast<u64>(&a7), reinterpret_cast<u64>(&a8)};
  }
};

template <std::size_t... Slot>
std::vector<std::array<u64, max_arity + 1>> entry_table(std::index_sequence<Slot...>) {
  return {entry_points<Slot>::addresses()...};
}

u64 entry_address(std::size_t slot, std::size_t arity) {
  static const auto table = entry_table(std::make_index_sequence<max_functions>{});
  return table.at(slot).at(arity);
}

std::string guid_key(const efi_guid& g) { return std::string(reinterpret_cast<const char*>(g.bytes), 16); }

efi_guid read_guid(u64 address) {
  efi_guid g;
  std::memcpy(g.bytes, phys_to_ptr<const void>(address), 16);
  return g;
}

std::u16string read_u16string(u64 address) {
  std::u16string text;
  for (const u16* p = phys_to_ptr<const u16>(address); *p != 0; ++p) text.push_back(static_cast<char16_t>(*p));
  return text;
}

u64 read_u64(u64 address) { return load_u64(phys_to_ptr<const void>(address)); }
void write_u64(u64 address, u64 value) { store_u64(phys_to_ptr<void>(address), value); }
void write_u32(u64 address, u32 value) { store_u32(phys_to_ptr<void>(address), value); }

// Where a region ends, one past its last byte; a region may end at 2^64.
using wide_address = unsigned __int128;
// In 64 bits, the end of a region that reaches the top of the address space would wrap to 0 and
// the comparisons in carve and allocate_pages would go wrong; the 128-bit sum can hold 2^64.
wide_address end_of(const memory_region& r) { return wide_address{r.start} + wide_address{r.pages} * efi_page_bytes; }

std::vector<slot_kind> words(std::size_t n) { return std::vector<slot_kind>(n, slot_kind::word); }

// The bytes of the device-path nodes before the end node.
u64 device_path_bytes(u64 path) {
  u64 at = path;
  // Walks at most 512 nodes. A length shorter than the node header also ends the walk, since
  // adding it would not reach another node and a length of 0 would stay in place.
  for (int guard = 0; guard < 512; ++guard) {
    const auto* node = phys_to_ptr<const efi_device_path_node>(at);
    const u16 length = static_cast<u16>(node->length[0] | node->length[1] << 8);
    if ((node->type & 0x7f) == efi_device_path_end || length < sizeof(efi_device_path_node)) break;
    at += length;
  }
  return at - path;
}

}  // namespace

// ---- Construction ---------------------------------------------------------------------

firmware::firmware(firmware_word word, u64 arena_pages) : word_(word) {
  if (active != nullptr) throw std::logic_error("one fake firmware at a time");
  active = this;
  firmware_is_64bit = is_64bit() ? 1 : 0;
  boot_services_left = false;  // a new boot

  // The conventional memory: host pages, 2 MiB-aligned.
  arena_pages_ = arena_pages;
  // Two extra MiB leave room to round up: a mapping at 0x101000 gives an arena at 0x200000 and
  // still ends beyond the arena.
  const u64 mapped = map_memory(arena_pages * efi_page_bytes + two_mib);
  arena_start_ = (mapped + two_mib - 1) & ~(two_mib - 1);
  regions_.push_back({efi_conventional_memory, arena_start_, arena_pages, efi_memory_wb, true});

  // The pool has an arena of its own that no region describes, so pool calls here do not change
  // the memory map or its key.
  pool_next_ = map_memory(pool_arena_bytes);
  pool_end_ = pool_next_ + pool_arena_bytes;

  build_tables();
  image_handle_ = new_handle();

  machine.firmware32_handler = [this](u32 function, const std::array<u32, 8>& slots) {
    return run_32(function, slots);
  };
  fw_system_table = system_table_;
}

firmware::~firmware() {
  // The handler and the globals must not lead to an object or memory that is about to go, so they
  // are reset before the mappings are undone. active is released last, which lets the next
  // firmware be constructed.
  machine.firmware32_handler = nullptr;
  fw_system_table = 0;
  firmware_is_64bit = 1;
  boot_services_left = false;
  for (auto& [address, bytes] : mappings_) {
    BOOT_FAKE_UNPOISON(address, bytes);  // the next mapping there starts clean
    munmap(address, bytes);
  }
  active = nullptr;
}

void firmware::run_front_end(const std::function<void()>& body) const {
  // 32-bit calls carry pointers to local variables in 32-bit slots, so the stack has to lie below
  // 4 GiB; run_32 reports a failure when it does not. 64-bit code runs on the ordinary stack.
  if (is_64bit())
    body();
  else
    test::run_on_low_stack(body);
}

u64 firmware::map_memory(u64 bytes) {
  // MAP_32BIT keeps the simulated machine within reach of 32-bit pointers. The pages come zeroed,
  // which users of alloc_data rely on, and each mapping is noted so that the destructor can undo
  // it.
  const int low = is_64bit() ? 0 : MAP_32BIT;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | low, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("fake firmware: mmap failed");
  mappings_.push_back({p, bytes});
  const u64 address = ptr_to_phys(p);
  if (!is_64bit() && address + bytes > below_4g) throw std::runtime_error("fake firmware: memory above 4 GiB");
  return address;
}

u64 firmware::alloc_data(u64 bytes) {
  // A bump allocator for tables, interfaces, handles and tokens, rounded to 16 bytes: 20 bytes
  // take 32. Nothing is given back before the destructor, so space is not reused. A request that
  // does not fit the current chunk starts a new one and leaves the rest unused; one above 1 MiB
  // gets its own mapping.
  bytes = (bytes + 15) & ~u64{15};
  if (bytes > data_chunk_bytes) return map_memory(bytes);
  if (data_next_ + bytes > data_end_) {
    data_next_ = map_memory(data_chunk_bytes);
    data_end_ = data_next_ + data_chunk_bytes;
  }
  const u64 address = data_next_;
  data_next_ += bytes;
  return address;
}

u64 firmware::alloc_loader_data(u64 bytes) {
  // 5000 bytes become 2 pages. The block shows up in the memory map as backed loader data, so the
  // map key moves and a map fetched earlier is out of date.
  const u64 pages = (bytes + efi_page_bytes - 1) / efi_page_bytes;
  const u64 address = map_memory(pages * efi_page_bytes);
  regions_.push_back({efi_loader_data, address, pages, efi_memory_wb, true});
  normalise_regions();
  change_map();
  return address;
}

u64 firmware::read_word(u64 address) const {
  return is_64bit() ? read_u64(address) : load_u32(phys_to_ptr<const void>(address));
}

void firmware::write_word(u64 address, u64 value) {
  if (is_64bit()) {
    write_u64(address, value);
    return;
  }
  if (value >= below_4g) ADD_FAILURE() << "32-bit firmware cannot hold the word 0x" << std::hex << value;
  write_u32(address, static_cast<u32>(value));
}

// ---- Functions ----------------------------------------------------------------------

u64 firmware::add_function(const std::string& name, std::vector<slot_kind> kinds, function_body body,
                           bool returns_word) {
  const std::size_t slot = functions_.size();
  if (slot >= max_functions) throw std::logic_error("fake firmware: too many functions");
  if (kinds.size() > max_arity) throw std::logic_error("fake firmware: too many arguments");
  u64 address = 0;
  if (is_64bit()) {
    address = entry_address(slot, kinds.size());
  } else {
    // A 32-bit function has no code: the address of 16 fresh bytes serves as its token, and run_32
    // maps it back to the slot. The limit on kinds counts arguments; a wide one takes two of the
    // eight 32-bit slots.
    address = alloc_data(16);
    tokens_[static_cast<u32>(address)] = slot;
  }
  functions_.push_back({name, std::move(kinds), std::move(body), returns_word, false, false, address});
  return address;
}

u64 firmware::add_interface(u64 bytes64, u64 bytes32, const std::vector<std::pair<fw::member, u64>>& members) {
  const u64 interface = alloc_data(is_64bit() ? bytes64 : bytes32);
  // Members not listed stay 0 from alloc_data, so they hold no callable address.
  for (const auto& [m, function] : members) write_word(interface + (is_64bit() ? m.offset64 : m.offset32), function);
  return interface;
}

u64 firmware::service(const std::string& name, std::vector<slot_kind> kinds, function_body body) {
  const u64 address = add_function(name, std::move(kinds), std::move(body));
  functions_.back().boot_service = true;
  return address;
}

u64 firmware::run_64(std::size_t slot, std::vector<u64> args) {
  if (!firmware_is_64bit) ADD_FAILURE() << "a 64-bit firmware entry was called while the firmware is 32-bit";
  return run(slot, std::move(args), nullptr);
}

u32 firmware::run_32(u32 function, const std::array<u32, 8>& slots) {
  const u64 frame = ptr_to_phys(__builtin_frame_address(0));
  if (frame >= below_4g)
    ADD_FAILURE() << "call_firmware_32 ran on a stack above 4 GiB (0x" << std::hex << frame
                  << "): run the code under test with test::run_on_low_stack";
  if (firmware_is_64bit) ADD_FAILURE() << "call_firmware_32 was called while the firmware is 64-bit";
  const auto it = tokens_.find(function);
  if (it == tokens_.end()) {
    ADD_FAILURE() << "call_firmware_32 of 0x" << std::hex << function << ", no firmware function";
    return efi_status_32::unsupported;
  }
  const function_entry& entry = functions_[it->second];
  std::vector<u64> args;
  std::size_t n = 0;
  for (slot_kind kind : entry.kinds) {
    if (kind == slot_kind::wide) {
      // A wide argument takes two slots, low half first: 0x1000 and 0x1 make 0x100001000.
      args.push_back(u64{slots[n]} | u64{slots[n + 1]} << 32);
      n += 2;
    } else {
      args.push_back(slots[n]);
      n += 1;
    }
  }
  // Slots past the arguments must be zero, which helps to catch a caller that passes too many
  // arguments or splits a word-sized one in two.
  for (std::size_t i = n; i < slots.size(); ++i)
    if (slots[i] != 0) ADD_FAILURE() << entry.name << ": unused slot " << i + 1 << " is not zero";
  const u64 result = run(it->second, std::move(args), &slots);
  // Bodies answer with 64-bit status values. A function marked as returning a word is cut to 32
  // bits, while a status is folded to its 32-bit form, since a plain cut would lose the error bit
  // at the top.
  if (entry.returns_word) {
    if (result >= below_4g) ADD_FAILURE() << entry.name << " returned a word above 4 GiB";
    return static_cast<u32>(result);
  }
  return fold_efi_status(result);
}

u64 firmware::run(std::size_t slot, std::vector<u64> args, const std::array<u32, 8>* slots) {
  const function_entry& entry = functions_.at(slot);
  // Logged before anything else, so a call that is made to fail still counts.
  firmware_call_record record{entry.name, args, {}, slots != nullptr};
  if (slots != nullptr) record.slots = *slots;
  calls.push_back(record);

  // These two stay allowed because a refused ExitBootServices is answered by fetching the map
  // again and retrying. The flag is set inside the first ExitBootServices, so the check covers
  // calls after that attempt, refused or not.
  if (exit_boot_services_called && entry.boot_service && entry.name != "GetMemoryMap" &&
      entry.name != "ExitBootServices")
    ADD_FAILURE() << entry.name << " called after ExitBootServices";
  if (exit_boot_services_called && entry.console) ADD_FAILURE() << entry.name << " (console) called after ExitBootServices";

  auto action = actions_.find(entry.name);
  if (action != actions_.end() && !action->second.empty()) {
    // Taken off the queue before it runs, so an action that calls the same function does not
    // trigger itself again. Since the plan is looked up afterwards, an action can also use fail()
    // to decide the very call it precedes.
    const std::function<void()> next = action->second.front();
    action->second.erase(action->second.begin());
    if (next) next();
  }
  auto plan = planned_.find(entry.name);
  if (plan != planned_.end() && !plan->second.empty()) {
    const std::optional<efi_status> planned = plan->second.front();
    plan->second.erase(plan->second.begin());
    // A planned status replaces the body: nothing is allocated and no output is written. An empty
    // entry lets the call through.
    if (planned) return *planned;
  }
  // A copy, so that the callable lives through the call even if the body registers more functions
  // and thereby changes functions_.
  const function_body body = entry.body;
  return body(args);
}

void firmware::fail(const std::string& function, efi_status status, unsigned nth) {
  auto& plan = planned_[function];
  // nth counts from 1 and from this moment, not from the start of the test. With nth = 3 and an
  // empty plan, two empty entries come first, so two calls pass and the third gets the status.
  // Several plans for one function can be combined; the same nth overwrites.
  if (plan.size() < nth) plan.resize(nth);
  plan[nth - 1] = status;
}

void firmware::before_call(const std::string& function, std::function<void()> action, unsigned nth) {
  auto& plan = actions_[function];
  if (plan.size() < nth) plan.resize(nth);
  plan[nth - 1] = std::move(action);
}

unsigned firmware::count(const std::string& function) const {
  return static_cast<unsigned>(
      std::count_if(calls.begin(), calls.end(), [&](const firmware_call_record& c) { return c.function == function; }));
}

std::vector<firmware_call_record> firmware::calls_of(const std::string& function) const {
  std::vector<firmware_call_record> out;
  for (const auto& c : calls)
    if (c.function == function) out.push_back(c);
  return out;
}

// ---- Tables ---------------------------------------------------------------------------

void firmware::build_tables() {
  const bool w64 = is_64bit();
  // The macros below turn a field name into its offset in the layout of this word size, so the
  // same statements fill either layout.
  const auto at = [w64](fw::member m) { return u64{w64 ? m.offset64 : m.offset32}; };
#define BS(field) at(BOOT_FW_MEMBER(efi_boot_services_t, field))
#define RT(field) at(BOOT_FW_MEMBER(efi_runtime_services_t, field))
#define ST(field) at(BOOT_FW_MEMBER(efi_system_table_t, field))
#define CO(field) at(BOOT_FW_MEMBER(efi_simple_text_output_t, field))

  system_table_ = alloc_data(w64 ? sizeof(efi_system_table_64) : sizeof(efi_system_table_32));
  boot_services_ = alloc_data(w64 ? sizeof(efi_boot_services_64) : sizeof(efi_boot_services_32));
  runtime_services_ = alloc_data(w64 ? sizeof(efi_runtime_services_64) : sizeof(efi_runtime_services_32));
  configuration_array_ =
      alloc_data(configuration_capacity * (w64 ? sizeof(efi_configuration_table_64) : sizeof(efi_configuration_table_32)));

  auto* header = phys_to_ptr<efi_table_header>(system_table_);
  header->signature = efi_system_table_signature;
  header->revision = 0x20046;
  header->header_size = static_cast<u32>(w64 ? sizeof(efi_system_table_64) : sizeof(efi_system_table_32));
  phys_to_ptr<efi_table_header>(boot_services_)->signature = efi_boot_services_signature;
  phys_to_ptr<efi_table_header>(runtime_services_)->signature = efi_runtime_services_signature;

  static const char16_t vendor[] = u"Zelno test firmware";
  const u64 vendor_text = alloc_data(sizeof vendor);
  std::memcpy(phys_to_ptr<void>(vendor_text), vendor, sizeof vendor);
  write_word(system_table_ + ST(firmware_vendor), vendor_text);
  write_word(system_table_ + ST(boot_services), boot_services_);
  write_word(system_table_ + ST(runtime_services), runtime_services_);
  write_word(system_table_ + ST(configuration_table), configuration_array_);

  // Every boot-service entry is a function, so that a service nobody
  // simulates fails the test rather than jumping to 0.
  const u64 count64 = (sizeof(efi_boot_services_64) - sizeof(efi_table_header)) / 8;
  // The loop takes the entry count from the 64-bit layout and steps by the word size. Entry 2 sits
  // at 24 + 2 * 8 = 0x28 in 64-bit tables and at 24 + 2 * 4 = 0x20 in 32-bit ones. It has to run
  // before the assignments below, which overwrite the entries that are simulated.
  for (u64 i = 0; i < count64; ++i) {
    const u64 offset = sizeof(efi_table_header) + i * word_bytes();
    std::ostringstream name;
    name << "boot service at 0x" << std::hex << offset;
    write_word(boot_services_ + offset,
               service(name.str(), {}, [text = name.str()](const std::vector<u64>&) -> u64 {
                 ADD_FAILURE() << text << " is not simulated";
                 return efi64::unsupported;
               }));
  }

  write_word(boot_services_ + BS(allocate_pages),
             service("AllocatePages", words(4), [this](const std::vector<u64>& a) {
               return allocate_pages(static_cast<u32>(a[0]), static_cast<u32>(a[1]), a[2], a[3]);
             }));
  // A physical address is 64 bits wide on 32-bit firmware too, so it takes two slots; the page
  // count is a word.
  write_word(boot_services_ + BS(free_pages),
             service("FreePages", {slot_kind::wide, slot_kind::word},
                     [this](const std::vector<u64>& a) { return free_pages(a[0], a[1]); }));
  write_word(boot_services_ + BS(get_memory_map),
             service("GetMemoryMap", words(5), [this](const std::vector<u64>& a) {
               return get_memory_map(a[0], a[1], a[2], a[3], a[4]);
             }));
  write_word(boot_services_ + BS(allocate_pool),
             service("AllocatePool", words(3), [this](const std::vector<u64>& a) {
               return allocate_pool(static_cast<u32>(a[0]), a[1], a[2]);
             }));
  write_word(boot_services_ + BS(free_pool),
             service("FreePool", words(1), [this](const std::vector<u64>& a) { return free_pool(a[0]); }));
  write_word(boot_services_ + BS(create_event),
             service("CreateEvent", words(5), [this](const std::vector<u64>& a) -> u64 {
               const u64 event = alloc_data(16);
               events_[event] = {};
               write_word(a[4], event);
               return efi64::success;
             }));
  write_word(boot_services_ + BS(set_timer),
             service("SetTimer", {slot_kind::word, slot_kind::word, slot_kind::wide},
                     [this](const std::vector<u64>& a) -> u64 {
                       auto it = events_.find(a[0]);
                       if (it == events_.end()) return efi64::invalid_parameter;
                       it->second = {static_cast<u32>(a[1]), a[2]};
                       return efi64::success;
                     }));
  write_word(boot_services_ + BS(wait_for_event),
             service("WaitForEvent", words(3), [this](const std::vector<u64>& a) -> u64 {
               // Does not wait: timers do not run, and the test's wait_for_event_answer picks the
               // index that is signalled, 0 by default. The whole list is checked before it is
               // recorded, so a closed event fails the call and leaves waited_events alone.
               std::vector<u64> list;
               for (u64 i = 0; i < a[0]; ++i) list.push_back(read_word(a[1] + i * word_bytes()));
               for (u64 e : list)
                 if (!events_.count(e)) return efi64::invalid_parameter;
               waited_events.push_back(list);
               write_word(a[2], wait_for_event_answer ? wait_for_event_answer(list) : 0);
               return efi64::success;
             }));
  write_word(boot_services_ + BS(close_event),
             service("CloseEvent", words(1), [this](const std::vector<u64>& a) -> u64 {
               return events_.erase(a[0]) ? efi64::success : efi64::invalid_parameter;
             }));
  write_word(boot_services_ + BS(handle_protocol),
             service("HandleProtocol", words(3), [this](const std::vector<u64>& a) -> u64 {
               const efi_guid guid = read_guid(a[1]);
               // Entries are searched in the order of installation, so the first wins when a
               // handle carries a GUID twice.
               for (const auto& [handle, g, interface] : protocols_)
                 if (handle == a[0] && g == guid) {
                   write_word(a[2], interface);
                   return efi64::success;
                 }
               return efi64::unsupported;
             }));
  write_word(boot_services_ + BS(locate_device_path),
             service("LocateDevicePath", words(3), [this](const std::vector<u64>& a) {
               return locate_device_path(a[0], a[1], a[2]);
             }));
  write_word(boot_services_ + BS(install_configuration_table),
             service("InstallConfigurationTable", words(2), [this](const std::vector<u64>& a) -> u64 {
               const efi_guid guid = read_guid(a[0]);
               auto it = std::find_if(configuration_.begin(), configuration_.end(),
                                      [&](const auto& entry) { return entry.first == guid; });
               // A null table removes the entry, a known GUID has its pointer replaced in place,
               // and a new one is appended while there is room. The array is then written out
               // again, because removal shifts the later entries.
               if (a[1] == 0) {
                 if (it == configuration_.end()) return efi64::not_found;
                 configuration_.erase(it);
               } else if (it != configuration_.end()) {
                 it->second = a[1];
               } else {
                 if (configuration_.size() == configuration_capacity) return efi64::out_of_resources;
                 configuration_.push_back({guid, a[1]});
               }
               publish_configuration_tables();
               return efi64::success;
             }));
  // Exit returns here, so the code under test goes on after the call. The status is kept in its
  // 64-bit form for both word sizes, which lets tests compare against one set of constants.
  write_word(boot_services_ + BS(exit), service("Exit", words(4), [this](const std::vector<u64>& a) -> u64 {
               exit_status = is_64bit() ? a[1] : widen_efi_status(static_cast<u32>(a[1]));
               return efi64::success;
             }));
  write_word(boot_services_ + BS(exit_boot_services),
             service("ExitBootServices", words(2),
                     [this](const std::vector<u64>& a) { return exit_boot_services(a[0], a[1]); }));
  write_word(boot_services_ + BS(stall), service("Stall", words(1), [this](const std::vector<u64>& a) -> u64 {
               stalled_microseconds += a[0];
               return efi64::success;
             }));
  write_word(boot_services_ + BS(disconnect_controller),
             service("DisconnectController", words(3), [this](const std::vector<u64>& a) -> u64 {
               disconnected.push_back({a[0], a[1], a[2]});
               return efi64::success;
             }));
  write_word(boot_services_ + BS(locate_handle_buffer),
             service("LocateHandleBuffer", words(5), [this](const std::vector<u64>& a) {
               return locate_handle_buffer(static_cast<u32>(a[0]), a[1], a[3], a[4]);
             }));
  write_word(boot_services_ + BS(locate_protocol),
             service("LocateProtocol", words(3), [this](const std::vector<u64>& a) -> u64 {
               const efi_guid guid = read_guid(a[0]);
               for (const auto& [handle, g, interface] : protocols_)
                 if (g == guid) {
                   write_word(a[2], interface);
                   return efi64::success;
                 }
               write_word(a[2], 0);
               return efi64::not_found;
             }));

  // Runtime services: the variables; the rest is not simulated.
  const u64 no_runtime = add_function("runtime service", {}, [](const std::vector<u64>&) -> u64 {
    ADD_FAILURE() << "this runtime service is not simulated";
    return efi64::unsupported;
  });
  const u64 runtime_count = (sizeof(efi_runtime_services_64) - sizeof(efi_table_header)) / 8;
  // One shared function fills each runtime entry first; the two variable services then take their
  // places. Unlike boot services these are added with add_function, so run() accepts them after
  // ExitBootServices.
  for (u64 i = 0; i < runtime_count; ++i)
    write_word(runtime_services_ + sizeof(efi_table_header) + i * word_bytes(), no_runtime);
  write_word(runtime_services_ + RT(get_variable),
             add_function("GetVariable", words(5), [this](const std::vector<u64>& a) {
               return get_variable(a[0], a[1], a[2], a[3], a[4]);
             }));
  write_word(runtime_services_ + RT(set_variable),
             add_function("SetVariable", words(5), [this](const std::vector<u64>& a) {
               return set_variable(a[0], a[1], static_cast<u32>(a[2]), a[3], a[4]);
             }));

  // ConOut: OutputString captured; the other members succeed and do nothing.
  const auto console = [this](const std::string& name, std::size_t arity, function_body body) {
    const u64 address = add_function(name, words(arity), std::move(body));
    functions_.back().console = true;
    return address;
  };
  const auto nothing = [](const std::vector<u64>&) -> u64 { return efi64::success; };
  con_out_ = alloc_data(w64 ? sizeof(efi_simple_text_output_64) : sizeof(efi_simple_text_output_32));
  write_word(con_out_ + CO(reset), console("ConOut.Reset", 2, nothing));
  write_word(con_out_ + CO(output_string),
             console("ConOut.OutputString", 2, [this](const std::vector<u64>& a) -> u64 {
               if (a[0] != con_out_) ADD_FAILURE() << "OutputString without its interface first";
               con_out_writes.push_back(read_u16string(a[1]));
               con_out_text += con_out_writes.back();
               return efi64::success;
             }));
  write_word(con_out_ + CO(set_attribute), console("ConOut.SetAttribute", 2, nothing));
  write_word(con_out_ + CO(clear_screen), console("ConOut.ClearScreen", 1, nothing));
  write_word(con_out_ + CO(enable_cursor), console("ConOut.EnableCursor", 2, nothing));
  write_word(system_table_ + ST(con_out), con_out_);
  write_word(system_table_ + ST(console_out_handle), new_handle());
#undef BS
#undef RT
#undef ST
#undef CO
}

void firmware::publish_configuration_tables() {
  const u64 entry = is_64bit() ? sizeof(efi_configuration_table_64) : sizeof(efi_configuration_table_32);
  // An entry is the 16 GUID bytes and one word: 24 bytes apart in 64-bit, 20 in 32-bit. Entries
  // past the count keep their old bytes after a removal, so a reader has to go by
  // number_of_table_entries.
  for (std::size_t i = 0; i < configuration_.size(); ++i) {
    std::memcpy(phys_to_ptr<void>(configuration_array_ + i * entry), configuration_[i].first.bytes, 16);
    write_word(configuration_array_ + i * entry + 16, configuration_[i].second);
  }
  const fw::member count = BOOT_FW_MEMBER(efi_system_table_t, number_of_table_entries);
  write_word(system_table_ + (is_64bit() ? count.offset64 : count.offset32), configuration_.size());
}

std::optional<u64> firmware::configuration_table(const efi_guid& guid) const {
  for (const auto& [g, table] : configuration_)
    if (g == guid) return table;
  return std::nullopt;
}

u64 firmware::configuration_table_count() const { return configuration_.size(); }

void firmware::add_configuration_table(const efi_guid& guid, u64 table) {
  if (configuration_.size() == configuration_capacity) throw std::logic_error("fake firmware: configuration table full");
  // Unlike InstallConfigurationTable this does not look for the GUID, so a test can publish it
  // twice; configuration_table() then answers with the first.
  configuration_.push_back({guid, table});
  publish_configuration_tables();
}

// ---- DXE services and the memory-attribute protocol ------------------------------

u64 firmware::install_dxe_services(u64 signature) {
  const std::vector<slot_kind> address_and_pointer{slot_kind::wide, slot_kind::word};
  const u64 get = service("GetMemorySpaceDescriptor", address_and_pointer, [this](const std::vector<u64>& a) -> u64 {
    std::optional<gcd_space> found;
    if (gcd_answer) {
      found = gcd_answer(a[0]);
    } else {
      for (const gcd_space& g : gcd)
        if (a[0] >= g.base && a[0] - g.base < g.length) {
          found = g;
          break;
        }
    }
    if (!found) return efi64::not_found;
    // The descriptor in this word size's layout; the handles stay 0.
    const u64 d = a[1];
    std::memset(phys_to_ptr<void>(d), 0, is_64bit() ? sizeof(efi_gcd_memory_space_descriptor_64)
                                                   : sizeof(efi_gcd_memory_space_descriptor_32));
    // The 64-bit structure's offsets serve both layouts, because the fields written here have
    // fixed widths and come before the handles.
    write_u64(d + offsetof(efi_gcd_memory_space_descriptor_64, base_address), found->base);
    write_u64(d + offsetof(efi_gcd_memory_space_descriptor_64, length), found->length);
    write_u64(d + offsetof(efi_gcd_memory_space_descriptor_64, attributes), found->attributes);
    write_u32(d + offsetof(efi_gcd_memory_space_descriptor_64, gcd_memory_type), found->type);
    return efi64::success;
  });
  const u64 set = service("SetMemorySpaceAttributes", {slot_kind::wide, slot_kind::wide, slot_kind::wide},
                          [this](const std::vector<u64>& a) -> u64 {
                            attribute_changes.push_back({"SetMemorySpaceAttributes", a[0], a[1], a[2]});
                            return efi64::success;
                          });
  const u64 table = add_interface(sizeof(efi_dxe_services_64), sizeof(efi_dxe_services_32),
                                  {{BOOT_FW_MEMBER(efi_dxe_services_t, get_memory_space_descriptor), get},
                                   {BOOT_FW_MEMBER(efi_dxe_services_t, set_memory_space_attributes), set}});
  write_u64(table, signature);
  add_configuration_table(dxe_services_table_guid, table);
  return table;
}

u64 firmware::install_memory_attribute_protocol() {
  // Allocated before the functions are made, since their bodies compare the first argument with
  // this address. The 64-bit size is enough for either layout.
  const u64 interface = alloc_data(sizeof(efi_memory_attribute_64));
  const std::vector<slot_kind> range{slot_kind::word, slot_kind::wide, slot_kind::wide, slot_kind::wide};
  const auto change = [this, interface](const std::string& name) {
    return service(name, {slot_kind::word, slot_kind::wide, slot_kind::wide, slot_kind::wide},
                   [this, interface, name](const std::vector<u64>& a) -> u64 {
                     if (a[0] != interface) ADD_FAILURE() << name << " without its interface first";
                     // memory_attributes is not changed by these calls, so GetMemoryAttributes
                     // keeps giving the value the test set.
                     attribute_changes.push_back({name, a[1], a[2], a[3]});
                     return efi64::success;
                   });
  };
  const u64 get = service("GetMemoryAttributes", range, [this, interface](const std::vector<u64>& a) -> u64 {
    if (a[0] != interface) ADD_FAILURE() << "GetMemoryAttributes without its interface first";
    write_u64(a[3], memory_attributes);  // a UINT64 on both word sizes
    return efi64::success;
  });
  const fw::member members[] = {BOOT_FW_MEMBER(efi_memory_attribute_t, get_memory_attributes),
                                BOOT_FW_MEMBER(efi_memory_attribute_t, set_memory_attributes),
                                BOOT_FW_MEMBER(efi_memory_attribute_t, clear_memory_attributes)};
  const u64 functions[] = {get, change("SetMemoryAttributes"), change("ClearMemoryAttributes")};
  for (int i = 0; i < 3; ++i)
    write_word(interface + (is_64bit() ? members[i].offset64 : members[i].offset32), functions[i]);
  install_protocol(new_handle(), efi_memory_attribute_protocol_guid, interface);
  return interface;
}

// ---- Memory map ------------------------------------------------------------------------

void firmware::add_region(u32 type, u64 start, u64 pages, u64 attribute) {
  // The last field marks the region as not backed by host memory. Conventional memory added this
  // way can be allocated by exact address, but requests that leave the address open skip it.
  regions_.push_back({type, start, pages, attribute, false});
  normalise_regions();
  change_map();
}

void firmware::clear_regions() {
  regions_.clear();
  change_map();
}

std::vector<memory_region> firmware::regions() const { return regions_; }

// Each change moves the key by one; ExitBootServices accepts the current value and no other.
void firmware::change_map() { ++map_key_; }

void firmware::normalise_regions() {
  std::sort(regions_.begin(), regions_.end(), [](const auto& x, const auto& y) { return x.start < y.start; });
  std::vector<memory_region> merged;
  for (const auto& r : regions_) {
    if (!merged.empty()) {
      memory_region& last = merged.back();
      // Neighbours merge if type, attribute and backed agree. backed matters because an allocation
      // taken from a merged region must be writable throughout. Merging after a free lets the map
      // return to the shape it had before the allocation.
      if (last.type == r.type && last.attribute == r.attribute && last.backed == r.backed &&
          end_of(last) == r.start) {
        last.pages += r.pages;
        continue;
      }
    }
    merged.push_back(r);
  }
  regions_ = merged;
}

// Gives [start, start + pages) the type `type`; the range lies inside one region.
void firmware::carve(u64 start, u64 pages, u32 type) {
  const wide_address end = wide_address{start} + wide_address{pages} * efi_page_bytes;
  for (std::size_t i = 0; i < regions_.size(); ++i) {
    const memory_region r = regions_[i];
    const wide_address r_end = end_of(r);
    if (start < r.start || end > r_end) continue;
    std::vector<memory_region> parts;
    // The region is replaced by up to three parts, the outer two keeping its type. Taking pages 16
    // to 19 of a 100-page region leaves 16 pages, the 4 carved ones and 80 pages.
    if (start > r.start) parts.push_back({r.type, r.start, (start - r.start) / efi_page_bytes, r.attribute, r.backed});
    parts.push_back({type, start, pages, r.attribute, r.backed});
    if (end < r_end)
      parts.push_back({r.type, static_cast<u64>(end), static_cast<u64>((r_end - end) / efi_page_bytes), r.attribute,
                       r.backed});
    regions_.erase(regions_.begin() + static_cast<std::ptrdiff_t>(i));
    regions_.insert(regions_.end(), parts.begin(), parts.end());
    normalise_regions();
    change_map();
    return;
  }
  throw std::logic_error("fake firmware: carve outside the map");
}

efi_status firmware::allocate_pages(u32 allocate_type, u32 memory_type, u64 pages, u64 address_pointer) {
  if (pages == 0 || address_pointer == 0 || memory_type >= efi_max_memory_type) return efi64::invalid_parameter;
  // Beyond 2^52 - 1 pages, the byte count below would overflow 64 bits.
  if (pages > (~u64{0} >> 12)) return efi64::out_of_resources;
  page_requests.push_back({allocate_type, memory_type, pages, read_u64(address_pointer)});
  const u64 bytes = pages * efi_page_bytes;
  u64 chosen = 0;
  bool found = false;
  if (allocate_type == efi_allocate_address) {
    const u64 wanted = read_u64(address_pointer);
    if ((wanted & (efi_page_bytes - 1)) != 0) return efi64::invalid_parameter;
    // The whole range has to lie in one conventional region, which need not be backed by host
    // memory, so a test can offer addresses that exist just in the map.
    for (const auto& r : regions_)
      if (r.type == efi_conventional_memory && wanted >= r.start && wide_address{wanted} + bytes <= end_of(r)) {
        chosen = wanted;
        found = true;
      }
  } else if (allocate_type == efi_allocate_any_pages || allocate_type == efi_allocate_max_address) {
    const u64 limit = allocate_type == efi_allocate_any_pages ? ~u64{0} : read_u64(address_pointer);
    // From the top down, in host memory only (the code under test writes
    // into what it gets).
    for (auto r = regions_.rbegin(); r != regions_.rend() && !found; ++r) {
      if (r->type != efi_conventional_memory || !r->backed || r->pages < pages) continue;
      wide_address top = end_of(*r);
      // The limit is the highest address that may be used, so the end is limit + 1 rounded down to
      // a page. For a limit of 0x12345678 that gives 0x12345000, and two pages then start at
      // 0x12343000. In 128 bits, limit + 1 is right for a limit of all ones as well.
      if (top > wide_address{limit} + 1) top = (wide_address{limit} + 1) & ~wide_address{efi_page_bytes - 1};
      // Also skips a region that lies wholly above the limit, where top is now below its start.
      if (top < wide_address{r->start} + bytes) continue;
      chosen = static_cast<u64>(top - bytes);
      found = true;
    }
  } else {
    return efi64::invalid_parameter;
  }
  if (!found) return efi64::not_found;
  carve(chosen, pages, memory_type);
  pages_[chosen] = {pages, memory_type};
  write_u64(address_pointer, chosen);
  return efi64::success;
}

efi_status firmware::free_pages(u64 address, u64 pages) {
  auto it = pages_.find(address);
  // A block has to be freed whole and with its own page count. A partial or repeated free is a
  // test failure as well as an error status.
  if (it == pages_.end() || it->second.pages != pages) {
    ADD_FAILURE() << "FreePages(0x" << std::hex << address << ", " << std::dec << pages
                  << ") frees nothing that was allocated";
    return efi64::not_found;
  }
  pages_.erase(it);
  carve(address, pages, efi_conventional_memory);
  return efi64::success;
}

efi_status firmware::get_memory_map(u64 size_pointer, u64 map, u64 key_pointer, u64 descriptor_size_pointer,
                                    u64 version_pointer) {
  if (size_pointer == 0) return efi64::invalid_parameter;
  const u64 room = read_word(size_pointer);
  const u64 needed = regions_.size() * descriptor_size;
  if (descriptor_size_pointer != 0) write_word(descriptor_size_pointer, descriptor_size);
  if (version_pointer != 0) write_u32(version_pointer, descriptor_version);
  // A null buffer is treated like one that is too small: the caller gets the size needed now, but
  // no key.
  if (room < needed || map == 0) {
    write_word(size_pointer, needed);
    if (grow_map_after_probe > 0) {
      // The size was already written, so it is short by the regions added here. With 3 regions of
      // 48 bytes the caller hears 144, and after growth by 2 the next call needs 240. The one-page
      // regions start two pages apart so that they do not merge with each other, and the counter
      // is reset, so this happens once.
      for (unsigned i = 0; i < grow_map_after_probe; ++i) {
        regions_.push_back({efi_reserved_memory, phantom_next_, 1, 0, false});
        phantom_next_ += 2 * efi_page_bytes;
      }
      grow_map_after_probe = 0;
      change_map();
    }
    return efi64::buffer_too_small;
  }
  // descriptor_size is the stride and may differ from the structure's size. With a stride of 48
  // and a 40-byte structure, the last 8 bytes of each entry stay 0; code that steps by its own
  // structure size reads wrong entries.
  const u64 written = std::min<u64>(descriptor_size, sizeof(efi_memory_descriptor));
  for (std::size_t i = 0; i < regions_.size(); ++i) {
    const memory_region& r = regions_[i];
    efi_memory_descriptor d{r.type, 0, r.start, 0, r.pages, r.attribute};
    u8* out = phys_to_ptr<u8>(map + i * descriptor_size);
    std::memset(out, 0, descriptor_size);
    std::memcpy(out, &d, written);
  }
  write_word(size_pointer, needed);
  if (key_pointer != 0) write_word(key_pointer, map_key_);
  return efi64::success;
}

u64 firmware::new_pool_block(u64 bytes, u32 memory_type) {
  const u64 rounded = (bytes + 15) & ~u64{15};
  if (rounded < bytes || pool_next_ + rounded + 16 > pool_end_) return 0;
  const u64 block = pool_next_;
  // Each block is followed by at least 16 bytes that no one may touch, so
  // that the sanitizer sees any access past a block's end.
  pool_next_ += rounded + 16;
  // For 20 bytes, rounded is 32: the next block starts 48 bytes on and the 28 bytes from offset 20
  // are poisoned. A block of 0 bytes still gets an address of its own.
  BOOT_FAKE_POISON(phys_to_ptr<void>(block + bytes), rounded + 16 - bytes);
  // Fresh pool is not zero: the code under test must not rely on it.
  std::memset(phys_to_ptr<void>(block), 0xa5, bytes);
  pool_[block] = {bytes, memory_type};
  return block;
}

efi_status firmware::allocate_pool(u32 memory_type, u64 bytes, u64 buffer_pointer) {
  if (buffer_pointer == 0 || memory_type >= efi_max_memory_type) return efi64::invalid_parameter;
  const u64 block = new_pool_block(bytes, memory_type);
  if (block == 0) return efi64::out_of_resources;
  write_word(buffer_pointer, block);
  return efi64::success;
}

efi_status firmware::free_pool(u64 buffer) {
  const auto it = pool_.find(buffer);
  if (it == pool_.end()) {
    ADD_FAILURE() << "FreePool(0x" << std::hex << buffer << ") frees no pool block";
    return efi64::invalid_parameter;
  }
  const u8* bytes = phys_to_ptr<const u8>(buffer);
  // The contents are copied as they are at the moment of the free, so a test can check what was
  // left in the block. Erasing the entry makes a second FreePool of it a failure.
  freed_pool.push_back({buffer, it->second.bytes, it->second.memory_type,
                        std::vector<u8>(bytes, bytes + it->second.bytes)});
  pool_.erase(it);
  return efi64::success;
}

efi_status firmware::exit_boot_services(u64 handle, u64 key) {
  // Set before the checks, so that even a refused attempt limits what may be called next.
  exit_boot_services_called = true;
  if (handle != image_handle_) return efi64::invalid_parameter;
  if (reject_exit_boot_services > 0) {
    --reject_exit_boot_services;
    // A refusal that the test asked for also changes the map, so retrying with the old key fails:
    // the caller must fetch the map anew. With reject_exit_boot_services = 1, the second attempt
    // succeeds if it does.
    regions_.push_back({efi_reserved_memory, phantom_next_, 1, 0, false});
    phantom_next_ += 2 * efi_page_bytes;
    change_map();
    return efi64::invalid_parameter;
  }
  if (key != map_key_) return efi64::invalid_parameter;
  boot_services_exited = true;
  return efi64::success;
}

// ---- Protocols ---------------------------------------------------------------------------

u64 firmware::allocate_pool_block(u64 bytes) { return new_pool_block(bytes, efi_boot_services_data); }

u64 firmware::new_event() {
  const u64 event = alloc_data(16);
  events_[event] = {};
  return event;
}

u64 firmware::new_handle() {
  const u64 handle = alloc_data(16);
  handles_.push_back(handle);
  return handle;
}

void firmware::install_protocol(u64 handle, const efi_guid& guid, u64 interface) {
  protocols_.emplace_back(handle, guid, interface);
}

efi_status firmware::locate_handle_buffer(u32 search_type, u64 guid_pointer, u64 count_pointer,
                                          u64 buffer_pointer) {
  std::vector<u64> found;
  if (search_type == efi_locate_all_handles) {
    found = handles_;
  } else if (search_type == efi_locate_by_protocol) {
    const efi_guid guid = read_guid(guid_pointer);
    for (const auto& [handle, g, interface] : protocols_)
      if (g == guid && std::find(found.begin(), found.end(), handle) == found.end()) found.push_back(handle);
  } else {
    return efi64::invalid_parameter;
  }
  if (found.empty()) return efi64::not_found;
  // The array comes from the pool, as the caller has to release it with FreePool. This direct call
  // leaves no AllocatePool record and uses up no failure planned for AllocatePool.
  const u64 block = new_pool_block(found.size() * word_bytes(), efi_boot_services_data);
  if (block == 0) return efi64::out_of_resources;
  for (std::size_t i = 0; i < found.size(); ++i) write_word(block + i * word_bytes(), found[i]);
  write_word(count_pointer, found.size());
  write_word(buffer_pointer, block);
  return efi64::success;
}

efi_status firmware::locate_device_path(u64 guid_pointer, u64 path_pointer, u64 device_pointer) {
  if (path_pointer == 0 || device_pointer == 0) return efi64::invalid_parameter;
  const efi_guid guid = read_guid(guid_pointer);
  const u64 path = read_word(path_pointer);
  const u64 path_bytes = device_path_bytes(path);
  u64 best_handle = 0, best_bytes = 0;
  bool found = false;
  for (const auto& [handle, g, interface] : protocols_) {
    if (g != guid) continue;
    for (const auto& [h2, g2, device_path] : protocols_) {
      if (h2 != handle || g2 != efi_device_path_protocol_guid) continue;
      const u64 bytes = device_path_bytes(device_path);
      // A candidate must be a whole prefix of the path asked for; the length check comes first so
      // that the comparison stays inside that path.
      if (bytes > path_bytes || std::memcmp(phys_to_ptr<void>(path), phys_to_ptr<void>(device_path), bytes) != 0)
        continue;
      // The longest prefix wins and the first one stays on a tie. found is needed besides
      // best_bytes, since a device path with no nodes matches with 0 bytes.
      if (!found || bytes > best_bytes) {
        best_handle = handle;
        best_bytes = bytes;
        found = true;
      }
    }
  }
  if (!found) return efi64::not_found;
  write_word(device_pointer, best_handle);
  // The caller's path pointer moves past the matched part. If two handles match 12 and 20 bytes,
  // the second is chosen and the path advances by 20.
  write_word(path_pointer, path + best_bytes);
  return efi64::success;
}

// ---- Variables ---------------------------------------------------------------------------

void firmware::put_variable(const std::u16string& name, const efi_guid& vendor, u32 attributes,
                            std::vector<u8> data) {
  for (auto& [key, value] : variables_)
    if (key.first == name && key.second == vendor) {
      value = {attributes, std::move(data)};
      return;
    }
  variables_.push_back({{name, vendor}, {attributes, std::move(data)}});
}

std::optional<firmware_variable> firmware::variable(const std::u16string& name, const efi_guid& vendor) const {
  for (const auto& [key, value] : variables_)
    if (key.first == name && key.second == vendor) return value;
  return std::nullopt;
}

efi_status firmware::get_variable(u64 name, u64 guid, u64 attributes_pointer, u64 size_pointer, u64 data) {
  if (name == 0 || guid == 0 || size_pointer == 0) return efi64::invalid_parameter;
  // Failures go by name alone, whatever the vendor GUID, and come before the lookup, so they hit
  // names that do not exist as well.
  if (const auto failure = variable_read_failures_.find(read_u16string(name));
      failure != variable_read_failures_.end())
    return failure->second;
  const auto v = variable(read_u16string(name), read_guid(guid));
  if (!v) return efi64::not_found;
  const u64 room = read_word(size_pointer);
  // The true size is stored on success and on EFI_BUFFER_TOO_SMALL, so a query with size 0 learns
  // it. The attributes are written on success only.
  write_word(size_pointer, v->data.size());
  if (room < v->data.size() || data == 0) return efi64::buffer_too_small;
  std::memcpy(phys_to_ptr<void>(data), v->data.data(), v->data.size());
  if (attributes_pointer != 0) write_u32(attributes_pointer, v->attributes);
  return efi64::success;
}

efi_status firmware::set_variable(u64 name, u64 guid, u32 attributes, u64 bytes, u64 data) {
  if (name == 0 || guid == 0) return efi64::invalid_parameter;
  const std::u16string n = read_u16string(name);
  const efi_guid g = read_guid(guid);
  if (const auto failure = variable_write_failures_.find(n); failure != variable_write_failures_.end())
    return failure->second;
  // No data or no attributes means delete; deleting a variable that does not exist is
  // EFI_NOT_FOUND.
  if (bytes == 0 || attributes == 0) {
    for (auto it = variables_.begin(); it != variables_.end(); ++it)
      if (it->first.first == n && it->first.second == g) {
        variables_.erase(it);
        return efi64::success;
      }
    return efi64::not_found;
  }
  const u8* p = phys_to_ptr<const u8>(data);
  put_variable(n, g, attributes, std::vector<u8>(p, p + bytes));
  return efi64::success;
}

// ---- Variable failures and pool blocks ---------------------------------------------------

void firmware::fail_variable_read(const std::u16string& name, efi_status status) {
  // Unlike a plan made with fail(), this stays in force for each later read of the name.
  variable_read_failures_[name] = status;
}

void firmware::fail_variable_write(const std::u16string& name, efi_status status) {
  variable_write_failures_[name] = status;
}

u64 firmware::pool_block(u64 bytes, u32 memory_type) {
  const u64 block = new_pool_block(bytes, memory_type);
  if (block == 0) throw std::logic_error("fake firmware: the pool is full");
  return block;
}

// ---- Console -------------------------------------------------------------------------------

std::string firmware::con_out_utf8() const {
  std::string out;
  for (std::size_t i = 0; i < con_out_text.size(); ++i) {
    u32 c = con_out_text[i];
    // A high surrogate followed by a low one is joined and both units are consumed: 0xd83d 0xde00
    // becomes 0x1f600. A lone surrogate is kept and written as three bytes.
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < con_out_text.size() && con_out_text[i + 1] >= 0xdc00 &&
        con_out_text[i + 1] < 0xe000)
      c = 0x10000 + ((c - 0xd800) << 10) + (con_out_text[++i] - 0xdc00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

}  // namespace boot::fake

// The jump into the kernel, caught: the flow under test ends here.
extern "C" void efi_enter_kernel(boot::u64 entry, boot::handoff_block* block) {
  // Throwing keeps the call from returning, as the real jump does not return, and unwinds the
  // front end to the test. Objects on the unwound stack are gone by then; entry and block travel
  // as plain addresses.
  throw boot::fake::kernel_entered{entry, reinterpret_cast<boot::u64>(block)};
}
