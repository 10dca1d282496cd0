// Stand-in for <CoreAudio/AudioHardwareTapping.h>: creating and destroying a process tap
// (macOS 14.2 and later). Objective-C only, since the description is a CATapDescription.
#pragma once

#include <CoreAudio/AudioHardware.h>

#ifdef __OBJC__
@class CATapDescription;

#ifdef __cplusplus
extern "C" {
#endif
OSStatus AudioHardwareCreateProcessTap(CATapDescription* inDescription, AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID);
#ifdef __cplusplus
}
#endif
#endif
