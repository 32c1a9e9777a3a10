// The 8-bit decoders' AVX-512 path: whether its tables (built on first use)
// reproduce every entry of the 8-bit decode set. When they do not, the path
// hands every line to the lane form, still giving the reference's bytes.
#pragma once

namespace pixpack {
bool Decode8Avx512TablesExact();
}  // namespace pixpack
