// Every case of the repository's shared table: each stream decoded in pieces of 1, 7 and 4096
// bytes, and written by a stand-in process; each report judged from its text and status, and
// from a stand-in that writes it and exits so.
import Foundation
import XCTest

@testable import QuillcastCapture

final class VectorTests: XCTestCase {
    struct StreamCase {
        let name: String
        let bytes: [UInt8]
        let chunks: [Chunk]
        let tail: FrameDecoder.Tail

        init(_ entry: [String: Any]) throws {
            name = try XCTUnwrap(entry["name"] as? String)
            bytes = QuillcastCaptureTests.bytes(hex: try XCTUnwrap(entry["bytes"] as? String))
            let expect = try XCTUnwrap(entry["expect"] as? [String: Any])
            chunks = try XCTUnwrap(expect["chunks"] as? [[String: Any]]).map { chunk in
                let samples = try XCTUnwrap(chunk["samples"] as? [NSNumber]).map { $0.floatValue }
                XCTAssertEqual(samples.count, chunk["frameCount"] as? Int)
                return Chunk(sampleRate: try XCTUnwrap(chunk["sampleRate"] as? Int), samples: samples,
                             sequence: try XCTUnwrap((chunk["sequence"] as? NSNumber)?.uint32Value),
                             lostFrames: try XCTUnwrap(chunk["lostFrames"] as? Int))
            }
            let end = try XCTUnwrap(expect["end"] as? [String: Any])
            switch end["kind"] as? String {
            case "clean": tail = .clean
            case "partial": tail = .partial(bytes: try XCTUnwrap(end["bytes"] as? Int))
            case "corrupt":
                tail = .corrupt(offset: try XCTUnwrap(end["offset"] as? Int),
                                reason: try XCTUnwrap(CorruptReason(rawValue: end["reason"] as? String ?? "")))
            default: throw XCTSkip("an end this client does not know: \(end)")
            }
        }
    }

    func streamCases() throws -> [StreamCase] {
        try Fixtures.cases("streams.json").map(StreamCase.init)
    }

    func testStreamsInPieces() throws {
        for entry in try streamCases() {
            for piece in [1, 7, 4096] {
                var decoder = FrameDecoder()
                var chunks: [Chunk] = []
                var start = 0
                while start < entry.bytes.count {
                    let end = min(start + piece, entry.bytes.count)
                    decoder.feed(Array(entry.bytes[start..<end])) { chunks.append($0) }
                    start = end
                }
                XCTAssertEqual(chunks, entry.chunks, "\(entry.name), pieces of \(piece)")
                XCTAssertEqual(decoder.tail, entry.tail, "\(entry.name), pieces of \(piece)")
            }
        }
    }

    /// The same streams from a process: a corrupt one ends as `.corrupt` and the client stops the
    /// writer (which waits for its standard input to close); a partial tail is dropped quietly.
    func testStreamsFromAProcess() async throws {
        for entry in try streamCases() {
            var body = Fixtures.printfBytes(entry.bytes)
            if case .corrupt = entry.tail { body += "\nexec cat >/dev/null" }
            let capture = startCapture(path: try Fixtures.script("stream-\(entry.name)", body))
            let chunks = await capture.all()
            let ending = await capture.ended
            XCTAssertEqual(chunks, entry.chunks, entry.name)
            if case .corrupt(let offset, let reason) = entry.tail {
                XCTAssertEqual(ending, .corrupt(offset: offset, reason: reason), entry.name)
            } else {
                XCTAssertEqual(ending, .stopped, entry.name)
            }
        }
    }

    func reportCases() throws -> [(name: String, stderr: String, status: Int32, framesBefore: Bool, ending: Ending,
                                  textGiven: Bool)]
    {
        try Fixtures.cases("reports.json").map { entry in
            let expect = try XCTUnwrap(entry["expect"] as? [String: Any])
            let status = try XCTUnwrap((entry["exitStatus"] as? NSNumber)?.int32Value)
            return (try XCTUnwrap(entry["name"] as? String), try XCTUnwrap(entry["stderr"] as? String), status,
                    entry["framesBefore"] as? Bool ?? false,
                    try XCTUnwrap(ending(expected: expect, exitStatus: status)), expect["text"] != nil)
        }
    }

    func testReports() throws {
        for entry in try reportCases() {
            var outcome = Outcome()
            outcome.exitStatus = entry.status
            outcome.stderr = entry.stderr
            outcome.sawFrame = entry.framesBefore
            XCTAssertTrue(matches(outcome.ending(), entry.ending, textGiven: entry.textGiven),
                          "\(entry.name): \(outcome.ending())")
        }
    }

    func testReportsFromAProcess() async throws {
        for entry in try reportCases() {
            var body = "printf '%s' \(Fixtures.shellQuoted(entry.stderr)) >&2\nexit \(entry.status)"
            if entry.framesBefore { body = Fixtures.printfBytes(frame(samples: [0.25])) + "\n" + body }
            let capture = startCapture(path: try Fixtures.script("report-\(entry.name)", body))
            let started = await capture.started
            let chunks = await capture.all()
            let ending = await capture.ended
            XCTAssertTrue(matches(ending, entry.ending, textGiven: entry.textGiven), "\(entry.name): \(ending)")
            XCTAssertEqual(chunks.count, entry.framesBefore ? 1 : 0, entry.name)
            XCTAssertEqual(started, entry.framesBefore ? .capturing(sampleRate: 48000) : .ended(ending), entry.name)
        }
    }

    /// The generated table is the JSON's (scripts/gen-failure-codes.py writes it).
    func testFailureCodesAreCurrent() throws {
        let codes = try XCTUnwrap(Fixtures.table("failure-codes.json")["codes"] as? [[String: Any]])
        let expected = try codes.map { entry in
            FailureCode(code: try XCTUnwrap(entry["code"] as? String),
                        status: try XCTUnwrap(FailureCode.Status(rawValue: entry["status"] as? String ?? "")),
                        restart: try XCTUnwrap(entry["restart"] as? Bool),
                        meaning: try XCTUnwrap(entry["meaning"] as? String))
        }
        XCTAssertEqual(FailureCode.all, expected, "run scripts/gen-failure-codes.py")
    }
}
