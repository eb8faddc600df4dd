#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Whether a run of text is well-formed UTF-8, checked 16, 32 or 64 bytes at a time by vector
// instructions: the JSON reader checks its strings' text ahead of them with the widest of these
// the processor has (and finds where a fault is by the byte-at-a-time check, ValidUTF8Prefix).
namespace platform::json::utf8 {

#if defined(__x86_64__)
// The tables of the checks below, each 16 bytes repeated over 64 so that every width loads its
// lanes from the same place: what a byte's high and low halves and the next byte's high half say
// of a pair of bytes. A pair is faulty when one bit is set in all three.
namespace tables {
inline constexpr char kTooShort = 1, kTooLong = 2, kOverlong3 = 4, kTooLarge = 8, kSurrogate = 16, kOverlong2 = 32;
inline constexpr char kTooLarge1000 = 64, kOverlong4 = 64;
inline constexpr char kTwoConts = static_cast<char>(128);
inline constexpr char kCarry = static_cast<char>(kTooShort | kTooLong | kTwoConts);
inline constexpr char kLarge = static_cast<char>(kCarry | kTooLarge | kTooLarge1000);
inline constexpr char k1000 = static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4);
inline constexpr char k1001 = static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge);
inline constexpr char k101 = static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge);

struct alignas(64) Table {
  char bytes[64];
};
constexpr Table Repeated(std::initializer_list<char> lane) {
  Table t{};
  for (std::size_t i = 0; i < 64; ++i) t.bytes[i] = lane.begin()[i % 16];
  return t;
}
inline constexpr Table kFirstHigh =
    Repeated({kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts,
              kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
              kTooShort | kTooLarge | kTooLarge1000 | kOverlong4});
inline constexpr Table kFirstLow = Repeated({static_cast<char>(kCarry | kOverlong3 | kOverlong2 | kOverlong4),
                                             static_cast<char>(kCarry | kOverlong2), kCarry, kCarry,
                                             static_cast<char>(kCarry | kTooLarge), kLarge, kLarge, kLarge, kLarge, kLarge,
                                             kLarge, kLarge, kLarge, static_cast<char>(kLarge | kSurrogate), kLarge, kLarge});
inline constexpr Table kSecondHigh = Repeated({kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                                               kTooShort, k1000, k1001, k101, k101, kTooShort, kTooShort, kTooShort,
                                               kTooShort});
// A lead byte this close to the end of a block needs bytes of the next block: a check of width w
// takes the last w bytes of this one.
alignas(64) inline constexpr unsigned char kLastLeads[64] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1};
}  // namespace tables
#endif

#if defined(__x86_64__)
// Whether text[0, size) is well-formed UTF-8, 16 bytes at a time: each byte is classified
// together with the one before it by three table lookups on their halves (a lead byte followed
// by something other than a continuation, a continuation without a lead, overlong forms,
// surrogates, values above U+10FFFF), and the third and fourth bytes of long sequences are
// matched against the lead two and three bytes back. The text ends in zero padding, so a
// sequence cut short by the end fails like one cut short by ASCII.
__attribute__((target("ssse3"))) inline bool wellFormedUtf8Ssse3(const unsigned char* text, std::size_t size) noexcept {
  const __m128i firstHigh = _mm_load_si128(reinterpret_cast<const __m128i*>(tables::kFirstHigh.bytes));
  const __m128i firstLow = _mm_load_si128(reinterpret_cast<const __m128i*>(tables::kFirstLow.bytes));
  const __m128i secondHigh = _mm_load_si128(reinterpret_cast<const __m128i*>(tables::kSecondHigh.bytes));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i lastLeads = _mm_load_si128(reinterpret_cast<const __m128i*>(tables::kLastLeads + 48));
  __m128i previous = _mm_setzero_si128(), error = _mm_setzero_si128(), incomplete = _mm_setzero_si128();
  alignas(16) unsigned char tail[16] = {};
  for (std::size_t i = 0;; i += 16) {
    const bool last = size - i < 16;
    if (last) std::memcpy(tail, text + i, size - i);
    const __m128i input = last ? _mm_load_si128(reinterpret_cast<const __m128i*>(tail))
                               : _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    if (_mm_movemask_epi8(input) == 0) {
      error = _mm_or_si128(error, incomplete);
      incomplete = _mm_setzero_si128();
    } else {
      const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
      const __m128i special = _mm_and_si128(
          _mm_and_si128(_mm_shuffle_epi8(firstHigh, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                        _mm_shuffle_epi8(firstLow, _mm_and_si128(prev1, nibble))),
          _mm_shuffle_epi8(secondHigh, _mm_and_si128(_mm_srli_epi16(input, 4), nibble)));
      const __m128i prev2 = _mm_alignr_epi8(input, previous, 14), prev3 = _mm_alignr_epi8(input, previous, 13);
      const __m128i third = _mm_or_si128(_mm_subs_epu8(prev2, _mm_set1_epi8(0xE0 - 0x80)),
                                         _mm_subs_epu8(prev3, _mm_set1_epi8(0xF0 - 0x80)));
      const __m128i must23 = _mm_and_si128(third, _mm_set1_epi8(static_cast<char>(0x80)));
      error = _mm_or_si128(error, _mm_xor_si128(must23, special));
      incomplete = _mm_subs_epu8(input, lastLeads);
    }
    previous = input;
    if (last) break;
  }
  error = _mm_or_si128(error, incomplete);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}
#endif

#if defined(__x86_64__)
// The same check 32 bytes at a time: the tables in both 16-byte lanes, and the bytes before each
// lane's first ones taken from the lane before (the previous block's upper lane for the lower).
__attribute__((target("avx2"))) inline bool wellFormedUtf8Avx2(const unsigned char* text, std::size_t size) noexcept {
  const __m256i firstHigh = _mm256_load_si256(reinterpret_cast<const __m256i*>(tables::kFirstHigh.bytes));
  const __m256i firstLow = _mm256_load_si256(reinterpret_cast<const __m256i*>(tables::kFirstLow.bytes));
  const __m256i secondHigh = _mm256_load_si256(reinterpret_cast<const __m256i*>(tables::kSecondHigh.bytes));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i lastLeads = _mm256_load_si256(reinterpret_cast<const __m256i*>(tables::kLastLeads + 32));
  __m256i previous = _mm256_setzero_si256(), error = _mm256_setzero_si256(), incomplete = _mm256_setzero_si256();
  alignas(32) unsigned char tail[32] = {};
  for (std::size_t i = 0;; i += 32) {
    const bool last = size - i < 32;
    if (last) std::memcpy(tail, text + i, size - i);
    const __m256i input = last ? _mm256_load_si256(reinterpret_cast<const __m256i*>(tail))
                               : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
    if (_mm256_movemask_epi8(input) == 0) {
      error = _mm256_or_si256(error, incomplete);
      incomplete = _mm256_setzero_si256();
    } else {
      // The 32 bytes that end 16 bytes into this block: the previous block's upper lane, then
      // this block's lower one.
      const __m256i before = _mm256_permute2x128_si256(previous, input, 0x21);
      const __m256i prev1 = _mm256_alignr_epi8(input, before, 15);
      const __m256i special = _mm256_and_si256(
          _mm256_and_si256(_mm256_shuffle_epi8(firstHigh, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble)),
                           _mm256_shuffle_epi8(firstLow, _mm256_and_si256(prev1, nibble))),
          _mm256_shuffle_epi8(secondHigh, _mm256_and_si256(_mm256_srli_epi16(input, 4), nibble)));
      const __m256i prev2 = _mm256_alignr_epi8(input, before, 14), prev3 = _mm256_alignr_epi8(input, before, 13);
      const __m256i third = _mm256_or_si256(_mm256_subs_epu8(prev2, _mm256_set1_epi8(0xE0 - 0x80)),
                                            _mm256_subs_epu8(prev3, _mm256_set1_epi8(0xF0 - 0x80)));
      const __m256i must23 = _mm256_and_si256(third, _mm256_set1_epi8(static_cast<char>(0x80)));
      error = _mm256_or_si256(error, _mm256_xor_si256(must23, special));
      incomplete = _mm256_subs_epu8(input, lastLeads);
    }
    previous = input;
    if (last) break;
  }
  error = _mm256_or_si256(error, incomplete);
  return _mm256_testz_si256(error, error) != 0;
}
#endif

#if defined(__x86_64__)
// The same check 64 bytes at a time: the tables in all four 16-byte lanes, the bytes before each
// lane's first ones taken from the lane before (the previous block's last lane for the first).
__attribute__((target("avx512f,avx512bw"))) inline bool wellFormedUtf8Avx512(const unsigned char* text,
                                                                       std::size_t size) noexcept {
  const __m512i firstHigh = _mm512_load_si512(tables::kFirstHigh.bytes), firstLow = _mm512_load_si512(tables::kFirstLow.bytes);
  const __m512i secondHigh = _mm512_load_si512(tables::kSecondHigh.bytes);
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i lastLeads = _mm512_load_si512(tables::kLastLeads);
  // The previous block's last lane, then this block's first three.
  const __m512i lanesBefore = _mm512_setr_epi64(14, 15, 0, 1, 2, 3, 4, 5);
  __m512i previous = _mm512_setzero_si512(), error = _mm512_setzero_si512(), incomplete = _mm512_setzero_si512();
  for (std::size_t i = 0;; i += 64) {
    const bool last = size - i < 64;
    // The last, partial block read with zeros past the text's end.
    const __m512i input = last ? _mm512_maskz_loadu_epi8(size - i ? ~std::uint64_t{0} >> (64 - (size - i)) : 0, text + i)
                               : _mm512_loadu_si512(text + i);
    if (_mm512_movepi8_mask(input) == 0) {
      error = _mm512_or_si512(error, incomplete);
      incomplete = _mm512_setzero_si512();
    } else {
      const __m512i before = _mm512_permutex2var_epi64(input, lanesBefore, previous);
      const __m512i prev1 = _mm512_alignr_epi8(input, before, 15);
      const __m512i special = _mm512_and_si512(
          _mm512_and_si512(_mm512_shuffle_epi8(firstHigh, _mm512_and_si512(_mm512_srli_epi16(prev1, 4), nibble)),
                           _mm512_shuffle_epi8(firstLow, _mm512_and_si512(prev1, nibble))),
          _mm512_shuffle_epi8(secondHigh, _mm512_and_si512(_mm512_srli_epi16(input, 4), nibble)));
      const __m512i prev2 = _mm512_alignr_epi8(input, before, 14), prev3 = _mm512_alignr_epi8(input, before, 13);
      const __m512i third = _mm512_or_si512(_mm512_subs_epu8(prev2, _mm512_set1_epi8(0xE0 - 0x80)),
                                            _mm512_subs_epu8(prev3, _mm512_set1_epi8(0xF0 - 0x80)));
      const __m512i must23 = _mm512_and_si512(third, _mm512_set1_epi8(static_cast<char>(0x80)));
      error = _mm512_or_si512(error, _mm512_xor_si512(must23, special));
      incomplete = _mm512_subs_epu8(input, lastLeads);
    }
    previous = input;
    if (last) break;
  }
  error = _mm512_or_si512(error, incomplete);
  return _mm512_test_epi8_mask(error, error) == 0;
}
#endif

}  // namespace platform::json::utf8
