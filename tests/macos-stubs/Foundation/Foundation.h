// Stand-in for the Foundation umbrella: the root class and the few classes the back end builds
// (text, numbers, arrays, dictionaries, UUIDs), with the methods its literals and calls need.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <stddef.h>

#pragma clang assume_nonnull begin

// Declares the small part of Foundation that Clang needs to type-check Objective-C literals and
// the calls around them. A boxed number, array or dictionary literal compiles into a message to
// one of the class factories below, so their selectors must keep these exact spellings. There are
// interfaces here but no implementations.
typedef long NSInteger;
typedef unsigned long NSUInteger;
// As a signed char it keeps only the low eight bits of an integer converted to it: 256 becomes 0,
// which reads as NO.
typedef signed char BOOL;  // x86-64
#define YES __objc_yes
#define NO __objc_no
// Names the enumeration with its fixed underlying type, then reopens it, so the braces at the
// point of use complete the definition. The caller's own `typedef` applies to the first half.
#define NS_ENUM(type, name) enum name : type name; enum name : type

@protocol NSObject
@end
@protocol NSCopying
@end

__attribute__((objc_root_class))
@interface NSObject <NSObject>
+ (instancetype)alloc;
- (instancetype)init;
@end

typedef NSUInteger NSStringEncoding;
enum : NSStringEncoding { NSUTF8StringEncoding = 4 };

@interface NSString : NSObject <NSCopying>
- (nullable instancetype)initWithBytes:(const void*)bytes length:(NSUInteger)length encoding:(NSStringEncoding)encoding;
@property(nullable, readonly) const char* UTF8String;
@end

@interface NSNumber : NSObject <NSCopying>
+ (NSNumber*)numberWithBool:(BOOL)value;
+ (NSNumber*)numberWithUnsignedInt:(unsigned int)value;
+ (NSNumber*)numberWithLong:(long)value;
@end

@interface NSArray<__covariant ObjectType> : NSObject <NSCopying>
+ (instancetype)arrayWithObjects:(const ObjectType _Nonnull[_Nonnull])objects count:(NSUInteger)count;
@end

@interface NSMutableArray<ObjectType> : NSArray <ObjectType>
+ (instancetype)arrayWithCapacity:(NSUInteger)capacity;
- (void)addObject:(ObjectType)object;
@end

@interface NSDictionary<__covariant KeyType, __covariant ObjectType> : NSObject <NSCopying>
+ (instancetype)dictionaryWithObjects:(const ObjectType _Nonnull[_Nonnull])objects
                              forKeys:(const KeyType<NSCopying> _Nonnull[_Nonnull])keys
                                count:(NSUInteger)count;
@end

@interface NSUUID : NSObject <NSCopying>
- (nullable instancetype)initWithUUIDString:(NSString*)string;
@end

#pragma clang assume_nonnull end
