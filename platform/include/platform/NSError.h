#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Export.h"
#include "platform/Value.h"

namespace platform {

// User-information key of an error's localised description.
inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescription";
// Domain of errors that carry an errno value as their code.
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";

// A platform error: domain, code and user information. Immutable; shared as NSErrorPtr.
class PLATFORM_EXPORT NSError {
 public:
  NSError(std::string domain, std::int64_t code, Dictionary userInfo = {});

  const std::string& domain() const noexcept { return domain_; }
  std::int64_t code() const noexcept { return code_; }
  const Dictionary& userInfo() const noexcept { return userInfo_; }

  // NSLocalizedDescriptionKey of the user information when it is a string, otherwise a generic
  // sentence naming the domain and code.
  std::string localizedDescription() const;
  // What "%@" prints: Error Domain=<domain> Code=<code> "<localised description>" UserInfo={…}
  std::string description() const;

  // An error of NSPOSIXErrorDomain for an errno value, describing what failed and where.
  static std::shared_ptr<const NSError> posix(int errnoValue, const std::string& what);

 private:
  std::string domain_;
  std::int64_t code_;
  Dictionary userInfo_;
};

using NSErrorPtr = std::shared_ptr<const NSError>;

// The file manager's error convention, where an error value becomes a result and an
// out-parameter: true when there is no error; otherwise false, and *out (when out is not null)
// receives the error.
inline bool ReportError(NSErrorPtr error, NSErrorPtr* out) noexcept {
  if (!error) return true;
  if (out) *out = std::move(error);
  return false;
}

}  // namespace platform
