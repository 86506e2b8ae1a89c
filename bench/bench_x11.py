"""What the X11 bench scripts share: a private Xvfb started by its process id, the test parent's
application folder, and stopping every child they started."""
import os, shutil, signal, subprocess


def start_xvfb(width, height, procs):
    """Starts Xvfb (Composite, RANDR) on a free display; appends it to procs; gives ":N"."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
                             "-noreset", "+extension", "Composite", "+extension", "RANDR"], pass_fds=[w],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(xvfb)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 32)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(r)
    return ":" + number.decode().strip()


def install_app(build, work, program):
    """An application folder with the built program and its media module under the test parent
    named quillo-desktop."""
    app = os.path.join(work, "app")
    os.makedirs(app, exist_ok=True)
    for name in (program, "quillo-capture-media.so"):
        shutil.copy2(os.path.join(build, "app", name), app)
    shutil.copy2(os.path.join(build, "QuilloCapture", "capture_test_parent"), os.path.join(app, "quillo-desktop"))
    return [os.path.join(app, "quillo-desktop"), os.path.join(app, program)]


def install_earlier(build, work, earlier, program="quillo-capture"):
    """install_app for an earlier build: the folder earlier holds its program and media module."""
    cmd = install_app(build, os.path.join(work, "earlier"), program)
    for name in (program, "quillo-capture-media.so"):
        shutil.copy2(os.path.join(earlier, name), os.path.dirname(cmd[1]))
    return cmd


def stop_all(procs):
    """SIGTERM to each child, newest first, then SIGKILL to one that does not end within 5 s."""
    for p in reversed(procs):
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
