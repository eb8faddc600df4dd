// The platform for the C test: the in-memory one, installed by a C call before the test's first
// call into the plug-in.

#include "platform/testing/MemoryPlatform.h"

extern "C" void UseMemoryPlatform(void) { (void)platform::testing::MemoryPlatform::install(); }
