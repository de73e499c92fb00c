// The records of a block's chain, in chain order, for tests that check what
// the code under test appended.
#pragma once

#include <vector>

#include "boot/runtime/records.h"

namespace boot::test {

inline std::vector<const handoff_record*> chain_records(const handoff_block& block) {
  std::vector<const handoff_record*> out;
  walk_handoff_records(block, [&](const handoff_record& r) {
    out.push_back(&r);
    return true;
  });
  return out;
}

}  // namespace boot::test
