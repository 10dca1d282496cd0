// Stand-in for the CoreAudio umbrella header.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/AudioHardwareTapping.h>
#ifdef __OBJC__
#import <CoreAudio/CATapDescription.h>
#endif
