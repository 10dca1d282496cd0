// Stand-in for <sys/qos.h>, which the system dispatch header brings in: the quality-of-service
// classes a queue can be created with.
#pragma once

typedef unsigned int qos_class_t;
enum : unsigned int { QOS_CLASS_USER_INITIATED = 0x19 };
