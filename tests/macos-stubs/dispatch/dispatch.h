// Stand-in for the system dispatch header: only the queue type, which under ARC is an
// Objective-C object, as on macOS.
#pragma once

#ifdef __OBJC__
@protocol OS_dispatch_queue
@end
typedef id<OS_dispatch_queue> dispatch_queue_t;
#else
typedef struct dispatch_queue_s* dispatch_queue_t;
#endif
