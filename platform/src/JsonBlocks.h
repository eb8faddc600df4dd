#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CpuFeatures.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::json {

// Where a JSON text's strings stop, found for a run of the text at once rather than string by
// string: for every 64-byte block, a bit for each byte that ends a run of a string's plain bytes
// ('"', '\\' or a control character) and a bit for each byte of 0x80 or more. The reader asks for
// the next such byte after a string's opening quote and gets it with one count of trailing zeros,
// from masks made 64 bytes a step by the widest instructions the processor has, a few blocks
// ahead of the reader so that the text it reads next is still in the nearest cache.
//
// The masks are a plain function of each block's bytes (no state carried from one block to the
// next), so any block can be made on its own and the reader stays the one that judges the text:
// it decides what is inside a string, decodes the escapes, and reports every fault where it is.
struct BlockMasks {
  std::uint64_t special;  // '"', '\\', a byte below 0x20
  std::uint64_t high;     // a byte of 0x80 or more
};

namespace blocks {

// Fills special[0, n) and high[0, n) with the masks of the n whole 64-byte blocks at text.
using FillFunction = void (*)(const unsigned char* text, std::size_t n, std::uint64_t* special,
                              std::uint64_t* high) noexcept;

inline BlockMasks maskScalar(const unsigned char* block) noexcept {
  BlockMasks m{0, 0};
  for (unsigned i = 0; i < 64; ++i) {
    const unsigned char c = block[i];
    m.special |= std::uint64_t{c == '"' || c == '\\' || c < 0x20} << i;
    m.high |= std::uint64_t{c >= 0x80} << i;
  }
  return m;
}

inline void fillScalar(const unsigned char* text, std::size_t n, std::uint64_t* special, std::uint64_t* high) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const BlockMasks m = maskScalar(text + 64 * i);
    special[i] = m.special;
    high[i] = m.high;
  }
}

#if defined(__x86_64__)
// Sixteen bytes at a time: the baseline of every x86-64 processor.
inline void fillSse2(const unsigned char* text, std::size_t n, std::uint64_t* specials, std::uint64_t* highs) noexcept {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t special = 0, high = 0;
    for (unsigned part = 0; part < 4; ++part) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 64 * i + 16 * part));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                       _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));  // v <= 0x1F
      special |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(hit))} << (16 * part);
      high |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(v))} << (16 * part);
    }
    specials[i] = special;
    highs[i] = high;
  }
}

// Thirty-two bytes at a time.
__attribute__((target("avx2"))) inline void fillAvx2(const unsigned char* text, std::size_t n, std::uint64_t* special,
                                                     std::uint64_t* high) noexcept {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), control = _mm256_set1_epi8(0x1F);
  for (std::size_t i = 0; i < n; ++i) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + 64 * i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + 64 * i + 32));
    const __m256i hitA = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(a, backslash)),
                                         _mm256_cmpeq_epi8(_mm256_max_epu8(a, control), control));
    const __m256i hitB = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(b, quote), _mm256_cmpeq_epi8(b, backslash)),
                                         _mm256_cmpeq_epi8(_mm256_max_epu8(b, control), control));
    const auto low = [](int bits) { return std::uint64_t{static_cast<std::uint32_t>(bits)}; };
    special[i] = low(_mm256_movemask_epi8(hitA)) | (low(_mm256_movemask_epi8(hitB)) << 32);
    high[i] = low(_mm256_movemask_epi8(a)) | (low(_mm256_movemask_epi8(b)) << 32);
  }
}

// Sixty-four bytes at a time, the comparisons giving the masks' bits straight away.
__attribute__((target("avx512f,avx512bw"))) inline void fillAvx512(const unsigned char* text, std::size_t n,
                                                                    std::uint64_t* special, std::uint64_t* high) noexcept {
  const __m512i quote = _mm512_set1_epi8('"'), backslash = _mm512_set1_epi8('\\'), control = _mm512_set1_epi8(0x1F);
  for (std::size_t i = 0; i < n; ++i) {
    const __m512i v = _mm512_loadu_si512(text + 64 * i);
    special[i] = _mm512_cmpeq_epi8_mask(v, quote) | _mm512_cmpeq_epi8_mask(v, backslash) |
                 _mm512_cmple_epu8_mask(v, control);
    high[i] = _mm512_movepi8_mask(v);
  }
}

inline bool hasAvx512() noexcept { return cpu::Supported().avx512bw; }
#endif

// The widest fill this processor has, asked of the processor on the first read, not at load.
inline FillFunction bestFill() noexcept {
#if defined(__x86_64__)
  static const FillFunction chosen = hasAvx512() ? fillAvx512 : cpu::Supported().avx2 ? fillAvx2 : fillSse2;
  return chosen;
#else
  return fillScalar;
#endif
}

}  // namespace blocks

// The masks of one text, made as the reader moves through it: a window of up to 1 KiB of the
// text starting at the first string that falls outside the one before, so that the text the
// reader reads next is still in the nearest cache, and a stretch without strings (numbers, say)
// costs no masks.
class SpecialBytes {
 public:
  SpecialBytes(const unsigned char* begin, std::size_t size, blocks::FillFunction fill = blocks::bestFill()) noexcept
      : end_(begin + size), window_(begin), fill_(fill) {}

  // The first byte at or after q (q <= end) that is '"', '\\' or a control character; end when
  // there is none. Sets `high` when a byte in [q, that byte) is 0x80 or more.
  const unsigned char* next(const unsigned char* q, bool& high) noexcept {
    const std::size_t at = static_cast<std::size_t>(q - window_);
    if (at < bytes_) {
      // The bits of at least 57 bytes from q (the block after the window's last has masks
      // too): most strings end in them.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      // One load of the eight bytes of masks that start with q's byte of bits, shifted to q's
      // bit: a shorter wait for the stop than joining two blocks' words.
      const unsigned shift = at % 8;
      std::uint64_t special;
      std::memcpy(&special, reinterpret_cast<const unsigned char*>(special_) + at / 8, sizeof special);
      special >>= shift;
      if (special) {
        std::uint64_t highs;
        std::memcpy(&highs, reinterpret_cast<const unsigned char*>(high_) + at / 8, sizeof highs);
        highs >>= shift;
#else
      // q's block and the next, the next's bits moved up by 64 - shift in two steps so that no
      // shift is by 64.
      const std::size_t block = at / 64;
      const unsigned shift = at % 64;
      const std::uint64_t special = (special_[block] >> shift) | ((special_[block + 1] << 1) << (63 - shift));
      if (special) {
        const std::uint64_t highs = (high_[block] >> shift) | ((high_[block + 1] << 1) << (63 - shift));
#endif
        // The bits of the bytes before the stop (and of the stop itself, which is ASCII).
        high = high || (highs & (special ^ (special - 1))) != 0;
        return q + __builtin_ctzll(special);
      }
    }
    return further(q, high);
  }

 private:
  static constexpr std::size_t kBlocks = 16;     // blocks of masks kept: 1 KiB of text
  static constexpr std::size_t kAfterJump = 4;   // made first after a stretch without strings

  // The rest of next(): past the end of the window's block.
  __attribute__((noinline)) const unsigned char* further(const unsigned char* q, bool& high) noexcept {
    std::size_t at = static_cast<std::size_t>(q - window_);
    if (at >= bytes_) {
      if (q == end_) return q;
      make(q);
      at = 0;
    }
    std::uint64_t special = special_[at / 64] >> (at % 64), highs = high_[at / 64] >> (at % 64);
    for (;;) {
      if (special) {
        high = high || (highs & (special ^ (special - 1))) != 0;
        return window_ + at + __builtin_ctzll(special);
      }
      high = high || highs != 0;
      // On to the next block, of this window or of the next one made from there.
      at = (at / 64 + 1) * 64;
      if (at >= bytes_) {
        const unsigned char* from = window_ + at;
        if (from >= end_) return end_;
        make(from);
        at = 0;
      }
      special = special_[at / 64];
      highs = high_[at / 64];
    }
  }

  // A window of masks from `from` (< end) on: up to kBlocks blocks when it follows on from the
  // last one, fewer when the reader has jumped past text without strings; and the masks of the
  // block after it (made again as the next window's first), which next() reads past the
  // window's last block.
  void make(const unsigned char* from) noexcept {
    const bool follows = from == window_ + bytes_;
    const std::size_t left = static_cast<std::size_t>(end_ - from);
    const std::size_t n = follows ? kBlocks : kAfterJump;
    std::size_t made = n + 1;
    if (made * 64 > left) made = (left + 63) / 64;
    // The text's last block, when partial, is read from a copy with zeros after the text; its
    // bits past the end are cleared, and blocks past it have none.
    const bool partial = made * 64 > left;
    const std::size_t whole = partial ? made - 1 : made;
    if (whole) fill_(from, whole, special_, high_);
    if (partial) {
      unsigned char tail[64] = {};
      const std::size_t rest = left - whole * 64;
      std::memcpy(tail, from + whole * 64, rest);
      std::uint64_t lastSpecial, lastHigh;
      fill_(tail, 1, &lastSpecial, &lastHigh);
      const std::uint64_t inText = (std::uint64_t{1} << rest) - 1;
      special_[whole] = lastSpecial & inText;
      high_[whole] = lastHigh & inText;
    }
    for (std::size_t b = made; b <= n; ++b) special_[b] = high_[b] = 0;
    window_ = from;
    bytes_ = (made < n ? made : n) * 64;
  }

  const unsigned char* const end_;
  const unsigned char* window_;  // the text of the masks' first bit
  std::size_t bytes_ = 0;        // of text the masks cover, whole blocks (past the end: no bits)
  const blocks::FillFunction fill_;
  // A bit for each byte of the window and of the block after it, one word a block.
  std::uint64_t special_[kBlocks + 1];
  std::uint64_t high_[kBlocks + 1];
};

}  // namespace platform::json
