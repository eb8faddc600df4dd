#pragma once

#include <string>

#include "platform/Export.h"

namespace platform {

// The root object class: what "%@" prints for an object is its description.
class PLATFORM_EXPORT NSObject {
 public:
  NSObject() = default;
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;
  virtual ~NSObject();
  virtual std::string description() const;
};

}  // namespace platform
