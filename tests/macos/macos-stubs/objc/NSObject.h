// Stand-in for <objc/NSObject.h> and the <objc/objc.h> it brings in: BOOL, and the NSObject
// protocol and root class, which the Foundation classes and, under Objective-C, the dispatch
// object types build on.
#pragma once

typedef signed char BOOL;  // x86-64
#define YES __objc_yes
#define NO __objc_no
#define nil nullptr

@protocol NSObject
@end

__attribute__((objc_root_class))
@interface NSObject<NSObject>
+ (instancetype)alloc;
+ (instancetype)new;
- (instancetype)init;
@end
