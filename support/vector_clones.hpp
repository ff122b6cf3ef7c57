// Which hot functions the processor picks a build of at load time.
#pragma once

// The hot loops, and the stages of a sample, are compiled twice on x86-64,
// for the baseline and for AVX2, and the processor picks at load time: the
// AVX2 forms do the same scalar and lane-by-lane IEEE operations (nothing
// fuses), so the bits are the same, in fewer instructions (three-operand
// forms need no register copies). Not under ThreadSanitizer, whose
// instrumented code would run in the picking resolver before the sanitizer's
// runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define OPIX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define OPIX_VECTOR_CLONES
#endif
