# One teammate for scripts/bench-latency, run inside a private desktop session of its own
# (tests/support/with-session.sh --x11): writes the settings, starts the app and prints
# "label <wall-clock seconds> <label>" each time the status item's label changes.
# Usage: python3 latency-agent.py APP CONFIG_JSON
import json, os, re, subprocess, sys, time

app_path, config = sys.argv[1], json.loads(sys.argv[2])
config_dir = os.path.join(os.environ["XDG_CONFIG_HOME"], "com.quillfen.tarnwick")
os.makedirs(config_dir, exist_ok=True)
with open(os.path.join(config_dir, "config.json"), "w") as f:
    json.dump(config, f)

app = subprocess.Popen([app_path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
LABEL = ["gdbus", "call", "--session", "--dest", "com.quillfen.tarnwick", "--object-path",
         "/org/ayatana/NotificationItem/tarnwick", "--method",
         "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "XAyatanaLabel"]
last = None
try:
    deadline = time.time() + 3600  # bounded: the benchmark never runs this long
    while app.poll() is None and time.time() < deadline:
        out = subprocess.run(LABEL, capture_output=True, text=True).stdout
        m = re.match(r"^\(<'(.*)'>,\)\s*$", out, re.S)
        if m and m.group(1) != last:
            last = m.group(1)
            print(f"label {time.time():.3f} {last}", flush=True)
        time.sleep(0.05)
finally:
    app.kill()
    app.wait()
