// Rebuilds the helper's frames from pipe reads of any size. Every value is decoded as
// little-endian byte by byte, so neither the host's byte order nor the alignment of a read matters.

/// One frame of the stream: mono samples at the helper's rate.
public struct Chunk: Sendable, Equatable {
    /// The rate in the frame's header. It holds within one process; take it from each new one.
    public let sampleRate: Int
    public let samples: [Float]
    public let sequence: UInt32
    /// Sample frames lost just before this chunk: the sequence gap times the size of the frame
    /// before it (exact while chunks keep one size). 0 for a process's first chunk.
    public let lostFrames: Int
    /// Set on the first chunk a supervised capture delivers after a restart.
    public internal(set) var restart: Restart?

    public init(sampleRate: Int, samples: [Float], sequence: UInt32, lostFrames: Int, restart: Restart? = nil) {
        self.sampleRate = sampleRate
        self.samples = samples
        self.sequence = sequence
        self.lostFrames = lostFrames
        self.restart = restart
    }
}

/// Why a stream could not be read, by the first byte of the bad frame.
public enum CorruptReason: String, Sendable, Equatable {
    case badMagic = "bad_magic"
    case badFrameCount = "bad_frame_count"
    case badSampleRate = "bad_sample_rate"
    case sampleRateChanged = "sample_rate_changed"
}

public struct FrameDecoder: Sendable {
    public static let headerBytes = 16
    public static let maxFrameCount = 8192
    public static let sampleRates = 8000...192000

    /// How the bytes fed so far end.
    public enum Tail: Sendable, Equatable {
        case clean
        /// Inside a frame: at the end of a stream, a cut-short last frame, dropped.
        case partial(bytes: Int)
        case corrupt(offset: Int, reason: CorruptReason)
    }

    private var header: [UInt8] = []
    private var payload: [UInt8] = []
    private var payloadBytes = 0
    private var frameStart = 0
    private var consumed = 0
    private var rate: Int?
    private var last: (sequence: UInt32, frameCount: Int)?
    public private(set) var tail: Tail = .clean

    public init() {
        header.reserveCapacity(Self.headerBytes)
    }

    /// Decodes every whole frame in `bytes` and hands each to `onChunk`, in order. Once the
    /// stream is corrupt, `tail` says where and why and nothing more is decoded.
    public mutating func feed(_ bytes: UnsafeRawBufferPointer, onChunk: (Chunk) -> Void) {
        var index = 0
        while index < bytes.count {
            if case .corrupt = tail { return }
            if header.count < Self.headerBytes {
                let taken = min(Self.headerBytes - header.count, bytes.count - index)
                header.append(contentsOf: bytes[index..<(index + taken)])
                index += taken
                consumed += taken
                if header.count == Self.headerBytes {
                    checkHeader()
                    if case .corrupt = tail { return }
                }
            } else {
                let taken = min(payloadBytes - payload.count, bytes.count - index)
                payload.append(contentsOf: bytes[index..<(index + taken)])
                index += taken
                consumed += taken
            }
            if header.count == Self.headerBytes && payload.count == payloadBytes {
                onChunk(finishFrame())
            } else {
                tail = .partial(bytes: consumed - frameStart)
            }
        }
    }

    public mutating func feed(_ bytes: [UInt8], onChunk: (Chunk) -> Void) {
        bytes.withUnsafeBytes { feed($0, onChunk: onChunk) }
    }

    private static func littleEndian32<C: RandomAccessCollection>(_ bytes: C, at offset: Int) -> UInt32
    where C.Element == UInt8, C.Index == Int {
        let base = bytes.startIndex + offset
        return UInt32(bytes[base]) | UInt32(bytes[base + 1]) << 8 | UInt32(bytes[base + 2]) << 16
            | UInt32(bytes[base + 3]) << 24
    }

    private mutating func checkHeader() {
        let headerRate = Int(Self.littleEndian32(header, at: 4))
        let count = Int(Self.littleEndian32(header, at: 8))
        let reason: CorruptReason?
        if header[0] != 0x51 || header[1] != 0x43 || header[2] != 0x41 || header[3] != 0x50 {  // "QCAP"
            reason = .badMagic
        } else if !Self.sampleRates.contains(headerRate) {
            reason = .badSampleRate
        } else if !(1...Self.maxFrameCount).contains(count) {
            reason = .badFrameCount
        } else if let rate, rate != headerRate {
            reason = .sampleRateChanged
        } else {
            reason = nil
        }
        if let reason {
            tail = .corrupt(offset: frameStart, reason: reason)
            return
        }
        rate = headerRate
        payloadBytes = 4 * count
        payload.removeAll(keepingCapacity: true)
        payload.reserveCapacity(payloadBytes)
    }

    private mutating func finishFrame() -> Chunk {
        let count = payloadBytes / 4
        let sequence = Self.littleEndian32(header, at: 12)
        var samples = [Float](repeating: 0, count: count)
        payload.withUnsafeBufferPointer { bytes in
            for index in 0..<count {
                samples[index] = Float(bitPattern: Self.littleEndian32(bytes, at: 4 * index))
            }
        }
        var lost = 0
        if let last {
            lost = Int(sequence &- last.sequence &- 1) * last.frameCount
        }
        last = (sequence, count)
        header.removeAll(keepingCapacity: true)
        payload.removeAll(keepingCapacity: true)
        frameStart = consumed
        tail = .clean
        return Chunk(sampleRate: rate ?? 0, samples: samples, sequence: sequence, lostFrames: lost)
    }
}
