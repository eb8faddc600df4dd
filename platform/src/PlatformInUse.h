#pragma once

namespace platform {

class Platform;

// The platform in use, or null while none has been created or installed. Unlike
// CurrentPlatform() it never creates one, so code that runs while a platform is being built
// (NSLog from the platform's constructor) neither waits on that construction nor fixes the
// process's platform as a side effect. Any thread.
Platform* PlatformInUse() noexcept;

}  // namespace platform
