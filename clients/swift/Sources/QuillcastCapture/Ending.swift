// How a capture ended, judged from the exit status, the report line on standard error and what
// the client itself did.
#if canImport(Darwin)
import Darwin
#elseif canImport(Glibc)
import Glibc
#endif
import Foundation

/// A failure code of the helper, beside what it means. The table is `FailureCode.all`.
public struct FailureCode: Sendable, Equatable {
    /// Whether the report line carries a status: a call's, always -1, or none.
    public enum Status: String, Sendable {
        case call
        case minusOne = "minus_one"
        case absent
    }

    public let code: String
    public let status: Status
    /// A fresh process may mend it: the supervisor starts one.
    public let restart: Bool
    public let meaning: String

    public static func named(_ code: String) -> FailureCode? {
        all.first { $0.code == code }
    }
}

public enum Ending: Sendable, Equatable {
    /// Status 0, or any ending without a report after `stop()`: death by the signal the client
    /// itself sent is a quiet stop.
    case stopped
    /// A report line (`code`, and `status` where the line has one; `meaning` nil for a code this
    /// client does not know), or a status-1 exit without one (`code` nil). `exitStatus` is the
    /// process's; `text` what it wrote on standard error.
    case failed(code: String?, status: Int32?, meaning: String?, exitStatus: Int32?, text: String)
    /// Killed by a signal the client did not send.
    case signal(Int32)
    /// The helper never ran: the spawn's own error (`error`, an errno), or an exit other than 0
    /// or 1 before any frame and without a report (`status`: the loader's 127, a script's own).
    case spawn(error: Int32?, status: Int32?, text: String)
    /// A stream the client cannot read; the client stopped the helper.
    case corrupt(offset: Int, reason: CorruptReason)

    /// The failure code, for a failure with one.
    public var code: String? {
        if case .failed(let code, _, _, _, _) = self { return code }
        return nil
    }

    /// What the failure code means, for a failure with a code this client knows.
    public var meaning: String? {
        if case .failed(_, _, let meaning, _, _) = self { return meaning }
        return nil
    }

    /// Whether a fresh process may mend this ending: a failure whose code says so.
    public var mayRestart: Bool {
        guard let code, let known = FailureCode.named(code) else { return false }
        return known.restart
    }
}

/// The one line a failing helper writes: `{"type":"error","code":...}` with an optional
/// `"status"`, members in any order.
struct ReportLine: Equatable, Decodable {
    let type: String
    let code: String
    let status: Int32?

    init?(_ text: String) {
        var line = Substring(text)
        if line.hasSuffix("\n") { line = line.dropLast() }
        guard !line.isEmpty, !line.contains("\n"),
            let decoded = try? JSONDecoder().decode(ReportLine.self, from: Data(line.utf8)), decoded.type == "error"
        else { return nil }
        self = decoded
    }
}

/// What the client knows once the process is gone.
struct Outcome {
    var spawnError: Int32?
    var exitStatus: Int32?
    var signal: Int32?
    var stderr: String = ""
    var sawFrame = false
    var stopRequested = false
    var corrupt: (offset: Int, reason: CorruptReason)?

    func ending() -> Ending {
        if let spawnError {
            return .spawn(error: spawnError, status: nil, text: String(cString: strerror(spawnError)))
        }
        if let corrupt { return .corrupt(offset: corrupt.offset, reason: corrupt.reason) }
        let report = ReportLine(stderr)
        if let report {
            return .failed(code: report.code, status: report.status, meaning: FailureCode.named(report.code)?.meaning,
                           exitStatus: exitStatus, text: stderr)
        }
        if stopRequested { return .stopped }
        if let signal { return .signal(signal) }
        switch exitStatus ?? 0 {
        case 0: return .stopped
        case let status where status != 1 && !sawFrame: return .spawn(error: nil, status: status, text: stderr)
        case let status: return .failed(code: nil, status: nil, meaning: nil, exitStatus: status, text: stderr)
        }
    }
}
