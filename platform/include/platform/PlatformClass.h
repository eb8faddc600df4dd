/* A class exported by a loadable bundle: plain C, so that a bundle can be written in C, C++ or
 * anything else that can export a C data symbol.
 *
 * A class is a constant descriptor: its name and a table of operations, each a selector text
 * ("monoSendMessage:method:param:") with the function that implements it.
 *
 * Finding a class. The class named <Name> is the exported data symbol PlatformClass_<Name> of
 * type PlatformClass, looked up with dlsym in the bundle's shared object after the bundle is
 * loaded. <Name> is therefore a C identifier. The descriptor's name field holds the same <Name>;
 * PLATFORM_DEFINE_CLASS below keeps the two in agreement.
 *
 * Ownership. The descriptor, its name, its method table and every selector text belong to the
 * bundle: static, constant data of the shared object. They must stay valid and unchanged for as
 * long as the bundle is loaded. The platform never frees or modifies any of it, and never
 * unloads a bundle it has loaded, so a class handed out stays valid for the life of the process.
 * A bundle may be opened again without having been unloaded.
 *
 * Threading. A descriptor is immutable and may be read from any thread at any time. Which
 * threads may call a method is part of that method's contract, given with its selector.
 *
 * Methods. A table entry answers its selector when both its selector and its function are
 * non-null; selectors are compared as exact texts, and the first matching entry wins. The
 * function pointer is stored as the generic PlatformIMP; the caller casts it back to the
 * method's real C signature, which is fixed by the selector, and calls it with the C calling
 * convention. A method never lets an exception (or any other non-local exit) escape into its
 * caller.
 *
 * Known selectors and their signatures:
 *
 *   "monoSendMessage:method:param:"
 *       void (*)(const char* target, const char* method, const char* param)
 *       Delivers a host message: calls the method named `method` on the script object named
 *       `target` with `param` as its one argument. The three UTF-8 texts are borrowed for the
 *       duration of the call (a null text is passed through as null); a method that delivers
 *       later copies them before it returns. Called on the application's main thread.
 */
#ifndef PLATFORM_PLATFORMCLASS_H
#define PLATFORM_PLATFORMCLASS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The generic type of a method's function; never called as such, always cast back first. */
typedef void (*PlatformIMP)(void);

typedef struct PlatformMethod {
  const char* selector; /* NUL-terminated selector text */
  PlatformIMP function; /* the implementation, cast to PlatformIMP */
} PlatformMethod;

typedef struct PlatformClass {
  const char* name;              /* the class's name, as in its symbol */
  const PlatformMethod* methods; /* `count` entries (may be null when count is 0) */
  unsigned count;
} PlatformClass;

/* The real signature of "monoSendMessage:method:param:". */
typedef void (*PlatformMonoSendMessageIMP)(const char* target, const char* method, const char* param);

/* The prefix of a class's symbol name: the class "KavoMonoBridge" is "PlatformClass_KavoMonoBridge". */
#define PLATFORM_CLASS_SYMBOL_PREFIX "PlatformClass_"

#ifdef __cplusplus
#define PLATFORM_CLASS_LINKAGE_ extern "C"
#else
#define PLATFORM_CLASS_LINKAGE_
#endif

#if defined(__GNUC__)
#define PLATFORM_CLASS_VISIBLE_ __attribute__((visibility("default")))
#else
#define PLATFORM_CLASS_VISIBLE_
#endif

/* Defines and exports the descriptor of the class `Name` (a bare identifier) at file scope, with
 * `count` entries of the constant array `methods`:
 *
 *   static void send(const char* target, const char* method, const char* param) { ... }
 *   static const PlatformMethod kMethods[] = {
 *       {"monoSendMessage:method:param:", (PlatformIMP)send},
 *   };
 *   PLATFORM_DEFINE_CLASS(KavoMonoBridge, kMethods, 1);
 *
 * The symbol is exported even when the bundle is built with hidden visibility by default. */
#define PLATFORM_DEFINE_CLASS(Name, methods, count) \
  PLATFORM_CLASS_LINKAGE_ PLATFORM_CLASS_VISIBLE_ const PlatformClass PlatformClass_##Name = {#Name, (methods), (count)}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PLATFORM_PLATFORMCLASS_H */
