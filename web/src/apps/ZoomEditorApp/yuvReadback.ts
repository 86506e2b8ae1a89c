// Reads a WebGL canvas back as I420 (BT.709, limited range) for the video encoder: a shader packs
// four luma or chroma bytes into each RGBA texel, top row first, so the read is 1.5 bytes a pixel
// instead of 4, needs no row flip, and the encoder gets the planes it wants without converting.
// WebGL rows are bottom-up, and a VideoFrame made from a WebGL canvas is upright in one engine and
// upside down in another, so the orientation is fixed here, once.

// The packed picture: the Y rows, then the U plane and the V plane, each a quarter of Y, two
// chroma rows in each row of the framebuffer (planes may not overlap, so each is contiguous).
export interface I420Layout {
  width: number;
  height: number;
  // The framebuffer the shader writes, in RGBA texels.
  texelsWide: number;
  texelsHigh: number;
  bytes: number;
  planes: { offset: number; stride: number }[];
}

// Null when the size does not pack (a width that is not a multiple of 8 or a height that is not
// one of 4).
export function i420Layout(width: number, height: number): I420Layout | null {
  if (width <= 0 || height <= 0 || width % 8 !== 0 || height % 4 !== 0) return null;
  const luma = width * height;
  return {
    width,
    height,
    texelsWide: width / 4,
    texelsHigh: height + height / 2,
    bytes: luma + luma / 2,
    planes: [
      { offset: 0, stride: width },
      { offset: luma, stride: width / 2 },
      { offset: luma + luma / 4, stride: width / 2 },
    ],
  };
}

// BT.709 limited range: Y = 16 + 219·Y', U and V = 128 + 224·(B' − Y') / 1.8556 and (R' − Y') / 1.5748.
export const BT709 = { kr: 0.2126, kb: 0.0722 };

const VERTEX = `
attribute vec2 a_pos;
void main() { gl_Position = vec4(a_pos, 0.0, 1.0); }
`;

const FRAGMENT = `
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D u_picture;
uniform vec2 u_size;
const vec3 LUMA = vec3(${BT709.kr}, ${1 - BT709.kr - BT709.kb}, ${BT709.kb});

// The picture's texel at pixel (x, y) counted from the top; the texture is bottom-up.
vec3 at(vec2 p) { return texture2D(u_picture, vec2(p.x, u_size.y - p.y) / u_size).rgb; }
float luma(vec3 c) { return (16.0 + 219.0 * dot(c, LUMA)) / 255.0; }
float cb(vec3 c) { return (128.0 + 224.0 * (c.b - dot(c, LUMA)) / ${2 * (1 - BT709.kb)}) / 255.0; }
float cr(vec3 c) { return (128.0 + 224.0 * (c.r - dot(c, LUMA)) / ${2 * (1 - BT709.kr)}) / 255.0; }

void main() {
  vec2 texel = floor(gl_FragCoord.xy);
  // Framebuffer row 0 is read first: it holds the top of the picture.
  float row = texel.y;
  float quarter = u_size.x / 4.0;
  if (row < u_size.y) {
    float x = texel.x * 4.0;
    float y = row + 0.5;
    gl_FragColor = vec4(luma(at(vec2(x + 0.5, y))), luma(at(vec2(x + 1.5, y))), luma(at(vec2(x + 2.5, y))), luma(at(vec2(x + 3.5, y))));
    return;
  }
  // A chroma sample is the mean of its 2 x 2 pixels: one linear fetch between their centres.
  // Each framebuffer row holds two chroma rows: the left half one, the right half the next.
  float chromaRow = row - u_size.y;
  bool isU = chromaRow < u_size.y / 4.0;
  if (!isU) chromaRow -= u_size.y / 4.0;
  bool second = texel.x >= quarter / 2.0;
  float cx = (second ? texel.x - quarter / 2.0 : texel.x) * 4.0;
  float y = (chromaRow * 2.0 + (second ? 1.0 : 0.0)) * 2.0 + 1.0;
  vec3 c0 = at(vec2(cx * 2.0 + 1.0, y));
  vec3 c1 = at(vec2(cx * 2.0 + 3.0, y));
  vec3 c2 = at(vec2(cx * 2.0 + 5.0, y));
  vec3 c3 = at(vec2(cx * 2.0 + 7.0, y));
  gl_FragColor = isU ? vec4(cb(c0), cb(c1), cb(c2), cb(c3)) : vec4(cr(c0), cr(c1), cr(c2), cr(c3));
}
`;

export interface I420Reader {
  readonly layout: I420Layout;
  // The canvas's current picture as I420 bytes, planes as the layout says.
  read(into: Uint8Array): void;
  dispose(): void;
}

// The reader of one WebGL context; it leaves the context's drawing state as the compositor
// expects (it sets its own program, buffers, textures and viewport on every render).
export function createI420Reader(gl: WebGLRenderingContext, width: number, height: number): I420Reader | null {
  const layout = i420Layout(width, height);
  if (!layout) return null;
  const compile = (type: number, source: string) => {
    const s = gl.createShader(type)!;
    gl.shaderSource(s, source);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(`WebGL shader compile failed: ${gl.getShaderInfoLog(s) ?? "unknown error"}`);
    return s;
  };
  const program = gl.createProgram()!;
  gl.attachShader(program, compile(gl.VERTEX_SHADER, VERTEX));
  gl.attachShader(program, compile(gl.FRAGMENT_SHADER, FRAGMENT));
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(`WebGL program link failed: ${gl.getProgramInfoLog(program) ?? "unknown error"}`);
  const quad = gl.createBuffer()!;
  gl.bindBuffer(gl.ARRAY_BUFFER, quad);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, 1]), gl.STATIC_DRAW);
  const texture = (w: number, h: number, format: number) => {
    const t = gl.createTexture()!;
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texImage2D(gl.TEXTURE_2D, 0, format, w, h, 0, format, gl.UNSIGNED_BYTE, null);
    return t;
  };
  // RGB: a canvas without alpha cannot be copied into a texture with it.
  const picture = texture(width, height, gl.RGB);
  const packed = texture(layout.texelsWide, layout.texelsHigh, gl.RGBA);
  const framebuffer = gl.createFramebuffer()!;
  gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
  gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, packed, 0);
  const complete = gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE;
  gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  if (!complete) throw new Error("WebGL cannot render the I420 read-back.");
  const uPicture = gl.getUniformLocation(program, "u_picture");
  const uSize = gl.getUniformLocation(program, "u_size");
  const aPos = gl.getAttribLocation(program, "a_pos");
  return {
    layout,
    read(into) {
      // The canvas's picture into a texture, then the packing pass into the small framebuffer.
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_2D, picture);
      gl.copyTexSubImage2D(gl.TEXTURE_2D, 0, 0, 0, 0, 0, width, height);
      gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
      gl.viewport(0, 0, layout.texelsWide, layout.texelsHigh);
      gl.disable(gl.BLEND);
      gl.useProgram(program);
      gl.bindBuffer(gl.ARRAY_BUFFER, quad);
      gl.enableVertexAttribArray(aPos);
      gl.vertexAttribPointer(aPos, 2, gl.FLOAT, false, 0, 0);
      gl.uniform1i(uPicture, 0);
      gl.uniform2f(uSize, width, height);
      gl.drawArrays(gl.TRIANGLES, 0, 6);
      gl.readPixels(0, 0, layout.texelsWide, layout.texelsHigh, gl.RGBA, gl.UNSIGNED_BYTE, into.subarray(0, layout.bytes));
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    },
    dispose() {
      gl.deleteFramebuffer(framebuffer);
      gl.deleteTexture(picture);
      gl.deleteTexture(packed);
      gl.deleteBuffer(quad);
      gl.deleteProgram(program);
    },
  };
}
