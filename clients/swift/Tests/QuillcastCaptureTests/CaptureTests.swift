// One capture over the test build's scripted hardware (QC_CAPTURE_TEST, steered by QC_FAKE) and
// over stand-ins: every ending, the spawns that cannot run, stopping, a consumer that falls behind.
#if canImport(Darwin)
import Darwin
#elseif canImport(Glibc)
import Glibc
#endif
import Foundation
import XCTest

@testable import QuillcastCapture

final class CaptureTests: XCTestCase {
    func testRunsAndStops() async throws {
        let capture = startCapture(path: try Fixtures.fake, environment: ["QC_FAKE": "rate=44100"])
        XCTAssertNotNil(capture.pid)
        let started = await capture.started
        XCTAssertEqual(started, .capturing(sampleRate: 44100))
        var iterator = capture.chunks.makeAsyncIterator()
        var chunks: [Chunk] = []
        while chunks.count < 5, let chunk = await iterator.next() { chunks.append(chunk) }
        XCTAssertEqual(chunks.map(\.sequence), [0, 1, 2, 3, 4])
        XCTAssertTrue(chunks.allSatisfy { $0.sampleRate == 44100 && $0.samples.count == 480 && $0.lostFrames == 0 })
        let ending = await capture.stop()
        XCTAssertEqual(ending, .stopped)
        XCTAssertTrue(processGone(capture.pid!))
        while await iterator.next() != nil {}  // what was queued, then the end
    }

    func testFailures() async throws {
        let cases: [(script: String, code: String, status: Int32?, framesFirst: Bool)] = [
            ("fail=create_tap:5", "create_tap", 5, false),
            ("fail=default_output:560947818", "default_output", 560947818, false),
            ("uid=none", "missing_output_uid", -1, false),
            ("change=outputrate:200", "device_changed", nil, true),
        ]
        for entry in cases {
            let capture = startCapture(path: try Fixtures.fake, environment: ["QC_FAKE": entry.script])
            let started = await capture.started
            let chunks = await capture.all()
            let ending = await capture.ended
            XCTAssertEqual(ending.code, entry.code, entry.script)
            guard case .failed(_, let status, let meaning, let exit, _) = ending else { continue }
            XCTAssertEqual(exit, 1, entry.script)
            XCTAssertEqual(status, entry.status, entry.script)
            XCTAssertEqual(meaning, FailureCode.named(entry.code)?.meaning, entry.script)
            XCTAssertEqual(chunks.isEmpty, !entry.framesFirst, entry.script)
            XCTAssertEqual(started, entry.framesFirst ? .capturing(sampleRate: 48000) : .ended(ending), entry.script)
        }
    }

    /// Whatever cannot run ends as `.spawn`, at once or through the exit it makes.
    func testSpawnEndings() async throws {
        let cases: [(name: String, path: String, ending: Ending)] = [
            ("missing file", Fixtures.scratch.appendingPathComponent("absent").path,
             .spawn(error: ENOENT, status: nil, text: String(cString: strerror(ENOENT)))),
            ("no execute bit", try Fixtures.file("not-executable", Array("#!/bin/sh\n".utf8), mode: 0o644),
             .spawn(error: EACCES, status: nil, text: String(cString: strerror(EACCES)))),
            ("not an executable", try Fixtures.file("garbage", [0x7f, 0x45, 0x4c, 0x46, 0, 1, 2, 3, 4, 5]),
             .spawn(error: ENOEXEC, status: nil, text: String(cString: strerror(ENOEXEC)))),
            ("the loader's refusal", try Fixtures.script("loader", "echo 'cannot open shared object' >&2; exit 127"),
             .spawn(error: nil, status: 127, text: "cannot open shared object\n")),
        ]
        for entry in cases {
            let capture = startCapture(path: entry.path)
            let started = await capture.started
            XCTAssertEqual(started, .ended(entry.ending), entry.name)
            let chunks = await capture.all()
            XCTAssertTrue(chunks.isEmpty, entry.name)
            let ending = await capture.stop()
            XCTAssertEqual(ending, entry.ending, entry.name)
            XCTAssertEqual(capture.pid == nil, entry.ending != .spawn(error: nil, status: 127,
                                                                      text: "cannot open shared object\n"))
        }
    }

    /// A signal the client did not send is the ending; the ones `stop()` sends are a quiet stop,
    /// SIGKILL included for a helper that ignores SIGTERM.
    func testSignals() async throws {
        let fast = CaptureOptions(stopGrace: .milliseconds(100), killAfter: .milliseconds(300))
        let killed = startCapture(path: try Fixtures.fake)
        _ = await killed.started
        kill(killed.pid!, SIGKILL)
        let killedEnding = await killed.ended
        XCTAssertEqual(killedEnding, .signal(SIGKILL))

        let deaf = startCapture(path: try Fixtures.script("deaf", "exec sleep 30"), options: fast)
        let deafEnding = await deaf.stop()
        XCTAssertEqual(deafEnding, .stopped)
        let stubborn = startCapture(path: try Fixtures.script("stubborn", "trap '' TERM\nexec sleep 30"), options: fast)
        let stubbornEnding = await stubborn.stop()
        XCTAssertEqual(stubbornEnding, .stopped)
    }

    /// Leaving the loop early, or cancelling its task, stops the helper.
    func testLeavingTheLoopStops() async throws {
        let left = startCapture(path: try Fixtures.fake)
        for await _ in left.chunks { break }
        let leftEnding = await left.ended
        XCTAssertEqual(leftEnding, .stopped)

        let cancelled = startCapture(path: try Fixtures.fake)
        _ = await cancelled.started
        let consumer = Task {
            var count = 0
            for await _ in cancelled.chunks { count += 1 }
            return count
        }
        try await Task.sleep(for: .milliseconds(100))
        consumer.cancel()
        _ = await consumer.value
        let cancelledEnding = await cancelled.ended
        XCTAssertEqual(cancelledEnding, .stopped)
        XCTAssertTrue(processGone(cancelled.pid!))
    }

    /// A consumer that falls behind costs frames, not memory: beyond the queue the pipe fills,
    /// the helper drops chunks, and they come as `lostFrames`.
    func testSlowConsumer() async throws {
        let queueSeconds = 0.1
        let capture = startCapture(path: try Fixtures.fake, options: CaptureOptions(queueSeconds: queueSeconds))
        _ = await capture.started
        try await Task.sleep(for: .seconds(1))  // 100 chunks of 480 come meanwhile
        var iterator = capture.chunks.makeAsyncIterator()
        var beforeGap = 0
        var lost = 0
        while let chunk = await iterator.next() {
            if chunk.lostFrames > 0 {
                lost = chunk.lostFrames
                break
            }
            beforeGap += 1
        }
        // Held: the queue, and what a pipe buffer takes (64 KiB on Linux and macOS), no more.
        let pipeChunks = 65536 / (16 + 4 * 480) + 1
        XCTAssertLessThanOrEqual(beforeGap, Int(queueSeconds * 48000) / 480 + pipeChunks)
        XCTAssertGreaterThan(lost, 0)
        XCTAssertEqual(lost % 480, 0)
        let ending = await capture.stop()
        XCTAssertEqual(ending, .stopped)
    }

    /// Every pipe end is closed once a capture has ended and been read, whichever way it ended.
    func testNoDescriptorLeft() async throws {
        func open() throws -> Int { try FileManager.default.contentsOfDirectory(atPath: "/dev/fd").count }
        let before = try open()
        for script in ["", "fail=create_tap:5", "change=outputrate:50"] {
            let capture = startCapture(path: try Fixtures.fake, environment: ["QC_FAKE": script])
            _ = await capture.first(3)
            _ = await capture.ended
        }
        _ = await startCapture(path: "/nonexistent/quillcast-capture").ended
        XCTAssertEqual(try open(), before)
    }

    func testSilenceNotice() {
        var watch = SilenceWatch(after: 0.5)
        let zeros = Chunk(sampleRate: 8000, samples: [Float](repeating: 0, count: 1000), sequence: 0, lostFrames: 0)
        let sound = Chunk(sampleRate: 8000, samples: [0, 0, 1e-30], sequence: 0, lostFrames: 0)
        XCTAssertNil(watch.observe(zeros))
        XCTAssertNil(watch.observe(zeros))
        XCTAssertNil(watch.observe(zeros))
        XCTAssertEqual(watch.observe(zeros), 0.5)
        XCTAssertNil(watch.observe(zeros), "said once per silent run")
        XCTAssertNil(watch.observe(sound))
        let afterLoss = Chunk(sampleRate: 8000, samples: zeros.samples, sequence: 9, lostFrames: 2000)
        XCTAssertNil(watch.observe(zeros))
        XCTAssertEqual(watch.observe(afterLoss), 0.5, "chunks lost in a silent run count as its time")
    }

    /// The helper's standard input is the parent's pipe: when the parent dies, the helper stops.
    func testHelperEndsWithItsParent() throws {
        let fake = try Fixtures.fake
        // Built beside the tests: the folder of the .xctest bundle (macOS) or of the test executable.
        let bundle = Bundle(for: CaptureTests.self).bundleURL
        let products = bundle.pathExtension == "xctest" ? bundle.deletingLastPathComponent() : bundle
        let probe = products.appendingPathComponent("quillcast-parent-probe").path
        guard FileManager.default.isExecutableFile(atPath: probe) else { throw XCTSkip("no probe at \(probe)") }
        let output = Pipe()
        let parent = Process()
        parent.executableURL = URL(fileURLWithPath: probe)
        parent.arguments = [fake]
        parent.standardOutput = output
        try parent.run()
        let line = String(decoding: output.fileHandleForReading.availableData, as: UTF8.self)
        let helper = try XCTUnwrap(pid_t(line.trimmingCharacters(in: .whitespacesAndNewlines)), line)
        XCTAssertFalse(processGone(helper))
        kill(parent.processIdentifier, SIGKILL)
        parent.waitUntilExit()
        XCTAssertTrue(waitUntil(seconds: 10) { processGone(helper) }, "the helper outlived its parent")
    }
}
