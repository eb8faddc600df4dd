#include "platform/NSJSONSerialization.h"

// Scaffolding: replaced by the simdjson reader and the value writer.
namespace platform {
bool NSJSONSerialization::isValidJSONObject(const Value&) noexcept { return false; }
std::optional<std::string> NSJSONSerialization::dataWithJSONObject(const Value&, unsigned, NSErrorPtr*) { return std::nullopt; }
std::optional<Value> NSJSONSerialization::JSONObjectWithData(std::string_view, unsigned, NSErrorPtr*) { return std::nullopt; }
}  // namespace platform
