"""A private sound server with a null sink named `out` for the live
benchmarks, at the priority a desktop gives its sound server, and the
environment that reaches it: PulseAudio, or PipeWire with WirePlumber and
pipewire-pulse on a session bus of their own."""

import os
import subprocess
import time

KINDS = ("pulseaudio", "pipewire")


class Group:
    """Processes started together, ended in the reverse order."""

    def __init__(self):
        self.processes = []

    def terminate(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()

    def wait(self):
        for process in reversed(self.processes):
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def kill(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
        self.wait()

    def poll(self):
        """None while every process runs, else the first one's status."""
        for process in self.processes:
            if process.poll() is not None:
                return process.returncode
        return None


def _wait_ready(server, env, what):
    end = time.monotonic() + 30
    while subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode != 0:
        if time.monotonic() > end or server.poll() is not None:
            server.kill()
            raise RuntimeError(what + " did not start")
        time.sleep(0.05)


def _client_env():
    return {k: v for k, v in os.environ.items() if not k.startswith("PC98PLAY_")}


def start(work, kind="pulseaudio"):
    """Starts the server in `work`; returns (server, env): server has
    terminate() and wait(); env is this process's environment without
    PC98PLAY_ variables, PULSE_SERVER set."""
    run = os.path.join(work, "run")
    os.makedirs(run, mode=0o700)
    os.makedirs(os.path.join(work, "home"), mode=0o700)
    server_env = dict(os.environ, XDG_RUNTIME_DIR=run, HOME=os.path.join(work, "home"))
    server_env.pop("PULSE_SERVER", None)
    if kind == "pipewire":
        return _start_pipewire(work, run, server_env)
    socket = os.path.join(run, "native")
    with open(os.path.join(work, "server.pa"), "w") as f:
        f.write("load-module module-null-sink sink_name=out rate=44100\n"
                "load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n"
                "set-default-sink out\n" % socket)
    server = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                               "--disable-shm=yes", "--realtime=yes", "--high-priority=yes",
                               "-F", os.path.join(work, "server.pa")],
                              env=server_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = _client_env()
    env["PULSE_SERVER"] = "unix:" + socket
    _wait_ready(server, env, "the sound server")
    return server, env


def _start_pipewire(work, run, server_env):
    # WirePlumber will not run without a session bus: one of its own, in the
    # private runtime folder. PipeWire's module-rt takes real-time priority.
    bus = os.path.join(run, "bus")
    server_env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
    log = open(os.path.join(work, "pipewire.log"), "w")
    group = Group()

    def spawn(argv):
        group.processes.append(subprocess.Popen(argv, env=server_env, stdout=log, stderr=log))

    spawn(["dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus])
    end = time.monotonic() + 30
    while not os.path.exists(bus):
        if time.monotonic() > end or group.poll() is not None:
            group.kill()
            raise RuntimeError("the session bus did not start")
        time.sleep(0.05)
    spawn(["pipewire"])
    spawn(["wireplumber"])
    spawn(["pipewire-pulse"])
    env = _client_env()
    env["PULSE_SERVER"] = "unix:" + os.path.join(run, "pulse", "native")
    _wait_ready(group, env, "PipeWire")
    for argv in (["pactl", "load-module", "module-null-sink", "sink_name=out", "rate=44100"],
                 ["pactl", "set-default-sink", "out"]):
        subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
    # The sink is there once WirePlumber has taken it in as the default.
    while b"Default Sink: out" not in subprocess.run(["pactl", "info"], env=env,
                                                      capture_output=True).stdout:
        if time.monotonic() > end or group.poll() is not None:
            group.kill()
            raise RuntimeError("PipeWire's null sink did not come")
        time.sleep(0.05)
    return group, env
