/* The platform library's C interface for hosts. Plain C, so any host (a native game loop, a C#
 * host through P/Invoke) can call it. Every function is called on the main thread, the process's
 * initial thread, unless its comment says otherwise. */
#ifndef CLOUD_PLATFORM_H
#define CLOUD_PLATFORM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs every task waiting on the main queue, on the calling main thread, and returns how many ran.
 * Tasks submitted meanwhile wait for the next call. Returns 0 when called off the main thread,
 * and once the process has begun its exit steps (what is still queued then is never run). */
__attribute__((visibility("default"))) int PlatformRunMainQueue(void);

/* A file descriptor that polls readable while tasks wait on the main queue; owned by the
 * library, never to be closed or read by the host. Any thread may call this. A submission that
 * races a drain can leave it readable with nothing queued: the next call then runs nothing and
 * clears it. A forked child has its own descriptor under the same number. */
__attribute__((visibility("default"))) int PlatformMainQueueFileDescriptor(void);

/* Posts the application's did-finish-launching notification, as the host's application object
 * does once it has finished launching. */
__attribute__((visibility("default"))) void PlatformPostApplicationDidFinishLaunching(void);

#ifdef __cplusplus
}
#endif

#endif
