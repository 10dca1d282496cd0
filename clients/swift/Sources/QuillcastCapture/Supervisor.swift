// One stream of chunks across helper processes: after an ending a fresh process may mend, wait,
// start again; back off and give up when ends come quickly. It advances as its chunks are read.
#if canImport(Darwin)
import Darwin
#elseif canImport(Glibc)
import Glibc
#endif
import Foundation

/// Carried by the first chunk after a restart.
public struct Restart: Sendable, Equatable {
    /// How the process before ended.
    public let ending: Ending
    /// The settle time waited before starting the next one.
    public let wait: Duration
    /// From the last chunk before the restart (or the start, if none came) to this one, by the
    /// client's clock.
    public let gap: Duration
}

public enum SupervisorEvent: Sendable, Equatable {
    /// A process ended with `ending`; the next starts after `wait`. `quickEnds`: the quick ends in
    /// a row so far, this one included.
    case restarting(ending: Ending, wait: Duration, quickEnds: Int)
}

public struct SupervisedEnding: Sendable, Equatable {
    /// The last process's ending.
    public let ending: Ending
    /// Ended because too many quick ends came in a row.
    public let gaveUp: Bool
}

/// Starts the helper and keeps it running: see `CaptureSupervisor`.
public func superviseCapture(path: String, environment: [String: String] = [:], settle: Duration = .seconds(1),
                             quick: Duration = .seconds(5), maxQuick: Int = 5, options: CaptureOptions = .init())
    -> CaptureSupervisor
{
    CaptureSupervisor(path: path, environment: environment, settle: settle, quick: quick, maxQuick: maxQuick,
                      options: options)
}

/// Restarts after an ending whose failure code a fresh process may mend ("device_changed", and
/// the set-up failures of a device or service in the middle of a change: `FailureCode.restart`).
/// The wait is `settle`, doubled for each quick end in a row; an end is quick when it comes
/// within `quick` of its process's start or before its first chunk, and `maxQuick` of them in a
/// row give up. A longer run resets the count. Every other ending is the supervisor's end.
public actor CaptureSupervisor {
    /// The chunks of every process in turn, each with its own process's rate. Leaving the loop
    /// early, or cancelling its task, stops the supervisor.
    public nonisolated var chunks: Chunks { Chunks(supervisor: self) }
    public nonisolated let events: AsyncStream<SupervisorEvent>

    private let path: String
    private let environment: [String: String]
    private let settle: Duration
    private let quick: Duration
    private let maxQuick: Int
    private let options: CaptureOptions
    private let clock = ContinuousClock()
    private let eventSink: AsyncStream<SupervisorEvent>.Continuation
    private let finished = Promise<SupervisedEnding>()

    private var current: Capture?
    private var currentStart: ContinuousClock.Instant
    private var currentSawChunk = false
    private var quickEnds = 0
    private var lastChunkAt: ContinuousClock.Instant
    private var pendingRestart: (ending: Ending, wait: Duration)?
    private var lastEnding: Ending = .stopped
    private var sleeper: Task<Void, Never>?
    private var stopped = false

    init(path: String, environment: [String: String], settle: Duration, quick: Duration, maxQuick: Int,
         options: CaptureOptions) {
        self.path = path
        self.environment = environment
        self.settle = settle
        self.quick = quick
        self.maxQuick = max(1, maxQuick)
        self.options = options
        (events, eventSink) = AsyncStream.makeStream(of: SupervisorEvent.self)
        current = Capture(path: path, environment: environment, options: options)
        currentStart = clock.now
        lastChunkAt = currentStart
    }

    /// The running process's id.
    public var pid: pid_t? { current?.pid }

    /// The last ending and whether the supervisor gave up; after the chunks have ended or `stop()`.
    public nonisolated var ended: SupervisedEnding {
        get async { await finished.result }
    }

    /// Stops at once, during a wait too; returns once the process is gone.
    @discardableResult
    public func stop() async -> SupervisedEnding {
        stopped = true
        sleeper?.cancel()
        if let current {
            lastEnding = await current.stop()
            self.current = nil
        }
        finish(gaveUp: false)
        return await finished.result
    }

    private func finish(gaveUp: Bool) {
        if finished.fulfil(SupervisedEnding(ending: lastEnding, gaveUp: gaveUp)) { eventSink.finish() }
    }

    func next() async -> Chunk? {
        while !stopped {
            if Task.isCancelled {
                await stop()
                break
            }
            guard let capture = current else {
                startNext()
                continue
            }
            if var chunk = await capture.core.nextChunk() {
                guard !stopped else { break }
                let now = clock.now
                if let restart = pendingRestart {
                    chunk.restart = Restart(ending: restart.ending, wait: restart.wait, gap: now - lastChunkAt)
                    pendingRestart = nil
                }
                currentSawChunk = true
                lastChunkAt = now
                return chunk
            }
            let ending = await capture.ended
            guard !stopped, current === capture else { break }
            current = nil
            lastEnding = ending
            if Task.isCancelled {
                finish(gaveUp: false)
                break
            }
            guard ending.mayRestart else {
                finish(gaveUp: false)
                break
            }
            if !currentSawChunk || clock.now - currentStart < quick {
                quickEnds += 1
            } else {
                quickEnds = 0
            }
            guard quickEnds < maxQuick else {
                finish(gaveUp: true)
                break
            }
            let wait = settle * (1 << min(quickEnds, 30))
            pendingRestart = (ending, wait)
            eventSink.yield(.restarting(ending: ending, wait: wait, quickEnds: quickEnds))
            let sleeper = Task { _ = try? await Task.sleep(for: wait) }
            self.sleeper = sleeper
            await withTaskCancellationHandler {
                await sleeper.value
            } onCancel: {
                sleeper.cancel()
            }
            self.sleeper = nil
        }
        if stopped { finish(gaveUp: false) }
        return nil
    }

    private func startNext() {
        current = Capture(path: path, environment: environment, options: options)
        currentStart = clock.now
        currentSawChunk = false
    }

    public struct Chunks: AsyncSequence, Sendable {
        public typealias Element = Chunk
        let supervisor: CaptureSupervisor

        public func makeAsyncIterator() -> Iterator {
            Iterator(lifetime: Lifetime(supervisor: supervisor))
        }

        public struct Iterator: AsyncIteratorProtocol {
            let lifetime: Lifetime

            public mutating func next() async -> Chunk? {
                await lifetime.supervisor.next()
            }
        }
    }

    final class Lifetime: Sendable {
        let supervisor: CaptureSupervisor
        init(supervisor: CaptureSupervisor) { self.supervisor = supervisor }
        deinit {
            let supervisor = supervisor
            Task { await supervisor.stopIfRunning() }
        }
    }

    private func stopIfRunning() async {
        if finished.current == nil { await stop() }
    }
}
