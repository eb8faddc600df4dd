/*
 * Supplies the destructor and a description that shows the object's address as text.
 */
#include "platform/NSObject.h"

#include <cstdio>

namespace platform {

NSObject::~NSObject() = default;

std::string NSObject::description() const {
  char buf[48];
  std::snprintf(buf, sizeof buf, "<NSObject: %p>", static_cast<const void*>(this));
  return buf;
}

}  // namespace platform
