"""A private PulseAudio with a null sink for the live benchmarks, at the
priority a desktop gives its sound server, and the environment that reaches it."""

import os
import subprocess
import time


def start(work):
    """Starts the server in `work`; returns (process, env). env is this
    process's environment without PC98PLAY_ variables, PULSE_SERVER set."""
    os.makedirs(os.path.join(work, "run"), mode=0o700)
    os.makedirs(os.path.join(work, "home"), mode=0o700)
    socket = os.path.join(work, "run", "native")
    with open(os.path.join(work, "server.pa"), "w") as f:
        f.write("load-module module-null-sink sink_name=out rate=44100\n"
                "load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n"
                "set-default-sink out\n" % socket)
    server_env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "run"), HOME=os.path.join(work, "home"))
    server = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                               "--disable-shm=yes", "--realtime=yes", "--high-priority=yes",
                               "-F", os.path.join(work, "server.pa")],
                              env=server_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PC98PLAY_")}
    env["PULSE_SERVER"] = "unix:" + socket
    end = time.monotonic() + 30
    while subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode != 0:
        if time.monotonic() > end or server.poll() is not None:
            server.kill()
            server.wait()
            raise RuntimeError("the sound server did not start")
        time.sleep(0.05)
    return server, env
