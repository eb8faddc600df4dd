/* The plug-in's flat C interface: the functions that a game's scripts call by name. Plain C,
 * usable from C99 and C++.
 *
 * Conventions shared by all of them:
 * - A text argument is borrowed NUL-terminated UTF-8, read during the call only; a null pointer
 *   reads as "".
 * - A text argument that is not valid UTF-8 reaches no store: a setter does nothing, a query
 *   yields its zero value.
 * - A returned string is a strdup copy that the caller releases with free(); null means no
 *   value.
 * - A boolean result is 0 or 1 in a whole 32-bit int.
 * - Every function but _iCloudIsiCloudAvailable fetches the shared manager on each call
 *   (creating it on first use), and yields its zero value when there is none.
 * - Nothing throws across this boundary, and the functions themselves log nothing (the manager
 *   operations they call may).
 * - They are called on the host's main thread.
 *
 * The JSON failure text is ["json serialization failed"]: what the JSON functions return, never
 * null, when they have nothing to write.
 */
#ifndef ICLOUD_BINDING_ICLOUDBINDING_H
#define ICLOUD_BINDING_ICLOUDBINDING_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ICLOUD_EXPORT __attribute__((visibility("default")))
#else
#define ICLOUD_EXPORT
#endif

#ifdef __cplusplus
#define ICLOUD_NOEXCEPT noexcept
extern "C" {
#else
#define ICLOUD_NOEXCEPT
#endif

/* ---- Key-value store ---- */

/* 1 when the platform offers the key-value store; does not create the manager. */
ICLOUD_EXPORT int32_t _iCloudIsiCloudAvailable(void) ICLOUD_NOEXCEPT;

/* Writes the store's pending changes now; 1 when they are written and the store syncs with the
 * cloud. On 0 the manager looks in the system log for a missing key-value entitlement and, when
 * it finds one, sends the scripts "entitlementsMissing". */
ICLOUD_EXPORT int32_t _iCloudSynchronize(void) ICLOUD_NOEXCEPT;

/* 1 when the store holds a value under the key, of any kind. */
ICLOUD_EXPORT int32_t _iCloudHasKey(const char* key) ICLOUD_NOEXCEPT;

/* The store's keys as a JSON array of strings; the failure text when it cannot be written. */
ICLOUD_EXPORT char* _iCloudAllKeys(void) ICLOUD_NOEXCEPT;

/* Removes every key, then synchronizes. */
ICLOUD_EXPORT void _iCloudRemoveAll(void) ICLOUD_NOEXCEPT;

/* Removes the key's value, if any. */
ICLOUD_EXPORT void _iCloudRemoveObjectForKey(const char* key) ICLOUD_NOEXCEPT;

/* The text stored under the key; null when there is none or the value is not a text. */
ICLOUD_EXPORT char* _iCloudStringForKey(const char* key) ICLOUD_NOEXCEPT;

/* Stores the text under the key. */
ICLOUD_EXPORT void _iCloudSetString(const char* value, const char* key) ICLOUD_NOEXCEPT;

/* The dictionary stored under the key as a JSON object; the failure text when there is none,
 * the value is not a dictionary, or it cannot be written. */
ICLOUD_EXPORT char* _iCloudDictionaryForKey(const char* key) ICLOUD_NOEXCEPT;

/* Stores the JSON object text as a dictionary under the key; a text that is not a JSON object
 * (malformed, another kind of value, not UTF-8) stores nothing and keeps the saved value. */
ICLOUD_EXPORT void _iCloudSetDictionary(const char* json, const char* key) ICLOUD_NOEXCEPT;

/* The number stored under the key, narrowed to single precision; 0 when it is not a number. */
ICLOUD_EXPORT float _iCloudDoubleForKey(const char* key) ICLOUD_NOEXCEPT;

/* Stores the number, in double precision, under the key. */
ICLOUD_EXPORT void _iCloudSetDouble(double value, const char* key) ICLOUD_NOEXCEPT;

/* The value under the key as an integer: numbers truncated, numeric texts read from their
 * start, beyond 32 bits saturated to INT32_MAX or INT32_MIN; 0 for anything else. */
ICLOUD_EXPORT int32_t _iCloudIntForKey(const char* key) ICLOUD_NOEXCEPT;

/* Stores the integer under the key. */
ICLOUD_EXPORT void _iCloudSetInt(int32_t value, const char* key) ICLOUD_NOEXCEPT;

/* 1 when the number or text under the key reads as true; 0 otherwise. */
ICLOUD_EXPORT int32_t _iCloudBoolForKey(const char* key) ICLOUD_NOEXCEPT;

/* Stores the boolean under the key. */
ICLOUD_EXPORT void _iCloudSetBool(bool value, const char* key) ICLOUD_NOEXCEPT;

/* ---- Document container ----
 * The manager looks for the container on a background thread after it is created; until it is
 * found these functions yield their zero values. An item name is a path relative to the
 * container's root. */

/* 1 once the document container has been found. */
ICLOUD_EXPORT int32_t _iCloudDocumentStoreAvailable(void) ICLOUD_NOEXCEPT;

/* The container's local folder; "" until it has been found (or without a manager), null when
 * the container has no path. */
ICLOUD_EXPORT char* _iCloudDocumentsDirectory(void) ICLOUD_NOEXCEPT;

/* 1 when the item exists in the container, here or only in the cloud. */
ICLOUD_EXPORT int32_t _iCloudIsFileInCloud(const char* name) ICLOUD_NOEXCEPT;

/* 1 when the item's content is on this machine; otherwise asks for its download and yields 0,
 * so the scripts ask again later. */
ICLOUD_EXPORT int32_t _iCloudIsFileDownloaded(const char* name) ICLOUD_NOEXCEPT;

/* Moves the local file at the path into the container, as the item of the same path below the
 * container's root ("/saves/a.sav" becomes "saves/a.sav"); 1 on success. */
ICLOUD_EXPORT int32_t _iCloudAddFile(const char* path) ICLOUD_NOEXCEPT;

/* Removes the local copy of an uploaded item; the cloud keeps it. */
ICLOUD_EXPORT void _iCloudEvictFile(const char* name) ICLOUD_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ICLOUD_BINDING_ICLOUDBINDING_H */
