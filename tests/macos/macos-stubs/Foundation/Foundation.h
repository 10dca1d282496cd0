// Stand-in for the Foundation umbrella: the nullability macros, and the few classes the back end
// builds (text, numbers, arrays, dictionaries, UUIDs) with the methods its literals and calls
// need.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#import <objc/NSObject.h>

#include <stddef.h>

// Gives Objective-C sources the Foundation names they compile against: nullability and enumeration
// macros, integer types, and interfaces for text, numbers, collections and UUIDs. BOOL and the
// root class come from the included runtime header. Literals compile into messages to the
// factories declared here, so those selectors must stay as spelled.
#define NS_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define NS_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
#define NS_ENUM(type, name) \
    enum name : type name;  \
    enum name : type

// From here on an unmarked pointer counts as non-null, so results that may be nil have to say
// nullable.
NS_ASSUME_NONNULL_BEGIN

typedef long NSInteger;
typedef unsigned long NSUInteger;

@protocol NSCopying
@end

typedef NSUInteger NSStringEncoding;
enum : NSStringEncoding { NSUTF8StringEncoding = 4 };

// The initializer's length is in bytes, not characters (é in UTF-8 is 2), and bytes invalid in the
// encoding give nil.
@interface NSString : NSObject <NSCopying>
- (nullable instancetype)initWithBytes:(const void*)bytes
                                length:(NSUInteger)length
                              encoding:(NSStringEncoding)encoding;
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
@property(readonly, copy) NSString* UUIDString;
@end

NS_ASSUME_NONNULL_END
