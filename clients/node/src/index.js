// The parent's side of quillcast-capture: start it, read its frames, stop it, start it again.
export { startCapture, Capture } from './capture.js';
export { superviseCapture, Supervision } from './supervise.js';
export { FrameReader } from './frames.js';
export { parseReport, endingOf, meaningOf, mayRestartAfter } from './report.js';
export { failureCodes } from './failure-codes.js';
