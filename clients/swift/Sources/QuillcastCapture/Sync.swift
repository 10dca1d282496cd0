// The few shared-state tools the client needs, on NSCondition (available wherever the toolchain
// is, unlike the Synchronization module on older systems).
import Foundation

/// A value guarded by a lock; `wait` blocks a thread (never a task) until the value satisfies a test.
final class Guarded<Value>: @unchecked Sendable {
    private let condition = NSCondition()
    private var value: Value

    init(_ value: Value) { self.value = value }

    @discardableResult
    func withLock<Result>(_ body: (inout Value) throws -> Result) rethrows -> Result {
        condition.lock()
        defer {
            condition.broadcast()
            condition.unlock()
        }
        return try body(&value)
    }

    /// Blocks the calling thread until `ready` holds, then runs `body` under the lock.
    func wait<Result>(until ready: (Value) -> Bool, then body: (inout Value) -> Result) -> Result {
        condition.lock()
        defer {
            condition.broadcast()
            condition.unlock()
        }
        while !ready(value) { condition.wait() }
        return body(&value)
    }
}

/// A value set once, awaited by any number of tasks.
final class Promise<Value: Sendable>: @unchecked Sendable {
    private let lock = NSLock()
    private var value: Value?
    private var waiters: [CheckedContinuation<Value, Never>] = []

    /// The first call wins; later ones are ignored. Returns whether this one set it.
    @discardableResult
    func fulfil(_ newValue: Value) -> Bool {
        lock.lock()
        guard value == nil else {
            lock.unlock()
            return false
        }
        value = newValue
        let waiting = waiters
        waiters = []
        lock.unlock()
        for waiter in waiting { waiter.resume(returning: newValue) }
        return true
    }

    var current: Value? {
        lock.lock()
        defer { lock.unlock() }
        return value
    }

    var result: Value {
        get async {
            await withCheckedContinuation { continuation in
                lock.lock()
                if let value {
                    lock.unlock()
                    continuation.resume(returning: value)
                } else {
                    waiters.append(continuation)
                    lock.unlock()
                }
            }
        }
    }
}
