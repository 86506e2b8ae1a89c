#!/usr/bin/python3
"""PyTorch side of the text decoder benchmark, and the side-by-side table.

Writes a random-weight decoder at the model's widths (hidden size 1024) to a folder, times the
PyTorch reference of nembra_reference.py on it, runs bench_nembra_text on the same folder with
the same thread count, and prints both with their ratio.

  /usr/bin/python3 nembra_text_bench.py --bench build-embed/bench/bench_nembra_text [--layers 4]
      [--threads 3] [--lengths 64 2048] [--runs 3]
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


def config(layers):
    types = ["full_attention" if i % 4 == 3 else "linear_attention" for i in range(layers)]
    return {
        "text_config": {
            "vocab_size": 1024, "hidden_size": 1024, "intermediate_size": 3584, "num_hidden_layers": layers,
            "num_attention_heads": 8, "num_key_value_heads": 2, "head_dim": 256, "rms_norm_eps": 1e-6,
            "attn_output_gate": True, "is_causal": False, "layer_types": types,
            "linear_conv_kernel_dim": 4, "linear_key_head_dim": 128, "linear_num_key_heads": 16,
            "linear_value_head_dim": 128, "linear_num_value_heads": 16,
            "rope_parameters": {"rope_theta": 10000000.0, "partial_rotary_factor": 0.25,
                                "mrope_section": [11, 11, 10], "mrope_interleaved": True},
        },
        "vision_config": {
            "depth": 1, "hidden_size": 64, "out_hidden_size": 1024, "hidden_act": "gelu_pytorch_tanh",
            "intermediate_size": 64, "num_heads": 1, "in_channels": 3, "patch_size": 16, "spatial_merge_size": 2,
            "temporal_patch_size": 2, "num_position_embeddings": 16, "deepstack_visual_indexes": [],
        },
        "image_token_id": 1, "vision_start_token_id": 2, "vision_end_token_id": 3, "embedding_dim": 1024,
        "query_prefix": "q", "document_prefix": "d", "boundary_marker": "b",
    }


def status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True, help="path of bench_nembra_text")
    ap.add_argument("--layers", type=int, default=4)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--lengths", type=int, nargs="+", default=[64, 2048])
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    # One thread budget for both of PyTorch's pools: its own (OpenMP) and OpenBLAS's.
    os.environ["OPENBLAS_NUM_THREADS"] = str(args.threads)
    os.environ["OMP_NUM_THREADS"] = str(args.threads)
    global torch, ref
    import torch
    import nembra_reference as ref

    torch.set_num_threads(args.threads)
    cfg = config(args.layers)
    with tempfile.TemporaryDirectory(prefix="nembra-bench-") as d:
        gen = torch.Generator().manual_seed(5)
        weights = ref.random_weights(cfg, gen, dtypes=("BF16",))
        ref.write_safetensors(os.path.join(d, "model.safetensors"), weights)
        with open(os.path.join(d, "config.json"), "w") as f:
            json.dump(cfg, f)
        del weights
        gc.collect()

        rss0 = status_kb("VmRSS:")
        tensors = ref.read_safetensors(os.path.join(d, "model.safetensors"))
        model = ref.TextModel(cfg["text_config"], tensors)
        weights_mb = sum(t.numel() for t in tensors.values()) * 4 / 2**20
        inputs = {n: (torch.randn(1, n, 1024, generator=gen), torch.arange(n).float().expand(3, n).contiguous())
                  for n in args.lengths}
        ours = {n: [] for n in args.lengths}
        theirs = {n: [] for n in args.lengths}
        our_peak, their_peak = {}, {}
        env = dict(os.environ, NEMBRA_BENCH_MODEL=d, NEMBRA_BENCH_THREADS=str(args.threads))
        # Alternate the two sides so that both see the same machine load.
        for _ in range(args.runs):
            out = subprocess.run([args.bench, "--benchmark_format=json", "--benchmark_min_time=0.1"], env=env,
                                 check=True, capture_output=True, text=True).stdout
            for b in json.loads(out)["benchmarks"]:
                n = int(b["name"].split("/")[1])
                if n in ours:
                    ours[n].append(b["real_time"])
                    our_peak[n] = b["peak_over_weights"]
            with torch.inference_mode():
                for n in args.lengths:
                    x, pos = inputs[n]
                    model.forward(x, [n], pos)  # warm-up
                    with open("/proc/self/clear_refs", "w") as f:
                        f.write("5")
                    t0 = time.perf_counter()
                    model.forward(x, [n], pos)
                    theirs[n].append((time.perf_counter() - t0) * 1000)
                    their_peak[n] = (status_kb("VmHWM:") - rss0) / 1024 / weights_mb
        rows = [(n, statistics.median(ours[n]), statistics.median(theirs[n]), our_peak.get(n, float("nan")),
                 their_peak[n]) for n in args.lengths]

    print(f"layers={args.layers} threads={args.threads} hidden=1024 weights={weights_mb:.0f} MB (F32)")
    print(f"medians of {args.runs} alternating runs; peak/w = (peak resident set - before loading) / weights")
    print(f"{'tokens':>7} {'ours ms':>10} {'torch ms':>10} {'torch/ours':>11} {'ours peak/w':>12} {'torch peak/w':>13}")
    for n, a, b, pa, pb in rows:
        print(f"{n:>7} {a:>10.1f} {b:>10.1f} {b / a:>11.2f} {pa:>12.2f} {pb:>13.2f}")


if __name__ == "__main__":
    main()
