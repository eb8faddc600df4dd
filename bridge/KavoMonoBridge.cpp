// The bridge bundle: the class "KavoMonoBridge", whose "monoSendMessage:method:param:" hands each
// host message to the receiver the scripting host registered.

#include "KavoMonoBridge.h"

#include <atomic>

#include "platform/PlatformClass.h"

namespace {

// The host's receiver, or null. Registration and delivery may happen on different threads; the
// pointer is the whole state, so an atomic is all the synchronisation needed.
std::atomic<KavoMonoBridgeReceiver> receiver{nullptr};

// The texts are the sender's and are borrowed for this call only; the receiver copies what it
// keeps. With no receiver the message is dropped.
void monoSendMessage(const char* target, const char* method, const char* param) noexcept {
  if (KavoMonoBridgeReceiver r = receiver.load(std::memory_order_acquire)) r(target, method, param);
}

// Holding the function in the selector's own pointer type checks its signature at compile time.
constexpr PlatformMonoSendMessageIMP send = &monoSendMessage;

const PlatformMethod methods[] = {
    {"monoSendMessage:method:param:", reinterpret_cast<PlatformIMP>(send)},
};

}  // namespace

PLATFORM_DEFINE_CLASS(KavoMonoBridge, methods, sizeof methods / sizeof methods[0]);

extern "C" void KavoMonoBridgeSetReceiver(KavoMonoBridgeReceiver r) { receiver.store(r, std::memory_order_release); }
