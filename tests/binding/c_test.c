/* The exported functions called from C through their header, as a C host calls them: every
 * function with real values on the in-memory platform, and the document functions on its
 * container. The header must stay plain C99 for this file to build. Prints
 * "N passed, N failed" and fails when a check fails. */

#define _POSIX_C_SOURCE 200809L

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "binding/iCloudBinding.h"

/* Installs the in-memory platform (tests/binding/c_test_platform.cpp). */
void UseMemoryPlatform(void);

static int passed = 0;
static int failed = 0;

static void check(bool ok, const char* what, int line) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    fprintf(stderr, "c_test.c:%d: check failed: %s\n", line, what);
  }
}
#define CHECK(cond) check((cond), #cond, __LINE__)

/* Compares a returned string with the expected one (null: no value) and frees it, as a host
 * does. */
static void checkText(char* got, const char* expected, int line) {
  bool same = (got == NULL || expected == NULL) ? got == expected : strcmp(got, expected) == 0;
  if (!same)
    fprintf(stderr, "c_test.c:%d: got %s%s%s, expected %s\n", line, got ? "\"" : "", got ? got : "null",
            got ? "\"" : "", expected ? expected : "null");
  check(same, "returned text", line);
  free(got);
}
#define CHECK_TEXT(call, expected) checkText((call), (expected), __LINE__)

/* Whether the returned string contains the part; frees it. */
static bool containsAndFree(char* got, const char* part) {
  bool found = got && strstr(got, part);
  free(got);
  return found;
}

static void testValues(void) {
  CHECK(_iCloudIsiCloudAvailable() == 1);
  CHECK_TEXT(_iCloudAllKeys(), "[]");

  _iCloudSetString("Ada", "name");
  CHECK_TEXT(_iCloudStringForKey("name"), "Ada");
  CHECK_TEXT(_iCloudStringForKey("absent"), NULL);
  _iCloudSetString(NULL, "empty"); /* a null text reads as "" */
  CHECK_TEXT(_iCloudStringForKey("empty"), "");

  _iCloudSetInt(-7, "int");
  CHECK(_iCloudIntForKey("int") == -7);
  _iCloudSetInt(INT32_MAX, "int");
  CHECK(_iCloudIntForKey("int") == INT32_MAX);
  CHECK_TEXT(_iCloudStringForKey("int"), NULL); /* a number is not a text */

  _iCloudSetDouble(0.1, "double");
  CHECK(_iCloudDoubleForKey("double") == 0.1f); /* narrowed to single precision */
  CHECK(_iCloudIntForKey("double") == 0);
  _iCloudSetDouble(-2.9, "double");
  CHECK(_iCloudIntForKey("double") == -2);
  CHECK(_iCloudDoubleForKey("name") == 0.0f);

  _iCloudSetBool(true, "bool");
  CHECK(_iCloudBoolForKey("bool") == 1); /* the whole 32-bit result is 1 */
  _iCloudSetBool(false, "bool");
  CHECK(_iCloudBoolForKey("bool") == 0);
  CHECK(_iCloudHasKey("bool") == 1);

  _iCloudSetDictionary("{\"level\":3,\"name\":\"Ada\",\"gone\":null}", "player");
  CHECK_TEXT(_iCloudDictionaryForKey("player"), "{\"level\":3,\"name\":\"Ada\",\"gone\":null}");
  _iCloudSetDictionary("[1,2]", "player"); /* not an object: the saved value stays */
  CHECK_TEXT(_iCloudDictionaryForKey("player"), "{\"level\":3,\"name\":\"Ada\",\"gone\":null}");
  CHECK_TEXT(_iCloudDictionaryForKey("name"), "[\"json serialization failed\"]");
  CHECK_TEXT(_iCloudDictionaryForKey("absent"), "[\"json serialization failed\"]");

  /* Text that is not UTF-8 reaches no store. */
  _iCloudSetString("value", "bad\xC3(");
  _iCloudSetString("bad\xC3(", "name");
  CHECK(_iCloudHasKey("bad\xC3(") == 0);
  CHECK_TEXT(_iCloudStringForKey("name"), "Ada");
}

static void testKeys(void) {
  const char* keys[] = {"\"name\"", "\"empty\"", "\"int\"", "\"double\"", "\"bool\"", "\"player\""};
  for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) CHECK(containsAndFree(_iCloudAllKeys(), keys[i]));
  CHECK(_iCloudHasKey("absent") == 0);

  _iCloudRemoveObjectForKey("name");
  CHECK(_iCloudHasKey("name") == 0);
  CHECK_TEXT(_iCloudStringForKey("name"), NULL);
  CHECK(!containsAndFree(_iCloudAllKeys(), "\"name\""));

  CHECK(_iCloudSynchronize() == 1);
  _iCloudRemoveAll();
  CHECK_TEXT(_iCloudAllKeys(), "[]");
  CHECK(_iCloudHasKey("player") == 0);
}

/* Waits up to ten seconds for the manager's background probe to find the container. */
static bool waitForDocumentStore(void) {
  const struct timespec millisecond = {0, 1000000};
  for (int i = 0; i < 10000; ++i) {
    if (_iCloudDocumentStoreAvailable() == 1) return true;
    nanosleep(&millisecond, NULL);
  }
  return false;
}

static void testDocuments(void) {
  CHECK(waitForDocumentStore());
  CHECK_TEXT(_iCloudDocumentsDirectory(), "/memory-container/iCloud.test.container");

  /* A save file on disk, in a fresh folder under the working folder, moved into the container
   * under its own absolute path. */
  char folder[4096];
  char path[4096 + 16];
  CHECK(getcwd(folder, sizeof folder - 32) != NULL);
  strcat(folder, "/c-test-XXXXXX");
  CHECK(mkdtemp(folder) != NULL);
  snprintf(path, sizeof path, "%s/save.dat", folder);
  FILE* f = fopen(path, "w");
  CHECK(f != NULL);
  if (f) {
    fputs("saved game", f);
    fclose(f);
  }

  CHECK(_iCloudIsFileInCloud(path) == 0);
  CHECK(_iCloudAddFile(path) == 1);
  CHECK(access(path, F_OK) != 0); /* moved, not copied */
  CHECK(_iCloudAddFile(path) == 0); /* no such file any more */
  CHECK(_iCloudIsFileInCloud(path) == 1);
  CHECK(_iCloudIsFileDownloaded(path) == 1);

  _iCloudEvictFile(path);
  CHECK(_iCloudIsFileInCloud(path) == 1);   /* the cloud keeps it */
  CHECK(_iCloudIsFileDownloaded(path) == 0); /* and asking starts its download */
  CHECK(_iCloudIsFileDownloaded(path) == 1);

  CHECK(_iCloudIsFileInCloud("absent.dat") == 0);
  _iCloudEvictFile("absent.dat");
  rmdir(folder);
}

int main(void) {
  UseMemoryPlatform();
  testValues();
  testKeys();
  testDocuments();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
