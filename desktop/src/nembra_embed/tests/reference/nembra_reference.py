#!/usr/bin/python3
"""Independent PyTorch model of the text decoder and the vision tower, used to make the committed test fixtures.

Writes, into the fixtures folder:
  tiny_config.json         configuration of a tiny random model of the real architecture
  tiny_model.safetensors   its weights (language_model.*), stored as F32, F16 and BF16
  reference.safetensors    block inputs and the outputs computed here
  vision_config.json, vision_model.safetensors, vision_reference.safetensors
                           the same for a tiny vision tower (visual.*)

Run: python3 nembra_reference.py [fixtures_dir]   (needs python3-torch; CI only reads the files)
"""
import json
import math
import os
import struct
import sys

import torch

CHUNK = 64

# ---------------------------------------------------------------------------------------------
# safetensors without the library


def write_safetensors(path, tensors):
    """tensors: name -> (dtype str, float32 tensor). Values are rounded to dtype."""
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        dtype, t = tensors[name]
        t = t.detach().contiguous()
        if dtype == "F32":
            raw = t.to(torch.float32).numpy().tobytes()
        elif dtype == "F16":
            raw = t.to(torch.float16).numpy().tobytes()
        elif dtype == "BF16":
            raw = t.to(torch.bfloat16).view(torch.int16).numpy().tobytes()
        else:
            raise ValueError(dtype)
        header[name] = {"dtype": dtype, "shape": list(t.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    h = json.dumps(header, separators=(",", ":")).encode()
    h += b" " * ((8 - (8 + len(h)) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)))
        f.write(h)
        for b in blobs:
            f.write(b)


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        b0, b1 = e["data_offsets"]
        raw = bytearray(data[8 + n + b0:8 + n + b1])
        if e["dtype"] == "F32":
            t = torch.frombuffer(raw, dtype=torch.float32)
        elif e["dtype"] == "F16":
            t = torch.frombuffer(raw, dtype=torch.float16).float()
        elif e["dtype"] == "BF16":
            t = torch.frombuffer(raw, dtype=torch.int16).view(torch.bfloat16).float()
        else:
            raise ValueError(e["dtype"])
        out[name] = t.reshape(e["shape"]).clone()
    return out


def rounded(dtype, t):
    """The value a reader gets back after storing t as dtype."""
    if dtype == "F16":
        return t.to(torch.float16).float()
    if dtype == "BF16":
        return t.to(torch.bfloat16).float()
    return t.float()

# ---------------------------------------------------------------------------------------------
# blocks


def rms(x, scale, eps):
    x = x.contiguous()
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * scale


def linear(x, w):
    b, t, d = x.shape
    return (x.reshape(b * t, d) @ w.t()).reshape(b, t, -1)


def silu(x):
    return x / (1 + torch.exp(-x))


def softplus(x):
    return torch.relu(x) + torch.log(1.0 + torch.exp(-x.abs()))


class Weights:
    def __init__(self, tensors, prefix=""):
        self.t, self.prefix = tensors, prefix

    def pp(self, seg):
        return Weights(self.t, f"{self.prefix}.{seg}" if self.prefix else seg)

    def __getitem__(self, name):
        return self.t[f"{self.prefix}.{name}" if self.prefix else name]


def rms_norm_block(w, eps):
    scale = 1.0 + w["weight"]
    return lambda x: rms(x, scale, eps)


def mlp_block(w):
    g, u, d = w.pp("gate_proj")["weight"], w.pp("up_proj")["weight"], w.pp("down_proj")["weight"]
    return lambda x: linear(silu(linear(x, g)) * linear(x, u), d)


def rotary_dim(cfg):
    p = cfg["head_dim"] * cfg["rope_parameters"]["partial_rotary_factor"]
    return int(p) if p > 0 else 0


def cos_sin(pos, dim, theta, sections):
    """pos: (3, L) float32 positions (time, height, width)."""
    f = dim // 2
    inv = torch.tensor([1.0 / theta ** (2 * j / dim) for j in range(f)], dtype=torch.float64).float()
    axis = []
    for j in range(f):
        if j % 3 == 1 and j < 3 * sections[1]:
            axis.append(1)
        elif j % 3 == 2 and j < 3 * sections[2]:
            axis.append(2)
        else:
            axis.append(0)
    p = pos[torch.tensor(axis, dtype=torch.long), :].t()  # (L, f)
    angle = p * inv.unsqueeze(0)
    return torch.cos(angle), torch.sin(angle)


def apply_rope(x, dim, cos, sin):
    r = dim // 2
    rot, rest = x[..., :dim], x[..., dim:]
    a, b = rot[..., :r], rot[..., r:]
    out = torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)
    return torch.cat([out, rest], dim=-1)


def attention_block(cfg, w):
    heads, kvh, d = cfg["num_attention_heads"], cfg["num_key_value_heads"], cfg["head_dim"]
    eps, rot = cfg["rms_norm_eps"], rotary_dim(cfg)
    qw, kw, vw, ow = (w.pp(n)["weight"] for n in ("q_proj", "k_proj", "v_proj", "o_proj"))
    qn, kn = 1.0 + w.pp("q_norm")["weight"], 1.0 + w.pp("k_norm")["weight"]
    scale = 1.0 / math.sqrt(d)

    def forward(x, cos, sin, bias):
        b, L, _ = x.shape
        qg = linear(x, qw).view(b, L, heads, 2 * d)
        q, gate = qg[..., :d], qg[..., d:].reshape(b, L, heads * d)
        k = linear(x, kw).view(b, L, kvh, d)
        v = linear(x, vw).view(b, L, kvh, d)
        q = rms(q, qn, eps).transpose(1, 2).contiguous()
        k = rms(k, kn, eps).transpose(1, 2).contiguous()
        v = v.transpose(1, 2).contiguous()
        q, k = apply_rope(q, rot, cos, sin), apply_rope(k, rot, cos, sin)
        n = heads // kvh
        if n > 1:
            k = k[:, :, None].expand(b, kvh, n, L, d).reshape(b, kvh * n, L, d)
            v = v[:, :, None].expand(b, kvh, n, L, d).reshape(b, kvh * n, L, d)
        scores = (q @ k.transpose(-1, -2)) * scale
        if bias is not None:
            scores = scores + bias
        o = torch.softmax(scores, dim=-1) @ v
        o = o.transpose(1, 2).reshape(b, L, heads * d)
        return linear(o * torch.sigmoid(gate), ow)

    return forward


def nilpotent_inverse(n, eye):
    r = eye - n
    p = n @ n
    r = r @ (p + eye)
    p = p @ p
    return r @ (p + eye)


def solve_unit_lower(a, b, eye):
    n = a.shape[0]
    blocks = torch.stack([a[:, 8 * m:8 * m + 8, 8 * m:8 * m + 8] for m in range(8)], dim=1)
    inv = nilpotent_inverse(blocks.reshape(n * 8, 8, 8), eye).reshape(n, 8, 8, 8)
    xs = []
    for m in range(8):
        rhs = b[:, 8 * m:8 * m + 8]
        if m > 0:
            rhs = rhs - a[:, 8 * m:8 * m + 8, :8 * m] @ torch.cat(xs, dim=1)
        xs.append(inv[:, m] @ rhs)
    return torch.cat(xs, dim=1)


def chunk_gated_delta_rule(q, k, v, beta, g, state=None):
    B, T, H, Dk = q.shape
    Dv = v.shape[-1]
    assert T % CHUNK == 0
    C = T // CHUNK
    N = C * B * H

    def chunked(x, width):
        return x.reshape(B, C, CHUNK, H, width).permute(1, 0, 3, 2, 4).contiguous().reshape(N, CHUNK, width)

    Q = chunked(q, Dk) * (Dk ** -0.5)
    K, V = chunked(k, Dk), chunked(v, Dv)
    beta_c = chunked(beta.unsqueeze(-1), 1)
    G = torch.cumsum(chunked(g.unsqueeze(-1), 1).squeeze(-1), dim=-1)
    upper = torch.triu(torch.full((CHUNK, CHUNK), float("-inf")), diagonal=1)
    strict = torch.tril(torch.ones(CHUNK, CHUNK), diagonal=-1)
    eye = torch.eye(8)
    Vb, Kb = V * beta_c, K * beta_c
    decay = torch.exp(G.unsqueeze(-1) - G.unsqueeze(-2) + upper)
    A = (Kb @ K.transpose(-1, -2)) * decay * strict
    R = torch.cat([Vb, Kb * torch.exp(G).unsqueeze(-1)], dim=-1)
    X = solve_unit_lower(A, R, eye)
    U, W = X[..., :Dv].contiguous(), X[..., Dv:].contiguous()
    Sqk = (Q @ K.transpose(-1, -2)) * decay
    Qg = Q * torch.exp(G).unsqueeze(-1)
    Gl = G[:, -1:]
    Kd = K * torch.exp(Gl - G).unsqueeze(-1)
    E = torch.exp(Gl).view(N, 1, 1)
    S = torch.zeros(B * H, Dk, Dv) if state is None else state
    outs = []
    P = B * H
    for c in range(C):
        sl = slice(c * P, (c + 1) * P)
        vnew = U[sl] - W[sl] @ S
        outs.append(Qg[sl] @ S + Sqk[sl] @ vnew)
        S = S * E[sl] + Kd[sl].transpose(-1, -2) @ vnew
    o = torch.cat(outs, dim=0).reshape(C, B, H, CHUNK, Dv).permute(1, 0, 3, 2, 4).contiguous()
    return o.reshape(B, T, H, Dv), S


def delta_net_block(cfg, w):
    hv, d = cfg["linear_num_value_heads"], cfg["linear_value_head_dim"]
    kw = cfg["linear_num_key_heads"] * cfg["linear_key_head_dim"]
    vw = hv * d
    K = cfg["linear_conv_kernel_dim"]
    taps = w.pp("conv1d")["weight"]  # (cw, 1, K)
    wqkv, wz, wb, wa, wo = (w.pp(n)["weight"] for n in ("in_proj_qkv", "in_proj_z", "in_proj_b", "in_proj_a", "out_proj"))
    A = -torch.exp(w["A_log"])
    dt = w["dt_bias"]
    nw = w.pp("norm")["weight"]
    eps = cfg["rms_norm_eps"]
    l2s = torch.full((d,), 1.0 / math.sqrt(d))
    l2e = 1e-6 / d

    def conv(x):
        b, T, cw = x.shape
        xp = torch.cat([torch.zeros(b, K - 1, cw), x], dim=1)
        acc = None
        for j in range(K):
            term = xp[:, j:j + T] * taps[:, 0, j]
            acc = term if acc is None else acc + term
        return silu(acc)

    def forward(x, token_mask):
        if token_mask is not None:
            x = x * token_mask
        b, T, _ = x.shape
        qkv = linear(x, wqkv)
        z = linear(x, wz).view(b, T, hv, d)
        beta = torch.sigmoid(linear(x, wb))
        g = softplus(linear(x, wa) + dt) * A
        c = conv(qkv)
        q = rms(c[..., :kw].reshape(b, T, -1, d), l2s, l2e)
        k = rms(c[..., kw:2 * kw].reshape(b, T, -1, d), l2s, l2e)
        v = c[..., 2 * kw:2 * kw + vw].reshape(b, T, -1, d)
        o, _ = chunk_gated_delta_rule(q, k, v, beta, g)
        y = rms(o, nw, eps) * silu(z)
        return linear(y.reshape(b, T, vw), wo)

    return forward


class TextModel:
    def __init__(self, cfg, tensors):
        w = Weights(tensors, "language_model")
        self.cfg = cfg
        eps = cfg["rms_norm_eps"]
        self.layers = []
        for i, kind in enumerate(cfg["layer_types"]):
            lw = w.pp(f"layers.{i}")
            if kind == "full_attention":
                mixer = ("attn", attention_block(cfg, lw.pp("self_attn")))
            else:
                mixer = ("gdn", delta_net_block(cfg, lw.pp("linear_attn")))
            self.layers.append((mixer, rms_norm_block(lw.pp("input_layernorm"), eps),
                                rms_norm_block(lw.pp("post_attention_layernorm"), eps), mlp_block(lw.pp("mlp"))))
        self.norm = rms_norm_block(w.pp("norm"), eps)
        rp = cfg["rope_parameters"]
        self.rope = (rotary_dim(cfg), rp["rope_theta"], rp["mrope_section"])

    def forward(self, x, lengths, pos):
        b, t, hdim = x.shape
        tp = (t + 63) // 64 * 64
        if pos.shape[1] < tp:
            pos = torch.cat([pos, pos[:, -1:].expand(3, tp - pos.shape[1])], dim=1)
        cos, sin = cos_sin(pos, *self.rope)
        mask = bias = None
        if any(n != tp for n in lengths):
            mask = torch.tensor([[1.0 if j < n else 0.0 for j in range(tp)] for n in lengths]).unsqueeze(-1)
            bias = torch.where(mask > 0, 0.0, float("-inf")).reshape(b, 1, 1, tp)
        h = torch.cat([x, torch.zeros(b, tp - t, hdim)], dim=1)
        for (kind, mixer), n1, n2, mlp in self.layers:
            n = n1(h)
            m = mixer(n, cos, sin, bias) if kind == "attn" else mixer(n, mask)
            h = h + m
            h = h + mlp(n2(h))
        return self.norm(h[:, :t])

# ---------------------------------------------------------------------------------------------
# tiny model and fixtures


def tiny_config():
    return {
        "text_config": {
            "vocab_size": 50, "hidden_size": 32, "intermediate_size": 48, "num_hidden_layers": 4,
            "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16, "rms_norm_eps": 1e-6,
            "attn_output_gate": True, "is_causal": False,
            "layer_types": ["linear_attention", "full_attention", "linear_attention", "full_attention"],
            "linear_conv_kernel_dim": 4, "linear_key_head_dim": 16, "linear_num_key_heads": 2,
            "linear_value_head_dim": 16, "linear_num_value_heads": 2,
            "rope_parameters": {"rope_theta": 10000.0, "partial_rotary_factor": 0.5, "mrope_section": [2, 1, 1],
                                "mrope_interleaved": True},
        },
        "vision_config": {
            "depth": 1, "hidden_size": 16, "out_hidden_size": 32, "hidden_act": "gelu_pytorch_tanh",
            "intermediate_size": 32, "num_heads": 2, "in_channels": 3, "patch_size": 16, "spatial_merge_size": 2,
            "temporal_patch_size": 2, "num_position_embeddings": 64, "deepstack_visual_indexes": [],
        },
        "image_token_id": 40, "vision_start_token_id": 41, "vision_end_token_id": 42, "embedding_dim": 32,
        "query_prefix": "<q>", "document_prefix": "<d>", "boundary_marker": "<b>",
    }


def random_weights(cfg, gen, dtypes=("BF16", "F16", "F32")):
    """name -> (dtype, tensor) for a random text decoder; dtypes cycle over the matrices."""
    t = cfg["text_config"] if "text_config" in cfg else cfg
    H, I, hd = t["hidden_size"], t["intermediate_size"], t["head_dim"]
    heads, kvh = t["num_attention_heads"], t["num_key_value_heads"]
    hv, d, K = t["linear_num_value_heads"], t["linear_value_head_dim"], t["linear_conv_kernel_dim"]
    kw = t["linear_num_key_heads"] * t["linear_key_head_dim"]
    vw = hv * d
    cw = vw + 2 * kw
    out = {}
    cycle = [0]

    def mat(name, rows, cols):
        dt = dtypes[cycle[0] % len(dtypes)]
        cycle[0] += 1
        w = torch.randn(rows, cols, generator=gen) / math.sqrt(cols)
        out[name] = (dt, rounded(dt, w))

    def vec(name, n, scale=0.1, offset=0.0):
        out[name] = ("F32", torch.randn(n, generator=gen) * scale + offset)

    p = "language_model"
    out[f"{p}.embed_tokens.weight"] = ("F32", torch.randn(t["vocab_size"], H, generator=gen))
    for i, kind in enumerate(t["layer_types"]):
        lp = f"{p}.layers.{i}"
        if kind == "full_attention":
            a = f"{lp}.self_attn"
            mat(f"{a}.q_proj.weight", heads * hd * 2, H)
            mat(f"{a}.k_proj.weight", kvh * hd, H)
            mat(f"{a}.v_proj.weight", kvh * hd, H)
            mat(f"{a}.o_proj.weight", H, heads * hd)
            vec(f"{a}.q_norm.weight", hd)
            vec(f"{a}.k_norm.weight", hd)
        else:
            a = f"{lp}.linear_attn"
            out[f"{a}.conv1d.weight"] = ("F32", torch.randn(cw, 1, K, generator=gen) * 0.5)
            mat(f"{a}.in_proj_qkv.weight", cw, H)
            mat(f"{a}.in_proj_z.weight", vw, H)
            mat(f"{a}.in_proj_b.weight", hv, H)
            mat(f"{a}.in_proj_a.weight", hv, H)
            mat(f"{a}.out_proj.weight", H, vw)
            vec(f"{a}.A_log", hv, 0.5)
            vec(f"{a}.dt_bias", hv, 0.5)
            vec(f"{a}.norm.weight", d, 0.1, 1.0)
        vec(f"{lp}.input_layernorm.weight", H)
        vec(f"{lp}.post_attention_layernorm.weight", H)
        mat(f"{lp}.mlp.gate_proj.weight", I, H)
        mat(f"{lp}.mlp.up_proj.weight", I, H)
        mat(f"{lp}.mlp.down_proj.weight", H, I)
    vec(f"{p}.norm.weight", H)
    return out


def main():
    torch.set_num_threads(1)
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "fixtures")
    os.makedirs(out_dir, exist_ok=True)
    gen = torch.Generator().manual_seed(1234)
    cfg = tiny_config()
    t = cfg["text_config"]
    weights = random_weights(cfg, gen)
    write_safetensors(os.path.join(out_dir, "tiny_model.safetensors"), weights)
    with open(os.path.join(out_dir, "tiny_config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
        f.write("\n")
    tensors = {k: v for k, (_, v) in weights.items()}
    model = TextModel(t, tensors)
    w = Weights(tensors, "language_model")
    H, eps = t["hidden_size"], t["rms_norm_eps"]
    ref = {}

    def keep(name, x):
        ref[name] = ("F32", x.float().contiguous())

    # Blocks of layer 0 (delta-net) and layer 1 (attention).
    x = torch.randn(2, 128, H, generator=gen)
    keep("block.x", x)
    keep("rms_norm.out", rms_norm_block(w.pp("layers.0.input_layernorm"), eps)(x))
    keep("mlp.out", mlp_block(w.pp("layers.0.mlp"))(x))
    mask = torch.tensor([[1.0 if j < n else 0.0 for j in range(128)] for n in (128, 90)]).unsqueeze(-1)
    keep("gdn.mask", mask)
    keep("gdn.out", delta_net_block(t, w.pp("layers.0.linear_attn"))(x, mask))
    keep("gdn.out_unmasked", delta_net_block(t, w.pp("layers.0.linear_attn"))(x, None))

    xa = x[:, :64].contiguous()
    pos = torch.stack([torch.arange(64).float(), (torch.arange(64) // 8).float(), (torch.arange(64) % 8).float()])
    keep("attn.pos", pos)
    cos, sin = cos_sin(pos, rotary_dim(t), t["rope_parameters"]["rope_theta"], t["rope_parameters"]["mrope_section"])
    keep("attn.cos", cos)
    keep("attn.sin", sin)
    lengths = (64, 40)
    amask = torch.tensor([[1.0 if j < n else 0.0 for j in range(64)] for n in lengths])
    bias = torch.where(amask > 0, 0.0, float("-inf")).reshape(2, 1, 1, 64)
    keep("attn.bias", bias)
    attn = attention_block(t, w.pp("layers.1.self_attn"))
    keep("attn.out", attn(xa, cos, sin, bias))
    keep("attn.out_unmasked", attn(xa, cos, sin, None))

    # The chunked rule alone, two chunks, three heads of unequal key and value widths.
    B, T, Hh, Dk, Dv = 2, 128, 3, 8, 12
    q = torch.randn(B, T, Hh, Dk, generator=gen)
    k = torch.nn.functional.normalize(torch.randn(B, T, Hh, Dk, generator=gen), dim=-1)
    v = torch.randn(B, T, Hh, Dv, generator=gen)
    beta = torch.sigmoid(torch.randn(B, T, Hh, generator=gen))
    g = -softplus(torch.randn(B, T, Hh, generator=gen)) * 0.3
    for n, val in (("q", q), ("k", k), ("v", v), ("beta", beta), ("g", g)):
        keep(f"delta.{n}", val)
    keep("delta.out", chunk_gated_delta_rule(q, k, v, beta, g)[0])

    # Whole decoder: two rows of 100 and 70 real tokens, and a single full row of 64.
    xd = torch.randn(2, 100, H, generator=gen)
    keep("decoder.x", xd)
    keep("decoder.out", model.forward(xd, [100, 70], torch.arange(100).float().expand(3, 100).contiguous()))
    xs = torch.randn(1, 64, H, generator=gen)
    keep("decoder.single.x", xs)
    keep("decoder.single.out", model.forward(xs, [64], torch.arange(64).float().expand(3, 64).contiguous()))

    write_safetensors(os.path.join(out_dir, "reference.safetensors"), ref)


# ---------------------------------------------------------------------------------------------
# vision tower (written from the layer definitions with torch.nn.functional, not from the C++)

import torch.nn.functional as F  # noqa: E402


def tiny_vision_config():
    return {"depth": 2, "hidden_size": 16, "out_hidden_size": 32, "hidden_act": "gelu_pytorch_tanh",
            "intermediate_size": 24, "num_heads": 2, "in_channels": 3, "patch_size": 4, "spatial_merge_size": 2,
            "temporal_patch_size": 2, "num_position_embeddings": 16, "deepstack_visual_indexes": []}


def random_vision_weights(vc, gen, prefix="visual"):
    H, C, T, P, M, I = (vc[k] for k in ("hidden_size", "in_channels", "temporal_patch_size", "patch_size",
                                        "spatial_merge_size", "intermediate_size"))
    out = {}

    def lin(name, o, i, dt="F32"):
        out[f"{name}.weight"] = (dt, rounded(dt, torch.randn(o, i, generator=gen) / math.sqrt(i)))
        out[f"{name}.bias"] = ("F32", torch.randn(o, generator=gen) * 0.1)

    def norm(name, n):
        out[f"{name}.weight"] = ("F32", 1.0 + torch.randn(n, generator=gen) * 0.1)
        out[f"{name}.bias"] = ("F32", torch.randn(n, generator=gen) * 0.1)

    out[f"{prefix}.patch_embed.proj.weight"] = ("F32", torch.randn(H, C, T, P, P, generator=gen) / math.sqrt(C * T * P * P))
    out[f"{prefix}.patch_embed.proj.bias"] = ("F32", torch.randn(H, generator=gen) * 0.1)
    out[f"{prefix}.pos_embed.weight"] = ("F32", torch.randn(vc["num_position_embeddings"], H, generator=gen))
    for i in range(vc["depth"]):
        b = f"{prefix}.blocks.{i}"
        norm(f"{b}.norm1", H)
        norm(f"{b}.norm2", H)
        lin(f"{b}.attn.qkv", 3 * H, H, "F16")
        lin(f"{b}.attn.proj", H, H)
        lin(f"{b}.mlp.linear_fc1", I, H, "BF16")
        lin(f"{b}.mlp.linear_fc2", H, I)
    W = H * M * M
    norm(f"{prefix}.merger.norm", H)
    lin(f"{prefix}.merger.linear_fc1", W, W)
    lin(f"{prefix}.merger.linear_fc2", vc["out_hidden_size"], W)
    return out


class VisionTower:
    def __init__(self, vc, w):
        self.vc, self.w = vc, w
        self.H, self.M = vc["hidden_size"], vc["spatial_merge_size"]
        self.S = int(round(math.sqrt(vc["num_position_embeddings"])))
        self.D = self.H // vc["num_heads"]
        R = self.D // 2
        self.inv_freq = 1.0 / (10000.0 ** (torch.arange(0, R, 2, dtype=torch.float32) / R))

    def positions_raster(self, grids):
        table = self.w.pp("pos_embed")["weight"].t().reshape(1, self.H, self.S, self.S)
        parts = []
        for (t, h, w) in grids:
            r = F.interpolate(table, size=(h, w), mode="bilinear", align_corners=True)
            parts.append(r.reshape(self.H, h * w).t())
        return torch.cat(parts)

    def positions(self, grids):
        M, parts = self.M, []
        for (t, h, w) in grids:
            r = F.interpolate(self.w.pp("pos_embed")["weight"].t().reshape(1, self.H, self.S, self.S), size=(h, w),
                              mode="bilinear", align_corners=True)[0].permute(1, 2, 0)  # (h, w, H)
            r = r.reshape(h // M, M, w // M, M, self.H).permute(0, 2, 1, 3, 4).reshape(h * w, self.H)
            parts.append(r.repeat(t, 1))
        return torch.cat(parts)

    def angles(self, grids):
        M, rows = self.M, []
        for (t, h, w) in grids:
            hh = torch.arange(h).reshape(h // M, M, 1, 1).expand(h // M, M, w // M, M).permute(0, 2, 1, 3).reshape(-1)
            ww = torch.arange(w).reshape(1, 1, w // M, M).expand(h // M, M, w // M, M).permute(0, 2, 1, 3).reshape(-1)
            rows.append(torch.stack([hh, ww], -1).repeat(t, 1))
        rc = torch.cat(rows).float()
        return torch.cat([rc[:, :1] * self.inv_freq, rc[:, 1:] * self.inv_freq], -1)

    def block(self, i, x, cu, cos, sin):
        b = self.w.pp(f"blocks.{i}")
        H, D, heads = self.H, self.D, self.vc["num_heads"]

        def ln(name, v):
            return F.layer_norm(v, (H,), b.pp(name)["weight"], b.pp(name)["bias"], eps=1e-6)

        def lin(name, v):
            return F.linear(v, b.pp(name)["weight"], b.pp(name)["bias"])

        def rot(v):  # v (N, heads, D)
            half = D // 2
            rh = torch.cat([-v[..., half:], v[..., :half]], -1)
            return v * cos[:, None] + rh * sin[:, None]

        n = ln("norm1", x)
        qkv = lin("attn.qkv", n).reshape(-1, 3, heads, D).permute(1, 0, 2, 3)
        q, k, v = rot(qkv[0]), rot(qkv[1]), qkv[2]
        outs = []
        for s, e in zip(cu[:-1], cu[1:]):
            if e <= s:
                continue
            qq, kk, vv = (z[s:e].transpose(0, 1)[None] for z in (q, k, v))
            o = torch.softmax(qq @ kk.transpose(-1, -2) / math.sqrt(D), -1) @ vv
            outs.append(o[0].transpose(0, 1).reshape(e - s, H))
        x = x + lin("attn.proj", torch.cat(outs))
        act = {"gelu_pytorch_tanh": lambda z: F.gelu(z, approximate="tanh"), "gelu": F.gelu,
               "silu": F.silu}[self.vc["hidden_act"]]
        x = x + lin("mlp.linear_fc2", act(lin("mlp.linear_fc1", ln("norm2", x))))
        return x

    def forward(self, pixels, grids):
        vc, w = self.vc, self.w.pp("patch_embed.proj")
        C, T, P = vc["in_channels"], vc["temporal_patch_size"], vc["patch_size"]
        x = pixels.reshape(-1, C, T, P, P)
        wt = w["weight"]
        y = F.conv2d(x[:, :, 0], wt[:, :, 0].contiguous(), stride=P) + F.conv2d(x[:, :, 1], wt[:, :, 1].contiguous(),
                                                                              stride=P)
        x = y.reshape(-1, self.H) + w["bias"] + self.positions(grids)
        ang = self.angles(grids)
        ang = torch.cat([ang, ang], -1)
        cos, sin = ang.cos(), ang.sin()
        cu = [0]
        for (t, h, ww) in grids:
            for _ in range(t):
                cu.append(cu[-1] + h * ww)
        for i in range(vc["depth"]):
            x = self.block(i, x, cu, cos, sin)
        m = self.w.pp("merger")
        U = self.M * self.M
        x = F.layer_norm(x, (self.H,), m.pp("norm")["weight"], m.pp("norm")["bias"], eps=1e-6).reshape(-1, self.H * U)
        x = F.gelu(F.linear(x, m.pp("linear_fc1")["weight"], m.pp("linear_fc1")["bias"]))
        return F.linear(x, m.pp("linear_fc2")["weight"], m.pp("linear_fc2")["bias"])


VISION_CASES = {  # name -> grids
    "square": [(1, 4, 4)],          # grid equals the table: identity resize
    "wide": [(1, 2, 8)],            # one block row, stretched columns
    "frames": [(2, 4, 6)],          # two frames, two windows
    "pair": [(1, 4, 4), (1, 6, 2)],  # two images in one call
}


def vision_fixtures(out_dir):
    gen = torch.Generator().manual_seed(4321)
    vc = tiny_vision_config()
    weights = random_vision_weights(vc, gen)
    write_safetensors(os.path.join(out_dir, "vision_model.safetensors"), weights)
    with open(os.path.join(out_dir, "vision_config.json"), "w") as f:
        json.dump(vc, f, indent=2)
        f.write("\n")
    tower = VisionTower(vc, Weights({k: v for k, (_, v) in weights.items()}, "visual"))
    per = vc["in_channels"] * vc["temporal_patch_size"] * vc["patch_size"] ** 2
    ref = {}
    for name, grids in VISION_CASES.items():
        n = sum(t * h * w for t, h, w in grids)
        px = torch.randn(n, per, generator=gen)
        ref[f"{name}.pixels"] = ("F32", px)
        ref[f"{name}.positions"] = ("F32", tower.positions(grids).contiguous())
        ref[f"{name}.out"] = ("F32", tower.forward(px, grids).contiguous())
    # The resize alone, for shapes the merge size rules out in a whole pass.
    for name, grids in {"one_row": [(1, 1, 6)], "one_col": [(1, 5, 1)], "odd": [(1, 3, 7)]}.items():
        ref[f"{name}.raster"] = ("F32", tower.positions_raster(grids).contiguous())
    ref["angles.frames"] = ("F32", tower.angles(VISION_CASES["frames"]).contiguous())
    # The same weights with other block activations (the merger keeps the exact GELU).
    for act in ("gelu", "silu"):
        other = VisionTower(dict(vc, hidden_act=act), tower.w)
        ref[f"square.out_{act}"] = ("F32", other.forward(ref["square.pixels"][1], VISION_CASES["square"]).contiguous())
    write_safetensors(os.path.join(out_dir, "vision_reference.safetensors"), ref)


if __name__ == "__main__":
    main()
    vision_fixtures(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
