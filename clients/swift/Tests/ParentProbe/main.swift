// Starts the helper named by its argument, says its pid once it captures, and waits to be killed:
// the test then sees the helper end with its parent.
import Foundation
import QuillcastCapture

let capture = startCapture(path: CommandLine.arguments[1])
if case .capturing = await capture.started, let pid = capture.pid {
    print(pid)
    fflush(stdout)
}
while true { try await Task.sleep(for: .seconds(60)) }
