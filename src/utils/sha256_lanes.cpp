#include "utils/sha256_lanes.hpp"

#include "utils/cpu_features.hpp"
#include "utils/sha256.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vellumark::utils {

namespace {

std::vector<std::string> hash_one_by_one(std::span<const std::string_view> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string_view text : texts)
    out.push_back(sha256_hex(text));
  return out;
}

#if defined(__x86_64__)

#define VELLUMARK_AVX512 __attribute__((target("avx512f,avx512bw")))

// GCC 12 takes the operand the vector intrinsics leave undefined on purpose for one used
// uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr int kLanes = 16;
constexpr std::size_t kBlock = 64;

// Truth tables of the three inputs of a ternary-logic instruction, combined into the table of
// the function wanted.
constexpr int kX = 0xF0;
constexpr int kY = 0xCC;
constexpr int kZ = 0xAA;
constexpr int kXor3 = kX ^ kY ^ kZ;
constexpr int kChoose = ((kX & kY) | (~kX & kZ)) & 0xFF;
constexpr int kMajority = (kX & kY) | (kX & kZ) | (kY & kZ);

// The blocks a text is read from: its whole blocks where they are, then its last bytes and the
// padding in one or two blocks built here.
struct Lane {
  std::size_t text = 0;
  std::size_t whole_blocks = 0;
  std::size_t tail_blocks = 0;
  alignas(64) char tail[2 * kBlock];
};

void load_lane(Lane& lane, std::size_t index, std::string_view text) {
  const std::size_t rest = text.size() % kBlock;
  lane.text = index;
  lane.whole_blocks = text.size() / kBlock;
  lane.tail_blocks = rest < kBlock - 8 ? 1 : 2;
  std::memset(lane.tail, 0, sizeof lane.tail);
  if (rest != 0)
    std::memcpy(lane.tail, text.data() + text.size() - rest, rest);
  lane.tail[rest] = static_cast<char>(0x80);
  std::uint64_t bits = static_cast<std::uint64_t>(text.size()) * 8;
  char* end = lane.tail + lane.tail_blocks * kBlock;
  for (int i = 1; i <= 8; ++i, bits >>= 8)
    end[-i] = static_cast<char>(bits & 0xFF);
}

template <int N> VELLUMARK_AVX512 inline __m512i ror(__m512i x) {
  return _mm512_ror_epi32(x, N);
}

VELLUMARK_AVX512 inline __m512i xor3(__m512i x, __m512i y, __m512i z) {
  return _mm512_ternarylogic_epi32(x, y, z, kXor3);
}

VELLUMARK_AVX512 inline __m512i add(__m512i x, __m512i y) {
  return _mm512_add_epi32(x, y);
}

// Word j of every lane's block in vector j: the sixteen rows are transposed as 32-bit words, in
// 2x2, then 4x4 within each 128-bit part, then across the parts.
VELLUMARK_AVX512 inline void load_message(const char* const* blocks, __m512i* w) {
  __m512i r[kLanes];
#pragma GCC unroll 16
  for (int i = 0; i < kLanes; ++i)
    r[i] = _mm512_loadu_si512(blocks[i]);
  __m512i t[kLanes];
#pragma GCC unroll 8
  for (int i = 0; i < kLanes; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // u[4g + m]: rows 4g..4g+3, words m, m+4, m+8, m+12 in the four 128-bit parts.
  __m512i u[kLanes];
#pragma GCC unroll 4
  for (int g = 0; g < kLanes; g += 4) {
    u[g] = _mm512_unpacklo_epi64(t[g], t[g + 2]);
    u[g + 1] = _mm512_unpackhi_epi64(t[g], t[g + 2]);
    u[g + 2] = _mm512_unpacklo_epi64(t[g + 1], t[g + 3]);
    u[g + 3] = _mm512_unpackhi_epi64(t[g + 1], t[g + 3]);
  }
  // The message is big-endian.
  const __m512i swap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
#pragma GCC unroll 4
  for (int m = 0; m < 4; ++m) {
    const __m512i low01 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x44);
    const __m512i low23 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xEE);
    const __m512i high01 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x44);
    const __m512i high23 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xEE);
    w[m] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(low01, high01, 0x88), swap);
    w[m + 4] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(low01, high01, 0xDD), swap);
    w[m + 8] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(low23, high23, 0x88), swap);
    w[m + 12] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(low23, high23, 0xDD), swap);
  }
}

VELLUMARK_AVX512 inline void compress(__m512i* state, const char* const* blocks) {
  __m512i w[16];
  load_message(blocks, w);
  __m512i a = state[0], b = state[1], c = state[2], d = state[3];
  __m512i e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
  for (int t = 0; t < 64; ++t) {
    if (t >= 16) {
      const __m512i w15 = w[(t - 15) & 15];
      const __m512i w2 = w[(t - 2) & 15];
      const __m512i s0 = xor3(ror<7>(w15), ror<18>(w15), _mm512_srli_epi32(w15, 3));
      const __m512i s1 = xor3(ror<17>(w2), ror<19>(w2), _mm512_srli_epi32(w2, 10));
      w[t & 15] = add(add(w[t & 15], s0), add(w[(t - 7) & 15], s1));
    }
    // The sums that do not wait for e come first, off the chain from one round to the next.
    const __m512i hkw =
        add(h, add(_mm512_set1_epi32(static_cast<int>(kRoundConstants[t])), w[t & 15]));
    const __m512i t1 = add(add(hkw, _mm512_ternarylogic_epi32(e, f, g, kChoose)),
                           xor3(ror<6>(e), ror<11>(e), ror<25>(e)));
    const __m512i t2 =
        add(xor3(ror<2>(a), ror<13>(a), ror<22>(a)), _mm512_ternarylogic_epi32(a, b, c, kMajority));
    h = g;
    g = f;
    f = e;
    e = add(d, t1);
    d = c;
    c = b;
    b = a;
    a = add(t1, t2);
  }
  state[0] = add(state[0], a);
  state[1] = add(state[1], b);
  state[2] = add(state[2], c);
  state[3] = add(state[3], d);
  state[4] = add(state[4], e);
  state[5] = add(state[5], f);
  state[6] = add(state[6], g);
  state[7] = add(state[7], h);
}

// Every step compresses one block in each of the sixteen lanes; a lane whose text is done hands
// its digest over and takes the next text. The longest texts go first so that the lanes run
// dry together instead of one long text finishing alone. Between two changes of any lane (onto
// its padding, or done) the steps only move every lane one block on, so they run with no
// decisions in between. A lane left without work stays so: what it computes is never read.
VELLUMARK_AVX512 void hash_in_lanes(std::span<const std::string_view> texts,
                                    std::vector<std::string>& out) {
  std::vector<std::size_t> order(texts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return texts[x].size() > texts[y].size(); });

  alignas(64) static const char idle[kBlock] = {};
  std::array<Lane, kLanes> lanes;
  const char* at[kLanes];
  std::size_t stride[kLanes];
  std::size_t until_change[kLanes];
  std::uint32_t active = 0;
  std::uint32_t in_tail = 0;
  std::size_t waiting = 0;
  const auto start_next = [&](int i) {
    const std::uint32_t bit = 1u << i;
    if (waiting == order.size()) {
      active &= ~bit;
      at[i] = idle;
      stride[i] = 0;
      until_change[i] = SIZE_MAX;
      return false;
    }
    Lane& lane = lanes[i];
    const std::size_t index = order[waiting++];
    load_lane(lane, index, texts[index]);
    active |= bit;
    stride[i] = kBlock;
    if (lane.whole_blocks != 0) {
      in_tail &= ~bit;
      at[i] = texts[index].data();
      until_change[i] = lane.whole_blocks;
    } else {
      in_tail |= bit;
      at[i] = lane.tail;
      until_change[i] = lane.tail_blocks;
    }
    return true;
  };
  for (int i = 0; i < kLanes; ++i)
    start_next(i);
  __m512i state[8];
  for (int k = 0; k < 8; ++k)
    state[k] = _mm512_set1_epi32(static_cast<int>(kInitialState[k]));

  while (active != 0) {
    const std::size_t steps = *std::min_element(until_change, until_change + kLanes);
    for (std::size_t step = 0; step < steps; ++step) {
      compress(state, at);
      for (int i = 0; i < kLanes; ++i)
        at[i] += stride[i];
    }

    std::uint32_t done = 0;
    for (int i = 0; i < kLanes; ++i) {
      const std::uint32_t bit = 1u << i;
      if ((active & bit) == 0 || (until_change[i] -= steps) != 0)
        continue;
      if ((in_tail & bit) != 0) {
        done |= bit;
      } else {
        in_tail |= bit;
        at[i] = lanes[i].tail;
        until_change[i] = lanes[i].tail_blocks;
      }
    }
    if (done == 0)
      continue;

    alignas(64) std::uint32_t words[8][kLanes];
    for (int k = 0; k < 8; ++k)
      _mm512_store_si512(words[k], state[k]);
    std::uint32_t restarted = 0;
    for (int i = 0; i < kLanes; ++i) {
      if ((done >> i & 1) == 0)
        continue;
      char digest[32];
      for (int k = 0; k < 8; ++k)
        for (int byte = 0; byte < 4; ++byte)
          digest[4 * k + byte] = static_cast<char>(words[k][i] >> (24 - 8 * byte) & 0xFF);
      out[lanes[i].text] = to_hex(std::string_view(digest, sizeof digest));
      if (start_next(i))
        restarted |= 1u << i;
    }
    for (int k = 0; k < 8; ++k)
      state[k] = _mm512_mask_mov_epi32(state[k], static_cast<__mmask16>(restarted),
                                       _mm512_set1_epi32(static_cast<int>(kInitialState[k])));
  }
}

#pragma GCC diagnostic pop
#undef VELLUMARK_AVX512

#endif

} // namespace

std::vector<std::string> sha256_hex_many(std::span<const std::string_view> texts) {
#if defined(__x86_64__)
  // For one or two texts a step of sixteen lanes costs more than hashing them one by one.
  if (texts.size() >= 3 && has_avx512bw()) {
    std::vector<std::string> out(texts.size());
    hash_in_lanes(texts, out);
    return out;
  }
#endif
  return hash_one_by_one(texts);
}

} // namespace vellumark::utils
