// Starting the helper with posix_spawn: three pipes, the parent's ends close-on-exec, the child's
// signal mask and dispositions reset. A failure comes back as an errno, never as an exception.
#if canImport(Darwin)
import Darwin
#elseif canImport(Glibc)
import Glibc
#endif
import Foundation

struct SpawnedProcess: Sendable {
    let pid: pid_t
    let stdin: Int32   // the parent's write end, held open for as long as capture should run
    let stdout: Int32
    let stderr: Int32
}

private func closeOnExec(_ fd: Int32) -> Int32 {
    // Above 2, so that a parent with a standard descriptor closed never hands the child a pipe
    // end already in place (dup2 onto itself would keep it close-on-exec).
    let moved = fcntl(fd, F_DUPFD_CLOEXEC, 3)
    let error = errno
    close(fd)
    errno = error
    return moved
}

#if !canImport(Darwin)
// glibc has pipe2 (since 2.9), but its header declares it only for _GNU_SOURCE, which the
// toolchain's module map leaves out.
private let pipe2: @convention(c) (UnsafeMutablePointer<Int32>, Int32) -> Int32 = {
    guard let symbol = dlsym(dlopen(nil, RTLD_NOW), "pipe2") else { fatalError("glibc without pipe2") }
    return unsafeBitCast(symbol, to: (@convention(c) (UnsafeMutablePointer<Int32>, Int32) -> Int32).self)
}()
#endif

/// A pipe whose two ends are close-on-exec and above the standard descriptors.
private func makePipe() -> (read: Int32, write: Int32)? {
    var fds: [Int32] = [-1, -1]
    #if canImport(Darwin)
    guard pipe(&fds) == 0 else { return nil }
    #else
    // Close-on-exec from the start: no window in which another thread's spawn inherits it.
    guard pipe2(&fds, O_CLOEXEC) == 0 else { return nil }
    #endif
    let read = closeOnExec(fds[0])
    let write = closeOnExec(fds[1])
    guard read >= 0, write >= 0 else {
        let error = errno
        if read >= 0 { close(read) }
        if write >= 0 { close(write) }
        errno = error
        return nil
    }
    return (read, write)
}

/// Signals the child starts with at their default action whatever the parent does with them.
private let defaultSignals: [Int32] = [SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM]

enum SpawnResult {
    case spawned(SpawnedProcess)
    case failed(errno: Int32)
}

func spawnHelper(path: String, environment: [String: String]) -> SpawnResult {
    func failure(_ code: Int32) -> SpawnResult { .failed(errno: code) }
    guard let input = makePipe() else { return failure(errno) }
    guard let output = makePipe() else {
        let error = errno
        close(input.read)
        close(input.write)
        return failure(error)
    }
    guard let errors = makePipe() else {
        let error = errno
        [input.read, input.write, output.read, output.write].forEach { _ = close($0) }
        return failure(error)
    }
    let childEnds = [input.read, output.write, errors.write]
    defer { childEnds.forEach { _ = close($0) } }

    #if canImport(Darwin)
    var actions: posix_spawn_file_actions_t?
    var attributes: posix_spawnattr_t?
    #else
    var actions = posix_spawn_file_actions_t()
    var attributes = posix_spawnattr_t()
    #endif
    posix_spawn_file_actions_init(&actions)
    defer { posix_spawn_file_actions_destroy(&actions) }
    for (fd, target) in zip(childEnds, [Int32(0), 1, 2]) {
        posix_spawn_file_actions_adddup2(&actions, fd, target)
    }
    posix_spawnattr_init(&attributes)
    defer { posix_spawnattr_destroy(&attributes) }
    var noSignals = sigset_t()
    sigemptyset(&noSignals)
    posix_spawnattr_setsigmask(&attributes, &noSignals)
    var defaults = sigset_t()
    sigemptyset(&defaults)
    for signal in defaultSignals { sigaddset(&defaults, signal) }
    posix_spawnattr_setsigdefault(&attributes, &defaults)
    var flags = Int32(POSIX_SPAWN_SETSIGMASK) | Int32(POSIX_SPAWN_SETSIGDEF)
    #if canImport(Darwin)
    flags |= Int32(POSIX_SPAWN_CLOEXEC_DEFAULT)  // nothing inherited but the three descriptors
    #endif
    posix_spawnattr_setflags(&attributes, Int16(flags))

    var merged = ProcessInfo.processInfo.environment
    merged.merge(environment) { _, added in added }
    let arguments: [UnsafeMutablePointer<CChar>?] = [strdup(path), nil]
    let variables: [UnsafeMutablePointer<CChar>?] = merged.map { strdup("\($0.key)=\($0.value)") } + [nil]
    defer {
        arguments.forEach { free($0) }
        variables.forEach { free($0) }
    }
    var pid: pid_t = 0
    let status = posix_spawn(&pid, path, &actions, &attributes, arguments, variables)
    guard status == 0 else {
        [input.write, output.read, errors.read].forEach { _ = close($0) }
        return failure(status)
    }
    return .spawned(SpawnedProcess(pid: pid, stdin: input.write, stdout: output.read, stderr: errors.read))
}

/// How a reaped process ended: its exit status, or the signal that ended it.
enum ExitState: Sendable, Equatable {
    case exited(Int32)
    case signalled(Int32)

    init(waitStatus status: Int32) {
        let signal = status & 0x7f
        self = signal == 0 ? .exited((status >> 8) & 0xff) : .signalled(signal)
    }
}

/// Blocks until the process has ended, without reaping it: its pid stays its own, so a signal
/// sent before `reap` can reach no other process.
func awaitExit(_ pid: pid_t) {
    var info = siginfo_t()
    while waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR {}
}

func reap(_ pid: pid_t) -> ExitState {
    var status: Int32 = 0
    while waitpid(pid, &status, 0) < 0 {
        if errno != EINTR { return .exited(0) }
    }
    return ExitState(waitStatus: status)
}
