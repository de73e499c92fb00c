// Host stand-in for the version text that the image build stores in the
// read-only data.
#include "tests/fake/fake_version.h"

#include "boot/runtime/build_constants.h"

namespace boot {
namespace fake {
const char default_version_text[] =
    "Zelno test kernel 6.12.0-zelno-amd64 (builder@buildd.local) (gcc (Debian 12.2.0-"
    "14) 12.2.0, GNU ld (GNU Binutils for Debian) 2.40) #1 SMP PREEMPT_DYNAMIC Debian"
    " 6.12.0-1 (2024-12-01) (test build)";
static_assert(sizeof(default_version_text) == 196);

std::string version_text = default_version_text;
}  // namespace fake

const char* image_version_text() { return fake::version_text.c_str(); }
}  // namespace boot
