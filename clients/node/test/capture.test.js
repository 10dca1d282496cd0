// startCapture over the test build's fake (QC_FAKE) and a stub for what the fake cannot give
// (a corrupt stream, zeros, odd statuses): every ending, the chunks, the queue's bound, and the
// helper ending with its parent.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { rmSync } from 'node:fs';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startCapture } from '../src/index.js';
import { fakeHelper, frameHex, goneWithin, noFake, sleep, stubHelper, unrunnableFiles } from './helpers.js';

const fake = (script, options = {}) => startCapture({ path: fakeHelper, env: { QC_FAKE: script }, ...options });
const stub = (env, options = {}) => startCapture({ path: stubHelper, env, ...options });

describe('a capture over the fake', { skip: noFake, concurrency: true }, () => {
  test('chunks of their own at the rate, in order, then the device change as a failure', async () => {
    const capture = fake('change=outputrate:300');
    assert.ok(capture.pid > 0);
    const chunks = [];
    for await (const chunk of capture) chunks.push(chunk);
    assert.deepStrictEqual(await capture.started, { kind: 'started', sampleRate: 48000 });
    assert.ok(chunks.length >= 5, `${chunks.length} chunks`);
    chunks.forEach((chunk, i) => {
      assert.equal(chunk.sequence, i);
      assert.equal(chunk.lostFrames, 0);
      assert.equal(chunk.sampleRate, 48000);
      assert.ok(chunk.samples instanceof Float32Array);
      assert.equal(chunk.samples.length, 480);
      assert.equal(chunk.samples.buffer.byteLength, 480 * 4, 'a buffer of its own');
    });
    // The fake's sine, 0.25 * sin(0.0576 i), in every delivery.
    chunks[1].samples.forEach((sample, i) => assert.ok(Math.abs(sample - 0.25 * Math.sin(0.0576 * i)) < 1e-6));
    const ending = await capture.ended;
    assert.equal(ending.kind, 'failed');
    assert.equal(ending.code, 'device_changed');
    assert.equal(ending.status, null);
    assert.match(ending.meaning, /start again/);
    assert.ok(await goneWithin(capture.pid, 2000));
  });

  const endings = [
    ['a set-up call that failed, with its status', () => fake('fail=create_tap:5'),
      { kind: 'failed', code: 'create_tap', status: 5, meaning: 'capturing the default output could not be set up' }],
    ['a set-up failure without a failing call: -1', () => fake('uid=none'),
      { kind: 'failed', code: 'missing_output_uid', status: -1 }],
    ['status 1 and text that is no report', () => stub({ STUB_STATUS: '1', STUB_STDERR: 'oops\n' }),
      { kind: 'failed', code: null, status: null, meaning: null, text: 'oops\n' }],
    ['another status before any frame: not started (a malformed fake script gives 2)', () => fake('nonsense'),
      { kind: 'spawn', exitStatus: 2 }],
    ['the loader refusing it (127)', () => stub({ STUB_STATUS: '127', STUB_STDERR: 'error while loading shared libraries\n' }),
      { kind: 'spawn', exitStatus: 127, text: 'error while loading shared libraries\n' }],
    ['a partial last frame at its end is dropped',
      () => stub({ STUB_HEX: frameHex(0, [0.5]) + frameHex(1, [0.5]).slice(0, 14) }), { kind: 'stopped' }, 1],
    ['a corrupt frame: the frames before it, then the client stops it',
      () => stub({ STUB_HEX: frameHex(0, [0.5]) + '58' + frameHex(1, [0.5]), STUB_HOLD: '1' }),
      { kind: 'corrupt', offset: 20, reason: 'bad_magic' }, 1],
  ];
  for (const [name, start, expected, chunkCount = 0] of endings)
    test(`ends: ${name}`, async () => {
      const capture = start();
      let chunks = 0;
      for await (const _ of capture) chunks++;
      const ending = await capture.ended;
      for (const [member, value] of Object.entries(expected)) assert.deepStrictEqual(ending[member], value, member);
      assert.equal(chunks, chunkCount);
      if (chunkCount === 0) assert.equal(await capture.started, ending);
      assert.ok(await goneWithin(capture.pid, 2000), 'the helper is gone');
    });

  test('ends: a signal it did not send is a signal', async () => {
    const capture = fake('');
    assert.equal((await capture.started).kind, 'started');
    process.kill(capture.pid, 'SIGKILL');
    assert.deepStrictEqual(await capture.ended, { kind: 'signal', signal: 'SIGKILL' });
  });

  test('stop(), the signal and a loop left early each end it quietly, and it is gone', async () => {
    const stopped = fake('');
    await stopped.started;
    assert.deepStrictEqual(await stopped.stop(), { kind: 'stopped' });
    assert.ok(await goneWithin(stopped.pid, 1000));

    const controller = new AbortController();
    const aborted = fake('', { signal: controller.signal });
    await aborted.started;
    controller.abort();
    assert.deepStrictEqual(await aborted.ended, { kind: 'stopped' });

    const left = fake('');
    let taken = 0;
    for await (const _ of left) if (++taken === 3) break;
    assert.deepStrictEqual(await left.ended, { kind: 'stopped' });
    assert.ok(await goneWithin(left.pid, 1000));

    const never = fake('', { signal: AbortSignal.abort() });
    assert.equal(never.pid, undefined);
    assert.deepStrictEqual(await never.ended, { kind: 'stopped' });
  });

  test('stop() of a helper that does not go at once: the signals end it, still a quiet stop', async () => {
    // Start-up held for 5 s: the helper honours neither the closed input nor SIGTERM before it ends.
    const capture = fake('slow=create_tap:5000', { termAfterMs: 100, killAfterMs: 400 });
    await sleep(100);
    const began = performance.now();
    assert.deepStrictEqual(await capture.stop(), { kind: 'stopped' });
    assert.ok(performance.now() - began < 4000, 'ended by the signals, not by start-up finishing');
    assert.ok(await goneWithin(capture.pid, 500));
  });

  test('a consumer that falls behind loses frames, counted, and the queue stays bounded', async () => {
    const capture = fake('', { queueMs: 100 });
    await capture.started;
    let largest = 0;
    for (let i = 0; i < 15; i++) {
      await sleep(100);
      largest = Math.max(largest, capture.queuedFrames);
    }
    // 100 ms of audio, and what one read of the pipe (64 KiB) can add beyond it.
    assert.ok(largest <= 4800 + 16384 + 480, `${largest} frames held`);
    let lost = 0;
    let previous = null;
    for await (const chunk of capture) {
      if (previous !== null) assert.equal(chunk.lostFrames, ((chunk.sequence - previous - 1) >>> 0) * 480);
      previous = chunk.sequence;
      lost += chunk.lostFrames;
      if (lost > 0 && capture.queuedFrames === 0) break;
    }
    assert.ok(lost >= 480 * 50, `${lost} frames counted lost`);
  });

  test('the helper ends with its parent, whether the parent exits or is killed', async () => {
    const parent = fileURLToPath(new URL('./fixtures/parent.mjs', import.meta.url));
    for (const how of ['exit', 'hang']) {
      const child = spawn(process.execPath, [parent, fakeHelper, how], { stdio: ['ignore', 'pipe', 'inherit'] });
      const [line] = await once(child.stdout, 'data');
      const { pid, started } = JSON.parse(line.toString());
      assert.equal(started.kind, 'started', how);
      if (how === 'hang') child.kill('SIGKILL');
      await once(child, 'exit');
      assert.ok(await goneWithin(pid, 5000), `the helper outlived a parent that did '${how}'`);
    }
  });
});

describe('the stub', { concurrency: true }, () => {
  test("a 'silence' event after exact zeros for silenceMs of audio, again after a sound", async () => {
    const zeros = (from) => Array.from({ length: 6 }, (_, i) => frameHex(from + i, new Array(800).fill(0), 8000)).join('');
    const capture = stub({ STUB_HEX: zeros(0) + frameHex(6, [0.001], 8000) + zeros(7) }, { silenceMs: 500 });
    const events = [];
    capture.on('silence', (event) => events.push(event));
    let chunks = 0;
    for await (const _ of capture) chunks++;
    assert.equal(chunks, 13);
    assert.deepStrictEqual(events, [{ ms: 500 }, { ms: 500 }]);
  });
});

describe('a helper that cannot be started', () => {
  test('is a spawn ending, and nothing escapes: no exception, no unhandled rejection or event', async () => {
    const escaped = [];
    const trap = (error) => escaped.push(error);
    process.on('uncaughtException', trap);
    process.on('unhandledRejection', trap);
    const files = unrunnableFiles();
    try {
      for (const [name, path] of Object.entries(files)) {
        if (name === 'folder') continue;
        const capture = startCapture({ path });
        for await (const _ of capture) assert.fail(`${name}: a chunk`);
        const ending = await capture.ended;
        assert.equal(ending.kind, 'spawn', `${name}: ${JSON.stringify(ending)}`);
        assert.ok(ending.error instanceof Error, name);
        assert.equal(await capture.started, ending, name);
        assert.deepStrictEqual(await capture.stop(), ending, name);
      }
      const unnamed = startCapture({});
      assert.equal((await unnamed.ended).kind, 'spawn');
      await sleep(50); // anything still to escape, a tick or a timer later
    } finally {
      process.off('uncaughtException', trap);
      process.off('unhandledRejection', trap);
      rmSync(files.folder, { recursive: true, force: true });
    }
    assert.deepStrictEqual(escaped, []);
  });
});
