#include "platform/asl.h"

#include <memory>
#include <string>

#include "platform/Platform.h"
#include "platform/SystemLog.h"

namespace platform {

// A query (type ASL_TYPE_QUERY, made by asl_new and owned by the caller) or a message that a
// response hands out (type ASL_TYPE_MSG, viewing the cursor's current message).
struct AslObject {
  std::uint32_t type = ASL_TYPE_QUERY;
  LogQuery query;
  const LogMessage* message = nullptr;
};

struct AslResponseObject {
  std::unique_ptr<LogCursor> cursor;
  AslObject current{ASL_TYPE_MSG, {}, nullptr};
};

aslmsg asl_new(std::uint32_t type) noexcept {
  if (type != ASL_TYPE_QUERY) return nullptr;
  try {
    return new AslObject;
  } catch (...) {
    return nullptr;
  }
}

int asl_set_query(aslmsg query, const char* key, const char* value, std::uint32_t op) noexcept {
  if (!query || query->type != ASL_TYPE_QUERY || !key || !value) return -1;
  if (op != (ASL_QUERY_OP_EQUAL | ASL_QUERY_OP_SUBSTRING)) return -1;
  try {
    query->query.addSubstring(key, value);
    return 0;
  } catch (...) {
    return -1;
  }
}

aslresponse asl_search(void* client, aslmsg query) noexcept {
  if (client || (query && query->type != ASL_TYPE_QUERY)) return nullptr;
  try {
    auto response = std::make_unique<AslResponseObject>();
    response->cursor = CurrentPlatform().systemLog().search(query ? query->query : LogQuery());
    return response.release();
  } catch (...) {
    return nullptr;
  }
}

aslmsg aslresponse_next(aslresponse response) noexcept {
  if (!response || !response->cursor) return nullptr;
  try {
    response->current.message = response->cursor->next();
  } catch (...) {
    response->current.message = nullptr;
  }
  if (!response->current.message) {
    response->cursor.reset();  // the end: let go of the files
    return nullptr;
  }
  return &response->current;
}

const char* asl_key(aslmsg message, std::uint32_t index) noexcept {
  if (!message || !message->message || index >= message->message->size()) return nullptr;
  return message->message->entries()[index].first.c_str();
}

const char* asl_get(aslmsg message, const char* key) noexcept {
  if (!message || !message->message || !key) return nullptr;
  const std::string* value = message->message->get(key);
  return value ? value->c_str() : nullptr;
}

void aslresponse_free(aslresponse response) noexcept { delete response; }

void asl_free(aslmsg query) noexcept {
  // A message handed out by a response belongs to the response.
  if (query && query->type == ASL_TYPE_QUERY) delete query;
}

}  // namespace platform
