// The AVX2 kernel: 8 candidates per vector. Interleaving two vectors gains
// nothing here: with 16 YMM registers the second chain only adds spills.
// Built with -mavx2; runs only where pickKernel found AVX2 and the OS
// saving the YMM state.
#include <immintrin.h>

#include "internal/workload/pow_lanes.h"

namespace devudize::workload::pow {
namespace {

struct Avx2 {
  using V = __m256i;
  static constexpr unsigned N = 8;
  static POW_INLINE V bcast(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static POW_INLINE V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static POW_INLINE V or_(V a, V b) { return _mm256_or_si256(a, b); }
  template <int n>
  static POW_INLINE V ror(V a) {
    return _mm256_or_si256(_mm256_srli_epi32(a, n), _mm256_slli_epi32(a, 32 - n));
  }
  template <int n>
  static POW_INLINE V shr(V a) {
    return _mm256_srli_epi32(a, n);
  }
  static POW_INLINE V xor3(V a, V b, V c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }
  static POW_INLINE V ch(V e, V f, V g) { return _mm256_xor_si256(_mm256_and_si256(_mm256_xor_si256(f, g), e), g); }
  static POW_INLINE V maj(V a, V b, V c) {
    return _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
  }
  static POW_INLINE V shlBy(V a, int n) { return _mm256_sll_epi32(a, _mm_cvtsi32_si128(n)); }
  static POW_INLINE V shrBy(V a, int n) { return _mm256_srl_epi32(a, _mm_cvtsi32_si128(n)); }
  static POW_INLINE V bswap(V a) {
    const V order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11,
                                     10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(a, order);
  }
  static POW_INLINE void nonces(std::uint64_t n0, V& lo, V& hi) {
    const V base = bcast(static_cast<std::uint32_t>(n0));
    lo = _mm256_add_epi32(base, _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    // Unsigned lo < base through a signed compare with both sides biased;
    // the all-ones of a carry lane subtracts as +1.
    const V bias = bcast(0x80000000u);
    const V carry = _mm256_cmpgt_epi32(_mm256_xor_si256(base, bias), _mm256_xor_si256(lo, bias));
    hi = _mm256_sub_epi32(bcast(static_cast<std::uint32_t>(n0 >> 32)), carry);
  }
  static POW_INLINE std::uint64_t le(V a, std::uint32_t x) {
    const V v = bcast(x);
    const V ok = _mm256_cmpeq_epi32(_mm256_max_epu32(a, v), v);
    return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(ok)));
  }
  static POW_INLINE void store(V a, std::uint32_t* out) { _mm256_storeu_si256(reinterpret_cast<V*>(out), a); }
};

}  // namespace

void groupAvx2(const Plan& p, std::uint64_t n0, Best& best, std::uint32_t (*digests)[8]) {
  static_assert(Avx2::N == kGroupAvx2);
  dispatch<Avx2>(p, n0, best, digests);
}

}  // namespace devudize::workload::pow
