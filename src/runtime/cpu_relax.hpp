// A hint to the processor inside a spin-wait loop.
#pragma once

namespace qor {

// Lets a sibling hardware thread run and saves power while a thread spins on a flag; no effect on
// memory or ordering.
[[gnu::always_inline]] inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace qor
