// One run of the helper: spawned with three pipes, its frames as an async-iterable of chunks, its
// ending as one promise that never rejects.

import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';

import { FrameReader } from './frames.js';
import { endingOf } from './report.js';

const STDERR_LIMIT = 64 * 1024; // the report is one short line; a shell's complaint is kept in part
const ASSUMED_RATE = 48000; // sizes the queue until the first frame gives the real rate

export function startCapture(options) {
  return new Capture(options ?? {});
}

export class Capture extends EventEmitter {
  #child = null;
  #spawned = false;
  #spawnError = null;
  #reader = new FrameReader();
  #queue = [];
  #queuedFrames = 0;
  #queueMs;
  #rate = ASSUMED_RATE;
  #waiters = [];
  #paused = false;
  #exited = false;
  #finished = false;
  #stopRequested = false; // stop(), the signal or a loop left early: the queue is dropped
  #stopping = false; // the client is ending the process (also after a corrupt frame)
  #corrupt = null;
  #framesSeen = false;
  #firstChunkAt = null;
  #lastChunkAt = null;
  #stderr = [];
  #stderrBytes = 0;
  #silenceMs;
  #zeroFrames = 0;
  #silent = false;
  #termAfterMs;
  #killAfterMs;
  #timers = [];
  #signal;
  #onAbort = () => this.stop();
  #resolveStarted;
  #resolveEnded;

  constructor({
    path,
    env,
    signal,
    queueMs = 1000,
    silenceMs = 30000,
    termAfterMs = 2000,
    killAfterMs = 6000,
  }) {
    super();
    this.#queueMs = queueMs;
    this.#silenceMs = silenceMs;
    this.#termAfterMs = termAfterMs;
    this.#killAfterMs = killAfterMs;
    this.started = new Promise((resolve) => (this.#resolveStarted = resolve));
    this.ended = new Promise((resolve) => (this.#resolveEnded = resolve));
    this.#signal = signal;

    if (signal?.aborted) {
      this.#stopRequested = true;
      this.#finish({ kind: 'stopped' });
      return;
    }
    try {
      if (typeof path !== 'string' || path.length === 0) throw new TypeError('startCapture: `path` must name the helper');
      this.#child = spawn(path, [], { stdio: ['pipe', 'pipe', 'pipe'], env: mergedEnv(env) });
    } catch (error) {
      this.#finish({ kind: 'spawn', error });
      return;
    }
    signal?.addEventListener('abort', this.#onAbort, { once: true });
    const child = this.#child;
    child.on('spawn', () => (this.#spawned = true));
    // Before 'spawn', the spawn's own error (no such file, no execute bit); after it, a failed
    // kill of a process already gone, which changes nothing.
    child.on('error', (error) => {
      if (!this.#spawned && this.#spawnError === null) this.#spawnError = error;
    });
    child.stdin.on('error', () => {});
    child.stdout.on('error', () => {});
    child.stderr.on('error', () => {});
    child.stdout.on('data', (bytes) => this.#take(bytes));
    child.stderr.on('data', (bytes) => {
      if (this.#stderrBytes >= STDERR_LIMIT) return;
      const kept = bytes.subarray(0, STDERR_LIMIT - this.#stderrBytes);
      this.#stderr.push(kept);
      this.#stderrBytes += kept.length;
    });
    // Once it has exited nothing more comes but what the pipe holds: read that to its end, past
    // the queue's bound, so that the ending is known whether or not the consumer reads on.
    child.on('exit', () => {
      this.#exited = true;
      child.stdout.resume();
    });
    child.on('close', (exitStatus, signalName) => this.#closed(exitStatus, signalName));
  }

  // The process id, or undefined when it could not be started.
  get pid() {
    return this.#child?.pid;
  }

  // When the first and the last chunk so far came from the pipe (performance.now()), or null.
  get firstChunkAt() {
    return this.#firstChunkAt;
  }
  get lastChunkAt() {
    return this.#lastChunkAt;
  }

  // Sample frames held for the consumer.
  get queuedFrames() {
    return this.#queuedFrames;
  }

  // Closes standard input (a quiet stop), sends SIGTERM after `termAfterMs` and SIGKILL after
  // `killAfterMs`; resolves with the ending once the process is gone. Chunks not yet read are dropped.
  stop() {
    if (!this.#stopRequested) {
      this.#stopRequested = true;
      this.#dropQueue();
      this.#wake();
      this.#end();
    }
    return this.ended;
  }

  [Symbol.asyncIterator]() {
    return {
      next: () => this.#next(),
      // A loop left early: the helper is stopped as stop() does.
      return: async () => {
        await this.stop();
        return { value: undefined, done: true };
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }

  #next() {
    if (this.#queue.length > 0) return Promise.resolve({ value: this.#shift(), done: false });
    if (this.#finished || this.#stopRequested) return Promise.resolve({ value: undefined, done: true });
    return new Promise((resolve) => this.#waiters.push(resolve));
  }

  #shift() {
    const chunk = this.#queue.shift();
    this.#queuedFrames -= chunk.samples.length;
    if (this.#paused && this.#queuedFrames < this.#queueLimit()) {
      this.#paused = false;
      this.#child.stdout.resume();
    }
    return chunk;
  }

  #queueLimit() {
    return Math.max(1, Math.ceil((this.#queueMs * this.#rate) / 1000));
  }

  #take(bytes) {
    if (this.#stopping || this.#stopRequested) return; // drained, unread, until the end
    for (const chunk of this.#reader.push(bytes)) this.#deliver(chunk);
    const error = this.#reader.error;
    if (error) {
      this.#corrupt = { kind: 'corrupt', offset: error.offset, reason: error.reason };
      this.#end();
      return;
    }
    // A consumer that falls behind: stop reading, so the pipe fills and the helper drops chunks.
    if (!this.#exited && !this.#paused && this.#queuedFrames >= this.#queueLimit()) {
      this.#paused = true;
      this.#child.stdout.pause();
    }
  }

  #deliver(chunk) {
    this.#lastChunkAt = performance.now();
    if (!this.#framesSeen) {
      this.#firstChunkAt = this.#lastChunkAt;
      this.#framesSeen = true;
      this.#rate = chunk.sampleRate;
      this.#resolveStarted({ kind: 'started', sampleRate: chunk.sampleRate });
    }
    this.#watchSilence(chunk);
    const waiter = this.#waiters.shift();
    if (waiter) {
      waiter({ value: chunk, done: false });
      return;
    }
    this.#queue.push(chunk);
    this.#queuedFrames += chunk.samples.length;
  }

  // Exact zeros for `silenceMs` of audio, as a Mac's tap gives without the capture permission.
  #watchSilence({ samples, sampleRate }) {
    if (samples.some((sample) => sample !== 0)) {
      this.#zeroFrames = 0;
      this.#silent = false;
      return;
    }
    this.#zeroFrames += samples.length;
    if (!this.#silent && (this.#zeroFrames * 1000) / sampleRate >= this.#silenceMs) {
      this.#silent = true;
      this.emit('silence', { ms: Math.round((this.#zeroFrames * 1000) / sampleRate) });
    }
  }

  // The client ends the process: standard input closed now, then the signals if it lingers.
  #end() {
    if (this.#stopping || this.#finished) return;
    this.#stopping = true;
    const child = this.#child;
    if (child === null) return;
    if (this.#paused) {
      this.#paused = false;
      child.stdout.resume();
    }
    child.stdin.end();
    this.#timers.push(
      setTimeout(() => child.kill('SIGTERM'), this.#termAfterMs),
      setTimeout(() => child.kill('SIGKILL'), this.#killAfterMs),
    );
  }

  #closed(exitStatus, signalName) {
    if (this.#spawnError !== null || !this.#spawned) {
      this.#finish({ kind: 'spawn', error: this.#spawnError ?? new Error('the helper could not be started') });
      return;
    }
    if (this.#corrupt) {
      this.#finish(this.#corrupt);
      return;
    }
    this.#finish(
      endingOf({
        stderr: Buffer.concat(this.#stderr).toString('utf8'),
        exitStatus,
        signal: signalName,
        framesBefore: this.#framesSeen,
        stopping: this.#stopping,
      }),
    );
  }

  #finish(ending) {
    if (this.#finished) return;
    this.#finished = true;
    for (const timer of this.#timers) clearTimeout(timer);
    this.#signal?.removeEventListener('abort', this.#onAbort);
    if (this.#stopRequested) this.#dropQueue();
    this.#resolveStarted(ending);
    this.#resolveEnded(ending);
    this.#wake();
  }

  #dropQueue() {
    this.#queue = [];
    this.#queuedFrames = 0;
  }

  // Waiting readers learn that nothing more comes.
  #wake() {
    if (this.#queue.length > 0) return;
    for (const waiter of this.#waiters.splice(0)) waiter({ value: undefined, done: true });
  }
}

function mergedEnv(extra) {
  const env = { ...process.env };
  for (const [name, value] of Object.entries(extra ?? {})) {
    if (value === undefined) delete env[name];
    else env[name] = String(value);
  }
  return env;
}
