#!/usr/bin/python3
"""Reference search vectors of a whole worker request, from image file or query text to the quantised vector.

Writes, into the fixtures folder:
  worker_model/            a model folder of the real layout: config.json, processor_config.json,
                           tokenizer.json, tokenizer_config.json, contextual_head.safetensors and
                           model-00001-of-00001.safetensors, for a tiny random model that embeds
                           into 1024 values
  worker_images/           shot.png (RGBA, part transparent) and frame.jpg
  worker_reference.json    for each image and query: the combined (not yet quantised) vector and
                           the search vector, with the token ids of each query

Image preprocessing, the prompt and its bands, pooling and quantisation are written here from
their definitions, independently of the C++; the networks come from nembra_reference.py.
Run: python3 worker_reference.py [fixtures_dir]   (needs python3-torch and python3-pil)
"""
import json
import math
import os
import re
import struct
import sys
import zlib

import numpy as np
import torch
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nembra_reference as ref  # noqa: E402

EMBEDDING = 1024
VOCAB = 272
SPECIAL = {"<q>": 256, "<d>": 257, "<b>": 258, "<|endoftext|>": 259}
IMAGE_TOKEN, VISION_START, VISION_END = 260, 261, 262
MERGES = [("c", "a"), ("ca", "t"), ("Ġ", "cat")]
MIN_PIXELS, MAX_PIXELS = 16384, 1310720
QUERIES = ["a cat on the sofa", "  spaced out  ", "x" * 3000]

# ---------------------------------------------------------------------------------------------
# tokenizer: byte-level BPE over one byte per base token, three merges, four added tokens


def byte_chars():
    keep = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    chars, n = {}, 0
    for b in range(256):
        if b in keep:
            chars[b] = chr(b)
        else:
            chars[b] = chr(256 + n)
            n += 1
    return chars


BYTE_CHARS = byte_chars()
# The split pattern of the tokenizer below, for ASCII text.
ASCII_SPLIT = re.compile(r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\nA-Za-z0-9]?[A-Za-z]+|[0-9]| ?[^\sA-Za-z0-9]+[\r\n]*"
                         r"|\s*[\r\n]+|\s+(?!\S)|\s+")
SPLIT_PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
                 r"|\s*[\r\n]+|\s+(?!\S)|\s+")


def vocab():
    v = {BYTE_CHARS[b]: b for b in range(256)}
    for i, (a, b) in enumerate(MERGES):
        v[a + b] = 264 + i
    return v


def tokenizer_json():
    added = [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
              "special": True} for t, i in SPECIAL.items()]
    return {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": SPLIT_PATTERN}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab(), "merges": [f"{a} {b}" for a, b in MERGES]},
    }


def encode(text):
    """ASCII text only: split, map bytes to their characters, merge by rank."""
    v, ranks, ids = vocab(), {m: i for i, m in enumerate(MERGES)}, []
    for word in ASCII_SPLIT.findall(text):
        parts = [BYTE_CHARS[b] for b in word.encode()]
        while len(parts) > 1:
            pairs = [(ranks.get((parts[i], parts[i + 1]), 1 << 30), i) for i in range(len(parts) - 1)]
            rank, i = min(pairs)
            if rank == 1 << 30:
                break
            parts[i:i + 2] = [parts[i] + parts[i + 1]]
        ids += [v[p] for p in parts]
    return ids

# ---------------------------------------------------------------------------------------------
# image preprocessing


def cubic(x):
    if x < 1.0:
        return x * (x * (x * 1.5 - 2.5)) + 1.0
    if x < 2.0:
        return (x * (x * (x - 5.0) + 8.0) - 4.0) * -0.5
    return 0.0


def taps(n, o):
    scale = n / o
    support, inv = (2.0 * scale, 1.0 / scale) if scale >= 1.0 else (2.0, 1.0)
    out = []
    for i in range(o):
        center = scale * (i + 0.5)
        start = int(max(0.0, math.trunc((center - support) + 0.5)))
        end = int(min(n, max(0.0, math.trunc((support + center) + 0.5))))
        raw = [cubic(abs(((j - center) + 0.5) * inv)) for j in range(start, end)]
        total = 0.0
        for r in raw:
            total += r
        out.append((start, [np.float32(r / total) for r in raw]))
    return out


def resample_axis(img, new_len, axis):
    """img: uint8 (h, w, 3); one pass along axis (1 across, 0 down) with float32 sums."""
    src = np.moveaxis(img, axis, 0).astype(np.float32)
    out = np.empty((new_len,) + src.shape[1:], dtype=np.uint8)
    for i, (start, weights) in enumerate(taps(src.shape[0], new_len)):
        acc = np.zeros(src.shape[1:], dtype=np.float32)
        for k, w in enumerate(weights):
            acc = acc + w * src[start + k]
        out[i] = np.clip(np.floor(acc + np.float32(0.5)), 0, 255).astype(np.uint8)
    return np.moveaxis(out, 0, axis)


def target_size(w, h, factor):
    hh = max(factor, round(h / factor) * factor)
    ww = max(factor, round(w / factor) * factor)
    if hh * ww > MAX_PIXELS:
        beta = math.sqrt(w * h / MAX_PIXELS)
        hh = max(factor, math.floor(h / beta / factor) * factor)
        ww = max(factor, math.floor(w / beta / factor) * factor)
    elif hh * ww < MIN_PIXELS:
        beta = math.sqrt(MIN_PIXELS / (w * h))
        hh = math.ceil(beta * h / factor) * factor
        ww = math.ceil(beta * w / factor) * factor
    return int(ww), int(hh)


def load_rgb(path):
    im = Image.open(path)
    im.load()
    if im.mode == "RGBA":
        a = np.asarray(im, dtype=np.uint32)
        alpha = a[..., 3:4]
        x = a[..., :3] * alpha + 128
        return ((255 - alpha) + ((x + (x >> 8)) >> 8)).astype(np.uint8)
    return np.asarray(im.convert("RGB"), dtype=np.uint8)


def preprocess(path, proc):
    img = load_rgb(path)
    h, w = img.shape[:2]
    P, m, T = proc["patch_size"], proc["merge_size"], proc["temporal_patch_size"]
    nw, nh = target_size(w, h, P * m)
    if (nw, nh) != (w, h):
        img = resample_axis(resample_axis(img, nw, 1), nh, 0)
    rescale = np.float32(proc["rescale_factor"])
    mean, std = (np.array(proc[k], dtype=np.float32) for k in ("image_mean", "image_std"))
    planes = (rescale * img.astype(np.float32) - mean) / std  # (nh, nw, 3)
    planes = np.ascontiguousarray(planes.transpose(2, 0, 1))  # (3, nh, nw)
    gh, gw = nh // P, nw // P
    x = planes.reshape(3, gh // m, m, P, gw // m, m, P)  # c, br, i, py, bc, j, px
    x = x.transpose(1, 4, 2, 5, 0, 3, 6)  # br, bc, i, j, c, py, px
    x = np.repeat(x[:, :, :, :, :, None], T, axis=5)  # ..., c, t, py, px
    return torch.from_numpy(np.ascontiguousarray(x).reshape(gh * gw, 3 * T * P * P)), gh, gw

# ---------------------------------------------------------------------------------------------
# prompt, pooling, quantisation


def band_rows(rows):
    bands = min(rows, 8)
    q, rem = divmod(rows, bands)
    return [q + 1 if b < rem else q for b in range(bands)]


def image_prompt(rows, cols):
    f = np.float32
    seq = [(SPECIAL["<d>"], (f(0), f(0), f(0))), (VISION_START, (f(1), f(1), f(1)))]
    for r in range(rows):
        for c in range(cols):
            seq.append((IMAGE_TOKEN, (f(2), f(r) + f(2), f(c) + f(2))))
    e = f(max(rows, cols)) + f(2)
    seq.append((VISION_END, (e, e, e)))
    per = band_rows(rows)
    spans = [(2, 2 + per[0] * cols)]
    if len(per) == 1:
        return seq, spans
    prompt, cut, before = [], 0, per[0]
    mid = (f(cols - 1) + f(2) + f(2)) * f(0.5)
    for b in range(1, len(per)):
        e = 2 + before * cols
        prompt += seq[cut:e]
        t = seq[e - 1][1][0]
        h = (seq[e - 1][1][1] + seq[e][1][1]) * f(0.5)
        prompt.append((SPECIAL["<b>"], (t, h, mid)))
        s = len(prompt)
        spans.append((s, s + per[b] * cols))
        cut, before = e, before + per[b]
    prompt += seq[cut:]
    return prompt, spans


def quantize(v):
    v = v.astype(np.float32)
    q = np.clip(np.round(np.tanh(v) * np.float32(127)), -128, 127).astype(np.float32)
    total = np.float32(0)
    for x in q:
        total = np.float32(total + x * x)
    norm = np.float32(math.sqrt(total))
    if norm < np.float32(1e-12) or math.isnan(norm):
        norm = np.float32(1e-12)
    return q / norm


class Pipeline:
    def __init__(self, cfg, tensors):
        self.text = ref.TextModel(cfg["text_config"], tensors)
        self.vision = ref.VisionTower(cfg["vision_config"], ref.Weights(tensors, "visual"))
        self.embed = tensors["language_model.embed_tokens.weight"]
        self.proj = tensors["contextual_projection.weight"]

    def pooled(self, hidden, spans):
        return [(hidden[0, s:e].mean(0) @ self.proj.t()).numpy() for s, e in spans]

    def query(self, text):
        ids = [SPECIAL["<q>"]] + encode(text)[:2047]
        x = self.embed[torch.tensor(ids)].unsqueeze(0)
        pos = torch.arange(len(ids)).float().expand(3, len(ids)).contiguous()
        v = self.pooled(self.text.forward(x, [len(ids)], pos), [(0, len(ids))])[0]
        return ids, v

    def image(self, path, proc):
        pixels, gh, gw = preprocess(path, proc)
        m = proc["merge_size"]
        prompt, spans = image_prompt(gh // m, gw // m)
        ids = torch.tensor([t for t, _ in prompt])
        pos = torch.tensor([[float(p[a]) for _, p in prompt] for a in range(3)])
        x = self.embed[ids].clone()
        rows = self.vision.forward(pixels, [(1, gh, gw)])
        o = 0
        for s, e in spans:
            x[s:e] = rows[o:o + e - s]
            o += e - s
        hidden = self.text.forward(x.unsqueeze(0), [len(prompt)], pos)
        bands = self.pooled(hidden, spans)
        total = sum(e - s for s, e in spans)
        acc = np.zeros(EMBEDDING, dtype=np.float32)
        for (s, e), v in zip(spans, bands):
            acc = acc + (np.float32(e - s) / np.float32(total)) * v.astype(np.float32)
        return {"grid": [1, gh, gw], "bands": len(spans), "prompt_length": len(prompt)}, acc

# ---------------------------------------------------------------------------------------------
# fixtures


def write_png_rgba(path, rgba):
    h, w = rgba.shape[:2]
    raw = b"".join(b"\x00" + rgba[y].tobytes() for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    torch.set_num_threads(1)
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "fixtures")
    model_dir, image_dir = os.path.join(out, "worker_model"), os.path.join(out, "worker_images")
    os.makedirs(model_dir, exist_ok=True)
    os.makedirs(image_dir, exist_ok=True)
    gen = torch.Generator().manual_seed(2468)

    cfg = ref.tiny_config()
    cfg["text_config"]["vocab_size"] = VOCAB
    cfg["vision_config"] = ref.tiny_vision_config()
    cfg.update({"image_token_id": IMAGE_TOKEN, "vision_start_token_id": VISION_START, "vision_end_token_id": VISION_END,
                "embedding_dim": EMBEDDING, "model_type": "tiny"})
    vc = cfg["vision_config"]
    proc = {"image_processor": {"image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5],
                                "rescale_factor": 0.00392156862745098, "patch_size": vc["patch_size"],
                                "merge_size": vc["spatial_merge_size"], "temporal_patch_size": vc["temporal_patch_size"],
                                "min_pixels": 3136, "max_pixels": 12845056}}
    weights = ref.random_weights(cfg, gen)
    weights.update(ref.random_vision_weights(vc, gen))
    hidden = cfg["text_config"]["hidden_size"]
    head = {"contextual_projection.weight": ("F32", torch.randn(EMBEDDING, hidden, generator=gen) * 0.3)}
    ref.write_safetensors(os.path.join(model_dir, "model-00001-of-00001.safetensors"), weights)
    ref.write_safetensors(os.path.join(model_dir, "contextual_head.safetensors"), head)
    files = {"config.json": cfg, "processor_config.json": proc, "tokenizer.json": tokenizer_json(),
             "tokenizer_config.json": {"model_max_length": 32768, "pad_token": "<|endoftext|>"}}
    for name, value in files.items():
        with open(os.path.join(model_dir, name), "w") as f:
            json.dump(value, f, indent=2)
            f.write("\n")

    # A screenshot with a transparent corner and a video frame, both small enough to be enlarged.
    yy, xx = np.mgrid[0:60, 0:100]
    rgba = np.stack([(xx * 2.5) % 256, (yy * 4) % 256, ((xx + yy) * 3) % 256, np.where(xx + yy < 40, 90, 255)], -1)
    write_png_rgba(os.path.join(image_dir, "shot.png"), rgba.astype(np.uint8))
    frame = np.stack([(xx * 7 + yy) % 256, (yy * 9) % 256, 255 - (xx * 2) % 256], -1).astype(np.uint8)
    Image.fromarray(np.repeat(frame, 2, axis=0)).save(os.path.join(image_dir, "frame.jpg"), quality=90)

    tensors = {k: v for k, (_, v) in weights.items()}
    tensors.update({k: v for k, (_, v) in head.items()})
    pipe = Pipeline(cfg, tensors)
    result = {"images": {}, "queries": []}
    for name in ("shot.png", "frame.jpg"):
        info, combined = pipe.image(os.path.join(image_dir, name), proc["image_processor"])
        info.update({"combined": [float(x) for x in combined], "vector": [float(x) for x in quantize(combined)]})
        result["images"][name] = info
    for text in QUERIES:
        ids, v = pipe.query(text)
        result["queries"].append({"text": text, "ids": ids, "projected": [float(x) for x in v],
                                  "vector": [float(x) for x in quantize(v)]})
    with open(os.path.join(out, "worker_reference.json"), "w") as f:
        json.dump(result, f)
        f.write("\n")


if __name__ == "__main__":
    main()
