/*
 * Switches to a freshly mapped stack, calls the body there and returns through uc_link. The shared
 * pointer `current` carries the run's state across the switch, and each switch is announced to the
 * sanitizer before it and completed after it.
 */
#include "tests/support/low_stack.h"

#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdint>
#include <exception>
#include <stdexcept>

namespace boot::test {
namespace {

struct low_stack_run {
  const std::function<void()>* body;
  std::exception_ptr failure;
  ucontext_t caller;
  ucontext_t low;
  const void* caller_stack_bottom = nullptr;
  std::size_t caller_stack_size = 0;
};

// makecontext passes only int arguments, so the entry function finds its run here; non-null also
// means a run is in progress.
low_stack_run* current = nullptr;

void on_low_stack() {
  low_stack_run& run = *current;
  __sanitizer_finish_switch_fiber(nullptr, &run.caller_stack_bottom, &run.caller_stack_size);
  try {
    (*run.body)();
  } catch (...) {
    // Unwinding cannot cross from this stack to the caller's, so the exception is carried over in
    // the run.
    run.failure = std::current_exception();
  }
  // This fiber ends: back to the caller through uc_link.
  __sanitizer_start_switch_fiber(nullptr, run.caller_stack_bottom, run.caller_stack_size);
}

}  // namespace

void run_on_low_stack(const std::function<void()>& body, std::size_t stack_bytes) {
  if (current != nullptr) throw std::logic_error("run_on_low_stack does not nest");
  void* stack = mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) throw std::runtime_error("run_on_low_stack: no stack below 4 GiB");

  low_stack_run run{&body, nullptr, {}, {}};
  current = &run;
  getcontext(&run.low);
  run.low.uc_stack.ss_sp = stack;
  run.low.uc_stack.ss_size = stack_bytes;
  run.low.uc_link = &run.caller;
  makecontext(&run.low, on_low_stack, 0);

  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, stack, stack_bytes);
  swapcontext(&run.caller, &run.low);
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);

  // Cleared before the rethrow, so a body that throws does not block the next run.
  current = nullptr;
  munmap(stack, stack_bytes);
  if (run.failure) std::rethrow_exception(run.failure);
}

}  // namespace boot::test
