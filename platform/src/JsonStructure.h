#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::json {

// The places of a JSON text's tokens, found a run of the text at a time before the values are
// built: every bracket, brace, comma and colon outside strings, both quotes of every string and
// the first byte of every other token (numbers, literals, and anything else outside strings that
// is not a space). The reader then takes its next token from this list instead of from the end
// of the one before, so that finding where a string ends is not a step every later token waits
// on.
//
// The list is a guide, not a judgement: bytes it cannot account for (a control character inside
// a string, a string left open at the end) mark the text `suspect`, and whatever it lists, the
// reader checks each listed byte itself. A reader that meets anything unexpected gives up and
// reads the text again the careful way, which finds the fault and its place.
//
// Made by vector instructions where the processor has them (`available()`); the list is made 4
// KiB of text at a time into a buffer of fixed size that is reused for the whole text.
class StructuralIndex {
 public:
  static constexpr std::size_t kChunk = 4096;                 // bytes of text per refill
  static constexpr std::size_t kCapacity = kChunk + 64;       // positions, with room for overshoot

  // Whether this processor has what the index is made with; when not, the reader reads the text
  // without it.
  static bool available() noexcept {
#if defined(__x86_64__)
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
                            __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
    return has;
#else
    return false;
#endif
  }

  // text[0, size) with size < 2^32 - 1; positions go into buffer (kCapacity of them).
  StructuralIndex(const unsigned char* text, std::size_t size, std::uint32_t* buffer) noexcept
      : text_(text), size_(size), positions_(buffer) {}

  // The next token's offset, or size() once the text has none left (and from then on).
  std::uint32_t next() noexcept {
    if (at_ == count_) refill();
    return positions_[at_++];
  }
  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(size_); }
  // Whether the text has a control character inside a string or ends inside one. Final only
  // once next() has returned size().
  bool suspect() const noexcept { return suspect_; }

 private:
  // The masks of one 64-byte block, one bit a byte.
  struct Classes {
    std::uint64_t quote, backslash, space, op, control;
  };

  __attribute__((noinline)) void refill() noexcept {
    count_ = 0;
    at_ = 0;
    while (count_ == 0) {
      if (scanned_ == size_) {
        if (inString_) suspect_ = true;  // a string still open at the end
        positions_[0] = size();
        count_ = 1;
        return;
      }
      const std::size_t left = size_ - scanned_;
      const std::size_t take = left < kChunk ? left : kChunk;
#if defined(__x86_64__)
      scanAvx2(take);
#endif
      scanned_ += take;
    }
  }

#if defined(__x86_64__)
  __attribute__((target("avx2"))) static Classes classify(const unsigned char* block) noexcept {
    const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
    const __m256i control = _mm256_set1_epi8(0x1F), lower = _mm256_set1_epi8(0x20);
    // A space is a byte equal to the entry of its low half in this table; every other byte
    // differs from its entry (bytes of 0x80 or more look up zero).
    const __m256i spaces = _mm256_setr_epi8(' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0, ' ', 0, 0, 0, 0, 0,
                                            0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0);
    // The same for the six punctuation bytes with 0x20 set ('[' and ']' become '{' and '}'); a
    // few control characters match too, which the reader refuses when it looks at them.
    const __m256i ops = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ':', '{', ',', '}', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, ':', '{', ',', '}', 0, 0);
    Classes c{};
    for (int half = 0; half < 2; ++half) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * half));
      const __m256i folded = _mm256_or_si256(v, lower);
      const unsigned shift = 32 * static_cast<unsigned>(half);
      c.quote |= bits(_mm256_cmpeq_epi8(v, quote)) << shift;
      c.backslash |= bits(_mm256_cmpeq_epi8(v, backslash)) << shift;
      c.control |= bits(_mm256_cmpeq_epi8(_mm256_max_epu8(v, control), control)) << shift;
      c.space |= bits(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(spaces, v), v)) << shift;
      c.op |= bits(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(ops, folded), folded)) << shift;
    }
    return c;
  }

  __attribute__((target("avx2"))) static std::uint64_t bits(__m256i m) noexcept {
    return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(m))};
  }

  // The bytes that follow an odd run of backslashes, given the backslashes of a block and
  // whether the block before ended in one that escapes this block's first byte.
  static std::uint64_t escapedBytes(std::uint64_t backslash, bool& carry) noexcept {
    std::uint64_t escaped = carry ? 1 : 0;
    std::uint64_t open = backslash & ~escaped;  // backslashes that escape the byte after them
    carry = false;
    while (open) {
      const std::uint64_t bit = open & (0 - open);
      if (bit >> 63) {
        carry = true;
      } else {
        escaped |= bit << 1;
        open &= ~(bit << 1);  // an escaped backslash escapes nothing
      }
      open &= open - 1;
    }
    return escaped;
  }

  // Scans text[scanned_, scanned_ + take) into positions_[0, count_).
  __attribute__((target("avx2,pclmul,bmi,popcnt"))) void scanAvx2(std::size_t take) noexcept {
    std::uint32_t* out = positions_;
    std::uint32_t* const first = out;
    for (std::size_t done = 0; done < take; done += 64) {
      const std::size_t from = scanned_ + done;
      Classes c;
      std::uint64_t inText = ~std::uint64_t{0};
      if (take - done >= 64) {
        c = classify(text_ + from);
      } else {
        // The text's last bytes, followed by spaces.
        unsigned char tail[64];
        std::memset(tail, ' ', sizeof tail);
        std::memcpy(tail, text_ + from, take - done);
        c = classify(tail);
        inText = (std::uint64_t{1} << (take - done)) - 1;
      }
      std::uint64_t escaped = 0;
      if (c.backslash || escapeCarry_) escaped = escapedBytes(c.backslash, escapeCarry_);
      const std::uint64_t quote = c.quote & ~escaped;
      // Inside a string: from its opening quote up to, not including, its closing one.
      const __m128i product =
          _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(quote)), _mm_set1_epi8(-1), 0);
      std::uint64_t inside = static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
      if (inString_) inside = ~inside;
      inString_ = (inside >> 63) != 0;
      if (c.control & inside & inText) suspect_ = true;
      const std::uint64_t scalar = ~(c.space | c.op | quote | inside);
      const std::uint64_t starts = scalar & ~((scalar << 1) | (scalarCarry_ ? 1 : 0));
      scalarCarry_ = (scalar >> 63) != 0;
      std::uint64_t tokens = ((c.op & ~inside) | quote | starts) & inText;
      // Eight positions written at a time whatever the count, then the count taken.
      const auto n = static_cast<std::size_t>(_mm_popcnt_u64(tokens));
      const auto base = static_cast<std::uint32_t>(from);
      for (std::size_t i = 0; i < 8; ++i) {
        out[i] = base + static_cast<std::uint32_t>(_tzcnt_u64(tokens));
        tokens = _blsr_u64(tokens);
      }
      if (n > 8) {
        for (std::size_t i = 8; i < 16; ++i) {
          out[i] = base + static_cast<std::uint32_t>(_tzcnt_u64(tokens));
          tokens = _blsr_u64(tokens);
        }
        for (std::size_t i = 16; tokens; ++i) {
          out[i] = base + static_cast<std::uint32_t>(_tzcnt_u64(tokens));
          tokens = _blsr_u64(tokens);
        }
      }
      out += n;
    }
    count_ = static_cast<std::size_t>(out - first);
  }
#endif

  const unsigned char* const text_;
  const std::size_t size_;
  std::uint32_t* const positions_;
  std::size_t count_ = 0;
  std::size_t at_ = 0;
  std::size_t scanned_ = 0;
  bool inString_ = false;
  bool escapeCarry_ = false;
  bool scalarCarry_ = false;
  bool suspect_ = false;
};

}  // namespace platform::json
