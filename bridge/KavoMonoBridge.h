/* The bridge bundle for Linux hosts (KavoMonoBridgeMac.bundle): how a scripting host receives the
 * host messages the plug-in sends.
 *
 * The bundle exports the class "KavoMonoBridge" (see platform/PlatformClass.h) with the one
 * class-level operation "monoSendMessage:method:param:", which the plug-in calls for every host
 * message, and the function below, with which the host registers the one receiver the messages
 * go to. A host reaches the function by opening the same bundle file with dlopen (which returns
 * the handle of the copy the plug-in already loaded) and looking it up with dlsym; a C# host
 * declares it with DllImport and passes a delegate.
 */
#ifndef KAVO_MONO_BRIDGE_H
#define KAVO_MONO_BRIDGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one host message: call the method named `method` on the script object named `target`
 * with `param` as its one argument. Called synchronously, on the thread that sends the message
 * (the application's main thread), once per message. The three UTF-8 texts are borrowed for the
 * duration of the call only (a text the sender left null arrives as null; an empty payload
 * arrives as ""): a receiver that keeps any of them must copy it before it returns. */
typedef void (*KavoMonoBridgeReceiver)(const char* target, const char* method, const char* param);

/* Registers the receiver of every later message, replacing the previous one; a null receiver
 * unregisters, after which messages are dropped without a trace (as they are before any receiver
 * is registered). Safe to call from any thread at any time. A message already being delivered
 * when the receiver is replaced may still reach the previous receiver, so a receiver must stay
 * callable until the messages in flight have returned; a C# host keeps its delegate referenced
 * for as long as it is registered. */
__attribute__((visibility("default"))) void KavoMonoBridgeSetReceiver(KavoMonoBridgeReceiver receiver);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KAVO_MONO_BRIDGE_H */
