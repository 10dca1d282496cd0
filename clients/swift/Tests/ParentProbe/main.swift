// Starts the helper named by its argument, says its pid once it captures (or how it ended), and
// waits to be killed: the test then sees the helper end with its parent.
import Foundation
import QuillcastCapture

let capture = startCapture(path: CommandLine.arguments[1])
let started = await capture.started
if case .capturing = started, let pid = capture.pid {
    FileHandle.standardOutput.write(Data("\(pid)\n".utf8))
} else {
    FileHandle.standardOutput.write(Data("not started: \(started)\n".utf8))
    exit(1)
}
while true { try await Task.sleep(for: .seconds(60)) }
