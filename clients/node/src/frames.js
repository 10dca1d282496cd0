// Rebuilds frames from the helper's standard output, in whatever pieces the pipe gives them.
//
// Every frame: "QCAP", sample rate, sample count, sequence (u32, little-endian), then that many
// float32 samples (little-endian). A header is judged once its 16 bytes are in: magic, then the
// rate's range, then the count's, then a rate that differs from the stream's.

export const HEADER_BYTES = 16;
export const MAX_FRAME_COUNT = 8192;
export const MIN_SAMPLE_RATE = 8000;
export const MAX_SAMPLE_RATE = 192000;

const HOST_LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

export class FrameReader {
  #header = new Uint8Array(HEADER_BYTES);
  #headerView = new DataView(this.#header.buffer);
  #headerFill = 0;
  #samples = null; // the frame being filled: its own Float32Array
  #payloadBytes = null; // a byte view of it, or of a staging buffer on a big-endian host
  #payloadFill = 0;
  #frame = null; // { sampleRate, sequence, count } of the frame being filled
  #offset = 0; // bytes of whole frames taken so far: where the next frame starts
  #rate = 0;
  #previous = null; // { sequence, count } of the last frame
  #error = null;
  #littleEndianHost;

  // `littleEndianHost` is for tests: false takes the byte-by-byte path of a big-endian host.
  constructor({ littleEndianHost = HOST_LITTLE_ENDIAN } = {}) {
    this.#littleEndianHost = littleEndianHost;
  }

  // The chunks completed by these bytes, in order. After a corrupt header it returns what came
  // before it and then nothing more; `error` says where and why.
  push(bytes) {
    const chunks = [];
    let at = 0;
    while (at < bytes.length && this.#error === null) {
      if (this.#frame === null) {
        const taken = Math.min(HEADER_BYTES - this.#headerFill, bytes.length - at);
        this.#header.set(bytes.subarray(at, at + taken), this.#headerFill);
        this.#headerFill += taken;
        at += taken;
        if (this.#headerFill === HEADER_BYTES) this.#judgeHeader();
        continue;
      }
      const want = this.#payloadBytes.length - this.#payloadFill;
      const taken = Math.min(want, bytes.length - at);
      this.#payloadBytes.set(bytes.subarray(at, at + taken), this.#payloadFill);
      this.#payloadFill += taken;
      at += taken;
      if (this.#payloadFill === this.#payloadBytes.length) chunks.push(this.#finish());
    }
    return chunks;
  }

  // { offset, reason } once the stream is corrupt, else null.
  get error() {
    return this.#error;
  }

  // Bytes of an unfinished frame held: at the end of a stream, a tail to drop.
  get pendingBytes() {
    return this.#frame === null ? this.#headerFill : HEADER_BYTES + this.#payloadFill;
  }

  // How the bytes so far end: { kind: 'clean' }, { kind: 'partial', bytes } or
  // { kind: 'corrupt', offset, reason }.
  end() {
    if (this.#error) return { kind: 'corrupt', ...this.#error };
    const bytes = this.pendingBytes;
    return bytes === 0 ? { kind: 'clean' } : { kind: 'partial', bytes };
  }

  #judgeHeader() {
    const view = this.#headerView;
    const h = this.#header;
    const rate = view.getUint32(4, true);
    const count = view.getUint32(8, true);
    let reason = null;
    if (h[0] !== 0x51 || h[1] !== 0x43 || h[2] !== 0x41 || h[3] !== 0x50) reason = 'bad_magic';
    else if (rate < MIN_SAMPLE_RATE || rate > MAX_SAMPLE_RATE) reason = 'bad_sample_rate';
    else if (count < 1 || count > MAX_FRAME_COUNT) reason = 'bad_frame_count';
    else if (this.#previous !== null && rate !== this.#rate) reason = 'sample_rate_changed';
    if (reason !== null) {
      this.#error = { offset: this.#offset, reason };
      return;
    }
    this.#rate = rate;
    this.#frame = { sampleRate: rate, sequence: view.getUint32(12, true), count };
    // A buffer of the chunk's own, aligned: the consumer may keep it for as long as it likes.
    this.#samples = new Float32Array(count);
    this.#payloadBytes = this.#littleEndianHost
      ? new Uint8Array(this.#samples.buffer)
      : new Uint8Array(count * 4);
    this.#payloadFill = 0;
  }

  #finish() {
    const { sampleRate, sequence, count } = this.#frame;
    if (!this.#littleEndianHost) {
      const view = new DataView(this.#payloadBytes.buffer);
      for (let i = 0; i < count; i++) this.#samples[i] = view.getFloat32(4 * i, true);
    }
    // Chunks dropped between two frames, each the size of the frame before the gap.
    const lostFrames =
      this.#previous === null ? 0 : ((sequence - this.#previous.sequence - 1) >>> 0) * this.#previous.count;
    const chunk = { sampleRate, samples: this.#samples, sequence, lostFrames };
    this.#previous = { sequence, count };
    this.#offset += HEADER_BYTES + 4 * count;
    this.#frame = null;
    this.#samples = null;
    this.#payloadBytes = null;
    this.#headerFill = 0;
    return chunk;
  }
}
