#pragma once

#include <simdjson.h>

#include <utility>

#include "platform/Value.h"

namespace domvalue {

// A value from a DOM parser's element, as the JSON reader must build it: objects keep the last
// value of a repeated key in its first place. The parser refuses text nested deeper than its
// limit, so the recursion is bounded.
inline platform::Value FromDom(simdjson::dom::element e) {
  using platform::Value;
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      platform::Array a;
      const simdjson::dom::array items = e.get_array().value_unsafe();  // a copy: the result is a temporary
      for (simdjson::dom::element item : items) a.push_back(FromDom(item));
      return Value::array(std::move(a));
    }
    case simdjson::dom::element_type::OBJECT: {
      platform::Dictionary d;
      const simdjson::dom::object fields = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair field : fields) d.set(field.key, FromDom(field.value));
      return Value::dictionary(std::move(d));
    }
    case simdjson::dom::element_type::STRING: return Value::string(e.get_string().value_unsafe());
    case simdjson::dom::element_type::INT64: return Value::integer(e.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64: return Value::unsignedInteger(e.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE: return Value::real(e.get_double().value_unsafe());
    case simdjson::dom::element_type::BOOL: return Value::boolean(e.get_bool().value_unsafe());
    case simdjson::dom::element_type::NULL_VALUE: return Value::null();
  }
  return Value::null();
}

}  // namespace domvalue
