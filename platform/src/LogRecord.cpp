#include <algorithm>

#include "JsonString.h"
#include "LogRecordCodec.h"
#include "Utf8.h"

namespace platform {

namespace {

// Appends the written form of text[0, size), through a buffer on the stack a slice at a time,
// so that the line grows by what is written rather than by six times the input.
void appendEscaped(std::string& out, const char* text, std::size_t size) {
  constexpr std::size_t kSlice = 256;
  char buffer[kSlice * json::kMaxEscapedBytes];
  unsigned char seen = 0;  // unused: the caller has already split the text at ill-formed UTF-8
  while (size > 0) {
    const std::size_t slice = std::min(size, kSlice);
    const char* end = json::EscapeJsonBytes(text, slice, buffer, &seen);
    out.append(buffer, static_cast<std::size_t>(end - buffer));
    text += slice;
    size -= slice;
  }
}

// A JSON string holding the text, its ill-formed UTF-8 replaced by U+FFFD, one for each maximal
// ill-formed subpart.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  const char* p = text.data();
  std::size_t n = text.size();
  while (n > 0) {
    const std::size_t valid = ValidUTF8Prefix(p, n);
    appendEscaped(out, p, valid);
    if (valid == n) break;
    out += "\xEF\xBF\xBD";
    const std::size_t skipped = valid + IllFormedUTF8Length(p + valid, n - valid);
    p += skipped;
    n -= skipped;
  }
  out += '"';
}

}  // namespace

std::string EncodeLogRecord(const LogMessage& message) {
  std::string line;
  std::size_t size = 3;
  for (const auto& [key, value] : message.entries()) size += key.size() + value.size() + 6;
  line.reserve(size + size / 8);
  line += '{';
  bool first = true;
  for (const auto& [key, value] : message.entries()) {
    if (!first) line += ',';
    first = false;
    appendJsonString(line, key);
    line += ':';
    appendJsonString(line, value);
  }
  line += "}\n";
  return line;
}

std::string LogRecordWrittenForm(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  appendEscaped(out, text.data(), text.size());
  return out;
}

bool LogRecordDecoder::decode(const char* line, std::size_t length, LogMessage* message) {
  message->clear();
  simdjson::dom::element document;
  if (parser_.parse(line, length, false).get(document) != simdjson::SUCCESS) return false;
  simdjson::dom::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS) return false;
  for (auto field : object) {
    std::string_view value;
    if (field.value.get_string().get(value) != simdjson::SUCCESS) return false;
    message->set(std::string(field.key), std::string(value));
  }
  return true;
}

}  // namespace platform
