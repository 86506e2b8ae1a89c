#!/usr/bin/env python3
"""Size and picture quality of the recorder's encoder settings against ffmpeg's, on the same frames.

recording_vs_ffmpeg.py records a live screen, so each tool sees it at other moments and their
pictures cannot be compared. Here the moving screen of bench/screen_animator is drawn off screen
(the same blocks, the same 8 rows a frame that a 30 fps capture of it sees) and encoded by
ffmpeg's libx264 two ways:

  quillo   the writer's x264 options and constant quality (read from SegmentedMP4Writer.h), a
           fresh encoder for every 2 s segment, as the writer runs it;
  ffmpeg   -preset superfast -crf 23 with x264's other defaults, one encoder for the whole take
           (the recording_vs_ffmpeg.py peer).

Reported per tool: the H.264 stream's size, SSIM and PSNR of its decoded frames against the drawn
ones (ffmpeg's ssim and psnr filters), the intra-coded frames, and the CPU time per frame of the
encoding processes. Not a test: run it by hand.

    bench/recording_quality.py [--seconds 12] [--params X264_PARAMS --crf N]
"""
import argparse, os, re, resource, subprocess, sys, tempfile

W, H, FPS, SEGMENT_SECONDS = 1920, 1080, 30, 2
HEADER = os.path.join(os.path.dirname(__file__), "..", "QuilloCapture", "take", "SegmentedMP4Writer.h")


def writer_settings():
    text = open(HEADER).read()
    crf = re.search(r"int x264Crf = (\d+);", text)
    params = re.search(r'std::string x264Params = "([^"]*)";', text)
    if not crf or not params:
        sys.exit(f"the x264 settings were not found in {HEADER}")
    return params.group(1), crf.group(1)


def screen_frames(count):
    """BGRA frames of bench/screen_animator's picture (its pixmap and its random blocks), moved
    8 rows a frame, the picture a 30 fps capture of the 60 fps animator sees."""
    art = bytearray(b"\x1e\x1e\x1e\xff" * (W * H * 2))
    seed = 7

    def rnd():
        nonlocal seed
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        return seed >> 8

    for y in range(0, H * 2, 14):
        x = 8
        while x < W - 8:
            word = 12 + rnd() % 90
            c = 0x404040 + (rnd() & 0x7F7F7F)
            px = bytes([c & 255, (c >> 8) & 255, (c >> 16) & 255, 255])
            end = min(x + word, W)
            for row in range(y + 3, min(y + 11, H * 2)):
                o = (row * W + x) * 4
                art[o:o + (end - x) * 4] = px * (end - x)
            x += word + 7
            if rnd() % 9 == 0:
                break
    for k in range(count):
        offset = (k * 8) % H
        yield bytes(art[offset * W * 4:(offset + H) * W * 4])


def encode(frames, out, args):
    """Encodes BGRA frames with ffmpeg's libx264, appending the H.264 stream to out."""
    cmd = ["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", f"{W}x{H}", "-r", str(FPS),
           "-i", "-", "-c:v", "libx264", "-preset", "superfast", "-pix_fmt", "yuv420p"] + args + ["-f", "h264", "-"]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=out)
    for f in frames:
        p.stdin.write(f)
    p.stdin.close()
    if p.wait() != 0:
        sys.exit(f"ffmpeg failed: {' '.join(cmd)}")


def quality(stream, count):
    """SSIM, PSNR and intra frames of the stream against the drawn frames."""
    cmd = ["ffmpeg", "-hide_banner", "-r", str(FPS), "-i", stream, "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
           f"{W}x{H}", "-r", str(FPS), "-i", "-", "-lavfi",
           "[0:v]setpts=N,split[a1][a2];[1:v]format=yuv420p,setpts=N,split[b1][b2];"
           "[a1][b1]ssim=shortest=1;[a2][b2]psnr=shortest=1", "-f", "null", "-"]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
    for f in screen_frames(count):
        p.stdin.write(f)
    p.stdin.close()
    err = p.stderr.read().decode()
    p.wait()
    ssim = re.search(r"SSIM .*All:([\d.]+)", err)
    psnr = re.search(r"PSNR .*average:([\d.inf]+)", err)
    types = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "frame=pict_type",
                            "-of", "csv=p=0", stream], stdout=subprocess.PIPE, text=True).stdout.split()
    return float(ssim.group(1)), psnr.group(1), sum(1 for t in types if t.strip(",") == "I"), len(types)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=12)
    ap.add_argument("--params", help="x264 options of the quillo encode (default: the writer's)")
    ap.add_argument("--crf", help="constant quality of the quillo encode (default: the writer's)")
    a = ap.parse_args()
    params, crf = writer_settings()
    params, crf = a.params or params, a.crf or crf
    count = int(a.seconds * FPS)
    per_segment = SEGMENT_SECONDS * FPS
    with tempfile.TemporaryDirectory(prefix="quillo-quality-") as work:
        rows = []
        for tool in ("quillo", "ffmpeg"):
            stream = os.path.join(work, f"{tool}.264")
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            with open(stream, "wb") as out:
                if tool == "quillo":
                    frames = screen_frames(count)
                    for start in range(0, count, per_segment):
                        segment = [next(frames) for _ in range(min(per_segment, count - start))]
                        encode(segment, out, ["-profile:v", "high", "-threads", "4", "-crf", crf, "-g",
                                              str(per_segment), "-x264-params", params])
                else:
                    encode(screen_frames(count), out, ["-threads", "4", "-crf", "23"])
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
            ssim, psnr, intra, decoded = quality(stream, count)
            rows.append((tool, os.path.getsize(stream), ssim, psnr, intra, decoded, cpu))
        print(f"{count} frames of {W}x{H} at {FPS} fps; quillo: CRF {crf}, {params}")
        for tool, size, ssim, psnr, intra, decoded, cpu in rows:
            print(f"{tool:7} {size / 1024:8.1f} KiB  SSIM {ssim:.5f}  PSNR {psnr} dB  intra frames {intra}  "
                  f"frames {decoded}  CPU {1000 * cpu / count:.1f} ms/frame")
        print(f"quillo / ffmpeg size {rows[0][1] / rows[1][1]:.3f}")


if __name__ == "__main__":
    sys.exit(main())
