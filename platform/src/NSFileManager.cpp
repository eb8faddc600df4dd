/*
 * Gets the default file manager from the current platform and defines the destructors of two
 * interface classes.
 */
#include "platform/NSFileManager.h"

#include "platform/NSMetadataQuery.h"
#include "platform/Platform.h"

namespace platform {

NSFileManager::~NSFileManager() = default;

NSFileManager& NSFileManager::defaultManager() { return CurrentPlatform().fileManager(); }

MetadataQuerySource::~MetadataQuerySource() = default;

}  // namespace platform
