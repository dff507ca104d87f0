// A GPU solver of the incompressible Navier-Stokes equations (Stable Fluids) on a canvas of its own: dye and
// velocity come in as Gaussian splats, the dye is carried by the flow, kept swirling by vorticity
// confinement, the flow is made divergence-free by a damped Jacobi pressure solve, and the dye is shown with
// relief shading, bloom and a light-shaft factor.
import { recordFrame } from "../roll/frameStats";
import * as shaders from "./shaders";

export const fluidDefaults = {
  SIM_RESOLUTION: 128,
  DYE_RESOLUTION: 512,
  DENSITY_DISSIPATION: 3.2,
  VELOCITY_DISSIPATION: 0.8,
  PRESSURE: 0.2,
  PRESSURE_ITERATIONS: 20,
  CURL: 20,
  SPLAT_RADIUS: 0.06,
  SHADING: true,
  BLOOM: true,
  BLOOM_ITERATIONS: 8,
  BLOOM_RESOLUTION: 256,
  BLOOM_INTENSITY: 0.5,
  BLOOM_THRESHOLD: 0.35,
  BLOOM_SOFT_KNEE: 0.7,
  SUNRAYS: true,
  SUNRAYS_RESOLUTION: 196,
  SUNRAYS_WEIGHT: 0.7,
};
export type FluidConfig = typeof fluidDefaults;

type GL = WebGLRenderingContext | WebGL2RenderingContext;
interface Format {
  internalFormat: number;
  format: number;
}
interface Extensions {
  formatRGBA: Format | null;
  formatRG: Format | null;
  formatR: Format | null;
  halfFloatTexType: number;
  supportLinearFiltering: boolean;
}

export interface RenderTarget {
  texture: WebGLTexture;
  fbo: WebGLFramebuffer;
  width: number;
  height: number;
  texelSizeX: number;
  texelSizeY: number;
  attach(unit: number): number;
}

export interface DoubleRenderTarget {
  width: number;
  height: number;
  texelSizeX: number;
  texelSizeY: number;
  read: RenderTarget;
  write: RenderTarget;
  swap(): void;
}

/** The short and long side of a grid of resolution `r` on a drawing buffer `width` × `height`. */
export function gridSize(r: number, width: number, height: number): { width: number; height: number } {
  let aspect = width / height;
  if (aspect < 1) aspect = 1 / aspect;
  const short = Math.round(r);
  const long = Math.round(r * aspect);
  return width > height ? { width: long, height: short } : { width: short, height: long };
}

/** The bloom pyramid's level sizes below a bloom target: halvings until a side would fall below 2. */
export function bloomLevelSizes(width: number, height: number, iterations: number): { width: number; height: number }[] {
  const levels = [];
  for (let i = 1; i <= iterations; i++) {
    const w = width >> i;
    const h = height >> i;
    if (w < 2 || h < 2) break;
    levels.push({ width: w, height: h });
  }
  return levels;
}

/** The hash of a keyword: h = 31 h + character code, wrapped to 32-bit signed. */
export function keywordHash(s: string): number {
  let h = 0;
  for (let i = 0; i < s.length; i++) h = (Math.imul(31, h) + s.charCodeAt(i)) | 0;
  return h;
}

type Uniforms = Record<string, WebGLUniformLocation>;

function uniformsOf(gl: GL, program: WebGLProgram): Uniforms {
  const out: Uniforms = {};
  const count = gl.getProgramParameter(program, gl.ACTIVE_UNIFORMS) as number;
  for (let i = 0; i < count; i++) {
    const name = gl.getActiveUniform(program, i)?.name;
    const location = name ? gl.getUniformLocation(program, name) : null;
    if (name && location) out[name] = location;
  }
  return out;
}

const withKeywords = (source: string, keywords: readonly string[]) =>
  keywords.map((k) => `#define ${k}\n`).join("") + source;

class Shaders {
  readonly made: WebGLShader[] = [];
  constructor(private readonly gl: GL) {}

  /** A compiled shader; a compile failure only logs. */
  compile(type: number, source: string, keywords: readonly string[] = [], logPrefix = "fluid shader:"): WebGLShader {
    const gl = this.gl;
    const shader = gl.createShader(type);
    if (!shader) throw new Error("WebGL context lost");
    this.made.push(shader);
    gl.shaderSource(shader, withKeywords(source, keywords));
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) console.error(logPrefix, gl.getShaderInfoLog(shader));
    return shader;
  }
}

function link(gl: GL, vertex: WebGLShader, fragment: WebGLShader, failure: string, logPrefix: string): WebGLProgram {
  const program = gl.createProgram();
  if (!program) throw new Error(failure);
  gl.attachShader(program, vertex);
  gl.attachShader(program, fragment);
  gl.bindAttribLocation(program, 0, "aPosition");
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) console.error(logPrefix, gl.getProgramInfoLog(program));
  return program;
}

class Program {
  readonly program: WebGLProgram;
  readonly uniforms: Uniforms;
  constructor(private readonly gl: GL, vertex: WebGLShader, fragment: WebGLShader) {
    this.program = link(gl, vertex, fragment, "Failed to create program - WebGL context may be lost", "Program link error:");
    this.uniforms = uniformsOf(gl, this.program);
  }
  bind(): void {
    this.gl.useProgram(this.program);
  }
}

/** The display program in one variant per set of keywords, linked once each. */
class Material {
  private readonly programs = new Map<number, WebGLProgram>();
  private readonly fragmentShaders: WebGLShader[] = [];
  private active: WebGLProgram | null = null;
  uniforms: Uniforms = {};

  constructor(private readonly gl: GL, private readonly vertex: WebGLShader, private readonly source: string) {}

  setKeywords(keywords: readonly string[]): void {
    const gl = this.gl;
    const hash = keywords.reduce((sum, k) => sum + keywordHash(k), 0);
    let program = this.programs.get(hash);
    if (!program) {
      const fragment = gl.createShader(gl.FRAGMENT_SHADER);
      if (!fragment) throw new Error("Failed to create shader in Material - WebGL context may be lost");
      this.fragmentShaders.push(fragment);
      gl.shaderSource(fragment, withKeywords(this.source, keywords));
      gl.compileShader(fragment);
      if (!gl.getShaderParameter(fragment, gl.COMPILE_STATUS)) {
        console.error("Material shader compilation error:", gl.getShaderInfoLog(fragment));
      }
      program = link(gl, this.vertex, fragment, "Failed to create program in Material - WebGL context may be lost",
        "Material program link error:");
      this.programs.set(hash, program);
    }
    if (program === this.active) return;
    this.uniforms = uniformsOf(gl, program);
    this.active = program;
  }

  bind(): void {
    this.gl.useProgram(this.active);
  }

  destroy(): void {
    for (const p of this.programs.values()) this.gl.deleteProgram(p);
    for (const s of this.fragmentShaders) this.gl.deleteShader(s);
    this.programs.clear();
  }
}

function contextOf(canvas: HTMLCanvasElement): { gl: GL; ext: Extensions; isWebGL2: boolean } {
  const attributes = { alpha: true, depth: false, stencil: false, antialias: false, preserveDrawingBuffer: false };
  const gl2 = canvas.getContext("webgl2", attributes) as WebGL2RenderingContext | null;
  const gl: GL | null = gl2 ?? (canvas.getContext("webgl", attributes) as WebGLRenderingContext | null);
  if (!gl) throw new Error("WebGL not supported");
  let halfFloatTexType: number;
  let supportLinearFiltering: boolean;
  if (gl2) {
    gl2.getExtension("EXT_color_buffer_float");
    supportLinearFiltering = !!gl2.getExtension("OES_texture_float_linear");
    halfFloatTexType = gl2.HALF_FLOAT;
  } else {
    const halfFloat = gl.getExtension("OES_texture_half_float");
    supportLinearFiltering = !!gl.getExtension("OES_texture_half_float_linear");
    halfFloatTexType = halfFloat ? halfFloat.HALF_FLOAT_OES : gl.UNSIGNED_BYTE;
  }
  gl.clearColor(0, 0, 0, 1);
  let formatRGBA: Format | null;
  let formatRG: Format | null;
  let formatR: Format | null;
  if (gl2) {
    formatRGBA = supportedFormat(gl2, gl2.RGBA16F, gl2.RGBA, halfFloatTexType);
    formatRG = supportedFormat(gl2, gl2.RG16F, gl2.RG, halfFloatTexType);
    formatR = supportedFormat(gl2, gl2.R16F, gl2.RED, halfFloatTexType);
  } else {
    formatRGBA = formatRG = formatR = supportedFormat(gl, gl.RGBA, gl.RGBA, halfFloatTexType);
  }
  return { gl, isWebGL2: !!gl2, ext: { formatRGBA, formatRG, formatR, halfFloatTexType, supportLinearFiltering } };
}

/** A format a framebuffer can render into, walking R16F → RG16F → RGBA16F on WebGL 2. */
function supportedFormat(gl: GL, internalFormat: number, format: number, type: number): Format | null {
  if (renders(gl, internalFormat, format, type)) return { internalFormat, format };
  if (!("RG16F" in gl)) return null;
  if (internalFormat === gl.R16F) return supportedFormat(gl, gl.RG16F, gl.RG, type);
  if (internalFormat === gl.RG16F) return supportedFormat(gl, gl.RGBA16F, gl.RGBA, type);
  return null;
}

function renders(gl: GL, internalFormat: number, format: number, type: number): boolean {
  const texture = gl.createTexture();
  const fbo = gl.createFramebuffer();
  gl.bindTexture(gl.TEXTURE_2D, texture);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  gl.texImage2D(gl.TEXTURE_2D, 0, internalFormat, 4, 4, 0, format, type, null);
  gl.bindFramebuffer(gl.FRAMEBUFFER, fbo);
  gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, texture, 0);
  const complete = gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE;
  gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  gl.deleteFramebuffer(fbo);
  gl.deleteTexture(texture);
  return complete;
}

export class FluidSimulation {
  readonly config: FluidConfig;
  readonly gl: GL;
  readonly isWebGL2: boolean;
  private readonly ext: Extensions;
  private readonly shaders: Shaders;
  private readonly buffers: WebGLBuffer[] = [];
  private readonly programs: Record<
    "copy" | "clear" | "splat" | "advection" | "divergence" | "curl" | "vorticity" | "pressure" | "gradientSubtract"
    | "bloomPrefilter" | "bloomBlur" | "bloomFinal" | "sunraysMask" | "sunrays",
    Program
  >;
  private readonly display: Material;
  private dye!: DoubleRenderTarget;
  private velocity!: DoubleRenderTarget;
  private divergence!: RenderTarget;
  private curl!: RenderTarget;
  private pressure!: DoubleRenderTarget;
  private bloom!: RenderTarget;
  private bloomLevels: RenderTarget[] = [];
  private sunrays!: RenderTarget;
  private sunraysTemp!: RenderTarget;
  private frame: number | null = null;
  private lastTime = 0;
  private lastSize: { width: number; height: number };

  constructor(private readonly canvas: HTMLCanvasElement, overrides: Partial<FluidConfig> = {}) {
    const config = { ...fluidDefaults, ...overrides };
    const { gl, ext, isWebGL2 } = contextOf(canvas);
    if (!ext.supportLinearFiltering) {
      config.DYE_RESOLUTION = 512;
      config.SHADING = false;
      config.BLOOM = false;
    }
    this.config = config;
    this.gl = gl;
    this.ext = ext;
    this.isWebGL2 = isWebGL2;
    this.shaders = new Shaders(gl);
    const vertex = this.shaders.compile(gl.VERTEX_SHADER, shaders.baseVertex);
    const make = (source: string, keywords: readonly string[] = []) =>
      new Program(gl, vertex, this.shaders.compile(gl.FRAGMENT_SHADER, source, keywords));
    this.programs = {
      copy: make(shaders.copy),
      clear: make(shaders.clear),
      splat: make(shaders.splat),
      advection: make(shaders.advection, ext.supportLinearFiltering ? [] : ["MANUAL_FILTERING"]),
      divergence: make(shaders.divergence),
      curl: make(shaders.curl),
      vorticity: make(shaders.vorticity),
      pressure: make(shaders.pressure),
      gradientSubtract: make(shaders.gradientSubtract),
      bloomPrefilter: make(shaders.bloomPrefilter),
      bloomBlur: make(shaders.bloomBlur),
      bloomFinal: make(shaders.bloomFinal),
      sunraysMask: make(shaders.sunraysMask),
      sunrays: make(shaders.sunrays),
    };
    this.display = new Material(gl, vertex, shaders.display);
    this.display.setKeywords((["SHADING", "BLOOM", "SUNRAYS"] as const).filter((k) => config[k]));

    const quad = gl.createBuffer();
    const indices = gl.createBuffer();
    if (!quad || !indices) throw new Error("WebGL context lost");
    this.buffers.push(quad, indices);
    gl.bindBuffer(gl.ARRAY_BUFFER, quad);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, -1, 1, 1, 1, 1, -1]), gl.STATIC_DRAW);
    gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, indices);
    gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, new Uint16Array([0, 1, 2, 0, 2, 3]), gl.STATIC_DRAW);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    gl.enableVertexAttribArray(0);

    this.initFramebuffers();
    this.lastSize = { width: canvas.width, height: canvas.height };
  }

  /** Sizes of the velocity and dye grids, for tests. */
  gridSizes(): { velocity: [number, number]; dye: [number, number] } {
    return { velocity: [this.velocity.width, this.velocity.height], dye: [this.dye.width, this.dye.height] };
  }

  splat(x: number, y: number, colour: { r: number; g: number; b: number }, dx: number, dy: number,
    radius = this.config.SPLAT_RADIUS): void {
    const gl = this.gl;
    const p = this.programs.splat;
    gl.disable(gl.BLEND);
    p.bind();
    const aspect = this.canvas.width / this.canvas.height;
    const u = p.uniforms;
    gl.uniform1i(u.uTarget!, this.velocity.read.attach(0));
    gl.uniform1f(u.aspectRatio!, aspect);
    gl.uniform2f(u.point!, x, y);
    gl.uniform3f(u.color!, dx, dy, 0);
    gl.uniform1f(u.radius!, (radius / 100) * Math.max(aspect, 1));
    this.blit(this.velocity.write);
    this.velocity.swap();
    gl.uniform1i(u.uTarget!, this.dye.read.attach(0));
    gl.uniform3f(u.color!, colour.r, colour.g, colour.b);
    this.blit(this.dye.write);
    this.dye.swap();
  }

  start(): void {
    if (this.frame !== null) return;
    this.lastTime = performance.now();
    this.advance();
  }

  stop(): void {
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    this.frame = null;
  }

  running(): boolean {
    return this.frame !== null;
  }

  /** Clears the canvas to the clear colour, opaque black. */
  clearCanvas(): void {
    const gl = this.gl;
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.viewport(0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight);
    gl.clearColor(0, 0, 0, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
  }

  private readonly tick = (frameTime: number): void => {
    const started = performance.now();
    this.advance();
    recordFrame("fluid", frameTime, performance.now() - started);
  };

  /** One frame of the loop: rebuild the targets after a resize, step, show, schedule the next frame. */
  private advance(): void {
    const now = performance.now();
    const dt = Math.min((now - this.lastTime) / 1000, 1 / 60);
    this.lastTime = now;
    const { width, height } = this.canvas;
    if (width !== this.lastSize.width || height !== this.lastSize.height) {
      this.lastSize = { width, height };
      this.initFramebuffers();
    }
    this.step(dt);
    this.render();
    this.frame = requestAnimationFrame(this.tick);
  }

  step(dt: number): void {
    const gl = this.gl;
    const v = this.velocity;
    const p = this.programs;
    gl.disable(gl.BLEND);
    const texel = (prog: Program) => {
      prog.bind();
      if (prog.uniforms.texelSize) gl.uniform2f(prog.uniforms.texelSize, v.texelSizeX, v.texelSizeY);
      return prog.uniforms;
    };

    let u = texel(p.curl);
    gl.uniform1i(u.uVelocity!, v.read.attach(0));
    this.blit(this.curl);

    u = texel(p.vorticity);
    gl.uniform1i(u.uVelocity!, v.read.attach(0));
    gl.uniform1i(u.uCurl!, this.curl.attach(1));
    gl.uniform1f(u.curl!, this.config.CURL);
    gl.uniform1f(u.dt!, dt);
    this.blit(v.write);
    v.swap();

    u = texel(p.divergence);
    gl.uniform1i(u.uVelocity!, v.read.attach(0));
    this.blit(this.divergence);

    u = texel(p.clear);
    gl.uniform1i(u.uTexture!, this.pressure.read.attach(0));
    gl.uniform1f(u.value!, this.config.PRESSURE);
    this.blit(this.pressure.write);
    this.pressure.swap();

    u = texel(p.pressure);
    gl.uniform1i(u.uDivergence!, this.divergence.attach(0));
    for (let i = 0; i < this.config.PRESSURE_ITERATIONS; i++) {
      gl.uniform1i(u.uPressure!, this.pressure.read.attach(1));
      this.blit(this.pressure.write);
      this.pressure.swap();
    }

    u = texel(p.gradientSubtract);
    gl.uniform1i(u.uPressure!, this.pressure.read.attach(0));
    gl.uniform1i(u.uVelocity!, v.read.attach(1));
    this.blit(v.write);
    v.swap();

    u = texel(p.advection);
    const manual = !this.ext.supportLinearFiltering;
    if (manual) gl.uniform2f(u.dyeTexelSize!, v.texelSizeX, v.texelSizeY);
    const velocityUnit = v.read.attach(0);
    gl.uniform1i(u.uVelocity!, velocityUnit);
    gl.uniform1i(u.uSource!, velocityUnit);
    gl.uniform1f(u.dt!, dt);
    gl.uniform1f(u.dissipation!, this.config.VELOCITY_DISSIPATION);
    this.blit(v.write);
    v.swap();

    if (manual) gl.uniform2f(u.dyeTexelSize!, this.dye.texelSizeX, this.dye.texelSizeY);
    gl.uniform1i(u.uVelocity!, v.read.attach(0));
    gl.uniform1i(u.uSource!, this.dye.read.attach(1));
    gl.uniform1f(u.dissipation!, this.config.DENSITY_DISSIPATION);
    this.blit(this.dye.write);
    this.dye.swap();
  }

  render(): void {
    const gl = this.gl;
    const c = this.config;
    if (c.BLOOM) this.applyBloom(this.dye.read, this.bloom);
    if (c.SUNRAYS) this.applySunrays(this.dye.read, this.sunraysTemp, this.sunrays);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    gl.enable(gl.BLEND);
    const d = this.display;
    d.bind();
    if (c.SHADING && d.uniforms.texelSize) gl.uniform2f(d.uniforms.texelSize, 1 / gl.drawingBufferWidth, 1 / gl.drawingBufferHeight);
    gl.uniform1i(d.uniforms.uTexture!, this.dye.read.attach(0));
    if (c.BLOOM && d.uniforms.uBloom) gl.uniform1i(d.uniforms.uBloom, this.bloom.attach(1));
    if (c.SUNRAYS && d.uniforms.uSunrays) gl.uniform1i(d.uniforms.uSunrays, this.sunrays.attach(2));
    this.blit(null);
  }

  destroy(): void {
    this.stop();
    const gl = this.gl;
    for (const pair of [this.dye, this.velocity, this.pressure]) this.deletePair(pair);
    for (const t of [this.divergence, this.curl, this.bloom, this.sunrays, this.sunraysTemp, ...this.bloomLevels]) this.deleteTarget(t);
    this.bloomLevels = [];
    for (const b of this.buffers) gl.deleteBuffer(b);
    for (const p of Object.values(this.programs)) gl.deleteProgram(p.program);
    this.display.destroy();
    for (const s of this.shaders.made) gl.deleteShader(s);
  }

  private applyBloom(source: RenderTarget, destination: RenderTarget): void {
    if (this.bloomLevels.length < 2) return;
    const gl = this.gl;
    const c = this.config;
    gl.disable(gl.BLEND);
    const pre = this.programs.bloomPrefilter;
    pre.bind();
    const knee = c.BLOOM_THRESHOLD * c.BLOOM_SOFT_KNEE + 0.0001;
    gl.uniform3f(pre.uniforms.curve!, c.BLOOM_THRESHOLD - knee, knee * 2, 0.25 / knee);
    gl.uniform1f(pre.uniforms.threshold!, c.BLOOM_THRESHOLD);
    gl.uniform1i(pre.uniforms.uTexture!, source.attach(0));
    this.blit(destination);

    const blur = this.programs.bloomBlur;
    blur.bind();
    let last = destination;
    for (const level of this.bloomLevels) {
      gl.uniform2f(blur.uniforms.texelSize!, last.texelSizeX, last.texelSizeY);
      gl.uniform1i(blur.uniforms.uTexture!, last.attach(0));
      this.blit(level);
      last = level;
    }
    gl.blendFunc(gl.ONE, gl.ONE);
    gl.enable(gl.BLEND);
    for (let i = this.bloomLevels.length - 2; i >= 0; i--) {
      const target = this.bloomLevels[i]!;
      gl.uniform2f(blur.uniforms.texelSize!, last.texelSizeX, last.texelSizeY);
      gl.uniform1i(blur.uniforms.uTexture!, last.attach(0));
      this.blit(target);
      last = target;
    }
    gl.disable(gl.BLEND);
    const final = this.programs.bloomFinal;
    final.bind();
    gl.uniform2f(final.uniforms.texelSize!, last.texelSizeX, last.texelSizeY);
    gl.uniform1i(final.uniforms.uTexture!, last.attach(0));
    gl.uniform1f(final.uniforms.intensity!, c.BLOOM_INTENSITY);
    this.blit(destination);
  }

  private applySunrays(source: RenderTarget, mask: RenderTarget, destination: RenderTarget): void {
    const gl = this.gl;
    gl.disable(gl.BLEND);
    const m = this.programs.sunraysMask;
    m.bind();
    gl.uniform1i(m.uniforms.uTexture!, source.attach(0));
    this.blit(mask);
    const rays = this.programs.sunrays;
    rays.bind();
    gl.uniform1f(rays.uniforms.weight!, this.config.SUNRAYS_WEIGHT);
    gl.uniform1i(rays.uniforms.uTexture!, mask.attach(0));
    this.blit(destination);
  }

  private blit(target: RenderTarget | null): void {
    const gl = this.gl;
    if (target === null) {
      gl.viewport(0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight);
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    } else {
      gl.viewport(0, 0, target.width, target.height);
      gl.bindFramebuffer(gl.FRAMEBUFFER, target.fbo);
    }
    gl.drawElements(gl.TRIANGLES, 6, gl.UNSIGNED_SHORT, 0);
  }

  private initFramebuffers(): void {
    const gl = this.gl;
    const { formatRGBA: rgba, formatRG: rg, formatR: r, halfFloatTexType: type } = this.ext;
    if (!rgba || !rg || !r) throw new Error("no renderable float texture format");
    const c = this.config;
    const w = gl.drawingBufferWidth;
    const h = gl.drawingBufferHeight;
    const sim = gridSize(c.SIM_RESOLUTION, w, h);
    const dye = gridSize(c.DYE_RESOLUTION, w, h);
    const best = this.ext.supportLinearFiltering ? gl.LINEAR : gl.NEAREST;
    gl.disable(gl.BLEND);
    this.dye = this.resizedPair(this.dye, dye, rgba, type, best);
    this.velocity = this.resizedPair(this.velocity, sim, rg, type, best);

    for (const t of [this.divergence, this.curl, this.bloom, this.sunrays, this.sunraysTemp, ...this.bloomLevels]) {
      if (t) this.deleteTarget(t);
    }
    if (this.pressure) this.deletePair(this.pressure);
    this.divergence = this.target(sim, r, type, gl.NEAREST);
    this.curl = this.target(sim, r, type, gl.NEAREST);
    this.pressure = this.pair(sim, r, type, gl.NEAREST);
    const bloom = gridSize(c.BLOOM_RESOLUTION, w, h);
    this.bloom = this.target(bloom, rgba, type, best);
    this.bloomLevels = bloomLevelSizes(bloom.width, bloom.height, c.BLOOM_ITERATIONS).map((s) => this.target(s, rgba, type, best));
    const rays = gridSize(c.SUNRAYS_RESOLUTION, w, h);
    this.sunrays = this.target(rays, r, type, best);
    this.sunraysTemp = this.target(rays, r, type, best);
  }

  private target(size: { width: number; height: number }, f: Format, type: number, filter: number): RenderTarget {
    const gl = this.gl;
    const { width, height } = size;
    gl.activeTexture(gl.TEXTURE0);
    const texture = gl.createTexture();
    if (!texture) throw new Error("WebGL context lost");
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, filter);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, filter);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.texImage2D(gl.TEXTURE_2D, 0, f.internalFormat, width, height, 0, f.format, type, null);
    const fbo = gl.createFramebuffer();
    if (!fbo) {
      gl.deleteTexture(texture);
      throw new Error("WebGL context lost");
    }
    gl.bindFramebuffer(gl.FRAMEBUFFER, fbo);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, texture, 0);
    gl.viewport(0, 0, width, height);
    gl.clear(gl.COLOR_BUFFER_BIT);
    return {
      texture,
      fbo,
      width,
      height,
      texelSizeX: 1 / width,
      texelSizeY: 1 / height,
      attach(unit: number) {
        gl.activeTexture(gl.TEXTURE0 + unit);
        gl.bindTexture(gl.TEXTURE_2D, texture);
        return unit;
      },
    };
  }

  private pair(size: { width: number; height: number }, f: Format, type: number, filter: number): DoubleRenderTarget {
    let read = this.target(size, f, type, filter);
    let write = this.target(size, f, type, filter);
    return {
      width: size.width,
      height: size.height,
      texelSizeX: read.texelSizeX,
      texelSizeY: read.texelSizeY,
      get read() {
        return read;
      },
      get write() {
        return write;
      },
      swap() {
        [read, write] = [write, read];
      },
    };
  }

  /** The pair at a new size with the old content resampled into it; the same pair when the size holds. */
  private resizedPair(old: DoubleRenderTarget | undefined, size: { width: number; height: number }, f: Format, type: number,
    filter: number): DoubleRenderTarget {
    if (!old) return this.pair(size, f, type, filter);
    if (old.width === size.width && old.height === size.height) return old;
    const fresh = this.pair(size, f, type, filter);
    const copy = this.programs.copy;
    copy.bind();
    this.gl.uniform1i(copy.uniforms.uTexture!, old.read.attach(0));
    this.blit(fresh.read);
    this.deletePair(old);
    return fresh;
  }

  private deleteTarget(t: RenderTarget): void {
    this.gl.deleteFramebuffer(t.fbo);
    this.gl.deleteTexture(t.texture);
  }

  private deletePair(p: DoubleRenderTarget): void {
    this.deleteTarget(p.read);
    this.deleteTarget(p.write);
  }
}
