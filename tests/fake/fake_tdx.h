// A simulated TDX module behind the fake machine's TDCALL, with the host VMM
// it forwards hypercalls to. It answers leaf 0 (TDG.VP.VMCALL, sub-function
// 30 Instruction.IO: port reads and writes of 1, 2 and 4 bytes, carried out
// on the fake machine's ports) and leaf 6 (TDG.MEM.PAGE.ACCEPT at 4 KiB,
// 2 MiB and 1 GiB), and logs every call. install() also makes CPUID leaf
// 0x21 report the TDX guest signature.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "tests/fake/fake_machine.h"

namespace boot::fake {

// Completion statuses (RAX) of the module.
inline constexpr u64 tdx_success = 0;
inline constexpr u64 tdx_operand_invalid = 0xc000010000000000ull;
inline constexpr u64 tdx_page_already_accepted = 0x00000b0a00000000ull;
inline constexpr u64 tdx_page_size_mismatch = 0xc0000b0b00000000ull;
// Hypercall statuses (R10) of the VMM.
inline constexpr u64 tdvmcall_success = 0;
inline constexpr u64 tdvmcall_invalid_operand = 0x8000000000000000ull;

struct tdcall_event {
  u64 leaf;
  hw::tdcall_regs in;   // the registers as the module received them
  u64 status;           // RAX returned
  hw::tdcall_regs out;  // the registers as the module left them
};

struct tdx_io_event {
  u16 port;
  int size;
  bool write;
  u32 value;  // written, or read
};

struct tdx_module {
  // ---- Behaviour ----
  // Completion status of every TDG.VP.VMCALL (non-zero: the module failed).
  u64 vmcall_status = tdx_success;
  // Hypercall status the VMM gives for port accesses (by port; absent = 0).
  std::map<u16, u64> io_status;
  // The largest page level the module maps (2 = 1 GiB): larger requests are
  // refused with a page-size mismatch.
  u64 largest_level = 2;
  // 4 KiB pages whose acceptance is refused (operand invalid), for failures.
  std::set<u64> refused_pages;

  // ---- What happened ----
  std::vector<tdcall_event> log;
  std::vector<tdx_io_event> io_log;
  // Accepted pages: start -> size.
  std::map<u64, u64> accepted;

  void install() {
    machine.tdcall_handler = [this](u64 leaf, hw::tdcall_regs& regs) { return call(leaf, regs); };
    u32 sig[3];
    std::memcpy(sig, "IntelTDX    ", 12);
    set_cpuid(0x21, 0, 0, sig[0], sig[2], sig[1]);
  }

  // The accept calls of the log as (address, level).
  std::vector<std::pair<u64, u64>> accept_requests() const {
    std::vector<std::pair<u64, u64>> out;
    for (const tdcall_event& e : log)
      if (e.leaf == 6) out.emplace_back(e.in.rcx & ~u64{7}, e.in.rcx & 7);
    return out;
  }
  // Bytes accepted so far.
  u64 accepted_bytes() const {
    u64 total = 0;
    for (const auto& [start, size] : accepted) total += size;
    return total;
  }

  u64 call(u64 leaf, hw::tdcall_regs& regs) {
    tdcall_event event{leaf, regs, 0, {}};
    u64 status;
    switch (leaf) {
      case 0: status = vp_vmcall(regs); break;
      case 6: status = page_accept(regs); break;
      default: status = tdx_operand_invalid; break;
    }
    event.status = status;
    event.out = regs;
    log.push_back(event);
    return status;
  }

 private:
  static bool passed(u64 mask, int reg) { return (mask >> reg) & 1; }

  u64 vp_vmcall(hw::tdcall_regs& regs) {
    if (vmcall_status != tdx_success) return vmcall_status;
    // The VMM sees only the registers named in the mask: R10 (10), R11 (11)
    // and R12 to R15 (12 to 15) are the ones Instruction.IO uses.
    const u64 mask = regs.rcx;
    for (int reg = 10; reg <= 15; ++reg)
      if (!passed(mask, reg)) return tdx_operand_invalid;
    if (regs.r10 != 0 || regs.r11 != 30) {
      regs.r10 = tdvmcall_invalid_operand;
      return tdx_success;
    }
    const u64 size = regs.r12, direction = regs.r13;
    const u16 port = static_cast<u16>(regs.r14);
    if ((size != 1 && size != 2 && size != 4) || direction > 1 || regs.r14 > 0xffff) {
      regs.r10 = tdvmcall_invalid_operand;
      return tdx_success;
    }
    auto it = io_status.find(port);
    const u64 status = it == io_status.end() ? tdvmcall_success : it->second;
    if (status != tdvmcall_success) {
      io_log.push_back({port, static_cast<int>(size), direction == 1, 0});
      regs.r10 = status;
      return tdx_success;
    }
    if (direction == 1) {
      const u32 value = static_cast<u32>(regs.r15 & (size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1));
      if (size == 1) hw::port_out8(port, static_cast<u8>(value));
      if (size == 2) hw::port_out16(port, static_cast<u16>(value));
      if (size == 4) hw::port_out32(port, value);
      io_log.push_back({port, static_cast<int>(size), true, value});
    } else {
      u32 value = size == 1 ? hw::port_in8(port) : size == 2 ? hw::port_in16(port) : hw::port_in32(port);
      regs.r11 = value;
      io_log.push_back({port, static_cast<int>(size), false, value});
    }
    regs.r10 = tdvmcall_success;
    return tdx_success;
  }

  u64 page_accept(hw::tdcall_regs& regs) {
    const u64 level = regs.rcx & 7;
    const u64 address = regs.rcx & ~u64{0xfff};
    if (level > 2 || (regs.rcx & 0xff8) != 0) return tdx_operand_invalid;
    const u64 size = u64{1} << (12 + 9 * level);
    if (address % size != 0) return tdx_operand_invalid;
    if (level > largest_level) return tdx_page_size_mismatch;
    for (u64 page : refused_pages)
      if (page >= address && page < address + size) return tdx_operand_invalid;
    // Any overlap with an accepted page: the same page again is "already
    // accepted", a page of another size a mismatch.
    auto it = accepted.upper_bound(address + size - 1);
    if (it != accepted.begin()) {
      --it;
      if (it->first + it->second > address)
        return it->first == address && it->second == size ? tdx_page_already_accepted
                                                           : tdx_page_size_mismatch;
    }
    accepted[address] = size;
    return tdx_success;
  }
};

}  // namespace boot::fake
