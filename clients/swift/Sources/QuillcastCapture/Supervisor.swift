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
    /// The settle time waited before starting this process.
    public let wait: Duration
    /// From the last chunk of the processes before to this one, by the client's clock; nil when
    /// none came before.
    public let gap: Duration?
}

public enum SupervisorEvent: Sendable, Equatable {
    /// A process ended with `ending`; the next starts after `wait`. `quickEnds`: the quick ends in
    /// a row so far, this one included.
    case restarting(ending: Ending, wait: Duration, quickEnds: Int)
    /// A process's silence notice.
    case silence(seconds: Double)
}

public struct SupervisedEnding: Sendable, Equatable {
    /// The last process's ending.
    public let ending: Ending
    /// Ended because `maxQuick` quick ends came in a row.
    public let gaveUp: Bool
    /// Ended by `stop()`, by a loop left early or by the cancellation of its task.
    public let stopped: Bool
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
/// The wait is `settle`, doubled after each quick end in a row; an end is quick when it comes
/// within `quick` of its process's start or before its first chunk, and `maxQuick` of them in a
/// row give up. A longer run resets the count. Any other ending is the supervisor's end.
/// Restarts follow the processes, not the reading: a consumer behind reads the old process's
/// queued chunks while the next one starts.
public actor CaptureSupervisor {
    /// The chunks of every process in turn, each with its own process's rate; nothing dropped
    /// or repeated at a restart. Leaving the loop early, or cancelling its task, stops it.
    public nonisolated var chunks: Chunks { Chunks(supervisor: self) }
    /// Restarts and silence notices; finishes at the end.
    public nonisolated let events: AsyncStream<SupervisorEvent>

    private struct Segment {
        let capture: Capture
        var restart: (ending: Ending, wait: Duration, previous: Capture?)?
    }

    private let path: String
    private let environment: [String: String]
    private let settle: Duration
    private let quick: Duration
    private let maxQuick: Int
    private let options: CaptureOptions
    private let eventSink: AsyncStream<SupervisorEvent>.Continuation
    private let finished = Promise<SupervisedEnding>()

    private var segments: [Segment] = []  // captures the consumer has yet to read, oldest first
    private var current: Capture?
    private var waiters: [CheckedContinuation<Void, Never>] = []
    private var sleeper: Task<Void, Never>?
    private var running = true
    private var stopRequested = false

    init(path: String, environment: [String: String], settle: Duration, quick: Duration, maxQuick: Int,
         options: CaptureOptions) {
        self.path = path
        self.environment = environment
        self.settle = settle
        self.quick = quick
        self.maxQuick = max(1, maxQuick)
        self.options = options
        let (events, eventSink) = AsyncStream.makeStream(of: SupervisorEvent.self)
        self.events = events
        self.eventSink = eventSink
        Task { await self.run() }
    }

    /// The running process's id; nil between processes.
    public var pid: pid_t? { current?.pid }

    /// The last ending, whether it gave up, whether it was stopped.
    public nonisolated var ended: SupervisedEnding {
        get async { await finished.result }
    }

    /// Ends at once, during a wait too; returns once the process is gone.
    @discardableResult
    public func stop() async -> SupervisedEnding {
        if !stopRequested {
            stopRequested = true
            sleeper?.cancel()
            for segment in segments { segment.capture.core.beginStop() }
            segments = []
            wake()
        }
        if let current { _ = await current.stop() }
        return await finished.result
    }

    private func run() async {
        var quickEnds = 0
        var restart: (ending: Ending, wait: Duration, previous: Capture?)?
        var lastWithChunks: Capture?
        var lastEnding = Ending.stopped
        while !stopRequested {
            let clock = ContinuousClock()
            let capture = Capture(path: path, environment: environment, options: options)
            let startedAt = clock.now
            current = capture
            segments.append(Segment(capture: capture, restart: restart))
            wake()
            let notices = Task { [eventSink] in
                for await case .silence(let seconds) in capture.notices { eventSink.yield(.silence(seconds: seconds)) }
            }
            let ending = await capture.ended
            await notices.value
            let ran = clock.now - startedAt
            current = nil
            lastEnding = ending
            let sawChunk = capture.core.chunkTimes.first != nil
            if sawChunk { lastWithChunks = capture }
            if stopRequested { break }
            guard ending.mayRestart else {
                conclude(SupervisedEnding(ending: ending, gaveUp: false, stopped: false))
                return
            }
            quickEnds = ran < quick || !sawChunk ? quickEnds + 1 : 0
            guard quickEnds < maxQuick else {
                conclude(SupervisedEnding(ending: ending, gaveUp: true, stopped: false))
                return
            }
            let wait = settle * (1 << min(max(0, quickEnds - 1), 30))
            restart = (ending, wait, lastWithChunks)
            eventSink.yield(.restarting(ending: ending, wait: wait, quickEnds: quickEnds))
            let sleeper = Task { _ = try? await Task.sleep(for: wait) }
            self.sleeper = sleeper
            await sleeper.value
            self.sleeper = nil
        }
        conclude(SupervisedEnding(ending: lastEnding, gaveUp: false, stopped: true))
    }

    private func conclude(_ end: SupervisedEnding) {
        running = false
        finished.fulfil(end)
        eventSink.finish()
        wake()
    }

    private func wake() {
        let waiting = waiters
        waiters = []
        for waiter in waiting { waiter.resume() }
    }

    func next() async -> Chunk? {
        while true {
            if Task.isCancelled { await stop() }
            if stopRequested { return nil }
            guard let segment = segments.first else {
                if !running { return nil }
                await withTaskCancellationHandler {
                    await withCheckedContinuation { waiters.append($0) }
                } onCancel: {
                    Task { await self.stop() }
                }
                continue
            }
            let chunk = await segment.capture.core.nextChunk()
            if stopRequested { return nil }
            guard var chunk else {
                if Task.isCancelled { await stop() }
                if segments.first?.capture === segment.capture { segments.removeFirst() }
                continue
            }
            if let restart = segment.restart, segments.first?.capture === segment.capture {
                var gap: Duration?
                if let before = restart.previous?.core.chunkTimes.last, let first = segment.capture.core.chunkTimes.first {
                    gap = first - before
                }
                chunk.restart = Restart(ending: restart.ending, wait: restart.wait, gap: gap)
                segments[0].restart = nil
            }
            return chunk
        }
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

    /// Held by an iterator: a loop that leaves early drops it, and that stops the supervisor.
    final class Lifetime: Sendable {
        let supervisor: CaptureSupervisor
        init(supervisor: CaptureSupervisor) { self.supervisor = supervisor }
        deinit {
            let supervisor = supervisor
            Task { await supervisor.stopIfRunning() }
        }
    }

    private func stopIfRunning() async {
        if running { await stop() }
    }
}
