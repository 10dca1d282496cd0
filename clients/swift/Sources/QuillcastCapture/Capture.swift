// One run of the helper: spawned at once, read by two threads of its own (frames, report), reaped
// by a third, stopped by closing its standard input and then by signals.
#if canImport(Darwin)
import Darwin
#elseif canImport(Glibc)
import Glibc
#endif
import Foundation

public struct CaptureOptions: Sendable {
    /// Audio the client holds for a consumer that falls behind; beyond it the client stops
    /// reading the pipe, the helper drops chunks and they arrive as `lostFrames`.
    public var queueSeconds: Double
    /// Every sample exactly 0 for this long (by the stream's own time) gives a `.silence` notice.
    public var silenceAfter: Duration
    /// `stop()`: after closing standard input, SIGTERM after this long...
    public var stopGrace: Duration
    /// ...and SIGKILL this long after the stop began.
    public var killAfter: Duration

    public init(queueSeconds: Double = 1, silenceAfter: Duration = .seconds(30), stopGrace: Duration = .seconds(2),
                killAfter: Duration = .seconds(6)) {
        self.queueSeconds = queueSeconds
        self.silenceAfter = silenceAfter
        self.stopGrace = stopGrace
        self.killAfter = killAfter
    }
}

/// What `started` gives: capture delivers, at this rate, or it ended before its first chunk.
public enum Started: Sendable, Equatable {
    case capturing(sampleRate: Int)
    case ended(Ending)
}

public enum CaptureNotice: Sendable, Equatable {
    /// Every sample has been exactly 0 for `seconds` of audio. On a Mac, exact zeros while
    /// something plays are what a missing capture permission gives.
    case silence(seconds: Double)
}

/// Starts the helper and returns at once; a helper that cannot start ends as `.spawn`.
public func startCapture(path: String, environment: [String: String] = [:], options: CaptureOptions = .init())
    -> Capture
{
    Capture(path: path, environment: environment, options: options)
}

extension Duration {
    var seconds: Double {
        Double(components.seconds) + Double(components.attoseconds) * 1e-18
    }
}

/// One run of the helper. Dropping the last reference to it (its chunks' iterators hold one)
/// stops the helper as `stop()` does.
public final class Capture: Sendable {
    /// The helper's process id; nil when it could not be started.
    public let pid: pid_t?
    /// The chunks in order, once. Leaving the loop early, or cancelling the task that runs it,
    /// stops the helper as `stop()` does.
    public var chunks: Chunks { Chunks(capture: self) }
    /// Notices while capture runs; finishes when it has ended.
    public let notices: AsyncStream<CaptureNotice>

    let core: CaptureCore

    public init(path: String, environment: [String: String] = [:], options: CaptureOptions = .init()) {
        let (notices, noticeSink) = AsyncStream.makeStream(of: CaptureNotice.self)
        self.notices = notices
        switch spawnHelper(path: path, environment: environment) {
        case .spawned(let process):
            pid = process.pid
            core = CaptureCore(process: process, options: options, notices: noticeSink)
            core.run()
        case .failed(let error):
            pid = nil
            core = CaptureCore(spawnError: error, notices: noticeSink)
        }
    }

    deinit {
        core.beginStop()
    }

    /// The first chunk's rate, or the ending if it ends first: a live process is not yet capture.
    public var started: Started {
        get async { await core.started.result }
    }

    /// How it ended; waits for the process to be gone.
    public var ended: Ending {
        get async { await core.ended.result }
    }

    /// Closes standard input, SIGTERM after a grace, SIGKILL after a bound; returns the ending
    /// once the process is gone.
    @discardableResult
    public func stop() async -> Ending {
        core.beginStop()
        return await core.ended.result
    }

    public struct Chunks: AsyncSequence, Sendable {
        public typealias Element = Chunk
        let capture: Capture

        public func makeAsyncIterator() -> Iterator {
            Iterator(lifetime: IteratorLifetime(capture: capture))
        }

        public struct Iterator: AsyncIteratorProtocol {
            let lifetime: IteratorLifetime

            public mutating func next() async -> Chunk? {
                await lifetime.capture.core.nextChunk()
            }
        }
    }

    /// Held by an iterator: the loop that leaves early drops it, and that stops the helper.
    final class IteratorLifetime: Sendable {
        let capture: Capture
        init(capture: Capture) { self.capture = capture }
        deinit { capture.core.abandon() }
    }
}

final class CaptureCore: @unchecked Sendable {
    struct State {
        var queue: [Chunk] = []
        var head = 0
        var queuedFrames = 0
        var capacityFrames = Int.max
        var waiter: CheckedContinuation<Chunk?, Never>?
        var consumerCancelled = false
        var producerDone = false
        var producerBlocked = false
        var discarding = false

        var stdin: Int32 = -1
        var exited = false
        var exit: ExitState?
        var stderrDone = false
        var pipesOverdue = false
        var stopRequested = false
        var sentSignals: Set<Int32> = []
        var outcome = Outcome()
        var settled = false
        var firstChunkAt: ContinuousClock.Instant?
        var lastChunkAt: ContinuousClock.Instant?

        mutating func pop() -> Chunk? {
            guard head < queue.count else { return nil }
            let chunk = queue[head]
            head += 1
            queuedFrames -= chunk.samples.count
            if head > 64 && head * 2 > queue.count {
                queue.removeFirst(head)
                head = 0
            }
            return chunk
        }
    }

    let started = Promise<Started>()
    let ended = Promise<Ending>()
    private let state = Guarded(State())
    private let process: SpawnedProcess?
    private let options: CaptureOptions
    private let noticeSink: AsyncStream<CaptureNotice>.Continuation

    init(process: SpawnedProcess, options: CaptureOptions, notices: AsyncStream<CaptureNotice>.Continuation) {
        self.process = process
        self.options = options
        self.noticeSink = notices
        state.withLock { $0.stdin = process.stdin }
    }

    init(spawnError: Int32, notices: AsyncStream<CaptureNotice>.Continuation) {
        process = nil
        options = CaptureOptions()
        noticeSink = notices
        var outcome = Outcome()
        outcome.spawnError = spawnError
        let ending = outcome.ending()
        state.withLock {
            $0.producerDone = true
            $0.settled = true
        }
        notices.finish()
        started.fulfil(.ended(ending))
        ended.fulfil(ending)
    }

    func run() {
        guard let process else { return }
        let frames = Thread { [self] in readFrames(process.stdout) }
        frames.name = "quillcast frames"
        frames.start()
        let report = Thread { [self] in readReport(process.stderr) }
        report.name = "quillcast report"
        report.start()
        let reaper = Thread { [self] in awaitEnd(process.pid) }
        reaper.name = "quillcast wait"
        reaper.start()
    }

    // MARK: The consumer's side

    func nextChunk() async -> Chunk? {
        await withTaskCancellationHandler {
            await withCheckedContinuation { (continuation: CheckedContinuation<Chunk?, Never>) in
                let answer: Chunk?? = state.withLock { state in
                    if let chunk = state.pop() { return .some(chunk) }
                    if state.producerDone || state.consumerCancelled { return .some(nil) }
                    state.waiter = continuation
                    return nil
                }
                if let answer { continuation.resume(returning: answer) }
            }
        } onCancel: {
            let waiter = state.withLock { state -> CheckedContinuation<Chunk?, Never>? in
                state.consumerCancelled = true
                defer { state.waiter = nil }
                return state.waiter
            }
            waiter?.resume(returning: nil)
            beginStop()
        }
    }

    /// An iterator went away: if the stream was still going, the consumer left early.
    func abandon() {
        if !state.withLock({ $0.producerDone }) { beginStop() }
    }

    // MARK: Frames

    private func readFrames(_ fd: Int32) {
        var decoder = FrameDecoder()
        var buffer = [UInt8](repeating: 0, count: 65536)
        var silence = SilenceWatch(after: options.silenceAfter.seconds)
        var first = true
        while true {
            let count = buffer.withUnsafeMutableBytes { read(fd, $0.baseAddress, $0.count) }
            if count < 0 && errno == EINTR { continue }
            if count <= 0 { break }
            if case .corrupt = decoder.tail { continue }  // read on to the end, so the helper never waits
            buffer.withUnsafeBytes { bytes in
                decoder.feed(UnsafeRawBufferPointer(rebasing: bytes[0..<count])) { chunk in
                    if first {
                        first = false
                        state.withLock { state in
                            state.outcome.sawFrame = true
                            state.capacityFrames = max(1, Int(options.queueSeconds * Double(chunk.sampleRate)))
                        }
                        started.fulfil(.capturing(sampleRate: chunk.sampleRate))
                    }
                    if let seconds = silence.observe(chunk) { noticeSink.yield(.silence(seconds: seconds)) }
                    deliver(chunk)
                }
            }
            if case .corrupt(let offset, let reason) = decoder.tail {
                state.withLock { $0.outcome.corrupt = (offset, reason) }
                beginStop()
            }
        }
        close(fd)
        let waiter = state.withLock { state -> CheckedContinuation<Chunk?, Never>? in
            state.producerDone = true
            defer { state.waiter = nil }
            return state.head < state.queue.count ? nil : state.waiter
        }
        waiter?.resume(returning: nil)
        settleIfDone()
    }

    /// Hands the chunk to a waiting consumer or queues it; with the queue full, waits (the pipe
    /// then fills and the helper drops chunks) unless nobody will read any more.
    private func deliver(_ chunk: Chunk) {
        let blocked = state.withLock { state -> Bool in
            let now = ContinuousClock.now
            if state.firstChunkAt == nil { state.firstChunkAt = now }
            state.lastChunkAt = now
            let full = state.queuedFrames >= state.capacityFrames && !state.discarding && !state.consumerCancelled
            if full { state.producerBlocked = true }
            return full
        }
        if blocked { settleIfDone() }
        let waiter = state.wait(until: { state in
            state.queuedFrames < state.capacityFrames || state.discarding || state.consumerCancelled
        }) { state -> CheckedContinuation<Chunk?, Never>? in
            state.producerBlocked = false
            if let waiter = state.waiter {
                state.waiter = nil
                return waiter
            }
            if state.consumerCancelled || (state.discarding && state.queuedFrames >= state.capacityFrames) {
                return nil
            }
            state.queue.append(chunk)
            state.queuedFrames += chunk.samples.count
            return nil
        }
        waiter?.resume(returning: chunk)
    }

    /// When the first and the last chunk came from the pipe, by the client's clock.
    var chunkTimes: (first: ContinuousClock.Instant?, last: ContinuousClock.Instant?) {
        state.withLock { ($0.firstChunkAt, $0.lastChunkAt) }
    }

    // MARK: Report and exit

    private func readReport(_ fd: Int32) {
        var text = [UInt8]()
        var buffer = [UInt8](repeating: 0, count: 4096)
        while true {
            let count = buffer.withUnsafeMutableBytes { read(fd, $0.baseAddress, $0.count) }
            if count < 0 && errno == EINTR { continue }
            if count <= 0 { break }
            if text.count < 65536 { text.append(contentsOf: buffer[0..<count]) }
        }
        close(fd)
        let report = String(decoding: text, as: UTF8.self)
        state.withLock { state in
            state.outcome.stderr = report
            state.stderrDone = true
        }
        settleIfDone()
    }

    private func awaitEnd(_ pid: pid_t) {
        awaitExit(pid)
        let stdin = state.withLock { state -> Int32 in
            state.exited = true  // from here on no signal is sent: the pid may be reused once reaped
            defer { state.stdin = -1 }
            return state.stdin
        }
        if stdin >= 0 { close(stdin) }
        let exit = reap(pid)
        state.withLock { $0.exit = exit }
        // A process that left its pipes to a child of its own (a script) would hold the
        // ending back for as long as that child runs: wait a little for them, no more.
        DispatchQueue.global().asyncAfter(deadline: .now() + 2) { [self] in
            state.withLock { $0.pipesOverdue = true }
            settleIfDone()
        }
        settleIfDone()
    }

    private func settleIfDone() {
        let ending = state.withLock { state -> Ending? in
            guard !state.settled, let exit = state.exit,
                (state.stderrDone && (state.producerDone || state.producerBlocked)) || state.pipesOverdue
            else { return nil }
            state.settled = true
            var outcome = state.outcome
            outcome.stopRequested = state.stopRequested
            switch exit {
            case .exited(let status): outcome.exitStatus = status
            case .signalled(let signal):
                if state.sentSignals.contains(signal) { outcome.stopRequested = true }
                outcome.signal = signal
            }
            return outcome.ending()
        }
        guard let ending else { return }
        started.fulfil(.ended(ending))
        noticeSink.finish()
        ended.fulfil(ending)
    }

    // MARK: Stopping

    func beginStop() {
        guard let process else { return }
        let stdin = state.withLock { state -> Int32? in
            guard !state.stopRequested else { return nil }
            state.stopRequested = true
            state.discarding = true
            defer { state.stdin = -1 }
            return state.stdin
        }
        guard let stdin else { return }
        if stdin >= 0 { close(stdin) }
        let term = options.stopGrace.seconds, last = max(options.killAfter.seconds, term)
        DispatchQueue.global().asyncAfter(deadline: .now() + term) { [self] in send(SIGTERM, to: process.pid) }
        DispatchQueue.global().asyncAfter(deadline: .now() + last) { [self] in send(SIGKILL, to: process.pid) }
    }

    private func send(_ signal: Int32, to pid: pid_t) {
        state.withLock { state in
            guard !state.exited else { return }
            state.sentSignals.insert(signal)
            kill(pid, signal)
        }
    }
}

/// Counts a run of exact zeros by the stream's own time and says once when it grows long enough.
struct SilenceWatch {
    let after: Double
    private var zeroFrames = 0
    private var told = false

    init(after: Double) { self.after = after }

    mutating func observe(_ chunk: Chunk) -> Double? {
        guard chunk.samples.allSatisfy({ $0 == 0 }) else {
            zeroFrames = 0
            told = false
            return nil
        }
        // Chunks lost inside a silent run count as its time: nobody heard them either way.
        zeroFrames += (zeroFrames > 0 ? chunk.lostFrames : 0) + chunk.samples.count
        let seconds = Double(zeroFrames) / Double(chunk.sampleRate)
        guard !told, seconds >= after else { return nil }
        told = true
        return seconds
    }
}
