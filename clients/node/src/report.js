// How an ended helper ended, from what it wrote on standard error and its exit status.

import { failureCodes } from './failure-codes.js';

const byCode = new Map(failureCodes.map((entry) => [entry.code, entry]));

// The meaning of a code, or null for one this client does not know.
export function meaningOf(code) {
  return byCode.get(code)?.meaning ?? null;
}

// Whether a fresh process may mend an ending with this code (the supervisor restarts after it).
export function mayRestartAfter(code) {
  return byCode.get(code)?.restart === true;
}

// The report line: one JSON object, "type" "error", a string "code", and "status" only as a
// signed 32-bit integer; exactly one line (its newline optional). Anything else is null.
export function parseReport(text) {
  const line = text.endsWith('\n') ? text.slice(0, -1) : text;
  if (line.length === 0 || line.includes('\n')) return null;
  let report;
  try {
    report = JSON.parse(line);
  } catch {
    return null;
  }
  if (report === null || typeof report !== 'object' || Array.isArray(report)) return null;
  if (report.type !== 'error' || typeof report.code !== 'string') return null;
  const status = report.status;
  if (status !== undefined && !(Number.isInteger(status) && status >= -2147483648 && status <= 2147483647)) {
    return null;
  }
  return { code: report.code, status: status ?? null, meaning: meaningOf(report.code) };
}

// The ending of a process that exited by itself (or by `signal`), as the client reports it.
//   stderr        what it wrote on standard error
//   exitStatus    its status, or null when a signal ended it
//   signal        the signal's name, or null
//   framesBefore  whether any frame came before
//   stopping      whether this client had asked it to stop (stdin closed, or its signals)
export function endingOf({ stderr, exitStatus, signal = null, framesBefore = false, stopping = false }) {
  const report = parseReport(stderr);
  if (report) return { kind: 'failed', ...report, exitStatus, text: stderr };
  if (stopping || exitStatus === 0) return { kind: 'stopped' };
  if (signal !== null) return { kind: 'signal', signal };
  if (exitStatus === 1) return { kind: 'failed', code: null, status: null, meaning: null, exitStatus, text: stderr };
  if (!framesBefore) {
    const said = stderr.trim();
    const error = new Error(
      `the helper exited with status ${exitStatus} before its first frame` + (said ? `: ${said}` : ''),
    );
    return { kind: 'spawn', error, exitStatus, text: stderr };
  }
  return { kind: 'failed', code: null, status: null, meaning: null, exitStatus, text: stderr };
}
