// Types of quillcast-capture-client: the parent's side of the quillcast-capture helper.
import { EventEmitter } from 'node:events';

/** One frame of the helper: mono float32 samples at the frame's rate. */
export interface Chunk {
  /** Hz, from this frame's header (one process keeps one rate; a new process may have another). */
  sampleRate: number;
  /** The samples, in a buffer of their own (aligned; not a view on a pipe's buffer). */
  samples: Float32Array;
  /** The helper's chunk number (u32, wrapping). */
  sequence: number;
  /** Sample frames lost just before this chunk: the sequence gap times the frame before's size. */
  lostFrames: number;
}

/** A chunk of a supervised stream; the first after a restart says so. */
export interface SupervisedChunk extends Chunk {
  restart?: {
    /** How the process before ended. */
    ending: Ending;
    /** How long the supervisor waited before starting this process. */
    waitMs: number;
    /** ms between the last chunk before and this one, by the client's clock (null: none before). */
    gapMs: number | null;
  };
}

export type Ending =
  /** Status 0 with nothing written, or any ending without a report after stop(), an abort or a loop left. */
  | { kind: 'stopped' }
  /** The report line (code and, where it has one, status), or a status-1 exit without one (code null, with the text). */
  | {
      kind: 'failed';
      code: string | null;
      status: number | null;
      /** The code's meaning, null for a code this client does not know. */
      meaning: string | null;
      exitStatus: number | null;
      /** What the helper wrote on standard error. */
      text: string;
    }
  /** A signal the client did not send, e.g. 'SIGKILL' or 'SIGSEGV'. */
  | { kind: 'signal'; signal: string }
  /**
   * Not started: the spawn's own error (no such file, no execute bit), or an exit other than 0 and 1,
   * not by a signal, before any frame and without a report (a file run through a shell, the loader's 127).
   */
  | { kind: 'spawn'; error: Error; exitStatus?: number; text?: string }
  /** A frame the client could not read, at this byte offset; the client then stopped the helper. */
  | { kind: 'corrupt'; offset: number; reason: 'bad_magic' | 'bad_frame_count' | 'bad_sample_rate' | 'sample_rate_changed' };

export interface CaptureOptions {
  /** The helper's executable. */
  path: string;
  /** Added to the parent's environment (a value of undefined removes a variable). */
  env?: Record<string, string | undefined>;
  /** Aborting stops the helper as stop() does. */
  signal?: AbortSignal;
  /** Audio held for a consumer that falls behind before the pipe is left unread (default 1000). */
  queueMs?: number;
  /** Exact zeros for this long emit 'silence' (default 30000). */
  silenceMs?: number;
  /** stop(): SIGTERM this long after standard input was closed (default 2000)... */
  termAfterMs?: number;
  /** ...and SIGKILL this long after it (default 6000). */
  killAfterMs?: number;
}

export declare class Capture extends EventEmitter implements AsyncIterable<Chunk> {
  /** The first chunk's rate, or the ending if it ended first: a live process is not yet a capture. */
  readonly started: Promise<{ kind: 'started'; sampleRate: number } | Ending>;
  /** How it ended; never rejects. */
  readonly ended: Promise<Ending>;
  /** The process id; undefined when it could not be started. */
  readonly pid: number | undefined;
  /** Sample frames held for the consumer. */
  readonly queuedFrames: number;
  /** When the first and the last chunk came, by performance.now(); null before. */
  readonly firstChunkAt: number | null;
  readonly lastChunkAt: number | null;
  /** Closes standard input, SIGTERM after a grace, SIGKILL after a bound; resolves once it is gone. */
  stop(): Promise<Ending>;
  [Symbol.asyncIterator](): AsyncIterator<Chunk>;
  on(event: 'silence', listener: (event: { ms: number }) => void): this;
  once(event: 'silence', listener: (event: { ms: number }) => void): this;
}

/** Starts the helper; returns at once and never throws for a helper that cannot start. */
export declare function startCapture(options: CaptureOptions): Capture;

export interface SuperviseOptions extends CaptureOptions {
  /** The wait before a restart, doubled after each quick end (default 1000). */
  settleMs?: number;
  /** An end within this long of its start, or before its first chunk, is quick (default 5000). */
  quickMs?: number;
  /** Quick ends in a row after which it gives up (default 5). */
  maxQuick?: number;
}

export interface SupervisionEnd {
  /** The last process's ending. */
  ending: Ending;
  /** Whether it stopped after maxQuick quick ends in a row. */
  gaveUp: boolean;
  /** Whether stop(), the signal or a loop left early ended it. */
  stopped: boolean;
}

export declare class Supervision extends EventEmitter implements AsyncIterable<SupervisedChunk> {
  readonly ended: Promise<SupervisionEnd>;
  /** The current process's id; undefined between processes. */
  readonly pid: number | undefined;
  /** Ends at once, during a wait too; resolves once the current process is gone. */
  stop(): Promise<SupervisionEnd>;
  [Symbol.asyncIterator](): AsyncIterator<SupervisedChunk>;
  on(event: 'restart', listener: (event: { ending: Ending; waitMs: number; quickEnds: number }) => void): this;
  on(event: 'silence', listener: (event: { ms: number }) => void): this;
}

/** One stream of chunks across processes, restarted after an ending a fresh process may mend. */
export declare function superviseCapture(options: SuperviseOptions): Supervision;

/** The frame reader the capture uses, for a stream from elsewhere. */
export declare class FrameReader {
  constructor(options?: { littleEndianHost?: boolean });
  /** The chunks these bytes complete; after a corrupt header, nothing more. */
  push(bytes: Uint8Array): Chunk[];
  readonly error: { offset: number; reason: string } | null;
  readonly pendingBytes: number;
  end(): { kind: 'clean' } | { kind: 'partial'; bytes: number } | { kind: 'corrupt'; offset: number; reason: string };
}

export interface FailureCode {
  code: string;
  status: 'call' | 'minus_one' | 'absent';
  restart: boolean;
  restartReason: string;
  meaning: string;
}
export declare const failureCodes: readonly FailureCode[];
export declare function parseReport(text: string): { code: string; status: number | null; meaning: string | null } | null;
export declare function endingOf(exit: {
  stderr: string;
  exitStatus: number | null;
  signal?: string | null;
  framesBefore?: boolean;
  stopping?: boolean;
}): Ending;
export declare function meaningOf(code: string): string | null;
export declare function mayRestartAfter(code: string): boolean;
