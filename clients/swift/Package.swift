// swift-tools-version:5.10
// The parent's side of quillcast-capture: start, read, stop and restart the helper.
import PackageDescription

let package = Package(
    name: "QuillcastCapture",
    platforms: [.macOS(.v14)],
    products: [
        .library(name: "QuillcastCapture", targets: ["QuillcastCapture"]),
    ],
    targets: [
        .target(name: "QuillcastCapture"),
        // A parent that starts a capture and waits to be killed: shows that the helper ends with it.
        .executableTarget(name: "quillcast-parent-probe", dependencies: ["QuillcastCapture"],
                          path: "Tests/ParentProbe"),
        .testTarget(name: "QuillcastCaptureTests", dependencies: ["QuillcastCapture"]),
    ]
)
