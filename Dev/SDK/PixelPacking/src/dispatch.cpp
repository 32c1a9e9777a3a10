// Variant selection: the fastest variant the processor runs, chosen once at load.
#include "pixpack_internal.h"

namespace pixpack {
namespace {
// All five subsets must be present, since the 10-bit encoder's 512-bit path also uses VBMI byte
// permutes; a processor with only avx512f gets Avx2.
bool HasAvx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vbmi");
}
Isa Detect() {
  // Fills the feature data that the queries below read, as this runs during static initialization.
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  // AVX2 and FMA are required here too, matching IsaSupported.
  if (avx2 && HasAvx512()) return Isa::Avx512;
  if (avx2) return Isa::Avx2;
  if (__builtin_cpu_supports("sse2")) return Isa::Sse2;
  return Isa::Reference;
}
const Isa g_active = Detect();
}  // namespace

const char* IsaName(Isa isa) {
  switch (isa) {
    case Isa::Reference:
      return "reference";
    case Isa::Sse2:
      return "sse2";
    case Isa::Avx2:
      return "avx2";
    case Isa::Avx512:
      return "avx512";
  }
  // Reached only by a value outside the four enumerators.
  return "?";
}

// Asks the processor rather than g_active, so variants below the active one can also report true.
bool IsaSupported(Isa isa) {
  switch (isa) {
    case Isa::Reference:
      return true;
    case Isa::Sse2:
      return __builtin_cpu_supports("sse2");
    case Isa::Avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Isa::Avx512:
      return IsaSupported(Isa::Avx2) && HasAvx512();
  }
  return false;
}

Isa ActiveIsa() { return g_active; }

}  // namespace pixpack
