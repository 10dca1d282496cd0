// The supervisor over the scripted hardware: a forced "device_changed" goes on in the next
// process, backs off and gives up after maxQuick quick ends; stop ends it at once, in a wait too.
import Foundation
import XCTest

@testable import QuillcastCapture

final class SupervisorTests: XCTestCase {
    func testRestartsBacksOffAndGivesUp() async throws {
        let supervisor = superviseCapture(path: try Fixtures.fake, environment: ["QC_FAKE": "change=outputrate:300"],
                                          settle: .milliseconds(50), quick: .seconds(5), maxQuick: 3)
        var runs: [[Chunk]] = [[]]
        for await chunk in supervisor.chunks {
            if chunk.restart != nil { runs.append([]) }
            runs[runs.count - 1].append(chunk)
        }
        let ended = await supervisor.ended
        XCTAssertEqual(ended, SupervisedEnding(ending: ended.ending, gaveUp: true, stopped: false))
        XCTAssertEqual(ended.ending.code, "device_changed")
        XCTAssertEqual(runs.count, 3, "three processes, the third's quick end gives up")
        for (index, run) in runs.enumerated() {
            XCTAssertFalse(run.isEmpty)
            XCTAssertEqual(run.first?.sequence, 0, "each process counts from 0")
            XCTAssertEqual(run.map(\.sequence), Array(0..<UInt32(run.count)), "nothing lost or repeated")
            guard index > 0, let restart = run.first?.restart else { continue }
            XCTAssertEqual(restart.ending.code, "device_changed")
            XCTAssertEqual(restart.wait, .milliseconds(50) * (1 << (index - 1)), "doubled after each quick end")
            XCTAssertGreaterThanOrEqual(try XCTUnwrap(restart.gap), restart.wait)
        }
        var restarts: [(wait: Duration, quickEnds: Int)] = []
        for await event in supervisor.events {
            if case .restarting(let ending, let wait, let quickEnds) = event {
                XCTAssertEqual(ending.code, "device_changed")
                restarts.append((wait, quickEnds))
            }
        }
        XCTAssertEqual(restarts.map(\.wait), [.milliseconds(50), .milliseconds(100)])
        XCTAssertEqual(restarts.map(\.quickEnds), [1, 2])
    }

    /// Runs longer than `quick` reset the count: the wait stays at `settle`.
    func testLongerRunsReset() async throws {
        let supervisor = superviseCapture(path: try Fixtures.fake, environment: ["QC_FAKE": "change=outputrate:300"],
                                          settle: .milliseconds(20), quick: .milliseconds(100), maxQuick: 1)
        var restarts: [Restart] = []
        for await chunk in supervisor.chunks {
            if let restart = chunk.restart { restarts.append(restart) }
            if restarts.count == 2 { break }
        }
        XCTAssertEqual(restarts.map(\.wait), [.milliseconds(20), .milliseconds(20)])
        let ended = await supervisor.ended
        XCTAssertEqual(ended.gaveUp, false)
        XCTAssertTrue(ended.stopped)
        XCTAssertEqual(ended.ending, .stopped)
    }

    /// A long wait ahead, and stop() ends it at once; the test would hang otherwise.
    func testStopDuringAWait() async throws {
        let supervisor = superviseCapture(path: try Fixtures.fake, environment: ["QC_FAKE": "change=outputrate:100"],
                                          settle: .seconds(3600))
        let consumer = Task {
            var count = 0
            for await _ in supervisor.chunks { count += 1 }
            return count
        }
        for await event in supervisor.events {
            if case .restarting = event { break }
        }
        let ended = await supervisor.stop()
        XCTAssertEqual(ended.ending.code, "device_changed")
        XCTAssertFalse(ended.gaveUp)
        XCTAssertTrue(ended.stopped)
        let count = await consumer.value
        XCTAssertGreaterThan(count, 0)
    }

    /// An ending no fresh process mends ends the supervisor; so does the consumer's cancellation.
    func testEndsWithoutRestart() async throws {
        let final = superviseCapture(path: try Fixtures.fake, environment: ["QC_FAKE": "uid=none"])
        for await _ in final.chunks { XCTFail("no chunk from a failed start") }
        let finalEnded = await final.ended
        XCTAssertEqual(finalEnded.ending.code, "missing_output_uid")
        XCTAssertFalse(finalEnded.gaveUp)

        let cancelled = superviseCapture(path: try Fixtures.fake)
        let consumer = Task { for await _ in cancelled.chunks {} }
        try await Task.sleep(for: .milliseconds(200))
        let running = await cancelled.pid
        let pid = try XCTUnwrap(running)
        consumer.cancel()
        let cancelledEnded = await cancelled.ended
        XCTAssertEqual(cancelledEnded.ending, .stopped)
        XCTAssertTrue(processGone(pid))
    }
}

/// The README's use, as written there, over a helper whose start fails for good.
final class UsageTests: XCTestCase {
    func testReadmeExample() async throws {
        let helperPath = try Fixtures.fake
        setenv("QC_FAKE", "uid=none", 1)
        defer { unsetenv("QC_FAKE") }
        var said: [String] = []
        func status(_ text: String) { said.append(text) }
        func warn(_ text: String) { said.append(text) }
        func showError(_ text: String) { said.append(text) }
        struct Captions { func feed(_ samples: [Float], _ rate: Int, _ lost: Int) {} }
        let captions = Captions()

        let capture = superviseCapture(path: helperPath)           // starts again after "device_changed"
        let events = Task {
            for await event in capture.events {
                switch event {
                case .restarting(let ending, let wait, _): print("restarting in \(wait): \(ending)")
                case .silence: print("only zeros for 30 s: is the capture permission granted?")
                }
            }
        }
        for await chunk in capture.chunks { captions.feed(chunk.samples, chunk.sampleRate, chunk.lostFrames) }
        let end = await capture.ended                               // never throws
        if end.gaveUp || end.ending != .stopped { showError(end.ending.meaning ?? "\(end.ending)") }
        await events.value
        XCTAssertEqual(said, [FailureCode.named("missing_output_uid")!.meaning])
    }
}
