// The note canvas: one WebGL 1 program that draws every quad of a frame (octave lines, hover column, haze,
// selection outlines, glowing notes, flares) in one instanced call, then the sparks and the finger numbers,
// each in one more. Premultiplied colour throughout.
import { buildRollInstances, floatsPerInstance, InstanceList, type RollFrame } from "./instances";
import { BadgeRenderer } from "./badges";
import { SparkRenderer } from "./sparks";

const vertexShader = `
attribute vec2 a_position;
attribute vec4 a_instance;
attribute vec4 a_color;
attribute vec4 a_extra;
uniform vec2 u_resolution;
varying vec2 v_local;
varying vec2 v_size;
varying vec4 v_color;
varying vec4 v_extra;
void main() {
  float pad = a_extra.w;
  vec2 size = a_instance.zw;
  vec2 local = a_position * (size + 2.0 * pad) - pad;
  vec2 pos = (a_instance.xy + local) / u_resolution * 2.0 - 1.0;
  gl_Position = vec4(pos, 0.0, 1.0);
  v_local = local;
  v_size = size;
  v_color = a_color;
  v_extra = a_extra;
}`;

const fragmentShader = `
precision highp float;
uniform float u_time;
uniform float u_scale;
uniform vec2 u_resolution;
varying vec2 v_local;
varying vec2 v_size;
varying vec4 v_color;
varying vec4 v_extra;

float hash(vec2 p) { return fract(sin(dot(mod(p, 256.0), vec2(127.1, 311.7))) * 43758.5453); }
float vnoise(vec2 p) {
  vec2 i = floor(p);
  vec2 f = fract(p);
  vec2 u = f * f * (3.0 - 2.0 * f);
  float a = hash(i);
  float b = hash(i + vec2(1.0, 0.0));
  float c = hash(i + vec2(0.0, 1.0));
  float d = hash(i + vec2(1.0, 1.0));
  return mix(mix(a, b, u.x), mix(c, d, u.x), u.y);
}
float fbm(vec2 p) {
  return (0.5 * vnoise(p) + 0.25 * vnoise(2.0 * p + 17.1) + 0.125 * vnoise(4.0 * p + 3.7)) / 0.875;
}
float roundedRect(vec2 pos, vec2 size, float radius) {
  vec2 q = abs(pos - size * 0.5) - (size * 0.5 - radius);
  return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - radius;
}
vec4 premul(vec3 rgb, float a) {
  return vec4(rgb, clamp(max(a, max(rgb.r, max(rgb.g, rgb.b))), 0.0, 1.0));
}

void main() {
  float kind = v_extra.x;
  float s = v_extra.y;
  float e = v_extra.z;
  float pad = v_extra.w;
  float w = v_size.x;
  float h = v_size.y;
  float t = u_time;
  vec3 colour = v_color.rgb;
  float alpha = v_color.a;
  if (kind < 0.5) {
    float d = roundedRect(v_local, v_size, min(3.0 * u_scale, 0.5 * w));
    float a = smoothstep(0.7, -0.7, d) * alpha;
    gl_FragColor = vec4(colour * a, a);
  } else if (kind < 1.5) {
    float R = min(min(0.42 * w, 0.5 * h), 14.0 * u_scale);
    float d = roundedRect(v_local, v_size, R);
    float inside = smoothstep(0.8, -0.8, d);
    vec3 tint = mix(colour, vec3(1.0), 0.3 * e);
    vec2 p = vec2(v_local.x / (w + 1.0) * 2.2 + 13.0 * s, v_local.y / (18.0 * u_scale) - mod(0.35 * t, 256.0) + 7.0 * s);
    float swirl = smoothstep(0.15, 0.95, fbm(p + vec2(0.6 * fbm(p + vec2(31.0, 31.0)), 0.0)));
    float cx = clamp(v_local.x / max(w, 1.0), 0.0, 1.0);
    float dome = sqrt(max(0.0, 1.0 - (2.0 * cx - 1.0) * (2.0 * cx - 1.0)));
    float streak = exp(-pow((cx - 0.32) / 0.14, 2.0));
    float rim = smoothstep(-3.2 * u_scale, -0.3 * u_scale, d);
    vec3 body = colour * (0.22 + 0.5 * swirl) * (0.45 + 0.55 * dome) + tint * streak * (0.28 + 0.25 * e)
      + mix(colour, vec3(1.0), 0.55) * rim * (0.75 + 0.5 * e);
    body = mix(body, tint, 0.15 * e) * (1.0 + 0.35 * e);
    float a = 0.96 * inside;
    float k = clamp(max(d, 0.0) / max(pad, 0.0001), 0.0, 1.0);
    float halo = pow(1.0 - k, 2.4) * (1.0 - inside);
    vec3 glow = tint * halo * (0.3 + 0.5 * e);
    gl_FragColor = premul(body * a + glow, a);
  } else if (kind < 2.5) {
    float ty = clamp(v_local.y / h, 0.0, 1.0);
    float x = v_local.x / w;
    float mist = fbm(vec2(9.0 * x + mod(0.08 * t, 256.0), 3.5 * ty - mod(0.12 * t, 256.0)));
    float line = exp(-700.0 * ty * ty);
    float band = exp(-14.0 * ty);
    float fog = exp(-4.0 * ty) * (0.3 + 0.7 * mist);
    gl_FragColor = premul(colour * (1.8 * line + 0.6 * band + 0.45 * fog) * alpha, 0.0);
  } else {
    float ty = clamp(v_local.y / h, 0.0, 1.0);
    float cx = v_local.x / w - 0.5;
    float beam = exp(-pow(cx / 0.16, 2.0)) * exp(-4.5 * ty);
    float hot = exp(-(60.0 * cx * cx + 90.0 * ty * ty));
    gl_FragColor = premul((0.5 * mix(colour, vec3(1.0), 0.45) * beam + 0.7 * vec3(1.0) * hot) * alpha, 0.0);
  }
}`;

function compile(gl: WebGLRenderingContext, type: number, source: string): WebGLShader | null {
  const shader = gl.createShader(type);
  if (!shader) return null;
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
    console.error("shader compile error:", gl.getShaderInfoLog(shader));
    gl.deleteShader(shader);
    return null;
  }
  return shader;
}

/** The linked program of two shader sources, or null (with the reason logged) when either fails. */
function linkProgram(gl: WebGLRenderingContext, vertexSource: string, fragmentSource: string): WebGLProgram | null {
  const vs = compile(gl, gl.VERTEX_SHADER, vertexSource);
  const fs = compile(gl, gl.FRAGMENT_SHADER, fragmentSource);
  const program = vs && fs ? gl.createProgram() : null;
  if (!vs || !fs || !program) {
    if (vs) gl.deleteShader(vs);
    if (fs) gl.deleteShader(fs);
    return null;
  }
  gl.attachShader(program, vs);
  gl.attachShader(program, fs);
  gl.linkProgram(program);
  gl.deleteShader(vs);
  gl.deleteShader(fs);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
    console.error("program link error:", gl.getProgramInfoLog(program));
    gl.deleteProgram(program);
    return null;
  }
  return program;
}

export class NoteRenderer {
  private readonly instances = new InstanceList();
  private capacity = 0; // instances the GPU buffer holds
  private readonly born = performance.now();

  private constructor(
    private readonly gl: WebGLRenderingContext,
    private readonly ext: ANGLE_instanced_arrays,
    private readonly program: WebGLProgram,
    private readonly quad: WebGLBuffer,
    private readonly buffer: WebGLBuffer,
    private readonly uniforms: { resolution: WebGLUniformLocation; time: WebGLUniformLocation; scale: WebGLUniformLocation },
    private readonly attributes: { position: number; instance: number; color: number; extra: number },
    private readonly sparks: SparkRenderer | null,
    private readonly badges: BadgeRenderer | null,
  ) {}

  /** The renderer on a canvas, or null when the canvas offers no WebGL with instanced arrays. */
  static create(canvas: HTMLCanvasElement): NoteRenderer | null {
    const gl = canvas.getContext("webgl", { alpha: true, antialias: true, premultipliedAlpha: true });
    if (!gl) {
      console.warn("piano roll: no WebGL context");
      return null;
    }
    const ext = gl.getExtension("ANGLE_instanced_arrays");
    if (!ext) {
      console.warn("piano roll: WebGL lacks ANGLE_instanced_arrays");
      return null;
    }
    const program = linkProgram(gl, vertexShader, fragmentShader);
    if (!program) return null;
    const quad = gl.createBuffer();
    const buffer = gl.createBuffer();
    const resolution = gl.getUniformLocation(program, "u_resolution");
    const time = gl.getUniformLocation(program, "u_time");
    const scale = gl.getUniformLocation(program, "u_scale");
    if (!quad || !buffer || !resolution || !time || !scale) {
      if (quad) gl.deleteBuffer(quad);
      if (buffer) gl.deleteBuffer(buffer);
      gl.deleteProgram(program);
      return null;
    }
    gl.bindBuffer(gl.ARRAY_BUFFER, quad);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([0, 0, 1, 0, 0, 1, 1, 1]), gl.STATIC_DRAW);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    const attributes = {
      position: gl.getAttribLocation(program, "a_position"),
      instance: gl.getAttribLocation(program, "a_instance"),
      color: gl.getAttribLocation(program, "a_color"),
      extra: gl.getAttribLocation(program, "a_extra"),
    };
    const sparks = SparkRenderer.create(gl, ext, quad, linkProgram);
    const badges = BadgeRenderer.create(gl, ext, quad, linkProgram);
    return new NoteRenderer(gl, ext, program, quad, buffer, { resolution, time, scale }, attributes, sparks, badges);
  }

  resize(width: number, height: number): void {
    this.gl.viewport(0, 0, width, height);
  }

  /** Seconds since the renderer was made: the shaders' time. */
  clock(): number {
    return (performance.now() - this.born) / 1000;
  }

  draw(frame: RollFrame): void {
    const { gl } = this;
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT);
    buildRollInstances(this.instances, frame);
    const count = this.instances.count;
    if (count > 0) this.drawInstances(frame, count);
    if (frame.particles && this.sparks) this.sparks.draw(frame.particles, frame.width, frame.height, this.clock());
    if (frame.fingers && this.badges) this.badges.draw(frame);
  }

  private drawInstances(frame: RollFrame, count: number): void {
    const { gl, ext, attributes: a } = this;
    gl.useProgram(this.program);
    gl.uniform2f(this.uniforms.resolution, frame.width, frame.height);
    gl.uniform1f(this.uniforms.time, this.clock());
    gl.uniform1f(this.uniforms.scale, frame.scale);

    gl.bindBuffer(gl.ARRAY_BUFFER, this.quad);
    gl.enableVertexAttribArray(a.position);
    gl.vertexAttribPointer(a.position, 2, gl.FLOAT, false, 0, 0);
    ext.vertexAttribDivisorANGLE(a.position, 0);

    gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer);
    const capacity = this.instances.data.length / floatsPerInstance;
    if (capacity !== this.capacity) {
      gl.bufferData(gl.ARRAY_BUFFER, this.instances.data.byteLength, gl.DYNAMIC_DRAW);
      this.capacity = capacity;
    }
    gl.bufferSubData(gl.ARRAY_BUFFER, 0, this.instances.data.subarray(0, count * floatsPerInstance));
    const stride = floatsPerInstance * 4;
    for (const [loc, offset] of [[a.instance, 0], [a.color, 16], [a.extra, 32]] as const) {
      gl.enableVertexAttribArray(loc);
      gl.vertexAttribPointer(loc, 4, gl.FLOAT, false, stride, offset);
      ext.vertexAttribDivisorANGLE(loc, 1);
    }
    ext.drawArraysInstancedANGLE(gl.TRIANGLE_STRIP, 0, 4, count);
  }

  dispose(): void {
    this.sparks?.dispose();
    this.badges?.dispose();
    this.gl.deleteBuffer(this.quad);
    this.gl.deleteBuffer(this.buffer);
    this.gl.deleteProgram(this.program);
  }
}
