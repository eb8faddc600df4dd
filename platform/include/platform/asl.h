#pragma once

#include <cstdint>

#include "platform/Export.h"

// Queries of the system log (platform/SystemLog.h) through flat, C-shaped functions: build a
// query, search, walk the response's messages and read their keys and values. They search the
// current platform's log (CurrentPlatform().systemLog()). None of them throws; a failed
// allocation reads as a null result.
//
//   aslmsg q = asl_new(ASL_TYPE_QUERY);
//   asl_set_query(q, ASL_KEY_MSG, "needle", ASL_QUERY_OP_EQUAL | ASL_QUERY_OP_SUBSTRING);
//   aslresponse r = asl_search(nullptr, q);
//   while (aslmsg m = aslresponse_next(r)) { ... asl_key(m, i) ... asl_get(m, key) ... }
//   aslresponse_free(r);
//   asl_free(q);
//
// A response and the messages it hands out belong to one thread at a time.
namespace platform {

struct AslObject;
struct AslResponseObject;
// A query made by asl_new, or a message handed out by aslresponse_next.
using aslmsg = AslObject*;
using aslresponse = AslResponseObject*;

inline constexpr std::uint32_t ASL_TYPE_MSG = 0;
inline constexpr std::uint32_t ASL_TYPE_QUERY = 1;

// Comparison operators of asl_set_query. Only ASL_QUERY_OP_EQUAL | ASL_QUERY_OP_SUBSTRING
// (the value contains the text) is supported.
inline constexpr std::uint32_t ASL_QUERY_OP_EQUAL = 0x0001;
inline constexpr std::uint32_t ASL_QUERY_OP_SUBSTRING = 0x0060;

// The keys of the messages that NSLog writes, in their order.
inline constexpr const char* ASL_KEY_TIME = "Time";  // UTC, "2026-12-22T14:28:33.123456Z"
inline constexpr const char* ASL_KEY_HOST = "Host";
inline constexpr const char* ASL_KEY_SENDER = "Sender";  // the process's executable name
inline constexpr const char* ASL_KEY_PID = "PID";
inline constexpr const char* ASL_KEY_TID = "TID";
inline constexpr const char* ASL_KEY_LEVEL = "Level";  // syslog severity, "5" (notice) for NSLog
inline constexpr const char* ASL_KEY_MSG = "Message";

// A new, empty query (type ASL_TYPE_QUERY), owned by the caller and released with asl_free.
// Null for any other type.
PLATFORM_EXPORT aslmsg asl_new(std::uint32_t type) noexcept;

// Adds a condition to a query: the message's value under key contains value (case-sensitive,
// plain bytes). Several conditions must all hold, on the same key or on different ones.
// Returns 0, or -1 (query unchanged) for a null or non-query handle, a null key or value, or an
// operator other than ASL_QUERY_OP_EQUAL | ASL_QUERY_OP_SUBSTRING.
PLATFORM_EXPORT int asl_set_query(aslmsg query, const char* key, const char* value, std::uint32_t op) noexcept;

// Runs a query over the current platform's log and returns the response, owned by the caller
// and released with aslresponse_free. client must be null (the default client; there is no
// other). A null query has no conditions: every readable message. The response reads the log
// as aslresponse_next is called; a log that cannot be read or is empty gives an empty response.
// Null for a non-null client or a handle that is not a query.
PLATFORM_EXPORT aslresponse asl_search(void* client, aslmsg query) noexcept;

// The response's next message, oldest first, or null at the end (and for a null response).
// The message is owned by the response: valid until the next call on the response or until
// aslresponse_free.
PLATFORM_EXPORT aslmsg aslresponse_next(aslresponse response) noexcept;

// The message's key at index 0, 1, 2 … in the message's order, or null past the last (and for
// a null handle or a query). The text belongs to the message.
PLATFORM_EXPORT const char* asl_key(aslmsg message, std::uint32_t index) noexcept;

// The message's value under key, or null when it has none (and for a null handle, a null key
// or a query). The text belongs to the message. Values from the Linux log are valid UTF-8; an
// in-memory log returns whatever bytes were put in. A value holding a NUL byte reads up to it.
PLATFORM_EXPORT const char* asl_get(aslmsg message, const char* key) noexcept;

// Releases a response and every message it handed out. Null is ignored.
PLATFORM_EXPORT void aslresponse_free(aslresponse response) noexcept;

// Releases a query made by asl_new. Null, and a message handed out by a response (which the
// response owns), are left alone.
PLATFORM_EXPORT void asl_free(aslmsg query) noexcept;

}  // namespace platform
