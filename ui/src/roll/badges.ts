// Finger numbers on the roll's notes, drawn into the note canvas after the notes in one instanced call:
// the five discs with their digits are painted once into a texture, and each badge is a quad that shows
// one of them.
import { clampPitch, fingerBadge } from "./geometry";
import type { RollFrame } from "./instances";
import type { LinkProgram } from "./sparks";

export const badgeFill = "rgba(255,255,255,0.92)";
export const badgeInk = "#1a1922";

/** Centre x and y (device pixels, y upward from the bottom edge), finger 1-5 and opacity of one badge. */
export const badgeFloats = 4;

/** The side of one badge picture in device pixels, with a pixel of room around the disc. */
export const badgeSide = (radius: number) => Math.ceil(2 * radius) + 2;

/** The badges of one frame as instance data, refilled every frame and never shrunk. */
export class BadgeList {
  data = new Float32Array(256 * badgeFloats);
  count = 0;
  /** Device radius of this frame's badges (all have one). */
  radius = 0;

  push(x: number, y: number, finger: number, alpha: number): void {
    if ((this.count + 1) * badgeFloats > this.data.length) {
      const grown = new Float32Array(this.data.length * 2);
      grown.set(this.data);
      this.data = grown;
    }
    const o = this.count++ * badgeFloats;
    this.data[o] = x;
    this.data[o + 1] = y;
    this.data[o + 2] = finger;
    this.data[o + 3] = alpha;
  }
}

/** Refills `list` with a badge for every note that has a finger and whose disc is in view (a note being
 *  dragged shows it where the drag puts it). Each picture's corner falls on a whole device pixel, so the
 *  texture is shown one to one. A fixed finger is opaque, a suggested one half transparent. */
export function buildBadges(list: BadgeList, frame: RollFrame): void {
  list.count = 0;
  list.radius = 0;
  const { notes, scale, preview } = frame;
  const cssWidth = frame.width / scale;
  const cssHeight = frame.height / scale;
  const cssSpeed = frame.speed / scale;
  for (let index = 0; index < notes.length; index++) {
    const note = notes[index]!;
    if (note.finger < 1) continue;
    const moved = preview?.ids.has(index)
      ? { ...note, time: note.time + preview.deltaMs, note: clampPitch(note.note + preview.deltaPitch) }
      : note;
    const badge = fingerBadge(moved, cssWidth, cssHeight, frame.time, cssSpeed);
    if (!badge || badge.cy + badge.r < 0 || badge.cy - badge.r > cssHeight) continue;
    const r = badge.r * scale;
    const half = badgeSide(r) / 2;
    list.radius = r;
    list.push(
      Math.round(badge.cx * scale - half) + half,
      frame.height - (Math.round(badge.cy * scale - half) + half),
      Math.min(5, note.finger),
      note.fingerFixed ? 1 : 0.5,
    );
  }
}

const vertexShader = `
attribute vec2 a_position;
attribute vec4 a_badge;
uniform vec2 u_resolution;
uniform float u_side;
varying vec2 v_uv;
varying float v_alpha;
void main() {
  vec2 pos = a_badge.xy + (a_position - 0.5) * u_side;
  gl_Position = vec4(pos / u_resolution * 2.0 - 1.0, 0.0, 1.0);
  v_uv = vec2((a_badge.z - 1.0 + a_position.x) / 5.0, 1.0 - a_position.y);
  v_alpha = a_badge.w;
}`;

const fragmentShader = `
precision mediump float;
uniform sampler2D u_atlas;
varying vec2 v_uv;
varying float v_alpha;
void main() {
  gl_FragColor = texture2D(u_atlas, v_uv) * v_alpha;
}`;

/** The five badges side by side, painted at one device radius. */
function paintAtlas(radius: number): HTMLCanvasElement | null {
  const side = badgeSide(radius);
  const canvas = document.createElement("canvas");
  canvas.width = 5 * side;
  canvas.height = side;
  const g = canvas.getContext("2d");
  if (!g) return null;
  g.font = `600 ${Math.round(1.35 * radius)}px system-ui, sans-serif`;
  g.textAlign = "center";
  g.textBaseline = "middle";
  for (let finger = 1; finger <= 5; finger++) {
    const cx = (finger - 1) * side + side / 2;
    g.fillStyle = badgeFill;
    g.beginPath();
    g.arc(cx, side / 2, radius, 0, 2 * Math.PI);
    g.fill();
    g.fillStyle = badgeInk;
    g.fillText(String(finger), cx, side / 2 + 0.05 * radius);
  }
  return canvas;
}

export class BadgeRenderer {
  private readonly list = new BadgeList();
  private capacity = 0; // floats the GPU buffer holds
  private atlasRadius = -1;

  private constructor(
    private readonly gl: WebGLRenderingContext,
    private readonly ext: ANGLE_instanced_arrays,
    private readonly quad: WebGLBuffer,
    private readonly program: WebGLProgram,
    private readonly buffer: WebGLBuffer,
    private readonly atlas: WebGLTexture,
    private readonly uniforms: { resolution: WebGLUniformLocation; side: WebGLUniformLocation; atlas: WebGLUniformLocation },
    private readonly attributes: { position: number; badge: number },
  ) {}

  /** The badge renderer on the note renderer's context, or null when its program, buffer or texture cannot
   *  be had (a failed program is logged by `link`). */
  static create(gl: WebGLRenderingContext, ext: ANGLE_instanced_arrays, quad: WebGLBuffer, link: LinkProgram): BadgeRenderer | null {
    const program = link(gl, vertexShader, fragmentShader);
    if (!program) return null;
    const buffer = gl.createBuffer();
    const atlas = gl.createTexture();
    const resolution = gl.getUniformLocation(program, "u_resolution");
    const side = gl.getUniformLocation(program, "u_side");
    const sampler = gl.getUniformLocation(program, "u_atlas");
    if (!buffer || !atlas || !resolution || !side || !sampler) {
      if (buffer) gl.deleteBuffer(buffer);
      if (atlas) gl.deleteTexture(atlas);
      gl.deleteProgram(program);
      return null;
    }
    gl.bindTexture(gl.TEXTURE_2D, atlas);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    const attributes = { position: gl.getAttribLocation(program, "a_position"), badge: gl.getAttribLocation(program, "a_badge") };
    return new BadgeRenderer(gl, ext, quad, program, buffer, atlas, { resolution, side, atlas: sampler }, attributes);
  }

  /** Draws the badges of the frame's notes over what the canvas holds. */
  draw(frame: RollFrame): void {
    buildBadges(this.list, frame);
    const { count, radius, data } = this.list;
    if (count === 0) return;
    const { gl, ext, attributes: a } = this;
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.atlas);
    if (radius !== this.atlasRadius) {
      const picture = paintAtlas(radius);
      if (!picture) return;
      gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, true);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, picture);
      gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
      this.atlasRadius = radius;
    }
    gl.useProgram(this.program);
    gl.uniform2f(this.uniforms.resolution, frame.width, frame.height);
    gl.uniform1f(this.uniforms.side, badgeSide(radius));
    gl.uniform1i(this.uniforms.atlas, 0);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.quad);
    gl.enableVertexAttribArray(a.position);
    gl.vertexAttribPointer(a.position, 2, gl.FLOAT, false, 0, 0);
    ext.vertexAttribDivisorANGLE(a.position, 0);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer);
    if (data.length !== this.capacity) {
      gl.bufferData(gl.ARRAY_BUFFER, data.byteLength, gl.DYNAMIC_DRAW);
      this.capacity = data.length;
    }
    gl.bufferSubData(gl.ARRAY_BUFFER, 0, data.subarray(0, count * badgeFloats));
    gl.enableVertexAttribArray(a.badge);
    gl.vertexAttribPointer(a.badge, 4, gl.FLOAT, false, badgeFloats * 4, 0);
    ext.vertexAttribDivisorANGLE(a.badge, 1);
    ext.drawArraysInstancedANGLE(gl.TRIANGLE_STRIP, 0, 4, count);
    // The other programs of this context do not set this attribute; left enabled it would be checked
    // against their draws.
    ext.vertexAttribDivisorANGLE(a.badge, 0);
    gl.disableVertexAttribArray(a.badge);
  }

  dispose(): void {
    this.gl.deleteBuffer(this.buffer);
    this.gl.deleteTexture(this.atlas);
    this.gl.deleteProgram(this.program);
  }
}
