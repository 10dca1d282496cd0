// Stand-in for the system <uuid/uuid.h> (part of the C library on macOS, no separate library):
// random UUIDs and their upper-case text form.
#pragma once

typedef unsigned char uuid_t[16];
typedef char uuid_string_t[37];

#ifdef __cplusplus
extern "C" {
#endif
void uuid_generate_random(uuid_t out);
void uuid_unparse_upper(const uuid_t uu, uuid_string_t out);
#ifdef __cplusplus
}
#endif
