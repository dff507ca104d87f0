// Transcribes WAV files with the public Basic Pitch model, for the transcription benchmark only.
// usage: node basic_pitch.cjs IN.wav OUT.json [IN.wav OUT.json ...]
// IN.wav: 16-bit PCM, mono, 22050 Hz. OUT.json: {"notes": [{"onset", "offset", "pitch", "velocity"}]} in seconds.
// The model and the WebAssembly kernels come from the npm packages in node_modules; nothing is downloaded.
'use strict';
const fs = require('fs');
const path = require('path');
const tf = require('@tensorflow/tfjs');
const wasm = require('@tensorflow/tfjs-backend-wasm');
const bp = require('@spotify/basic-pitch');

const MODEL_DIR = path.join(path.dirname(require.resolve('@spotify/basic-pitch/package.json')), 'model');
const WASM_DIR = path.join(path.dirname(require.resolve('@tensorflow/tfjs-backend-wasm/package.json')), 'dist');
// The library's defaults: onset and frame thresholds, shortest note in frames.
const ONSET_THRESHOLD = 0.5;
const FRAME_THRESHOLD = 0.3;
const MIN_NOTE_FRAMES = 11;

function readWav(file) {
  const buf = fs.readFileSync(file);
  if (buf.toString('ascii', 0, 4) !== 'RIFF' || buf.toString('ascii', 8, 12) !== 'WAVE') {
    throw new Error(`${file}: not a WAV file`);
  }
  let pos = 12;
  let format = null;
  while (pos + 8 <= buf.length) {
    const id = buf.toString('ascii', pos, pos + 4);
    const size = buf.readUInt32LE(pos + 4);
    if (id === 'fmt ') {
      format = { channels: buf.readUInt16LE(pos + 10), rate: buf.readUInt32LE(pos + 12), bits: buf.readUInt16LE(pos + 22) };
    } else if (id === 'data') {
      if (!format || format.channels !== 1 || format.rate !== 22050 || format.bits !== 16) {
        throw new Error(`${file}: expected 16-bit mono 22050 Hz, got ${JSON.stringify(format)}`);
      }
      const n = Math.min(size, buf.length - pos - 8) >> 1;
      const out = new Float32Array(n);
      for (let i = 0; i < n; i++) out[i] = buf.readInt16LE(pos + 8 + 2 * i) / 32768;
      return out;
    }
    pos += 8 + size + (size & 1);
  }
  throw new Error(`${file}: no data chunk`);
}

function loadModel() {
  const json = JSON.parse(fs.readFileSync(path.join(MODEL_DIR, 'model.json'), 'utf8'));
  const buffers = [];
  for (const group of json.weightsManifest) {
    for (const p of group.paths) buffers.push(fs.readFileSync(path.join(MODEL_DIR, p)));
  }
  const all = Buffer.concat(buffers);
  const weightData = all.buffer.slice(all.byteOffset, all.byteOffset + all.byteLength);
  const weightSpecs = json.weightsManifest.flatMap((g) => g.weights);
  return tf.loadGraphModel(tf.io.fromMemory({ modelTopology: json.modelTopology, weightSpecs, weightData,
    format: json.format, generatedBy: json.generatedBy, convertedBy: json.convertedBy }));
}

// The library frames the audio with tf.signal.frame, which pads with a fill of no data type; the wasm
// kernel needs one.
function defaultFillToFloat32() {
  const fill = tf.getKernel('Fill', 'wasm');
  tf.unregisterKernel('Fill', 'wasm');
  tf.registerKernel({ ...fill, kernelFunc: (args) =>
    fill.kernelFunc({ ...args, attrs: { ...args.attrs, dtype: args.attrs.dtype || 'float32' } }) });
}

async function transcribe(basicPitch, wavFile) {
  const frames = [], onsets = [], contours = [];
  await basicPitch.evaluateModel(readWav(wavFile), (f, o, c) => {
    frames.push(...f);
    onsets.push(...o);
    contours.push(...c);
  }, () => {});
  const notes = bp.noteFramesToTime(bp.addPitchBendsToNoteEvents(contours,
    bp.outputToNotesPoly(frames, onsets, ONSET_THRESHOLD, FRAME_THRESHOLD, MIN_NOTE_FRAMES)));
  return notes.map((n) => ({ onset: n.startTimeSeconds, offset: n.startTimeSeconds + n.durationSeconds,
    pitch: n.pitchMidi, velocity: Math.round(Math.min(1, n.amplitude) * 127) }));
}

async function main() {
  const args = process.argv.slice(2);
  if (args.length === 0 || args.length % 2 !== 0) {
    console.error('usage: node basic_pitch.cjs IN.wav OUT.json [IN.wav OUT.json ...]');
    process.exit(2);
  }
  wasm.setWasmPaths(WASM_DIR + path.sep);
  await tf.setBackend('wasm');
  await tf.ready();
  defaultFillToFloat32();
  const basicPitch = new bp.BasicPitch(loadModel());
  for (let i = 0; i < args.length; i += 2) {
    const notes = await transcribe(basicPitch, args[i]);
    fs.writeFileSync(args[i + 1], JSON.stringify({ notes }));
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
