#pragma once

// The values the exit tests save before a process ends and read back in the next one: every
// kind a script stores, with the texts users have (non-ASCII letters in keys and values, a
// no-break space, kilobytes and a megabyte).

#include <string>
#include <vector>

namespace exitvalues {

enum class Kind { String, Dictionary, Int, Double, Bool };

struct Entry {
  Kind kind;
  std::string key;
  std::string text;       // a string's value, or a dictionary's JSON as it is set
  std::string canonical;  // a dictionary's JSON as it reads back
  double number = 0;      // an int's, double's or bool's value
  bool late = false;      // set after the synchronize when the child synchronizes first
};

struct Set {
  std::vector<Entry> values;
};

inline constexpr const char* kContainer = "iCloud.com.example.game";

inline std::string Repeat(const std::string& piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

inline Set Written() {
  const std::string nested = "{\"level\":3,\"name\":\"Zo\xC3\xAB\",\"items\":[\"sword\",\"map\"],"
                             "\"stats\":{\"hp\":97.5,\"tags\":{\"deep\":[1,2,{\"b\":null,\"t\":true}]}}}";
  Set set;
  set.values = {
      {Kind::String, "plain", "an ASCII text", "", 0, false},
      {Kind::String, "player", "Zo\xC3\xAB", "", 0, false},
      {Kind::String, "motto", "\xC2\xA0starts with a no-break space", "", 0, false},
      {Kind::String, "gr\xC3\xB6\xC3\x9F" "e", "1,80 m", "", 0, false},
      {Kind::String, "\xE5\x90\x8D\xE5\x89\x8D", "\xE8\x8A\xB1\xE5\xAD\x90 \xF0\x9F\x8C\xB8", "", 0, false},
      {Kind::Int, "launches", "", "", 42, false},
      {Kind::Double, "volume", "", "", 0.75, false},
      {Kind::Bool, "tutorialDone", "", "", 1, false},
      {Kind::Dictionary, "progress", nested, nested, 0, false},
      // Set after a synchronize, the session's last changes: kilobytes of ASCII, non-ASCII text
      // of nearly a megabyte (as much as the store's 1 MB holds beside the rest), a dictionary,
      // and a key first written before the synchronize.
      {Kind::String, "journal", Repeat("day 12: the bridge is crossed. ", 6 * 1024), "", 0, true},
      {Kind::String, "chronik", Repeat("Tag 12: \xC3\xBC" "ber die Br\xC3\xBC" "cke \xE2\x80\x94 ", 960 * 1024), "", 0, true},
      {Kind::Dictionary, "inventory", "{\"gem\xC3\xB6\":[1,2,3],\"sk\xC3\xA5l\":{\"x\":-1}}",
       "{\"gem\xC3\xB6\":[1,2,3],\"sk\xC3\xA5l\":{\"x\":-1}}", 0, true},
      {Kind::Int, "launches", "", "", 43, true},
  };
  return set;
}

// What an earlier launch left in the device file.
inline Set Seed() {
  Set set;
  set.values = {
      {Kind::String, "from-last-time", "gestern gespeichert \xE2\x9C\x93", "", 0, false},
      {Kind::String, "player", "old name", "", 0, false},
      {Kind::Int, "launches", "", "", 7, false},
  };
  return set;
}

inline std::string DocumentContent() { return Repeat("save slot \xE2\x84\x96 3 \xE2\x80\x94 ", 64 * 1024); }

}  // namespace exitvalues
