"""Rootful podman for the engine tests, set up as this kind of machine needs it.

The runtime is runc, cgroups are managed by podman itself and no default ulimits are set, in a
containers.conf of the test's own (podman reads the file that CONTAINERS_CONF names), so
nothing in /etc changes. Debian's base image cannot be pulled: it is made once per machine
from the archive with mmdebstrap and kept in podman's store under the name a Dockerfile asks
for. Each test skips (status 77) with a message where it cannot run, never passes silently.
"""
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
BASE_IMAGE = "docker.io/library/debian:bookworm"
CONTAINERS_CONF = """\
[containers]
default_ulimits = []

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
"""


class Engine:
    def __init__(self, name, scratch):
        self.name = name
        conf = os.path.join(scratch, "containers.conf")
        with open(conf, "w") as f:
            f.write(CONTAINERS_CONF)
        self.env = dict(os.environ, CONTAINERS_CONF=conf)

    def say(self, message):
        print(f"{self.name}: {message}", flush=True)

    def fail(self, message):
        self.say(message)
        sys.exit(1)

    def skip(self, message):
        self.say(f"SKIPPED: {message}")
        sys.exit(SKIP)

    def podman(self, *args, check=True, timeout=600):
        done = subprocess.run(["podman", *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout)
        if check and done.returncode != 0:
            self.fail(f"podman {' '.join(args[:3])} failed: {done.stderr.strip()[-3000:]}")
        return done

    def timed(self, what, *args, timeout=900):
        started = time.monotonic()
        done = self.podman(*args, check=False, timeout=timeout)
        seconds = time.monotonic() - started
        if done.returncode != 0:
            if not has_route_out():
                self.skip(f"{what} failed with no route out of this network namespace: the "
                          "Debian archive is out of reach")
            self.fail(f"{what} failed: {(done.stdout + done.stderr).strip()[-3000:]}")
        self.say(f"{what}: {seconds:.1f} s")
        return done

    def exists(self, image):
        return self.podman("image", "exists", image, check=False).returncode == 0

    def ensure_base_image(self):
        """Debian 12 minbase under the name Dockerfiles ask for, made once per machine."""
        # Tests in other build trees may want it at the same moment.
        with open(os.path.join(tempfile.gettempdir(), "telemetry-base-image.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if self.exists(BASE_IMAGE):
                return
            if not has_route_out():
                self.skip("no base image, and no route out of this network namespace to make "
                          "it from the Debian archive")
            with tempfile.TemporaryDirectory() as scratch:
                tar = os.path.join(scratch, "bookworm.tar")
                started = time.monotonic()
                done = subprocess.run(["mmdebstrap", "--quiet", "--variant=minbase", "bookworm",
                                       tar], capture_output=True, text=True, timeout=900)
                if done.returncode != 0:
                    self.fail(f"mmdebstrap failed: {done.stderr.strip()[-3000:]}")
                self.podman("import", "--quiet", tar, BASE_IMAGE)
                self.say(f"base image made from the archive in {time.monotonic() - started:.1f} s")

    def require_engine(self):
        """Skips unless root with podman, runc and mmdebstrap, and a container can start."""
        if os.geteuid() != 0:
            self.skip("not root: the engine tests run rootful podman")
        missing = [t for t in ("podman", "runc", "mmdebstrap") if shutil.which(t) is None]
        if missing:
            self.skip(f"{' '.join(missing)} not installed (scripts/setup deploy installs them)")
        self.ensure_base_image()
        done = self.podman("run", "--rm", "--network=none", BASE_IMAGE, "true", check=False,
                           timeout=120)
        if done.returncode != 0:
            self.skip(f"the engine cannot start a container here: {done.stderr.strip()[-1000:]}")


def has_route_out():
    done = subprocess.run(["ip", "route", "show", "default"], capture_output=True, text=True)
    return done.returncode == 0 and done.stdout.strip() != ""


def tag(kind):
    """A name of this run's own, so that runs in other build trees do not meet."""
    return f"localhost/telemetry-{kind}-test:{os.getpid()}"
