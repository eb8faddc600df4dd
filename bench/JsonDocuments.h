/*
 * Builds the documents from a single stream of pseudo-random numbers: each outer function seeds
 * its own Source and draws from it directly or hands it by reference to the helpers. The number
 * and order of draws are therefore part of the output, and adding, dropping or moving one changes
 * the values drawn after it. Small helpers make strings, which are assembled into users and posts
 * through object(), and the outer functions wrap the result in a top-level object. No random state
 * outlives a call.
 */
#pragma once

// Generated JSON documents for the codec benchmarks, the same on every run and machine: values
// come from std::mt19937_64 (whose sequence the standard fixes) through our own arithmetic, not
// through the library's distributions, which differ between implementations.
//
//   twitterShaped()  a search result of social-network posts: an array of ~1,000 objects of
//                    ~60 members each, nested user and entity objects, long integer ids beside
//                    their text form, many nulls and booleans, and text in Japanese, English and
//                    emoji with escapes (newlines, quotes) and URLs full of '/'. About 2 MB.
//   canadaShaped()   a map outline: one feature whose polygon holds rings of [longitude,
//                    latitude] pairs, doubles of 15 to 17 significant digits. About 2.2 MB.

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

namespace jsondocs {

using platform::Array;
using platform::Dictionary;
using platform::Value;

// The one origin of randomness for a document. Pass it by reference: a copy would replay the same
// numbers in both places.
class Source {
 public:
  // Explicit, so that a bare number is not taken for a Source.
  explicit Source(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t next() { return rng_(); }
  // 0 <= below(n) < n.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  // A double in [0, 1).
  double unit() { return static_cast<double>(rng_() >> 11) * 0x1p-53; }
  // True for draws 0 to percent - 1: 30 accepts 0 to 29 of 100, 0 accepts none and 100 accepts
  // all. It uses up one draw whatever the answer.
  bool chance(unsigned percent) { return below(100) < percent; }
  // The list must not be empty, since below(0) would divide by zero. The result refers into the
  // list, so the list must outlive its use.
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }

 private:
  std::mt19937_64 rng_;
};

// Turns a braced list of members into a dictionary value. The elements of a braced list are
// evaluated from left to right, so where a member's value draws from a Source, its place in the
// list also fixes its place in the stream.
inline Value object(std::vector<std::pair<std::string, Value>> members) {
  Dictionary d;
  d.reserve(members.size());
  // The vector is this function's own copy, so keys and values can be moved out of it.
  for (auto& [key, value] : members) d.set(std::move(key), std::move(value));
  return Value::dictionary(std::move(d));
}

inline Value text(std::string s) { return Value::string(std::move(s)); }
inline Value integer(std::int64_t i) { return Value::integer(i); }

namespace detail {

// Joins random pieces into a post's text. Each piece is a whole UTF-8 string, so any sequence of
// them is valid, and the quotes and newlines among them make an encoder write escapes.
inline std::string postText(Source& s) {
  // Built once, on the first call. The space is listed three times, which makes it three times as
  // likely as any other piece.
  static const std::vector<std::string> pieces = {
      "\xE5\x90\x8D\xE5\x89\x8D", "\xE3\x81\x82\xE3\x82\x86\xE3\x81\xBF", "\xE7\xAC\xAC\xE4\xB8\x80\xE5\x8D\xB0\xE8\xB1\xA1",
      "\xE3\x81\xAA\xE3\x82\x93\xE3\x81\x8B", "\xE6\x80\x96\xE3\x81\xA3\xEF\xBC\x81", "\xE4\xBB\x8A\xE6\x97\xA5",
      "\xE3\x82\x88\xE3\x82\x8D\xE3\x81\x97\xE3\x81\x8F", "\xE2\x9D\xA4\xEF\xB8\x8E", "\xF0\x9F\x98\x82",
      "\xF0\x9F\x8E\xAE", " ", " ", " ", "the", "game", "tonight", "level", "new", "save", "#gamedev",
      "@player", "\n", "\n\n", "\"", ":", "\xE3\x80\x82", "\xE3\x80\x81", "http://t.co/x7Qp2LmZ",
      "RT", "!!", "\xE2\x80\xA6", "\xE7\x9C\x9F\xE5\xA4\x8F"};
  std::string out;
  // The count is drawn once, before the loop: 6 to 35 pieces.
  for (std::size_t n = 6 + s.below(30), i = 0; i < n; ++i) out += s.pick(pieces);
  return out;
}

// At most `bytes` bytes of UTF-8 text, cut at a character boundary.
inline std::string prefix(std::string t, std::size_t bytes) {
  // Besides keeping short text whole, this guarantees that t[bytes] below is inside the string.
  if (t.size() <= bytes) return t;
  while (bytes > 0 && (static_cast<unsigned char>(t[bytes]) & 0xC0) == 0x80) --bytes;
  // The loop has stepped back over continuation bytes (binary 10xxxxxx) to the start of a
  // character. With two three-byte characters and a limit of 4, byte 4 is a continuation and byte
  // 3 starts the second character, so 3 bytes remain.
  t.resize(bytes);
  return t;
}

// Lower-case ASCII letters, one draw for each, so the result needs no escaping in JSON or in a
// URL.
inline std::string word(Source& s, std::size_t letters) {
  std::string out;
  for (std::size_t i = 0; i < letters; ++i) out += static_cast<char>('a' + s.below(26));
  return out;
}

// Makes a timestamp whose fields are picked independently, so the weekday need not match the date.
// Days stop at 28, which exists in every month, and years run from 2008 to 2014.
inline std::string date(Source& s) {
  static const std::vector<std::string> days = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const std::vector<std::string> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The text takes 30 characters and a terminator, well within the buffer.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %s %02u %02u:%02u:%02u +0000 %u", s.pick(days).c_str(), s.pick(months).c_str(),
                static_cast<unsigned>(1 + s.below(28)), static_cast<unsigned>(s.below(24)),
                static_cast<unsigned>(s.below(60)), static_cast<unsigned>(s.below(60)),
                static_cast<unsigned>(2008 + s.below(7)));
  return buf;
}

// Six upper-case digits padded with zeros: 255 gives "0000FF". The bound keeps the draw at or
// below FFFFFF, so seven bytes with the terminator fit the buffer of eight.
inline std::string hexColour(Source& s) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06X", static_cast<unsigned>(s.below(0x1000000)));
  return buf;
}

inline Value user(Source& s) {
  // Drawn once and kept, so that the number and its text form agree. Values can pass the signed
  // 32-bit limit, hence the 64-bit type.
  const auto id = static_cast<std::int64_t>(s.below(3'000'000'000u));
  // 5 to 12 letters.
  const std::string screen = word(s, 5 + s.below(8));
  const std::string image = "http://images.social.example/profile/" + std::to_string(s.below(1u << 30)) + "/" +
                            word(s, 8) + "_normal.jpeg";
  // Conditional members such as "url" draw their text only when it is used, so the number of draws
  // varies from one user to the next.
  return object({
      {"id", integer(id)},
      {"id_str", text(std::to_string(id))},
      {"name", text(prefix(postText(s), 24))},
      {"screen_name", text(screen)},
      {"location", text(s.chance(50) ? "" : "\xE6\x9D\xB1\xE4\xBA\xAC")},
      {"description", text(postText(s))},
      {"url", s.chance(70) ? Value::null() : text("http://t.co/" + word(s, 10))},
      {"entities", object({{"description", object({{"urls", Value::array({})}})}})},
      {"protected", Value::boolean(false)},
      {"followers_count", integer(static_cast<std::int64_t>(s.below(100000)))},
      {"friends_count", integer(static_cast<std::int64_t>(s.below(5000)))},
      {"listed_count", integer(static_cast<std::int64_t>(s.below(100)))},
      {"created_at", text(date(s))},
      {"favourites_count", integer(static_cast<std::int64_t>(s.below(20000)))},
      {"utc_offset", s.chance(50) ? Value::null() : integer(32400)},
      {"time_zone", s.chance(50) ? Value::null() : text("Tokyo")},
      {"geo_enabled", Value::boolean(s.chance(30))},
      {"verified", Value::boolean(false)},
      {"statuses_count", integer(static_cast<std::int64_t>(s.below(50000)))},
      {"lang", text(s.chance(70) ? "ja" : "en")},
      {"contributors_enabled", Value::boolean(false)},
      {"is_translator", Value::boolean(false)},
      {"profile_background_color", text(hexColour(s))},
      {"profile_background_image_url", text("http://images.social.example/themes/1/bg.png")},
      {"profile_background_tile", Value::boolean(s.chance(20))},
      {"profile_image_url", text(image)},
      {"profile_link_color", text(hexColour(s))},
      {"profile_sidebar_border_color", text(hexColour(s))},
      {"profile_text_color", text(hexColour(s))},
      {"profile_use_background_image", Value::boolean(true)},
      {"default_profile", Value::boolean(s.chance(50))},
      {"following", Value::boolean(false)},
      {"follow_request_sent", Value::boolean(false)},
      {"notifications", Value::boolean(false)},
  });
}

inline Value post(Source& s) {
  // Ids this large lie beyond 2^53, where a double can no longer hold every integer; a codec that
  // passes them through a double would alter some of them. The sum still fits a signed 64-bit
  // integer.
  const std::int64_t id = 505874924095815681 + static_cast<std::int64_t>(s.below(1'000'000'000));
  const bool reply = s.chance(30);
  // Drawn even when the post is no reply; the null is chosen later, when the members are built.
  const auto replyTo = static_cast<std::int64_t>(s.below(3'000'000'000u));
  Array mentions;
  // Zero to two mentions; the bound is drawn once, in the loop's initialiser.
  for (std::size_t i = 0, n = s.below(3); i < n; ++i) {
    const auto mid = static_cast<std::int64_t>(s.below(3'000'000'000u));
    // The span is nine long, enough for an "@" and the eight-letter name. It is not looked up in
    // the post's text.
    const auto at = static_cast<std::int64_t>(s.below(100));
    mentions.push_back(object({{"screen_name", text(word(s, 8))},
                               {"name", text(prefix(postText(s), 18))},
                               {"id", integer(mid)},
                               {"id_str", text(std::to_string(mid))},
                               {"indices", Value::array({integer(at), integer(at + 9)})}}));
  }
  Array hashtags;
  // The span 3 to 11 has the length of "#gamedev", eight characters; like the mention spans it is
  // independent of the text.
  if (s.chance(30)) hashtags.push_back(object({{"text", text("gamedev")}, {"indices", Value::array({integer(3), integer(11)})}}));
  // The mentions and hashtags are drawn before this list, so their draws come ahead of those made
  // in it. Both arrays are moved into "entities" and are empty or unspecified afterwards.
  return object({
      {"metadata", object({{"result_type", text("recent")}, {"iso_language_code", text(s.chance(70) ? "ja" : "en")}})},
      {"created_at", text(date(s))},
      {"id", integer(id)},
      {"id_str", text(std::to_string(id))},
      {"text", text(postText(s))},
      {"source", text("<a href=\"http://social.example/download/phone\" rel=\"nofollow\">Client for Phone</a>")},
      {"truncated", Value::boolean(false)},
      {"in_reply_to_status_id", Value::null()},
      {"in_reply_to_status_id_str", Value::null()},
      {"in_reply_to_user_id", reply ? integer(replyTo) : Value::null()},
      {"in_reply_to_user_id_str", reply ? text(std::to_string(replyTo)) : Value::null()},
      {"in_reply_to_screen_name", reply ? text(word(s, 8)) : Value::null()},
      {"user", user(s)},
      {"geo", Value::null()},
      {"coordinates", Value::null()},
      {"place", Value::null()},
      {"contributors", Value::null()},
      {"retweet_count", integer(static_cast<std::int64_t>(s.below(2000)))},
      {"favorite_count", integer(static_cast<std::int64_t>(s.below(500)))},
      {"entities", object({{"hashtags", Value::array(std::move(hashtags))},
                           {"symbols", Value::array({})},
                           {"urls", Value::array({})},
                           {"user_mentions", Value::array(std::move(mentions))}})},
      {"favorited", Value::boolean(false)},
      {"retweeted", Value::boolean(false)},
      {"lang", text(s.chance(70) ? "ja" : "en")},
  });
}

}  // namespace detail

inline Value twitterShaped() {
  Source s(0x7717);
  Array posts;
  // All posts share one Source, so each depends on the draws of those before it.
  for (int i = 0; i < 1000; ++i) posts.push_back(detail::post(s));
  return object({{"statuses", Value::array(std::move(posts))},
                 {"search_metadata", object({{"completed_in", Value::real(0.087)},
                                             {"max_id", integer(505874924095815681)},
                                             {"max_id_str", text("505874924095815681")},
                                             {"next_results", text("?max_id=505874915338104831&q=%E4%B8%80&count=100")},
                                             {"query", text("%E4%B8%80")},
                                             {"count", integer(100)},
                                             {"since_id", integer(0)},
                                             {"since_id_str", text("0")}})}});
}

inline Value canadaShaped() {
  Source s(0xCA);
  Array rings;
  std::size_t points = 0;
  // Whole rings are added until the target is reached, so the total may overshoot: a last ring of
  // at most 404 points begun at 55,999 ends at 56,403.
  while (points < 56000) {
    // A ring: a closed walk of small steps, in double arithmetic, so that the coordinates carry
    // the full precision that computed outlines have.
    Array ring;
    // Starting points lie between -141 and -53 degrees of longitude and between 42 and 83 of
    // latitude.
    const double startLon = -141.0 + s.unit() * 88.0, startLat = 42.0 + s.unit() * 41.0;
    double lon = startLon, lat = startLat;
    // 4 to 403 walked points, to which the closing point is added.
    const std::size_t n = 4 + s.below(400);
    // Each point is stored before the step is taken, so the first is exactly the start and the
    // last step is discarded. A step moves each coordinate by at most 0.005 degrees.
    for (std::size_t i = 0; i < n; ++i) {
      ring.push_back(Value::array({Value::real(lon), Value::real(lat)}));
      lon += (s.unit() - 0.5) * 0.01;
      lat += (s.unit() - 0.5) * 0.01;
    }
    // Closes the ring with the saved start values, not computed ones, so that the first and last
    // points are exactly equal, as GeoJSON asks of a polygon's ring.
    ring.push_back(Value::array({Value::real(startLon), Value::real(startLat)}));
    points += ring.size();
    rings.push_back(Value::array(std::move(ring)));
  }
  Value feature = object({{"type", text("Feature")},
                          {"properties", object({{"name", text("Canada")}})},
                          {"geometry", object({{"type", text("Polygon")}, {"coordinates", Value::array(std::move(rings))}})}});
  return object({{"type", text("FeatureCollection")}, {"features", Value::array({std::move(feature)})}});
}

}  // namespace jsondocs
