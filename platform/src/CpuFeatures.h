#pragma once

// Which vector instructions this processor and its operating system let the library use, asked
// of the processor on the first question and remembered.
//
// Not `__builtin_cpu_supports`: that one reads a table that the compiler's support library fills
// in a constructor when the library is loaded, a dozen `cpuid` instructions whether or not any
// vector code runs. Under a hypervisor each `cpuid` is a trap of several microseconds, which made
// that constructor a visible part of loading the plug-in. Asked here, the few instructions are
// paid by the first JSON read that wants the answer, and never by a process that reads none.

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace platform::cpu {

struct Features {
  bool ssse3 = false;
  bool avx2 = false;
  bool avx512bw = false;  // AVX-512 F and BW, with the operating system saving the ZMM registers
};

#if defined(__x86_64__)
inline Features DetectFeatures() noexcept {
  Features features;
  const unsigned highest = __get_cpuid_max(0, nullptr);
  if (highest < 1) return features;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(1, eax, ebx, ecx, edx);
  features.ssse3 = (ecx & bit_SSSE3) != 0;
  // AVX2 needs the processor's support and the operating system's saving of the YMM registers
  // (OSXSAVE, then XCR0's SSE and AVX state bits).
  const bool avx = (ecx & bit_AVX) != 0 && (ecx & bit_OSXSAVE) != 0;
  if (!avx) return features;
  unsigned xcr0 = 0, xcr0High = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  if ((xcr0 & 6) != 6) return features;
  if (highest < 7) return features;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  features.avx2 = (ebx & bit_AVX2) != 0;
  // XCR0's opmask and ZMM state bits (5 to 7) as well.
  features.avx512bw = (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512BW) != 0 && (xcr0 & 0xE6) == 0xE6;
  return features;
}
#else
inline Features DetectFeatures() noexcept { return {}; }
#endif

// The answer, found once per process (a function-local constant: trivially destructible, so
// nothing of it is torn down at exit).
inline const Features& Supported() noexcept {
  static const Features features = DetectFeatures();
  return features;
}

}  // namespace platform::cpu
