// The image's build constants: symbols that the image build emits in its
// generated payload assembly, read PC-relative at run time.
#include "boot/runtime/build_constants.h"

extern "C" {
extern const boot::u8 packed_kernel[];
extern const boot::u32 packed_kernel_size;
extern const boot::u32 unpacked_kernel_size;
extern const boot::u64 kernel_run_size;
extern const boot::u64 kernel_text_span;
extern const boot::u64 kernel_init_text_offset;
extern const boot::u64 kernel_init_text_span;
extern const boot::u64 kernel_relocation_bound;
extern const char kernel_version_text[];
}

namespace boot {

payload_constants image_payload() {
  payload_constants p;
  p.packed_kernel = ::packed_kernel;
  p.packed_kernel_size = ::packed_kernel_size;
  p.unpacked_kernel_size = ::unpacked_kernel_size;
  p.kernel_run_size = ::kernel_run_size;
  p.kernel_text_span = ::kernel_text_span;
  p.kernel_init_text_offset = ::kernel_init_text_offset;
  p.kernel_init_text_span = ::kernel_init_text_span;
  p.kernel_relocation_bound = ::kernel_relocation_bound;
  return p;
}

const char* image_version_text() { return ::kernel_version_text; }

}  // namespace boot
