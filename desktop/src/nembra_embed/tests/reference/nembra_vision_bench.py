#!/usr/bin/python3
"""PyTorch side of the screenshot benchmark, and the side-by-side table.

Runs bench_nembra_vision on a model folder (it generates a random model at the model's widths
there when the folder is empty), then embeds the same 1920x1080 screenshot (resized to a 94x52
patch grid, 1,222 visual tokens) with the PyTorch reference of nembra_reference.py on the same
weights and thread count, alternating the two sides, and prints both with their ratio.

  /usr/bin/python3 nembra_vision_bench.py --bench build-vision/bench/bench_nembra_vision
      [--model DIR] [--depth 24] [--layers 4] [--threads 3] [--runs 2]
"""
import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

GRID_H, GRID_W = 52, 94


def status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True, help="path of bench_nembra_vision")
    ap.add_argument("--model", help="model folder (kept); a temporary one otherwise")
    ap.add_argument("--depth", type=int, default=24)
    ap.add_argument("--layers", type=int, default=4)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--runs", type=int, default=2)
    args = ap.parse_args()

    os.environ["OPENBLAS_NUM_THREADS"] = str(args.threads)
    os.environ["OMP_NUM_THREADS"] = str(args.threads)
    import torch
    import nembra_reference as ref

    torch.set_num_threads(args.threads)
    tmp = None if args.model else tempfile.TemporaryDirectory(prefix="nembra-vision-bench-")
    d = args.model or tmp.name
    env = dict(os.environ, NEMBRA_BENCH_MODEL=d, NEMBRA_BENCH_THREADS=str(args.threads),
               NEMBRA_BENCH_DEPTH=str(args.depth), NEMBRA_BENCH_LAYERS=str(args.layers))

    def ours():
        out = subprocess.run([args.bench, "--benchmark_format=json"], env=env, check=True, capture_output=True,
                             text=True).stdout
        b = json.loads(out)["benchmarks"][0]
        return b["real_time"], b["over_weights_MB"], b["weights_MB"]

    first = ours()  # also writes the model when the folder is empty
    with open(os.path.join(d, "config.json")) as f:
        cfg = json.load(f)
    vc, tc = cfg["vision_config"], cfg["text_config"]
    gc.collect()
    tensors = ref.read_safetensors(os.path.join(d, "model-00001-of-00001.safetensors"))
    proj = ref.read_safetensors(os.path.join(d, "contextual_head.safetensors"))["contextual_projection.weight"]
    gc.collect()
    tower = ref.VisionTower(vc, ref.Weights(tensors, "visual"))
    text = ref.TextModel(tc, tensors)
    emb = tensors["language_model.embed_tokens.weight"]

    gen = torch.Generator().manual_seed(3)
    n = GRID_H * GRID_W
    per = vc["in_channels"] * vc["temporal_patch_size"] * vc["patch_size"] ** 2
    pixels = torch.rand(n, per, generator=gen) * 4.0 - 1.8
    visual = n // vc["spatial_merge_size"] ** 2
    ids = torch.tensor([10, 11, 12, 2] + [1] * visual + [3, 20, 21, 22])
    L = len(ids)
    pos = torch.arange(L).float().expand(3, L).contiguous()

    def embed():
        x = emb[ids].clone()
        x[4:4 + visual] = tower.forward(pixels, [(1, GRID_H, GRID_W)])
        h = text.forward(x[None], [L], pos)
        v = h[0].mean(0) @ proj.t()
        q = torch.round(torch.tanh(v) * 127)
        return q / q.norm().clamp_min(1e-12)

    mine, theirs, my_peak, their_peak = [first[0]], [], first[1], 0.0
    with torch.inference_mode():
        for i in range(args.runs):
            if i:
                t, p, _ = ours()
                mine.append(t)
                my_peak = max(my_peak, p)
            gc.collect()
            rss = status_kb("VmRSS:")
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            t0 = time.perf_counter()
            embed()
            theirs.append((time.perf_counter() - t0) * 1000)
            their_peak = max(their_peak, (status_kb("VmHWM:") - rss) / 1024)

    a, b = statistics.median(mine), statistics.median(theirs)
    print(f"vision depth={vc['depth']} width={vc['hidden_size']}, decoder layers={tc['num_hidden_layers']} "
          f"width={tc['hidden_size']}, threads={args.threads}, weights={first[2]:.0f} MB (F32)")
    print(f"screenshot 1920x1080 -> {GRID_W}x{GRID_H} patches ({n}), {L} prompt tokens; medians of {args.runs} runs")
    print(f"{'':>22} {'ours':>10} {'torch':>10} {'torch/ours':>11}")
    print(f"{'seconds':>22} {a / 1000:>10.2f} {b / 1000:>10.2f} {b / a:>11.2f}")
    print(f"{'MB above the weights':>22} {my_peak:>10.0f} {their_peak:>10.0f} {their_peak / my_peak:>11.2f}")
    if tmp:
        tmp.cleanup()


if __name__ == "__main__":
    main()
