// Stand-in for the CoreFoundation umbrella: the base types, the CF types the Core Audio
// declarations take or return (text, dictionaries, the run loop), and CFRelease. Under
// Objective-C the text and dictionary types are toll-free bridged to their Foundation classes
// and the run loop to `id`, as on macOS, so ARC's bridging casts are checked.
#pragma once

#include <MacTypes.h>

typedef const void* CFTypeRef;

#ifdef __OBJC__
@class NSString;
@class NSDictionary;
typedef const struct __attribute__((objc_bridge(NSString))) __CFString* CFStringRef;
typedef const struct __attribute__((objc_bridge(NSDictionary))) __CFDictionary* CFDictionaryRef;
typedef struct __attribute__((objc_bridge_mutable(id))) __CFRunLoop* CFRunLoopRef;
#else
typedef const struct __CFString* CFStringRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFRunLoop* CFRunLoopRef;
#endif

#pragma clang assume_nonnull begin
#ifdef __cplusplus
extern "C" {
#endif
// Releasing NULL is a crash, not a no-op.
void CFRelease(CFTypeRef cf);
#ifdef __cplusplus
}
#endif
#pragma clang assume_nonnull end
