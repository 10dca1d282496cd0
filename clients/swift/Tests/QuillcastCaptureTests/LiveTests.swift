// The real helper (QC_CAPTURE) on a private sound server where a tone of QC_LIVE_AMPLITUDE
// plays, and on a second one (QC_QUIET_PULSE_SERVER) where nothing does: the run of
// tests/clients/test_swift_client.py starts both.
import Foundation
import XCTest

@testable import QuillcastCapture

final class LiveTests: XCTestCase {
    var helper: String { get throws { try Fixtures.executable("QC_CAPTURE") } }

    var amplitude: Float {
        get throws {
            guard let text = ProcessInfo.processInfo.environment["QC_LIVE_AMPLITUDE"], let value = Float(text) else {
                throw XCTSkip("QC_LIVE_AMPLITUDE gives no tone's amplitude")
            }
            return value
        }
    }

    /// A capture at the tone's level: a sine of amplitude A has an RMS of A/√2.
    func testCapturesAtItsLevel() async throws {
        let expected = try amplitude / Float(2).squareRoot()
        let capture = startCapture(path: try helper)
        let started = await capture.started
        guard case .capturing(let rate) = started else { return XCTFail("\(started)") }
        var iterator = capture.chunks.makeAsyncIterator()
        var seen = 0
        var level: [Float] = []
        while let chunk = await iterator.next() {
            XCTAssertEqual(chunk.sampleRate, rate)
            seen += chunk.samples.count
            if seen > rate / 2 { level += chunk.samples }  // past the player's start
            if level.count >= rate { break }
        }
        let rms = (level.reduce(0) { $0 + $1 * $1 } / Float(max(1, level.count))).squareRoot()
        XCTAssertEqual(20 * log10(rms / expected), 0, accuracy: 1, "RMS \(rms), expected \(expected)")
        let ending = await capture.stop()
        XCTAssertEqual(ending, .stopped)
        XCTAssertTrue(processGone(capture.pid!))
    }

    /// A consumer that sleeps: frames lost and counted, what is held bounded by the queue and the pipe.
    func testSlowConsumer() async throws {
        _ = try amplitude
        let queueSeconds = 0.25
        let capture = startCapture(path: try helper, options: CaptureOptions(queueSeconds: queueSeconds))
        guard case .capturing(let rate) = await capture.started else { return XCTFail("did not start") }
        try await Task.sleep(for: .seconds(2))
        var iterator = capture.chunks.makeAsyncIterator()
        var heldFrames = 0
        var lost = 0
        while let chunk = await iterator.next() {
            if chunk.lostFrames > 0 {
                lost = chunk.lostFrames
                break
            }
            heldFrames += chunk.samples.count
        }
        XCTAssertGreaterThan(lost, 0)
        let bound = Int(queueSeconds * Double(rate)) + 65536 / 4 + FrameDecoder.maxFrameCount
        XCTAssertLessThanOrEqual(heldFrames, bound)
        let ending = await capture.stop()
        XCTAssertEqual(ending, .stopped)
    }

    /// Nothing plays on the quiet server: the stream is exact zeros, and the notice says so.
    func testSilenceNotice() async throws {
        guard let quiet = ProcessInfo.processInfo.environment["QC_QUIET_PULSE_SERVER"] else {
            throw XCTSkip("QC_QUIET_PULSE_SERVER names no server")
        }
        let capture = startCapture(path: try helper, environment: ["PULSE_SERVER": quiet],
                                   options: CaptureOptions(silenceAfter: .milliseconds(500)))
        let reader = Task { await capture.all() }
        var notices = capture.notices.makeAsyncIterator()
        guard case .silence(let seconds)? = await notices.next() else { return XCTFail("no notice") }
        XCTAssertGreaterThanOrEqual(seconds, 0.5)
        let ending = await capture.stop()
        XCTAssertEqual(ending, .stopped)
        let chunks = await reader.value
        XCTAssertTrue(chunks.allSatisfy { $0.samples.allSatisfy { $0 == 0 } })
    }
}
