// Stand-in for <MacTypes.h> (reached through CoreFoundation on macOS): the fixed-size integer
// and float names the audio declarations are written in, OSStatus, and noErr.
#pragma once

#include <stdint.h>

typedef uint8_t UInt8;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef uint64_t UInt64;
typedef int32_t SInt32;
typedef double Float64;
typedef SInt32 OSStatus;

enum { noErr = 0 };
