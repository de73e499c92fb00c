/*
 * Plays the host side of an SEV-SNP guest through handlers installed on the fake machine. On
 * VMGEXIT the GHCB MSR decides the path: a page address leads to answer_exit, which takes inputs
 * from that page and writes results back into it, while any other value is a request whose answer
 * replaces the MSR. Page-state requests, PVALIDATE and SVSM calls work on the same hv.rmp, so by
 * default a page must be made private before it can be validated. Tests steer the answers through
 * hv and read what happened from its log.
 */
#include "tests/fake/fake_hypervisor.h"

#include <cstring>

#include "boot/runtime/x86_arch.h"
#include "tests/fake/fake_machine.h"

namespace boot::fake {

hypervisor hv;

namespace {

// An override answers first, and an empty answer from it falls through to the model. A page that
// already has the wanted state gives status 0 with the unchanged flag set, which callers must tell
// apart from a real change.
hw::pvalidate_result rmp_pvalidate(u64 address, u32 size, u32 validate) {
  if (hv.pvalidate_override) {
    if (const auto answer = hv.pvalidate_override(address, size, validate)) return *answer;
  }
  if (size != 0) return {6, false};
  hypervisor::rmp_entry& e = hv.rmp[address >> 12];
  if (!e.assigned) return {1, false};
  if (e.validated == (validate != 0)) return {0, true};
  e.validated = validate != 0;
  return {0, false};
}

// Fits both results into one log field: status in the low half, the unchanged flag in bit 32.
// Success without a change is therefore 0x100000000.
u64 packed(hw::pvalidate_result r) { return r.status | (u64{r.unchanged} << 32); }

void run_svsm() {
  hypervisor& h = hv;
  hw::svsm_regs& regs = machine.svsm_registers;
  if (machine.interrupts_enabled) ++h.svsm_calls_with_interrupts;
  const u64 call = regs.rax;
  u64 result = 0;
  // A queued answer replaces the whole call: no request is read and no page changes.
  if (!h.svsm_answers.empty()) {
    result = h.svsm_answers.front();
    h.svsm_answers.pop_front();
  } else if (call == 1) {
    // The request at rcx holds a 16-bit count, a 16-bit index to start from and 8-byte entries
    // from offset 8. With count 3 and next 1, entries 1 and 2 are handled; the first nonzero
    // result ends the loop.
    const u8* request = reinterpret_cast<const u8*>(static_cast<uintptr_t>(regs.rcx));
    u16 count, next;
    std::memcpy(&count, request, 2);
    std::memcpy(&next, request + 2, 2);
    for (u32 i = next; i < count && result == 0; ++i) {
      u64 entry;
      std::memcpy(&entry, request + 8 + 8 * i, 8);
      // Bits 0-1 of an entry are the page size, bit 2 is the wanted validation state and the rest
      // above bit 11 is the address: 0x7004 validates the 4 KiB page at 0x7000.
      const hw::pvalidate_result r =
          rmp_pvalidate(entry & ~u64{0xfff}, entry & 3, (entry >> 2) & 1);
      h.log.push_back({hv_op::svsm_pvalidate, entry, 0, packed(r)});
      if (r.status != 0)
        result = 0x80001000 | r.status;
      else if (r.unchanged && (entry & 8) == 0)
        result = 0x80001010;
    }
  } else {
    result = 0x80000002;  // unsupported call
  }
  h.log.push_back({hv_op::svsm_call, call, regs.rcx, result});
  regs.rax = result;
  const u64 caa = h.svsm_caa != 0 ? h.svsm_caa : machine.msrs[x86::msr::svsm_caa];
  // Clearing the first byte of the calling area tells the guest that its call was taken. With
  // svsm_leave_pending the byte stays, as if the call had not been served.
  if (!h.svsm_leave_pending && caa != 0) *reinterpret_cast<u8*>(static_cast<uintptr_t>(caa)) = 0;
}

// The low 12 bits select the request, and an answered one comes back with its response code there,
// such as 0x005 for 0x004. Termination and unknown requests return unchanged.
u64 answer_msr(u64 request) {
  hypervisor& h = hv;
  const u64 code = request & 0xfff;
  switch (code) {
    case 0x002:
      h.log.push_back({hv_op::sev_info, request});
      // Maximum version 2, minimum version 1 and C-bit 51 give 0x0002000133000001.
      return (u64{h.max_version} << 48) | (u64{h.min_version} << 32) |
             (u64{h.cbit_position} << 24) | 0x001;
    case 0x004: {
      // The leaf is in the high half and the register number in bits 30-31: 0x740000004 asks for
      // EBX of leaf 7. The request has no room for a subleaf, so only subleaf 0 is looked up, and
      // an unlisted leaf reads as zeros.
      const u32 leaf = static_cast<u32>(request >> 32);
      const u64 reg = (request >> 30) & 3;
      h.log.push_back({hv_op::cpuid, leaf, reg});
      const auto it = h.cpuid.find({leaf, 0});
      const hw::cpuid_regs r = it == h.cpuid.end() ? hw::cpuid_regs{} : it->second;
      const u32 values[4] = {r.eax, r.ebx, r.ecx, r.edx};
      return (u64{values[reg]} << 32) | 0x005;
    }
    case 0x012: {
      const u64 page = request >> 12;
      h.log.push_back({hv_op::register_gpa, page});
      h.registered_gpa = page;
      if (h.register_gpa_reply) return *h.register_gpa_reply;
      return (page << 12) | 0x013;
    }
    case 0x014: {
      // The page number takes 40 bits from bit 12 and the operation 4 bits from bit 52:
      // 0x0010000000005014 is operation 1 on page 5.
      const u64 page = (request >> 12) & ((u64{1} << 40) - 1);
      const u64 op = (request >> 52) & 0xf;
      h.log.push_back({hv_op::page_state, page, op});
      // Both operations drop the validated state, so a page made private again needs a new
      // PVALIDATE. A configured error leaves the page as it was.
      if (h.page_state_error == 0) {
        h.page_states[page] = op;
        if (op == 1) h.rmp[page] = {true, false};
        if (op == 2) h.rmp[page] = {false, false};
      }
      return (u64{h.page_state_error} << 32) | 0x015;
    }
    case 0x016:
      h.log.push_back({hv_op::run_vmpl, (request >> 32) & 0xff});
      // The SVSM runs before the answer is built, so its results are in place when the guest
      // resumes, even if run_vmpl_error is set.
      if (h.svsm_present) run_svsm();
      return (u64{h.run_vmpl_error} << 32) | 0x017;
    case 0x080:
      h.log.push_back({hv_op::hv_features});
      return (h.features << 12) | 0x081;
    case 0x100:
      // Only records the reason: control returns to the code under test, which a real host would
      // not resume.
      h.terminated = true;
      h.reason_set = static_cast<u32>((request >> 12) & 0xf);
      h.reason_code = static_cast<u32>((request >> 16) & 0xff);
      h.log.push_back({hv_op::terminate, h.reason_set, h.reason_code});
      return request;
    default:
      h.log.push_back({hv_op::unknown_msr, request});
      return request;
  }
}

void set_status(u8* ghcb, u64 info1, u64 info2 = 0) {
  ghcb_write_valid(ghcb, ghcb_field::exit_info1, info1);
  ghcb_write_valid(ghcb, ghcb_field::exit_info2, info2);
}

// The input the exit needs is missing: status 2 (invalid request).
void missing_input(u8* ghcb) { set_status(ghcb, 2, 0); }

u32 port_read(u16 port, int bytes) {
  if (hv.devices_on_machine) return device_port_read(port, bytes);
  const auto it = hv.port_values.find(port);
  // A port without a configured value reads as all ones, and the callers cut that to the access
  // width.
  return it == hv.port_values.end() ? 0xffffffffu : it->second;
}

// Decodes exit_info1: bit 0 is the direction, bit 2 marks a string access, bits 4-6 give the width
// and the port starts at bit 16. 0x03f80010 is a one-byte write to port 0x3f8.
void exit_ioio(u8* ghcb) {
  const u64 info = ghcb_read(ghcb, ghcb_field::exit_info1);
  const bool in = (info & 1) != 0;
  const bool string = (info & 4) != 0;
  const u16 port = static_cast<u16>(info >> 16);
  const int bytes = (info & 0x10) ? 1 : (info & 0x20) ? 2 : (info & 0x40) ? 4 : 0;
  if (bytes == 0) return missing_input(ghcb);
  const u64 mask = bytes == 4 ? 0xffffffffull : (u64{1} << (8 * bytes)) - 1;
  if (string) {
    if (!ghcb_is_valid(ghcb, ghcb_field::scratch)) return missing_input(ghcb);
    const u64 count = ghcb_read(ghcb, ghcb_field::exit_info2);
    u8* buffer = reinterpret_cast<u8*>(static_cast<uintptr_t>(ghcb_read(ghcb, ghcb_field::scratch)));
    // The data must lie inside the GHCB's shared buffer.
    u8* const shared = ghcb + ghcb_field::shared_buffer;
    // count is in elements. Dividing the room left, rather than multiplying count, keeps a huge
    // count from wrapping past the check: 16 bytes before the end, at most 8 two-byte elements
    // pass.
    if (buffer < shared || buffer > shared + ghcb_field::shared_buffer_size ||
        count > static_cast<u64>(shared + ghcb_field::shared_buffer_size - buffer) / bytes) {
      hv.log.push_back({hv_op::exit_unknown, 0x7b});
      return missing_input(ghcb);
    }
    for (u64 i = 0; i < count; ++i) {
      u32 value = 0;
      if (in) {
        value = static_cast<u32>(port_read(port, bytes) & mask);
        std::memcpy(buffer + i * bytes, &value, bytes);
      } else {
        std::memcpy(&value, buffer + i * bytes, bytes);
        if (hv.devices_on_machine) device_port_write(port, value, bytes);
      }
      // Each element gets its own log entry, so a string access reads in the log like a series of
      // single ones.
      hv.log.push_back({hv_op::exit_ioio, info, value});
    }
    return set_status(ghcb, 0);
  }
  if (in) {
    const u64 value = port_read(port, bytes) & mask;
    hv.log.push_back({hv_op::exit_ioio, info, value});
    ghcb_write_valid(ghcb, ghcb_field::rax, value);
  } else {
    // An output value counts only if the guest marked RAX valid; otherwise nothing reaches the log
    // or the device.
    if (!ghcb_is_valid(ghcb, ghcb_field::rax)) return missing_input(ghcb);
    const u64 value = ghcb_read(ghcb, ghcb_field::rax) & mask;
    hv.log.push_back({hv_op::exit_ioio, info, value});
    if (hv.devices_on_machine) device_port_write(port, static_cast<u32>(value), bytes);
  }
  set_status(ghcb, 0);
}

void answer_exit(u8* ghcb) {
  hypervisor& h = hv;
  const u64 exit_code = ghcb_read(ghcb, ghcb_field::exit_code);
  if (!ghcb_is_valid(ghcb, ghcb_field::exit_code)) {
    h.log.push_back({hv_op::exit_unknown, exit_code});
    return missing_input(ghcb);
  }
  switch (exit_code) {
    case 0x72: {
      if (!ghcb_is_valid(ghcb, ghcb_field::rax) || !ghcb_is_valid(ghcb, ghcb_field::rcx)) {
        h.log.push_back({hv_op::exit_cpuid, ~0ull, ~0ull});
        return missing_input(ghcb);
      }
      const u32 leaf = static_cast<u32>(ghcb_read(ghcb, ghcb_field::rax));
      const u32 subleaf = static_cast<u32>(ghcb_read(ghcb, ghcb_field::rcx));
      // A missing XCR0 is taken as 0 rather than refused; the value is only logged and does not
      // affect the lookup.
      const u64 xcr0 = ghcb_is_valid(ghcb, ghcb_field::xcr0) ? ghcb_read(ghcb, ghcb_field::xcr0) : 0;
      h.log.push_back({hv_op::exit_cpuid, leaf, subleaf, xcr0});
      const auto it = h.cpuid.find({leaf, subleaf});
      // A listed leaf and subleaf win over the machine's device model, so a test can override
      // single leaves in trap mode.
      const hw::cpuid_regs r = it != h.cpuid.end()  ? it->second
                               : h.devices_on_machine ? device_cpuid(leaf, subleaf)
                                                      : hw::cpuid_regs{};
      ghcb_write_valid(ghcb, ghcb_field::rax, r.eax);
      ghcb_write_valid(ghcb, ghcb_field::rbx, r.ebx);
      ghcb_write_valid(ghcb, ghcb_field::rcx, r.ecx);
      ghcb_write_valid(ghcb, ghcb_field::rdx, r.edx);
      return set_status(ghcb, 0);
    }
    case 0x7b:
      return exit_ioio(ghcb);
    case 0x6e:
    case 0x87:
      h.log.push_back({exit_code == 0x6e ? hv_op::exit_rdtsc : hv_op::exit_rdtscp});
      // The counter is split as RDTSC does it: 0x100000002 gives RAX 2 and RDX 1.
      ghcb_write_valid(ghcb, ghcb_field::rax, h.tsc & 0xffffffff);
      ghcb_write_valid(ghcb, ghcb_field::rdx, h.tsc >> 32);
      if (exit_code == 0x87) ghcb_write_valid(ghcb, ghcb_field::rcx, h.tsc_aux);
      return set_status(ghcb, 0);
    case 0x8000fffe: {
      // The reason sits lower than in the MSR request: the set in bits 0-3, the code in bits 4-11,
      // so 0x123 is set 3, code 0x12. No status is written back.
      const u64 info1 = ghcb_read(ghcb, ghcb_field::exit_info1);
      h.terminated = true;
      h.reason_set = static_cast<u32>(info1 & 0xf);
      h.reason_code = static_cast<u32>((info1 >> 4) & 0xff);
      h.log.push_back({hv_op::exit_terminate, h.reason_set, h.reason_code,
                       ghcb_read(ghcb, ghcb_field::exit_info2)});
      return;
    }
    default:
      h.log.push_back({hv_op::exit_unknown, exit_code});
      return missing_input(ghcb);
  }
}

void on_vmgexit() {
  const u64 value = machine.msrs[x86::msr::ghcb];
  // Requests carry a nonzero code in the low 12 bits, which a page-aligned address never has. Zero
  // is aligned too but must not be dereferenced, so it goes down the request path.
  if ((value & 0xfff) == 0 && value != 0) {
    ++hv.ghcb_exits;
    u8* ghcb = reinterpret_cast<u8*>(static_cast<uintptr_t>(value));
    if (hv.before_exit) hv.before_exit(ghcb);
    answer_exit(ghcb);
    if (hv.after_exit) hv.after_exit(ghcb);
    return;
  }
  ++hv.msr_requests;
  if (hv.msr_override) {
    // A reply from the override bypasses answer_msr entirely, including its logging and its
    // changes to page states.
    if (const std::optional<u64> reply = hv.msr_override(value)) {
      machine.msrs[x86::msr::ghcb] = *reply;
      return;
    }
  }
  machine.msrs[x86::msr::ghcb] = answer_msr(value);
}

}  // namespace

void install_hypervisor() {
  hv = hypervisor{};
  // A fresh hypervisor under trap mode still serves the trapped accesses.
  hv.devices_on_machine = static_cast<bool>(machine.vc_handler);
  machine.vmgexit_handler = on_vmgexit;
  machine.pvalidate_handler = [](u64 address, u32 size, u32 validate) {
    const hw::pvalidate_result r = rmp_pvalidate(address, size, validate);
    // Logged here and not in rmp_pvalidate, because the SVSM path shares that function and logs
    // under its own operation.
    hv.log.push_back({hv_op::pvalidate, address, validate, packed(r)});
    return r;
  };
  // Answers the configured status without touching hv.rmp.
  machine.rmpadjust_handler = [](u64 address, u32, u64 attributes) {
    hv.log.push_back({hv_op::rmpadjust, address, attributes, hv.rmpadjust_status});
    return hv.rmpadjust_status;
  };
}

// The two settings go together: the handler turns trapped accesses into exits, and those exits
// then need the machine's devices to answer them.
void enter_trap_mode(std::function<void(boot_trap_frame* frame, u64 exit_code)> handler) {
  hv.devices_on_machine = true;
  machine.vc_handler = std::move(handler);
}

void leave_trap_mode() {
  hv.devices_on_machine = false;
  machine.vc_handler = nullptr;
}

u64 ghcb_read(const u8* ghcb, u32 offset) {
  u64 v;
  std::memcpy(&v, ghcb + offset, 8);
  return v;
}

// The bitmap has one bit per 8-byte field, so writing the value alone would leave it invisible to
// a reader that checks validity. Offset 0x1f8 is field 63: byte 7 of the bitmap, bit 7.
void ghcb_write_valid(u8* ghcb, u32 offset, u64 value) {
  std::memcpy(ghcb + offset, &value, 8);
  ghcb[ghcb_field::valid_bitmap + offset / 64] |= static_cast<u8>(1u << ((offset / 8) % 8));
}

bool ghcb_is_valid(const u8* ghcb, u32 offset) {
  return (ghcb[ghcb_field::valid_bitmap + offset / 64] >> ((offset / 8) % 8)) & 1;
}

// Only the bit goes; the value stays in the page, so a reader that skips the validity check would
// still see it.
void ghcb_clear_valid(u8* ghcb, u32 offset) {
  ghcb[ghcb_field::valid_bitmap + offset / 64] &= static_cast<u8>(~(1u << ((offset / 8) % 8)));
}

}  // namespace boot::fake
