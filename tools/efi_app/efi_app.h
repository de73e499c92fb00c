// What our EFI applications share (the EFI test loaders in tests/efi_loader,
// the key-enrolment program in tools/efi_enrol): the firmware's structures
// in the program's own word size, the call with the firmware's convention,
// the console and whole files of the program's own volume. No EFI
// development kit: the layouts are the image's own (boot/uefi).
#pragma once

#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/firmware/efi_tables.h"

#if defined(__x86_64__)
#define EFI_APP_API __attribute__((ms_abi))
#else
#define EFI_APP_API  // the IA-32 convention: cdecl, arguments on the stack
#endif

namespace boot::efi_app {

using word = uintptr_t;  // the firmware's UINTN, pointers and handles
static_assert(sizeof(word) == sizeof(void*));

using system_table = efi_system_table_t<word>;
using boot_services = efi_boot_services_t<word>;
using runtime_services = efi_runtime_services_t<word>;
using text_output = efi_simple_text_output_t<word>;
using loaded_image = efi_loaded_image_t<word>;
using file_system = efi_simple_file_system_t<word>;
using file_protocol = efi_file_t<word>;
using status_codes = efi_status_codes<word>;

// Set by the program's efi_main before anything else runs.
inline word image_handle;
inline system_table* st;

// A firmware function at address fn, called with its own convention.
template <typename... Args>
word call(word fn, Args... args) {
  using function = word(EFI_APP_API*)(Args...);
  return reinterpret_cast<function>(fn)(args...);
}

template <typename T>
T* ptr(word address) {
  return reinterpret_cast<T*>(address);
}
template <typename T>
word addr(T* pointer) {
  return reinterpret_cast<word>(pointer);
}

inline bool is_error(word status) { return status_codes::is_error(status); }

inline boot_services* services() { return ptr<boot_services>(st->boot_services); }

// The console: ASCII text, "\n" becoming "\r\n".
inline void put(const char* text) {
  char16_t buffer[128];
  u32 n = 0;
  auto flush = [&] {
    buffer[n] = 0;
    text_output* out = ptr<text_output>(st->con_out);
    call(out->output_string, addr(out), addr(buffer));
    n = 0;
  };
  for (; *text; ++text) {
    if (n + 3 >= sizeof buffer / sizeof buffer[0]) flush();
    if (*text == '\n') buffer[n++] = u'\r';
    buffer[n++] = static_cast<char16_t>(static_cast<u8>(*text));
  }
  if (n) flush();
}

inline void put_hex(u64 value) {
  char text[19] = "0x";
  int digits = 1;
  while (digits < 16 && (value >> (4 * digits)) != 0) ++digits;
  for (int i = 0; i < digits; ++i) {
    const u32 nibble = static_cast<u32>(value >> (4 * (digits - 1 - i))) & 0xf;
    text[2 + i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
  }
  text[2 + digits] = 0;
  put(text);
}

// The root of the volume this program was loaded from (the loaded-image
// protocol's device handle and its simple file system), or null with the
// failed step in *what and its status in *status.
inline file_protocol* own_volume(const loaded_image** self, const char** what, word* status) {
  word interface = 0;
  *status = call(services()->handle_protocol, image_handle, &efi_loaded_image_protocol_guid, &interface);
  if (is_error(*status) || interface == 0) {
    *what = "no loaded-image protocol";
    return nullptr;
  }
  *self = ptr<loaded_image>(interface);
  *status = call(services()->handle_protocol, (*self)->device_handle, &efi_simple_file_system_protocol_guid,
                 &interface);
  if (is_error(*status) || interface == 0) {
    *what = "no file system on the program's device";
    return nullptr;
  }
  auto* fs = ptr<file_system>(interface);
  word root = 0;
  *status = call(fs->open_volume, addr(fs), &root);
  if (is_error(*status)) {
    *what = "OpenVolume failed";
    return nullptr;
  }
  return ptr<file_protocol>(root);
}

struct file_bytes {
  u8* data = nullptr;  // pool memory
  u64 size = 0;
  word status = 0;     // success, or the first failure
  bool opened = false;
};

// The whole file at path of the volume root, read into pool memory.
inline file_bytes read_file(file_protocol* root, const char16_t* path) {
  file_bytes f;
  word handle = 0;
  f.status = call(root->open, addr(root), &handle, path, efi_file_mode_read, u64{0});
  if (is_error(f.status)) return f;
  f.opened = true;
  file_protocol* file = ptr<file_protocol>(handle);
  alignas(8) u8 info_buffer[0x200];
  word info_size = sizeof info_buffer;
  f.status = call(file->get_info, addr(file), &efi_file_info_id, &info_size, info_buffer);
  if (!is_error(f.status)) {
    f.size = reinterpret_cast<efi_file_info*>(info_buffer)->file_size;
    word buffer = 0;
    f.status = call(services()->allocate_pool, static_cast<u32>(efi_loader_data),
                    static_cast<word>(f.size ? f.size : 1), &buffer);
    f.data = ptr<u8>(buffer);
    for (u64 done = 0; !is_error(f.status) && done < f.size;) {
      word chunk = static_cast<word>(f.size - done);
      f.status = call(file->read, addr(file), &chunk, f.data + done);
      if (!is_error(f.status) && chunk == 0) f.status = status_codes::end_of_file;
      done += chunk;
    }
  }
  call(file->close, addr(file));
  return f;
}

}  // namespace boot::efi_app
