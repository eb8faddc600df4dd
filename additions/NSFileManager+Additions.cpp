/*
 * Resolves a standard directory to a path and makes sure it exists before returning it. The
 * general function does the lookup, the appending and the creation; the application-support one
 * supplies its arguments from the main bundle and turns a failure into a log line. No state is
 * kept here, so each call looks up the path and asks for the directory again.
 */
#include "additions/NSFileManager+Additions.h"

#include "platform/NSBundle.h"
#include "platform/NSLog.h"

// The extern declaration in the header gives this const external linkage; without that include it
// would be private to this source.
const char* const DirectoryLocationDomain = "DirectoryLocationDomain";

namespace Additions {

using platform::Value;

std::optional<std::string> findOrCreateDirectory(platform::NSFileManager& fileManager,
                                                 platform::NSSearchPathDirectory directory,
                                                 platform::NSSearchPathDomainMask domain,
                                                 const std::optional<std::string>& component,
                                                 platform::NSErrorPtr* error) {
  std::vector<std::string> paths = platform::NSSearchPathForDirectoriesInDomains(directory, domain, true);
  if (paths.empty()) {
    if (error) {
      platform::Dictionary info;
      info.set(platform::NSLocalizedDescriptionKey,
               Value::string(platform::NSBundle::mainBundle().localizedStringForKey(
                   "No path found for directory in domain.", "", "Errors")));
      info.set("NSSearchPathDirectory", Value::unsignedInteger(directory));
      info.set("NSSearchPathDomainMask", Value::unsignedInteger(domain));
      *error = std::make_shared<const platform::NSError>(DirectoryLocationDomain, 0, std::move(info));
    }
    return std::nullopt;
  }
  std::string path = paths.front();
  // Plain joining: "/a/b" with "Game" gives "/a/b/Game".
  if (component) path += "/" + *component;

  // A local error lets the creation report its cause even when the caller passed null.
  platform::NSErrorPtr createError;
  if (!fileManager.createDirectoryAtPath(path, true, &createError)) {
    if (error) *error = createError;
    return std::nullopt;
  }
  if (error) *error = nullptr;
  return path;
}

std::optional<std::string> applicationSupportDirectory(platform::NSFileManager& fileManager) {
  const Value* executable = platform::NSBundle::mainBundle().objectForInfoDictionaryKey("CFBundleExecutable");
  std::optional<std::string> name;
  // A missing or non-string entry leaves the name unset, so the result is the support folder
  // itself.
  if (executable && executable->asString()) name = *executable->asString();
  platform::NSErrorPtr error;
  std::optional<std::string> result =
      findOrCreateDirectory(fileManager, platform::NSApplicationSupportDirectory, platform::NSUserDomainMask, name, &error);
  if (!result) platform::NSLog("Unable to find or create application support directory:\n%@", error);
  return result;
}

}  // namespace Additions
