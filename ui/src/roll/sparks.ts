// Draws the particles as instanced glowing points into the note canvas, right after the notes, on the note
// renderer's context, instancing extension and quad.
import { maxParticles, particleFloats, type ParticleSystem } from "./particles";

const vertexShader = `
attribute vec2 a_position;
attribute vec4 a_particle;
attribute vec4 a_tint;
attribute vec4 a_shape;
uniform vec2 u_resolution;
varying vec2 v_uv;
varying vec4 v_tint;
varying float v_soft;
varying float v_alpha;
void main() {
  vec2 pos = a_particle.xy + (a_position - 0.5) * 2.0 * 3.0 * a_particle.z;
  gl_Position = vec4(pos / u_resolution * 2.0 - 1.0, 0.0, 1.0);
  v_uv = a_position * 2.0 - 1.0;
  v_tint = a_tint;
  v_soft = a_shape.x;
  v_alpha = a_particle.w;
}`;

const fragmentShader = `
precision highp float;
uniform float u_time;
varying vec2 v_uv;
varying vec4 v_tint;
varying float v_soft;
varying float v_alpha;
void main() {
  float r2 = dot(v_uv, v_uv);
  float s = v_soft;
  vec3 tint = v_tint.rgb;
  float w = max(0.0, 1.0 - r2);
  float window = w * w;
  float core = exp(-24.0 * r2) * 1.3 * (1.0 - s);
  float halo = exp(-r2 * mix(5.0, 2.4, s)) * mix(0.4, 1.0, s) * window;
  float twinkle = mix(0.7 + 0.3 * sin(9.0 * u_time + 40.0 * v_tint.a), 1.0, s);
  vec3 rgb = (tint * halo + mix(tint, vec3(1.0), 0.5) * core) * v_alpha * twinkle;
  gl_FragColor = vec4(rgb, clamp(max(rgb.r, max(rgb.g, rgb.b)), 0.0, 1.0));
}`;

/** The twinkle's period: the sine of 9 × time stays continuous when the time wraps here. */
const timeWrap = (2 * Math.PI * 1000) / 9;

export type LinkProgram = (gl: WebGLRenderingContext, vertexSource: string, fragmentSource: string) => WebGLProgram | null;

export class SparkRenderer {
  private constructor(
    private readonly gl: WebGLRenderingContext,
    private readonly ext: ANGLE_instanced_arrays,
    private readonly quad: WebGLBuffer,
    private readonly program: WebGLProgram,
    private readonly buffer: WebGLBuffer,
    private readonly uniforms: { resolution: WebGLUniformLocation; time: WebGLUniformLocation },
    private readonly attributes: { position: number; particle: number; tint: number; shape: number },
  ) {}

  /** The spark renderer, or null when its program, buffer or uniforms cannot be had (logged by `link`). */
  static create(gl: WebGLRenderingContext, ext: ANGLE_instanced_arrays, quad: WebGLBuffer, link: LinkProgram): SparkRenderer | null {
    const program = link(gl, vertexShader, fragmentShader);
    if (!program) return null;
    const buffer = gl.createBuffer();
    const resolution = gl.getUniformLocation(program, "u_resolution");
    const time = gl.getUniformLocation(program, "u_time");
    if (!buffer || !resolution || !time) {
      if (buffer) gl.deleteBuffer(buffer);
      gl.deleteProgram(program);
      return null;
    }
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.bufferData(gl.ARRAY_BUFFER, maxParticles * particleFloats * 4, gl.DYNAMIC_DRAW);
    const attributes = {
      position: gl.getAttribLocation(program, "a_position"),
      particle: gl.getAttribLocation(program, "a_particle"),
      tint: gl.getAttribLocation(program, "a_tint"),
      shape: gl.getAttribLocation(program, "a_shape"),
    };
    return new SparkRenderer(gl, ext, quad, program, buffer, { resolution, time }, attributes);
  }

  draw(particles: ParticleSystem, width: number, height: number, time: number): void {
    const count = particles.count;
    if (count === 0) return;
    const { gl, ext, attributes: a } = this;
    gl.useProgram(this.program);
    gl.uniform2f(this.uniforms.resolution, width, height);
    gl.uniform1f(this.uniforms.time, time % timeWrap);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.quad);
    gl.enableVertexAttribArray(a.position);
    gl.vertexAttribPointer(a.position, 2, gl.FLOAT, false, 0, 0);
    ext.vertexAttribDivisorANGLE(a.position, 0);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer);
    gl.bufferSubData(gl.ARRAY_BUFFER, 0, particles.data.subarray(0, count * particleFloats));
    const stride = particleFloats * 4;
    this.instanceAttribute(a.particle, stride, 0);
    this.instanceAttribute(a.tint, stride, 16);
    this.instanceAttribute(a.shape, stride, 32);
    ext.drawArraysInstancedANGLE(gl.TRIANGLE_STRIP, 0, 4, count);
  }

  private instanceAttribute(location: number, stride: number, offset: number): void {
    this.gl.enableVertexAttribArray(location);
    this.gl.vertexAttribPointer(location, 4, this.gl.FLOAT, false, stride, offset);
    this.ext.vertexAttribDivisorANGLE(location, 1);
  }

  dispose(): void {
    this.gl.deleteBuffer(this.buffer);
    this.gl.deleteProgram(this.program);
  }
}
