/* The native peers of the P/Invoke benchmark (PInvokeBench.cs): functions with the signatures and
 * the marshalling of the exported ones they stand beside, and no work behind them. A call to a
 * peer costs what the runtime's transition and marshalling cost; the plug-in's own work is the
 * difference. */
/* strdup is POSIX, not C99. */
#define _POSIX_C_SOURCE 200809L
#include <stdlib.h>
#include <string.h>

#define PEER_EXPORT __attribute__((visibility("default")))

static char* result;

/* The empty call: no argument, no result. */
PEER_EXPORT void bench_empty(void) {}

/* As _iCloudHasKey: one UTF-8 text in, a 32-bit boolean out. */
PEER_EXPORT int bench_has_key(const char* key) { return key != NULL && key[0] != '\0'; }

/* The text bench_string_for_key returns copies of (set once, before the timing). */
PEER_EXPORT void bench_set_result(const char* text) {
  free(result);
  result = strdup(text != NULL ? text : "");
}

/* As _iCloudStringForKey: one text in, a malloc'd copy out, which the runtime frees. */
PEER_EXPORT char* bench_string_for_key(const char* key) {
  (void)key;
  return result != NULL ? strdup(result) : NULL;
}

/* As _iCloudSetString: two texts in, nothing out. */
PEER_EXPORT void bench_set_string(const char* value, const char* key) {
  (void)value;
  (void)key;
}
