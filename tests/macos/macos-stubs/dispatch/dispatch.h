// Stand-in for the system <dispatch/dispatch.h>: the object types and the calls the capture code
// makes. As on macOS, the object types depend on the language: under Objective-C they are
// Objective-C objects (ARC retains and releases them, and dispatch_release is an error), in
// plain C++ pointers to a small class hierarchy, so a queue converts to an object and the main
// queue to a queue, but not the other way round.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/qos.h>

#ifdef __OBJC__
#import <objc/NSObject.h>
#define QC_DISPATCH_DECL(name, base) \
    @protocol OS_                    \
    ##name<OS_##base> @end           \
    typedef NSObject<OS_##name>* name##_t
@protocol OS_dispatch_object <NSObject>
@end
typedef NSObject<OS_dispatch_object>* dispatch_object_t;
#else
typedef struct dispatch_object_s {
private:
    dispatch_object_s();
    ~dispatch_object_s();
    dispatch_object_s(const dispatch_object_s&);
    void operator=(const dispatch_object_s&);
} * dispatch_object_t;
#define QC_DISPATCH_DECL(name, base) typedef struct name##_s : public base##_s{} * name##_t
#endif

QC_DISPATCH_DECL(dispatch_queue, dispatch_object);
QC_DISPATCH_DECL(dispatch_queue_serial, dispatch_queue);
QC_DISPATCH_DECL(dispatch_queue_main, dispatch_queue_serial);
QC_DISPATCH_DECL(dispatch_queue_attr, dispatch_object);
QC_DISPATCH_DECL(dispatch_source, dispatch_object);
#undef QC_DISPATCH_DECL

typedef void (^dispatch_block_t)(void);
typedef qos_class_t dispatch_qos_class_t;
typedef const struct dispatch_source_type_s* dispatch_source_type_t;
typedef uint64_t dispatch_time_t;

#define DISPATCH_QUEUE_SERIAL NULL
#define DISPATCH_SOURCE_TYPE_SIGNAL (&_dispatch_source_type_signal)
#define DISPATCH_SOURCE_TYPE_TIMER (&_dispatch_source_type_timer)
#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#define NSEC_PER_USEC 1000ull

#ifdef __cplusplus
extern "C" {
#endif

extern const struct dispatch_source_type_s _dispatch_source_type_signal;
extern const struct dispatch_source_type_s _dispatch_source_type_timer;

dispatch_queue_main_t dispatch_get_main_queue(void);
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr,
                                                              dispatch_qos_class_t qos_class, int relative_priority);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_assert_queue(dispatch_queue_t queue);
void dispatch_assert_queue_not(dispatch_queue_t queue);

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, uintptr_t mask,
                                         dispatch_queue_t queue);
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval, uint64_t leeway);
void dispatch_source_cancel(dispatch_source_t source);
void dispatch_resume(dispatch_object_t object);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

#if defined(__OBJC__) && __has_feature(objc_arc)
void dispatch_retain(dispatch_object_t object) __attribute__((unavailable("dispatch objects are managed by ARC")));
void dispatch_release(dispatch_object_t object) __attribute__((unavailable("dispatch objects are managed by ARC")));
#else
void dispatch_retain(dispatch_object_t object);
void dispatch_release(dispatch_object_t object);
#endif

// Parks the main thread for good, serving the main queue.
__attribute__((__noreturn__, __nothrow__)) void dispatch_main(void);

#ifdef __cplusplus
}
#endif
