// What the tests share: where the executables are, and small waits.
import { chmodSync, copyFileSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

// The test build of the helper over its scripted fake (QC_FAKE), as ctest names it.
export const fakeHelper = process.env.QC_CAPTURE_TEST;
export const noFake = fakeHelper ? false : 'QC_CAPTURE_TEST does not name the test build of the helper';
export const stubHelper = fileURLToPath(new URL('./fixtures/stub-helper.mjs', import.meta.url));

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

// Whether the process is gone within `ms` (it may take its parent a moment to reap it).
export async function goneWithin(pid, ms) {
  const deadline = performance.now() + ms;
  while (alive(pid)) {
    if (performance.now() > deadline) return false;
    await sleep(20);
  }
  return true;
}

export function scratchFolder() {
  return mkdtempSync(join(tmpdir(), 'quillcast-client-'));
}

// Files that cannot be run as the helper: absent, without the execute bit, and executable but
// not a program (text, which the system runs through a shell, and bytes no loader takes).
export function unrunnableFiles() {
  const folder = scratchFolder();
  const noExec = join(folder, 'no-exec');
  copyFileSync(process.execPath, noExec);
  chmodSync(noExec, 0o644);
  const text = join(folder, 'text');
  writeFileSync(text, 'this is not ( a program\n');
  chmodSync(text, 0o755);
  const bytes = join(folder, 'bytes');
  writeFileSync(bytes, Buffer.from([0x7f, 0x45, 0x4c, 0x46, 2, 1, 1, 0, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0]));
  chmodSync(bytes, 0o755);
  return { missing: join(folder, 'missing'), noExec, text, bytes, folder };
}

// A frame as the helper writes it, in hex.
export function frameHex(sequence, samples, rate = 48000) {
  const frame = Buffer.alloc(16 + 4 * samples.length);
  frame.write('QCAP', 0, 'latin1');
  frame.writeUInt32LE(rate, 4);
  frame.writeUInt32LE(samples.length, 8);
  frame.writeUInt32LE(sequence, 12);
  samples.forEach((sample, i) => frame.writeFloatLE(sample, 16 + 4 * i));
  return frame.toString('hex');
}
