#include "boot/runtime/handoff.h"

#include "boot/runtime/string_lib.h"

namespace boot {

BOOT_STACK_WORD handoff_block* current_handoff_block;

namespace {

constexpr char loader_tag_64[] = "EL64";
constexpr char loader_tag_32[] = "EL32";
static_assert(sizeof loader_tag_64 == sizeof(uefi_handoff_info::loader_tag) + 1);
static_assert(sizeof loader_tag_32 == sizeof(uefi_handoff_info::loader_tag) + 1);

}  // namespace

int uefi_firmware_kind(const uefi_handoff_info& u) {
  if (memcmp(u.loader_tag, loader_tag_64, sizeof u.loader_tag) == 0) return firmware_kind_64bit;
  if (memcmp(u.loader_tag, loader_tag_32, sizeof u.loader_tag) == 0) return firmware_kind_32bit;
  return firmware_kind_none;
}

void set_uefi_loader_tag(uefi_handoff_info& u, bool firmware_64bit) {
  memcpy(u.loader_tag, firmware_64bit ? loader_tag_64 : loader_tag_32, sizeof u.loader_tag);
}

}  // namespace boot
