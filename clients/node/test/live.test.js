// startCapture against the real helper (QC_CAPTURE) on a private sound server, which the ctest
// wrapper starts (tests/clients/test_node_client.py --server): silence as zeros, a tone at its
// level, a consumer that falls behind, and a stop.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { startCapture } from '../src/index.js';
import { goneWithin, sleep } from './helpers.js';

const helper = process.env.QC_CAPTURE;
const skip = !helper
  ? 'QC_CAPTURE does not name the helper'
  : !process.env.PULSE_SERVER && 'no private sound server (PULSE_SERVER)';
const capture = (options = {}) => startCapture({ path: helper, ...options });

// An application playing a steady sine into the default sink, the same in both channels.
function playTone(amplitude, frequency = 440, rate = 48000) {
  const player = spawn(
    'pacat',
    ['--playback', '--format=float32le', `--rate=${rate}`, '--channels=2', '--raw', '--latency-msec=50'],
    { stdio: ['pipe', 'ignore', 'ignore'] },
  );
  const block = Buffer.alloc(rate * 2 * 4);
  for (let i = 0; i < rate; i++) {
    const value = amplitude * Math.sin((2 * Math.PI * frequency * i) / rate);
    block.writeFloatLE(value, 8 * i);
    block.writeFloatLE(value, 8 * i + 4);
  }
  let playing = true;
  player.stdin.on('error', () => {});
  const feed = () => {
    while (playing && player.stdin.write(block));
  };
  player.stdin.on('drain', feed);
  feed();
  return () => {
    playing = false;
    player.kill('SIGKILL');
  };
}

const rms = (samples) => Math.sqrt(samples.reduce((sum, x) => sum + x * x, 0) / samples.length);

describe('the real helper on a private sound server', { skip }, () => {
  test("nothing playing: exact zeros, and a 'silence' event", async () => {
    const run = capture({ silenceMs: 300 });
    const silence = new Promise((resolve) => run.once('silence', resolve));
    assert.deepStrictEqual(await run.started, { kind: 'started', sampleRate: 48000 });
    const reading = (async () => {
      for await (const chunk of run) assert.ok(chunk.samples.every((x) => x === 0), 'a sample that is not 0');
    })();
    assert.ok((await silence).ms >= 300);
    assert.deepStrictEqual(await run.stop(), { kind: 'stopped' });
    await reading;
  });

  describe('with a tone playing', { concurrency: true }, () => {
    let stopTone;
    before(() => (stopTone = playTone(0.5)));
    after(() => stopTone());

    test('a live capture at its level', async (t) => {
      const run = capture();
      const heard = [];
      for await (const chunk of run) {
        if (heard.length === 0 && chunk.samples.every((x) => x === 0)) continue;
        heard.push(...chunk.samples);
        if (heard.length >= 48000) break;
      }
      // The tail of the first second: past the tone's start, a whole number of cycles or near it.
      const level = 20 * Math.log10(rms(heard.slice(24000)) / (0.5 / Math.SQRT2));
      t.diagnostic(`${level.toFixed(3)} dB off the tone's level`);
      assert.ok(Math.abs(level) < 0.5, `${level.toFixed(2)} dB off the tone's level`);
      assert.deepStrictEqual(await run.ended, { kind: 'stopped' });
    });

    test('a slow consumer: frames lost and counted, the queue bounded', async (t) => {
      const run = capture({ queueMs: 200 });
      await run.started;
      let largest = 0;
      for (let i = 0; i < 20; i++) {
        await sleep(100);
        largest = Math.max(largest, run.queuedFrames);
      }
      // 200 ms at 48 kHz, one read of the pipe (64 KiB) and one chunk beyond it.
      assert.ok(largest <= 9600 + 16384 + 8192, `${largest} frames held`);
      let lost = 0;
      let delivered = 0;
      for await (const chunk of run) {
        lost += chunk.lostFrames;
        delivered += chunk.samples.length;
        if (lost > 0 || delivered > 5 * 48000) break;
      }
      // Two seconds of audio, most of it lost while nothing read: the gap comes after what was held.
      t.diagnostic(`at most ${largest} frames held; ${lost} lost, ${delivered} delivered`);
      assert.ok(lost >= 48000, `${lost} frames counted lost, ${delivered} delivered`);
      assert.ok(await goneWithin(run.pid, 1000));
    });

    test('a stop: quiet, and the helper gone', async () => {
      const run = capture();
      await run.started;
      await sleep(300);
      assert.deepStrictEqual(await run.stop(), { kind: 'stopped' });
      assert.ok(await goneWithin(run.pid, 1000));
    });
  });
});
