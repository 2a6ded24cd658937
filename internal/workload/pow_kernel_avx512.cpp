// The AVX-512F kernel: 16 candidates per vector, two vectors interleaved
// (32 ZMM registers hold both chains' state with few spills).
// Built with -mavx512f; runs only where pickKernel found AVX-512F and the
// OS saving the ZMM state.
// GCC 12's AVX-512 intrinsics fill unused merge operands with a
// self-initialised "undefined" vector, which -W(maybe-)uninitialized
// reports at every use once inlined (fixed in later GCC).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "internal/workload/pow_lanes.h"

namespace devudize::workload::pow {
namespace {

struct Avx512 {
  using V = __m512i;
  static constexpr unsigned N = 16;
  static POW_INLINE V bcast(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static POW_INLINE V add(V a, V b) { return _mm512_add_epi32(a, b); }
  static POW_INLINE V or_(V a, V b) { return _mm512_or_si512(a, b); }
  template <int n>
  static POW_INLINE V ror(V a) {
    return _mm512_ror_epi32(a, n);
  }
  template <int n>
  static POW_INLINE V shr(V a) {
    return _mm512_srli_epi32(a, n);
  }
  // Three-input logic in one instruction; the immediates are the truth
  // tables of a^b^c, a?b:c and majority.
  static POW_INLINE V xor3(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }
  static POW_INLINE V ch(V e, V f, V g) { return _mm512_ternarylogic_epi32(e, f, g, 0xca); }
  static POW_INLINE V maj(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, 0xe8); }
  static POW_INLINE V shlBy(V a, int n) { return _mm512_sll_epi32(a, _mm_cvtsi32_si128(n)); }
  static POW_INLINE V shrBy(V a, int n) { return _mm512_srl_epi32(a, _mm_cvtsi32_si128(n)); }
  // AVX-512F has no byte shuffle on ZMM: take bytes 3 and 1 from the word
  // rotated right by 8, bytes 2 and 0 from it rotated left by 8.
  static POW_INLINE V bswap(V a) {
    return _mm512_ternarylogic_epi32(_mm512_ror_epi32(a, 8), _mm512_rol_epi32(a, 8), bcast(0x00ff00ff), 0xd8);
  }
  static POW_INLINE void nonces(std::uint64_t n0, V& lo, V& hi) {
    const V base = bcast(static_cast<std::uint32_t>(n0));
    lo = _mm512_add_epi32(base, _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __mmask16 carry = _mm512_cmplt_epu32_mask(lo, base);
    const V h = bcast(static_cast<std::uint32_t>(n0 >> 32));
    hi = _mm512_mask_add_epi32(h, carry, h, bcast(1));
  }
  static POW_INLINE std::uint64_t le(V a, std::uint32_t x) { return _mm512_cmple_epu32_mask(a, bcast(x)); }
  static POW_INLINE void store(V a, std::uint32_t* out) { _mm512_storeu_si512(out, a); }
};

}  // namespace

void groupAvx512(const Plan& p, std::uint64_t n0, Best& best, std::uint32_t (*digests)[8]) {
  static_assert(Pair<Avx512>::N == kGroupAvx512);
  dispatch<Pair<Avx512>>(p, n0, best, digests);
}

}  // namespace devudize::workload::pow
