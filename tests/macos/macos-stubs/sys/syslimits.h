// Stand-in for <sys/syslimits.h>: the most descriptors setrlimit accepts as a soft open-file limit.
#pragma once

#define OPEN_MAX 10240
