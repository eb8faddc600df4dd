#pragma once

#include <optional>
#include <string>

#include "platform/NSError.h"
#include "platform/NSFileManager.h"

#ifndef ICLOUD_EXPORT
#define ICLOUD_EXPORT __attribute__((visibility("default")))
#endif

// The domain of the errors made here: "DirectoryLocationDomain".
ICLOUD_EXPORT extern const char* const DirectoryLocationDomain;

// Operations added to the platform's file manager; each acts on the file manager it is given.
namespace Additions {

// The first path of the standard directory kind in the domain mask (a leading tilde expanded),
// with the component appended when one is given (a separator inside it keeps its meaning),
// created with every missing parent on the given file manager. Returns the path, setting *error
// to null; or no value, setting *error (when error is not null) to the file manager's error, or,
// when the kind has no path in the domain, to an error of DirectoryLocationDomain, code 0, whose
// user information holds the localised description and the kind and mask as numbers.
ICLOUD_EXPORT std::optional<std::string> findOrCreateDirectory(platform::NSFileManager& fileManager,
                                                               platform::NSSearchPathDirectory directory,
                                                               platform::NSSearchPathDomainMask domain,
                                                               const std::optional<std::string>& component,
                                                               platform::NSErrorPtr* error);

// The user's application-support folder followed by the application's executable name
// ("CFBundleExecutable" of the main bundle; nothing appended without one), created if needed.
// Logs and returns no value when it cannot be found or made.
ICLOUD_EXPORT std::optional<std::string> applicationSupportDirectory(platform::NSFileManager& fileManager);

}  // namespace Additions
