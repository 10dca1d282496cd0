// What the tests share: the repository's table of stream cases, the executables named in the
// environment, and small stand-in helpers written as shell scripts.
#if canImport(Darwin)
import Darwin
#elseif canImport(Glibc)
import Glibc
#endif
import Foundation
import XCTest

@testable import QuillcastCapture

enum Fixtures {
    /// The repository's tests/vectors/, found from this file (the package inside the repository)
    /// or named by QC_VECTORS; nil for a package copied out on its own.
    static let vectors: URL? = {
        if let named = ProcessInfo.processInfo.environment["QC_VECTORS"] { return URL(fileURLWithPath: named) }
        var folder = URL(fileURLWithPath: #filePath).deletingLastPathComponent()
        for _ in 0..<6 {
            folder = folder.deletingLastPathComponent()
            let candidate = folder.appendingPathComponent("tests/vectors")
            if FileManager.default.fileExists(atPath: candidate.appendingPathComponent("streams.json").path) {
                return candidate
            }
        }
        return nil
    }()

    static func table(_ name: String) throws -> [String: Any] {
        guard let vectors else { throw XCTSkip("no tests/vectors here (the package outside its repository)") }
        let data = try Data(contentsOf: vectors.appendingPathComponent(name))
        return try XCTUnwrap(JSONSerialization.jsonObject(with: data) as? [String: Any])
    }

    static func cases(_ name: String) throws -> [[String: Any]] {
        try XCTUnwrap(table(name)["cases"] as? [[String: Any]])
    }

    /// An executable named in the environment, or a skip saying which variable to set.
    static func executable(_ variable: String) throws -> String {
        guard let path = ProcessInfo.processInfo.environment[variable], !path.isEmpty else {
            throw XCTSkip("\(variable) names no executable")
        }
        return path
    }

    static var fake: String { get throws { try executable("QC_CAPTURE_TEST") } }

    static let scratch: URL = {
        let folder = FileManager.default.temporaryDirectory.appendingPathComponent("qc-swift-\(getpid())")
        try? FileManager.default.createDirectory(at: folder, withIntermediateDirectories: true)
        return folder
    }()

    /// A file in a scratch folder with the given bytes and mode.
    static func file(_ name: String, _ bytes: [UInt8], mode: mode_t = 0o755) throws -> String {
        let path = scratch.appendingPathComponent(name).path
        try Data(bytes).write(to: URL(fileURLWithPath: path))
        chmod(path, mode)
        return path
    }

    /// A shell script standing in for the helper.
    static func script(_ name: String, _ body: String) throws -> String {
        try file(name, Array("#!/bin/sh\n\(body)\n".utf8))
    }

    /// printf's octal escapes for any bytes: what a script writes byte for byte.
    static func printfBytes(_ bytes: [UInt8]) -> String {
        "printf '" + bytes.map { String(format: "\\%03o", $0) }.joined() + "'"
    }

    static func shellQuoted(_ text: String) -> String {
        "'" + text.replacingOccurrences(of: "'", with: "'\\''") + "'"
    }
}

func bytes(hex: String) -> [UInt8] {
    var out = [UInt8]()
    var index = hex.startIndex
    while index < hex.endIndex {
        let next = hex.index(index, offsetBy: 2)
        out.append(UInt8(hex[index..<next], radix: 16)!)
        index = next
    }
    return out
}

/// A valid frame: what a stand-in writes before its ending.
func frame(rate: UInt32 = 48000, sequence: UInt32 = 0, samples: [Float]) -> [UInt8] {
    func le(_ value: UInt32) -> [UInt8] { (0..<4).map { UInt8((value >> (8 * $0)) & 0xff) } }
    return Array("QCAP".utf8) + le(rate) + le(UInt32(samples.count)) + le(sequence)
        + samples.flatMap { le($0.bitPattern) }
}

/// The ending a vector's "expect" describes.
func ending(expected: [String: Any], exitStatus: Int32) -> Ending? {
    switch expected["kind"] as? String {
    case "stopped": return .stopped
    case "failed":
        return .failed(code: expected["code"] as? String, status: (expected["status"] as? NSNumber)?.int32Value,
                       meaning: expected["meaning"] as? String, exitStatus: exitStatus,
                       text: expected["text"] as? String ?? "")
    case "spawn":
        return .spawn(error: nil, status: (expected["exitStatus"] as? NSNumber)?.int32Value,
                      text: expected["text"] as? String ?? "")
    default: return nil
    }
}

/// A failure compared without the text when the case gives none (a valid line's text is the line).
func matches(_ actual: Ending, _ expected: Ending, textGiven: Bool) -> Bool {
    if case .failed(let code, let status, let meaning, let exit, _) = actual,
        case .failed(let c, let s, let m, let e, _) = expected, !textGiven
    {
        return code == c && status == s && meaning == m && exit == e
    }
    return actual == expected
}

extension Capture {
    /// Up to `count` chunks, then the rest left unread.
    func first(_ count: Int) async -> [Chunk] {
        var taken: [Chunk] = []
        var iterator = chunks.makeAsyncIterator()
        while taken.count < count, let chunk = await iterator.next() { taken.append(chunk) }
        return taken
    }

    func all() async -> [Chunk] {
        var taken: [Chunk] = []
        for await chunk in chunks { taken.append(chunk) }
        return taken
    }
}

/// Whether a process is gone: no such process, or (where nobody reaps) a zombie.
func processGone(_ pid: pid_t) -> Bool {
    if kill(pid, 0) != 0 { return errno == ESRCH }
    #if os(Linux)
    if let stat = try? String(contentsOfFile: "/proc/\(pid)/stat", encoding: .utf8),
        let close = stat.lastIndex(of: ")")
    {
        return stat[stat.index(close, offsetBy: 2)] == "Z"
    }
    #endif
    return false
}

func waitUntil(seconds: Double, _ condition: () -> Bool) -> Bool {
    let deadline = Date().addingTimeInterval(seconds)
    while Date() < deadline {
        if condition() { return true }
        usleep(20_000)
    }
    return condition()
}
