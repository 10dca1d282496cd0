// Stand-in for the CoreFoundation umbrella: the base integer types and the few CF types and
// calls the back end uses.
#pragma once

#include <stdint.h>

typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef double Float64;
typedef SInt32 OSStatus;

typedef const void* CFTypeRef;

#ifdef __OBJC__
@class NSString;
@class NSDictionary;
typedef const struct __attribute__((objc_bridge(NSString))) __CFString* CFStringRef;
typedef const struct __attribute__((objc_bridge(NSDictionary))) __CFDictionary* CFDictionaryRef;
#else
typedef const struct __CFString* CFStringRef;
typedef const struct __CFDictionary* CFDictionaryRef;
#endif

#ifdef __cplusplus
extern "C" {
#endif
void CFRelease(CFTypeRef cf);
#ifdef __cplusplus
}
#endif
