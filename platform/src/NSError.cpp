/*
 * Renders an error as text and builds errors from errno values. posix() stores its message under
 * NSLocalizedDescriptionKey, which localizedDescription() looks up first, and description() quotes
 * that result.
 */
#include "platform/NSError.h"

#include <cstring>

namespace platform {

NSError::NSError(std::string domain, std::int64_t code, Dictionary userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

std::string NSError::localizedDescription() const {
  // A value that is not a string counts as absent, so the sentence built from domain and code is
  // used instead.
  if (const Value* v = userInfo_.find(NSLocalizedDescriptionKey); v && v->asString()) return std::string(*v->asString());
  return "The operation couldn't be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::string NSError::description() const {
  std::string out = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + localizedDescription() + "\"";
  if (!userInfo_.empty()) out += " UserInfo=" + Value::dictionary(userInfo_).description();
  return out;
}

NSErrorPtr NSError::posix(int errnoValue, const std::string& what) {
  Dictionary info;
  info.set(NSLocalizedDescriptionKey, Value::string(what + ": " + std::strerror(errnoValue)));
  return std::make_shared<const NSError>(NSPOSIXErrorDomain, errnoValue, std::move(info));
}

}  // namespace platform
