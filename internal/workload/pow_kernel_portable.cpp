// The portable kernel: plain C++ over the compiler's generic vectors of
// four 32-bit words, which it maps to whatever the baseline target has
// (SSE2 on any x86-64, NEON on arm64, scalar code elsewhere).
#include "internal/workload/pow_lanes.h"

namespace devudize::workload::pow {
namespace {

struct Portable {
  using V = std::uint32_t __attribute__((vector_size(16)));
  static constexpr unsigned N = 4;
  static POW_INLINE V bcast(std::uint32_t x) { return V{x, x, x, x}; }
  static POW_INLINE V add(V a, V b) { return a + b; }
  static POW_INLINE V or_(V a, V b) { return a | b; }
  template <int n>
  static POW_INLINE V ror(V a) {
    return (a >> n) | (a << (32 - n));
  }
  template <int n>
  static POW_INLINE V shr(V a) {
    return a >> n;
  }
  static POW_INLINE V xor3(V a, V b, V c) { return a ^ b ^ c; }
  static POW_INLINE V ch(V e, V f, V g) { return ((f ^ g) & e) ^ g; }
  static POW_INLINE V maj(V a, V b, V c) { return (a & b) | (c & (a | b)); }
  static POW_INLINE V shlBy(V a, int n) { return n >= 32 ? V{} : a << n; }
  static POW_INLINE V shrBy(V a, int n) { return n >= 32 ? V{} : a >> n; }
  static POW_INLINE V bswap(V a) {
    return (a << 24) | ((a << 8) & 0x00ff0000u) | ((a >> 8) & 0x0000ff00u) | (a >> 24);
  }
  static POW_INLINE void nonces(std::uint64_t n0, V& lo, V& hi) {
    for (unsigned i = 0; i < N; ++i) {
      const std::uint64_t n = n0 + i;
      lo[i] = static_cast<std::uint32_t>(n);
      hi[i] = static_cast<std::uint32_t>(n >> 32);
    }
  }
  static POW_INLINE std::uint64_t le(V a, std::uint32_t x) {
    std::uint64_t m = 0;
    for (unsigned i = 0; i < N; ++i) m |= std::uint64_t{a[i] <= x} << i;
    return m;
  }
  static POW_INLINE void store(V a, std::uint32_t* out) {
    for (unsigned i = 0; i < N; ++i) out[i] = a[i];
  }
};

}  // namespace

void groupPortable(const Plan& p, std::uint64_t n0, Best& best, std::uint32_t (*digests)[8]) {
  static_assert(Portable::N == kGroupPortable);
  dispatch<Portable>(p, n0, best, digests);
}

}  // namespace devudize::workload::pow
