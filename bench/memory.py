"""Peak memory of each engine phase, measured in a fresh child process per phase: the child's
peak resident size during the phase minus its resident size just before it (image loaded,
engine and whatever the phase starts from already built). The kernel's peak is reset right
before the phase, so earlier transients (imports, building the inputs) cannot hide it; where
that reset is not allowed the child's maximum resident size from getrusage stands in.
Run as a script, this file is the child."""
import json
import os
import resource
import subprocess
import sys

import numpy as np

PHASES = ("RegionManagement(array)", "Create2DArrayFromNumpy", "RegionManagement(rows)",
          "regionGeneration()", "regionGeneration2(4, 4)", "writeJSON()", "writeImage()",
          "removeSmallObjs(50, 50)")
LIST_PHASES = ("Create2DArrayFromNumpy", "RegionManagement(rows)", "writeImage()")


def peak_bytes_per_pixel(image_path: str, phase: str, pixels: int) -> float:
    done = subprocess.run([sys.executable, __file__, image_path, phase], check=True,
                          stdout=subprocess.PIPE, text=True)
    # The engine's own progress lines come through the same pipe.
    line = [x for x in done.stdout.splitlines() if x.startswith('{"baseline_kib"')][-1]
    report = json.loads(line)
    return (report["peak_kib"] - report["baseline_kib"]) * 1024 / pixels


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")  # resets the peak resident size (VmHWM)
        return True
    except OSError:
        return False


def _baseline_kib() -> tuple[int, bool]:
    if _reset_peak():
        return _status_kib("VmRSS"), True
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, False  # KiB on Linux


def _peak_kib(reset: bool) -> int:
    return _status_kib("VmHWM") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def _prepare(img, phase: str):
    """Builds what the phase starts from and returns the phase as a call."""
    import Blobscope as bs

    if phase == "RegionManagement(array)":
        return lambda: bs.RegionManagement(img)
    if phase == "Create2DArrayFromNumpy":
        return lambda: bs.Create2DArrayFromNumpy(img)
    if phase == "RegionManagement(rows)":
        rows = bs.Create2DArrayFromNumpy(img)
        return lambda: bs.RegionManagement(rows)
    engine = bs.RegionManagement(img)
    if phase == "regionGeneration()":
        return engine.regionGeneration
    if phase == "regionGeneration2(4, 4)":
        return lambda: engine.regionGeneration2(4, 4)
    engine.regionGeneration()
    return {"writeJSON()": engine.writeJSON, "writeImage()": engine.writeImage,
            "removeSmallObjs(50, 50)": lambda: engine.removeSmallObjs(50, 50)}[phase]


def _child(image_path: str, phase: str) -> None:
    img = np.load(image_path)  # read whole, without the peak of generating it
    call = _prepare(img, phase)
    baseline, reset = _baseline_kib()
    result = call()
    peak = _peak_kib(reset)
    del result
    sys.stdout.flush()
    os.write(1, (json.dumps({"baseline_kib": baseline, "peak_kib": peak}) + "\n").encode())


if __name__ == "__main__":
    _child(sys.argv[1], sys.argv[2])
