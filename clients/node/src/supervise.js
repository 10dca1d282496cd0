// One stream of chunks across helper processes: a fresh process after an ending it may mend, with
// a settle time that doubles after each quick end, and a cap on quick ends in a row.

import { EventEmitter } from 'node:events';

import { startCapture } from './capture.js';
import { mayRestartAfter } from './report.js';

export function superviseCapture(options) {
  return new Supervision(options ?? {});
}

export class Supervision extends EventEmitter {
  #options;
  #settleMs;
  #quickMs;
  #maxQuick;
  #segments = []; // the captures whose chunks the consumer has yet to read, oldest first
  #current = null;
  #waiters = [];
  #reading = Promise.resolve();
  #running = true;
  #stopRequested = false;
  #lastEnding = null;
  #sleepTimer = null;
  #wakeSleep = null;
  #signal;
  #onAbort = () => this.stop();
  #resolveEnded;

  constructor({ signal, settleMs = 1000, quickMs = 5000, maxQuick = 5, ...captureOptions }) {
    super();
    this.#options = captureOptions;
    this.#settleMs = settleMs;
    this.#quickMs = quickMs;
    this.#maxQuick = maxQuick;
    this.#signal = signal;
    this.ended = new Promise((resolve) => (this.#resolveEnded = resolve));
    if (signal?.aborted) {
      this.#stopRequested = true;
      this.#conclude({ ending: { kind: 'stopped' }, gaveUp: false, stopped: true });
      return;
    }
    signal?.addEventListener('abort', this.#onAbort, { once: true });
    this.#run();
  }

  // The current process's id (undefined between processes).
  get pid() {
    return this.#current?.pid;
  }

  // Ends at once, during a wait too; resolves once the current process is gone.
  async stop() {
    if (!this.#stopRequested) {
      this.#stopRequested = true;
      clearTimeout(this.#sleepTimer);
      this.#wakeSleep?.();
      for (const { capture } of this.#segments) capture.stop();
      this.#segments = [];
      this.#wake();
    }
    await this.#current?.stop();
    return this.ended;
  }

  [Symbol.asyncIterator]() {
    return {
      next: () => (this.#reading = this.#reading.then(() => this.#next())),
      return: async () => {
        await this.stop();
        return { value: undefined, done: true };
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }

  async #next() {
    for (;;) {
      if (this.#stopRequested) return { value: undefined, done: true };
      const segment = this.#segments[0];
      if (segment === undefined) {
        if (!this.#running) return { value: undefined, done: true };
        await new Promise((resolve) => this.#waiters.push(resolve));
        continue;
      }
      const result = await segment.chunks.next();
      if (this.#stopRequested) return { value: undefined, done: true };
      if (result.done) {
        this.#segments.shift();
        continue;
      }
      if (segment.restart !== null) {
        const { ending, waitMs, previous } = segment.restart;
        const since = previous?.lastChunkAt ?? null;
        result.value.restart = { ending, waitMs, gapMs: since === null ? null : segment.capture.firstChunkAt - since };
        segment.restart = null;
      }
      return result;
    }
  }

  async #run() {
    let quickEnds = 0;
    let restart = null;
    let lastWithChunks = null;
    while (!this.#stopRequested) {
      const capture = startCapture(this.#options);
      const startedAt = performance.now();
      this.#current = capture;
      capture.on('silence', (event) => this.emit('silence', event));
      this.#segments.push({ capture, chunks: capture[Symbol.asyncIterator](), restart });
      this.#wake();
      const ending = await capture.ended;
      const ranMs = performance.now() - startedAt;
      this.#current = null;
      this.#lastEnding = ending;
      if (capture.firstChunkAt !== null) lastWithChunks = capture;
      if (this.#stopRequested) break;
      if (ending.kind !== 'failed' || !mayRestartAfter(ending.code)) {
        this.#conclude({ ending, gaveUp: false, stopped: false });
        return;
      }
      // Quick: soon after its start, or before its first chunk. A longer run resets the count.
      const quick = ranMs < this.#quickMs || capture.firstChunkAt === null;
      quickEnds = quick ? quickEnds + 1 : 0;
      if (quickEnds >= this.#maxQuick) {
        this.#conclude({ ending, gaveUp: true, stopped: false });
        return;
      }
      const waitMs = this.#settleMs * 2 ** Math.max(0, quickEnds - 1);
      restart = { ending, waitMs, previous: lastWithChunks };
      // A listener that throws must not leave the stream without its next process: its error is
      // thrown on, as an emitter's would be, once the loop has gone on.
      try {
        this.emit('restart', { ending, waitMs, quickEnds });
      } catch (error) {
        process.nextTick(() => {
          throw error;
        });
      }
      await new Promise((resolve) => {
        this.#wakeSleep = resolve;
        this.#sleepTimer = setTimeout(resolve, waitMs);
      });
      this.#wakeSleep = null;
    }
    this.#conclude({ ending: this.#lastEnding ?? { kind: 'stopped' }, gaveUp: false, stopped: true });
  }

  #conclude(result) {
    this.#running = false;
    this.#signal?.removeEventListener('abort', this.#onAbort);
    this.#resolveEnded(result);
    this.#wake();
  }

  #wake() {
    for (const waiter of this.#waiters.splice(0)) waiter();
  }
}
