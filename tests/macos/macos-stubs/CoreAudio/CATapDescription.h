// Stand-in for <CoreAudio/CATapDescription.h>, Objective-C only. As on macOS: every property is
// atomic; the header assumes non-null pointers except `deviceUID` and `stream`; the Boolean
// properties and the mute behaviour have accessor names of their own (isPrivate / setPrivate:,
// isMuted / setMuteBehavior:), so there is no -privateTap, -setPrivateTap: or -muteBehavior.
#pragma once

#import <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

typedef NS_ENUM(NSInteger, CATapMuteBehavior) {
    CATapUnmuted = 0,
    CATapMuted = 1,
    CATapMutedWhenTapped = 2,
};

@interface CATapDescription : NSObject
- (instancetype)init;
- (instancetype)initStereoMixdownOfProcesses:(NSArray<NSNumber*>*)processes;
- (instancetype)initStereoGlobalTapButExcludeProcesses:(NSArray<NSNumber*>*)processes;
- (instancetype)initMonoMixdownOfProcesses:(NSArray<NSNumber*>*)processes;
- (instancetype)initMonoGlobalTapButExcludeProcesses:(NSArray<NSNumber*>*)processes;
- (instancetype)initWithProcesses:(NSArray<NSNumber*>*)processes
                     andDeviceUID:(NSString*)deviceUID
                       withStream:(NSInteger)stream;
- (instancetype)initExcludingProcesses:(NSArray<NSNumber*>*)processes
                          andDeviceUID:(NSString*)deviceUID
                            withStream:(NSInteger)stream;
@property(atomic, copy) NSUUID* UUID;
@property(atomic, copy) NSString* name;
@property(atomic, copy) NSArray<NSNumber*>* processes;
@property(atomic, getter=isExclusive) BOOL exclusive;
@property(atomic, getter=isPrivate, setter=setPrivate:) BOOL privateTap;
@property(atomic, getter=isMixdown) BOOL mixdown;
@property(atomic, getter=isMono) BOOL mono;
@property(atomic, getter=isMuted) CATapMuteBehavior muteBehavior;
@property(atomic, copy, nullable) NSString* deviceUID;
@property(atomic, copy, nullable) NSNumber* stream;
@end

NS_ASSUME_NONNULL_END
