// efi_enrol.efi: enrols Secure Boot keys into firmware that is in setup
// mode, from time-based authenticated payloads (.auth files, made on the
// host by efitools' sign-efi-sig-list) on its own volume:
//
//   \db.auth   the signature database (image-security database GUID)
//   \KEK.auth  the key-exchange key
//   \PK.auth   the platform key, written last: it ends setup mode
//
// Started as the boot file (EFI/BOOT/BOOTX64.EFI) or from a shell. It checks
// that the firmware is in setup mode, writes the three variables with
// SetVariable, prints what it did and resets the machine, so that the next
// boot enforces Secure Boot with the enrolled keys. Its lines on the
// console (which OVMF copies to COM1):
//
//   efi-enrol: wrote db (N bytes)           one per variable, in order
//   efi-enrol: keys enrolled, SetupMode=0, resetting
//   efi-enrol-error: <what> (<status>)      then it returns the status
//
// What it shares with the EFI test loaders is in tools/efi_app/efi_app.h.
#include "tools/efi_app/efi_app.h"

namespace boot::efi_enrol {
namespace {

using namespace efi_app;

// The variables' attributes: non-volatile, boot and runtime access, written
// with a time-based authentication descriptor in front of the data.
constexpr u32 efi_variable_time_based_authenticated_write_access = 0x20;
constexpr u32 enrol_attributes = efi_variable_non_volatile | efi_variable_bootservice_access |
                                 efi_variable_runtime_access |
                                 efi_variable_time_based_authenticated_write_access;
constexpr u32 efi_reset_cold = 0;
constexpr efi_guid image_security_database_guid = efi_guid_text("d719b2cb-3d3a-4596-a3bc-dad00e67656f");

// Reports the failure; the caller returns status to the firmware.
word failed(const char* what, word status) {
  put("efi-enrol-error: ");
  put(what);
  put(" (");
  put_hex(status);
  put(")\n");
  return status;
}

// A one-byte global variable (SetupMode, SecureBoot); 0xff when unreadable.
u8 global_byte(const char16_t* name) {
  runtime_services* rt = ptr<runtime_services>(st->runtime_services);
  u8 value = 0xff;
  word size = 1;
  u32 attributes = 0;
  const word status = call(rt->get_variable, name, &efi_global_variable_guid, &attributes, &size, &value);
  return is_error(status) || size != 1 ? 0xff : value;
}

struct key_variable {
  const char16_t* name;
  const char* text;
  const efi_guid* guid;
  const char16_t* file;
};

word run() {
  if (st->hdr.signature != efi_system_table_signature) return status_codes::load_error;
  boot_services* bs = services();
  runtime_services* rt = ptr<runtime_services>(st->runtime_services);
  put("efi-enrol: started\n");
  call(bs->set_watchdog_timer, word{0}, u64{0}, word{0}, word{0});

  const u8 setup_mode = global_byte(u"SetupMode");
  if (setup_mode != 1) {
    put("efi-enrol: SetupMode=");
    put_hex(setup_mode);
    put("\n");
    return failed("the firmware is not in setup mode: clear its keys first", status_codes::access_denied);
  }

  const loaded_image* self = nullptr;
  const char* what = nullptr;
  word status = 0;
  file_protocol* root = own_volume(&self, &what, &status);
  if (root == nullptr) return failed(what, status);

  // Every payload is read before the first is written: a missing file must
  // not leave the firmware half enrolled.
  static const key_variable keys[] = {
      {u"db", "db", &image_security_database_guid, u"\\db.auth"},
      {u"KEK", "KEK", &efi_global_variable_guid, u"\\KEK.auth"},
      {u"PK", "PK", &efi_global_variable_guid, u"\\PK.auth"},
  };
  file_bytes payloads[3];
  for (int i = 0; i < 3; ++i) {
    payloads[i] = read_file(root, keys[i].file);
    if (is_error(payloads[i].status)) {
      put("efi-enrol: cannot read ");
      put(keys[i].text);
      put(".auth\n");
      return failed("a payload is missing", payloads[i].status);
    }
  }
  for (int i = 0; i < 3; ++i) {
    status = call(rt->set_variable, keys[i].name, keys[i].guid, enrol_attributes, payloads[i].size,
                  payloads[i].data);
    if (is_error(status)) {
      put("efi-enrol: SetVariable ");
      put(keys[i].text);
      put(" refused\n");
      return failed("the firmware refused a payload", status);
    }
    put("efi-enrol: wrote ");
    put(keys[i].text);
    put(" (");
    put_hex(payloads[i].size);
    put(" bytes)\n");
  }
  const u8 after = global_byte(u"SetupMode");
  put("efi-enrol: keys enrolled, SetupMode=");
  put_hex(after);
  put(", resetting\n");
  if (after != 0) return failed("the firmware is still in setup mode", status_codes::security_violation);
  call(rt->reset_system, efi_reset_cold, status_codes::success, word{0}, word{0});
  return failed("ResetSystem returned", status_codes::device_error);
}

}  // namespace
}  // namespace boot::efi_enrol

// The PE entry point, called by the firmware with its own convention.
extern "C" boot::efi_app::word EFI_APP_API efi_main(boot::efi_app::word handle, boot::efi_app::word system) {
  boot::efi_app::image_handle = handle;
  boot::efi_app::st = reinterpret_cast<boot::efi_app::system_table*>(system);
  return boot::efi_enrol::run();
}

// The compiler may call these for copies and fills of its own.
extern "C" void* memcpy(void* d, const void* s, size_t n) {
  auto* to = static_cast<volatile unsigned char*>(d);
  auto* from = static_cast<const unsigned char*>(s);
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
  return d;
}
extern "C" void* memset(void* d, int c, size_t n) {
  auto* p = static_cast<volatile unsigned char*>(d);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(c);
  return d;
}
