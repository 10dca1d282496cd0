// Stand-in for the CoreAudio umbrella header. As on macOS it does not bring in the tapping
// headers (AudioHardwareTapping.h, CATapDescription.h): a source that taps imports them itself.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/HostTime.h>
