// superviseCapture over the fake: the stream goes on in the next process after a forced
// "device_changed", waits double after each quick end, it gives up after maxQuick of them, a
// longer run resets the count, and stop() ends it at once, during a wait too.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { describe, test } from 'node:test';

import { superviseCapture } from '../src/index.js';
import { fakeHelper, frameHex, goneWithin, noFake, sleep, stubHelper } from './helpers.js';

const supervise = (script, options) => superviseCapture({ path: fakeHelper, env: { QC_FAKE: script }, ...options });

// The chunks of a supervised stream, cut into the runs of its processes.
async function runsOf(supervision) {
  const runs = [];
  for await (const chunk of supervision) {
    if (runs.length === 0 || chunk.restart) runs.push([]);
    runs.at(-1).push(chunk);
  }
  return runs;
}

describe('a supervised capture', { skip: noFake, concurrency: true }, () => {
  test('goes on in the next process, doubling the wait, and gives up after maxQuick quick ends', async () => {
    const supervision = supervise('change=outputrate:300', { settleMs: 50, maxQuick: 3 });
    const restarts = [];
    supervision.on('restart', (event) => restarts.push(event));
    const runs = await runsOf(supervision);
    const { ending, gaveUp, stopped } = await supervision.ended;
    assert.equal(gaveUp, true);
    assert.equal(stopped, false);
    assert.equal(ending.code, 'device_changed');
    assert.deepStrictEqual(restarts.map((event) => [event.waitMs, event.quickEnds, event.ending.code]), [
      [50, 1, 'device_changed'],
      [100, 2, 'device_changed'],
    ]);
    assert.equal(runs.length, 3);
    runs.forEach((run, i) => {
      // Each process's chunks whole: from its first sequence on, none lost or repeated.
      run.forEach((chunk, j) => {
        assert.equal(chunk.sequence, j, `run ${i}`);
        assert.equal(chunk.lostFrames, 0);
        assert.equal(chunk.sampleRate, 48000);
      });
      assert.ok(run.length >= 5, `run ${i}: ${run.length} chunks`);
      if (i === 0) return assert.equal(run[0].restart, undefined);
      const { restart } = run[0];
      assert.equal(restart.ending.code, 'device_changed');
      assert.equal(restart.waitMs, restarts[i - 1].waitMs);
      assert.ok(restart.gapMs >= restart.waitMs, `gap ${restart.gapMs} ms after a wait of ${restart.waitMs} ms`);
    });
  });

  test('a set-up failure a fresh process may mend is retried too, and an end before any chunk is quick', async () => {
    // Each run lasts longer than quickMs but never delivers: quick all the same.
    const silent = supervise('audio=0 change=outputrate:400', { settleMs: 10, quickMs: 100, maxQuick: 2 });
    assert.deepStrictEqual((await runsOf(silent)).length, 0);
    assert.equal((await silent.ended).gaveUp, true);

    const failing = supervise('fail=create_tap:5', { settleMs: 10, maxQuick: 3 });
    let restarts = 0;
    failing.on('restart', () => restarts++);
    const { ending, gaveUp } = await failing.ended;
    assert.deepStrictEqual([ending.code, ending.status, gaveUp, restarts], ['create_tap', 5, true, 2]);
  });

  test('a run longer than quickMs resets the count: the wait stays settleMs, it goes on', async () => {
    const supervision = supervise('change=outputrate:400', { settleMs: 20, quickMs: 150, maxQuick: 2 });
    const waits = [];
    supervision.on('restart', ({ waitMs }) => waits.push(waitMs));
    let runs = 0;
    for await (const chunk of supervision) if (chunk.restart && ++runs === 3) break;
    assert.deepStrictEqual(waits, [20, 20, 20]);
    const { gaveUp, stopped } = await supervision.ended;
    assert.deepStrictEqual([gaveUp, stopped], [false, true]);
  });

  test('an ending no fresh process mends ends it without a restart', async () => {
    const supervision = supervise('uid=none', { settleMs: 10 });
    supervision.on('restart', () => assert.fail('restarted'));
    const { ending, gaveUp } = await supervision.ended;
    assert.deepStrictEqual([ending.code, gaveUp], ['missing_output_uid', false]);
  });

  test('stop() ends it at once, during a run and during a wait', async () => {
    const running = supervise('', {});
    const chunks = running[Symbol.asyncIterator]();
    assert.equal((await chunks.next()).done, false);
    const pid = running.pid;
    const stoppedRun = await running.stop();
    assert.deepStrictEqual([stoppedRun.ending, stoppedRun.stopped], [{ kind: 'stopped' }, true]);
    assert.equal((await chunks.next()).done, true, 'no chunk after stop()');
    assert.ok(await goneWithin(pid, 1000));

    const waiting = supervise('change=outputrate:100', { settleMs: 60000 });
    await once(waiting, 'restart');
    const began = performance.now();
    const stoppedWait = await waiting.stop();
    assert.ok(performance.now() - began < 1000, 'stopped within the minute-long wait');
    assert.deepStrictEqual([stoppedWait.ending.code, stoppedWait.gaveUp, stoppedWait.stopped], ['device_changed', false, true]);
    assert.equal(waiting.pid, undefined);
  });
});

describe('a supervised stub', () => {
  test('every chunk of every process, once, in order, even read slowly across the restarts', async () => {
    // Each process writes frames 0 to 9 and ends with "device_changed".
    const frames = Array.from({ length: 10 }, (_, i) => frameHex(i, [i / 10])).join('');
    const env = { STUB_HEX: frames, STUB_STDERR: '{"type":"error","code":"device_changed"}\n', STUB_STATUS: '1' };
    const supervision = superviseCapture({ path: stubHelper, env, settleMs: 10, maxQuick: 3 });
    const seen = [];
    for await (const chunk of supervision) {
      seen.push([chunk.sequence, chunk.samples[0], chunk.restart?.ending.code ?? null]);
      await sleep(5);
    }
    const run = (restart) => Array.from({ length: 10 }, (_, i) => [i, Math.fround(i / 10), i === 0 ? restart : null]);
    assert.deepStrictEqual(seen, [...run(null), ...run('device_changed'), ...run('device_changed')]);
    assert.equal((await supervision.ended).gaveUp, true);
  });
});
