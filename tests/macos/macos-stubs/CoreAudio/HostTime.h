// Stand-in for the SDK's host-time header: the host clock the IO block's time stamps carry
// (mach_absolute_time's base), and its conversions to and from nanoseconds.
#pragma once

#include <MacTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

UInt64 AudioGetCurrentHostTime(void);
UInt64 AudioConvertHostTimeToNanos(UInt64 inHostTime);
UInt64 AudioConvertNanosToHostTime(UInt64 inNanos);

#ifdef __cplusplus
}
#endif
