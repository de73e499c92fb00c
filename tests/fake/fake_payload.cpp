// Host stand-in for the build constants that the image build emits: tests
// describe the payload they packed here.
#include "tests/fake/fake_payload.h"

namespace boot {
namespace fake {
payload_constants payload{};
}
payload_constants image_payload() { return fake::payload; }
}  // namespace boot
