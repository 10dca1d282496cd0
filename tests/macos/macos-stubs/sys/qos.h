// Stand-in for <sys/qos.h>, which the system dispatch header brings in: the quality-of-service
// classes a queue can be created with. As on macOS, C++ and Objective-C see an enumeration with
// a fixed underlying type, not a plain integer: an integer does not convert to it implicitly.
#pragma once

typedef enum : unsigned int {
    QOS_CLASS_USER_INTERACTIVE = 0x21,
    QOS_CLASS_USER_INITIATED = 0x19,
    QOS_CLASS_DEFAULT = 0x15,
    QOS_CLASS_UTILITY = 0x11,
    QOS_CLASS_BACKGROUND = 0x09,
    QOS_CLASS_UNSPECIFIED = 0x00,
} qos_class_t;
