// The README's use of the client, and each ending's members, as a TypeScript application writes
// them: type-checked against clients/node/index.d.ts (tsc --strict).
import {
  startCapture,
  superviseCapture,
  FrameReader,
  endingOf,
  failureCodes,
  type Chunk,
  type Ending,
} from '../../../clients/node/index.js';

declare function feed(samples: Float32Array, sampleRate: number, lostFrames: number): void;
declare function show(text: string): void;

export async function supervised(path: string, signal: AbortSignal): Promise<void> {
  const capture = superviseCapture({ path, signal, settleMs: 500 });
  capture.on('restart', ({ ending, waitMs, quickEnds }) => show(`${describe(ending)} ${waitMs} ${quickEnds}`));
  capture.on('silence', ({ ms }) => show(`zeros for ${ms} ms`));
  for await (const { sampleRate, samples, lostFrames, restart } of capture) {
    feed(samples, sampleRate, lostFrames);
    if (restart) show(`${restart.waitMs} ${restart.gapMs ?? 'none'} ${describe(restart.ending)}`);
  }
  const { ending, gaveUp, stopped } = await capture.ended;
  if (gaveUp || !stopped) show(describe(ending));
  await capture.stop();
}

export async function single(path: string): Promise<number | undefined> {
  const capture = startCapture({ path, env: { QC_FAKE: 'audio=480', UNWANTED: undefined }, queueMs: 500 });
  const started = await capture.started;
  if (started.kind !== 'started') return show(describe(started)), undefined;
  const chunks: Chunk[] = [];
  for await (const chunk of capture) if (chunks.push(chunk) > 10) break;
  show(`${capture.pid} ${capture.queuedFrames} ${capture.firstChunkAt ?? 0}`);
  return started.sampleRate;
}

function describe(ending: Ending): string {
  switch (ending.kind) {
    case 'stopped':
      return 'stopped';
    case 'failed':
      return `${ending.code ?? 'no code'} ${ending.status ?? ''} ${ending.meaning ?? ending.text}`;
    case 'signal':
      return ending.signal;
    case 'spawn':
      return ending.error.message;
    case 'corrupt':
      return `${ending.reason} at ${ending.offset}`;
  }
}

const reader = new FrameReader();
const read: Chunk[] = reader.push(new Uint8Array(16));
show(`${read.length} ${reader.pendingBytes} ${reader.end().kind} ${failureCodes[0].restart}`);
show(describe(endingOf({ stderr: '', exitStatus: 1 })));
