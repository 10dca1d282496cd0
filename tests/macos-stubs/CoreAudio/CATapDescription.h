// Stand-in for <CoreAudio/CATapDescription.h>. The Boolean properties and the mute behaviour
// have accessor names of their own (isPrivate / setPrivate:, isMuted / setMuteBehavior:): there
// is no -privateTap, -setPrivateTap: or -muteBehavior method.
#pragma once

#import <Foundation/Foundation.h>

#pragma clang assume_nonnull begin

typedef NS_ENUM(NSInteger, CATapMuteBehavior) {
    CATapUnmuted = 0,
    CATapMuted = 1,
    CATapMutedWhenTapped = 2,
};

@interface CATapDescription : NSObject
- (instancetype)init;
@property(copy) NSUUID* UUID;
@property(copy) NSString* name;
@property(atomic, copy) NSArray<NSNumber*>* processes;
@property(getter=isExclusive) BOOL exclusive;
@property(getter=isPrivate, setter=setPrivate:) BOOL privateTap;
@property(getter=isMixdown) BOOL mixdown;
@property(getter=isMono) BOOL mono;
@property(getter=isMuted) CATapMuteBehavior muteBehavior;
@property(copy, nullable) NSString* deviceUID;
@property(atomic, copy, nullable) NSNumber* stream;
@end

#pragma clang assume_nonnull end
