/*
 * Maps the compiler's target macros to the short architecture name in the facts; a target that
 * matches none of them fails at compile time.
 */
#include "internal/collect/facts.h"

namespace morlend::collect {

std::string_view BuildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Only little-endian 64-bit PowerPC has a name; big-endian falls through to the error.
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
#error "no architecture name for this build target"
#endif
}

}  // namespace morlend::collect
