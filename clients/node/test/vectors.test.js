// The shared table of cases (tests/vectors/ in the repository; QC_VECTORS names another folder):
// every frame stream read in pieces of 1, 7 and 4096 bytes on both byte orders' paths, every
// ending from its standard error and status, and the package's copy of the failure codes.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { FrameReader, endingOf, failureCodes } from '../src/index.js';

const folder = process.env.QC_VECTORS ?? fileURLToPath(new URL('../../../tests/vectors/', import.meta.url));
const load = (name) => JSON.parse(readFileSync(`${folder}/${name}`, 'utf8'));
// The package copied out of the repository has no table beside it.
const skip = !existsSync(`${folder}/streams.json`) && `no table of cases at ${folder} (QC_VECTORS)`;

function read(bytes, piece, littleEndianHost) {
  const reader = new FrameReader({ littleEndianHost });
  const chunks = [];
  for (let at = 0; at < bytes.length; at += piece) chunks.push(...reader.push(bytes.subarray(at, at + piece)));
  return { chunks, end: reader.end() };
}

test('every stream of streams.json reads as written, in any pieces', { skip }, () => {
  const { cases } = load('streams.json');
  assert.ok(cases.length >= 15);
  for (const { name, bytes, expect } of cases) {
    const data = Buffer.from(bytes, 'hex');
    for (const piece of [1, 7, 4096])
      for (const littleEndianHost of [true, false]) {
        const { chunks, end } = read(data, piece, littleEndianHost);
        const seen = chunks.map(({ sampleRate, sequence, samples, lostFrames }) => ({
          sampleRate,
          sequence,
          frameCount: samples.length,
          lostFrames,
          samples: Array.from(samples),
        }));
        const where = `${name}, pieces of ${piece}${littleEndianHost ? '' : ', big-endian path'}`;
        assert.deepStrictEqual(seen, expect.chunks, where);
        assert.deepStrictEqual(end, expect.end, where);
        for (const { samples } of chunks) {
          assert.ok(samples instanceof Float32Array, where);
          assert.equal(samples.byteOffset, 0, where);
          assert.equal(samples.buffer.byteLength, samples.length * 4, `${where}: a buffer of its own`);
        }
      }
  }
});

test('every ending of reports.json is read as written', { skip }, () => {
  const { cases } = load('reports.json');
  for (const { name, stderr, exitStatus, framesBefore = false, expect } of cases) {
    const ending = endingOf({ stderr, exitStatus, framesBefore });
    for (const [member, value] of Object.entries(expect)) assert.deepStrictEqual(ending[member], value, `${name}: ${member}`);
    if (expect.kind === 'spawn') assert.ok(ending.error instanceof Error, name);
  }
});

test("the package's failure codes are the table's", { skip }, () => {
  assert.deepStrictEqual(
    failureCodes.map((entry) => ({ ...entry })),
    load('failure-codes.json').codes,
  );
});

test("the package's version is the project's", { skip: !process.env.QC_VERSION && 'QC_VERSION not given' }, () => {
  const { version } = JSON.parse(readFileSync(new URL('../package.json', import.meta.url), 'utf8'));
  assert.equal(version, process.env.QC_VERSION);
});
