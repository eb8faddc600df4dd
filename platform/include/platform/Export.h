#pragma once

// Symbols of the platform library that hosts, the plug-in and the tests may use.
#define PLATFORM_EXPORT __attribute__((visibility("default")))
