"""What the X11 bench scripts share: a private Xvfb started by its process id, the desktop program
started on it with a HOME of its own, the test parent's application folder, and stopping every
child they started."""
import glob, json, os, shutil, signal, subprocess, time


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


def start_desktop(build, work, display, procs, copy_image, program=None):
    """Starts openbox and the built quillo-desktop (or program) on display with a HOME of its own
    under work and a settings file whose default actions copy the image or nothing; appends both
    to procs; gives (env, home, log), log being the program's standard error, open for reading."""
    home = os.path.join(work, "home")
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_STATE_HOME=os.path.join(home, ".local/state"), XDG_RUNTIME_DIR=os.path.join(work, "run"),
               GDK_BACKEND="x11")
    # Its own runtime folder: the single-instance socket of another copy running on this machine
    # would take the start over.
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    env.pop("WAYLAND_DISPLAY", None)
    os.makedirs(os.path.join(home, ".config"), exist_ok=True)
    procs.append(subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(1)
    subprocess.run(["xsetroot", "-solid", "#1e1e1e"], env=env, stderr=subprocess.DEVNULL)

    data = os.path.join(home, ".local/share", "Quillo")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"autoHideSeconds": 10,
                   "defaultActions": {"copyImage": copy_image, "saveOffline": False, "upload": False},
                   "filenameTemplate": "Quillo Screenshot {yyyy}-{MM}-{dd} at {HH}.{mm}.{ss}", "format": "png",
                   "includeWatermark": False, "offlineFolder": None, "offlineSearchEnabled": False,
                   "shortcuts": {"enabled": True, "fullScreen": "CommandOrControl+Shift+Digit3",
                                 "region": "CommandOrControl+Shift+Digit4",
                                 "scrolling": "CommandOrControl+Shift+Digit6",
                                 "recording": "CommandOrControl+Shift+Digit5"}}, f)
    log = open(os.path.join(work, "desktop.log"), "w+")
    # A session of its own: the session bus, the accessibility bus GTK starts on it and the web
    # processes all stay in its process group, which stop_all ends as a whole.
    desktop = subprocess.Popen(["dbus-run-session", "--", program or os.path.join(build, "app", "quillo-desktop")], env=env,
                               stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
    desktop.own_group = True
    procs.append(desktop)
    return env, home, log


def show_text_screen(env, work, procs):
    """Shows a 1920x1080 picture full of small text (as a code editor or terminal shows it) on the
    root window with ImageMagick's display, and waits until it is on the screen; appends the viewer
    to procs."""
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "QuilloCapture")
    text = []
    for name in sorted(glob.glob(os.path.join(src, "*", "*.cpp"))):
        with open(name, errors="replace") as f:
            text.extend(f.read().splitlines())
    lines = [l.replace("%", "%%").replace("\\", "\\\\")[:150] for l in text[:400]]
    cols = ["\n".join(lines[i * 75:(i + 1) * 75]) for i in range(2)]
    picture = os.path.join(work, "screen.png")
    cmd = ["convert", "-size", "1920x1080", "xc:#1e1e1e", "-font", "DejaVu-Sans-Mono", "-pointsize", "12"]
    for i, c in enumerate(cols):
        cmd += ["-fill", "#d4d4d4" if i == 0 else "#9cdcfe", "-annotate", f"+{10 + i * 960}+16", c]
    cmd += ["-fill", "#3c3c3c", "-draw", "rectangle 0,1060 1920,1080", picture]
    subprocess.run(cmd, check=True)
    viewer = subprocess.Popen(["display", "-window", "root", picture], env=env)
    procs.append(viewer)
    # Wait until the picture is on the screen (a blank screen encodes to a few hundred bytes).
    deadline = time.time() + 30
    while time.time() < deadline:
        probe = subprocess.run(["import", "-window", "root", "png:-"], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        if len(probe.stdout) > 100_000:
            return viewer
        time.sleep(0.5)
    raise RuntimeError("the text picture did not reach the screen")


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
    """SIGTERM to each child, newest first, then SIGKILL to one that does not end within 5 s; a
    child started in a session of its own takes its whole process group along (the buses it
    started outlive it otherwise)."""
    for p in reversed(procs):
        group = getattr(p, "own_group", False)
        try:
            if group:
                os.killpg(p.pid, signal.SIGTERM)
            else:
                p.send_signal(signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        if group:
            deadline = time.time() + 5
            while time.time() < deadline and group_alive(p.pid):
                time.sleep(0.1)
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def proc_stat(path):
    """(name, fields after the name) of a /proc stat file, or None once it is gone. fields[0] is
    the state, [1] the parent, [2] the group, [11] and [12] user and system CPU ticks."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    return text[text.index("(") + 1:text.rindex(")")], text.rsplit(")", 1)[1].split()


def processes():
    """pid -> (name, fields) of every process."""
    out = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        stat = proc_stat(f"/proc/{entry}/stat")
        if stat:
            out[int(entry)] = stat
    return out


def group_alive(pgid):
    """Whether a process of the group is still running (zombies aside)."""
    return any(int(fields[2]) == pgid and fields[0] != "Z" for _, fields in processes().values())


def machine():
    """The processor count and model, for the report."""
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} cores, {model}"
