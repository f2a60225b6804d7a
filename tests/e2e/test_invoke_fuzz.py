"""A fuzz of the raw invoke function from a page, with the web-process extension built under
AddressSanitizer and UBSan: every call settles, the page's process lives on, and the sanitizers
report nothing.

The sanitized extension is the test configuration KORRIN_SANITIZE_WEBEXT. When the program under
test comes from a build with it on, that build is used. Otherwise the test builds the extension in
that configuration in a build folder of its own beside the program's (`sanitized-webext`, which a
build with the tests makes as well, so that here it is only found up to date) and runs the same
program from there: the program itself does not depend on how its extension was built, and it
loads the extension of the build folder it lies in."""

import os
import re
import shutil
import subprocess
import unittest
from pathlib import Path

from harness import DUNMERE, Session

CALLS = int(os.environ.get("KORRIN_FUZZ_CALLS", "1500"))


def cache_value(build, key):
    cache = build / "CMakeCache.txt"
    if not cache.exists():
        return None
    match = re.search(rf"^{key}:[A-Z]+=(.*)$", cache.read_text(), re.M)
    return match.group(1) if match else None


def sanitized_program():
    program = Path(DUNMERE).resolve()
    build = program.parent
    if cache_value(build, "KORRIN_SANITIZE_WEBEXT") == "ON":
        return program
    source = cache_value(build, "CMAKE_HOME_DIRECTORY")
    if source is None:
        raise unittest.SkipTest(f"{program} does not lie in a build folder")
    variant = build / "sanitized-webext"
    subprocess.run(["cmake", "-S", source, "-B", str(variant), "-DKORRIN_SANITIZE_WEBEXT=ON", "-DKORRIN_TESTS=OFF",
                    f"-DCMAKE_BUILD_TYPE={cache_value(build, 'CMAKE_BUILD_TYPE') or 'RelWithDebInfo'}"],
                   check=True, stdout=subprocess.DEVNULL)
    # As many jobs as the cores this test was given (taskset, a container's cpuset), not the machine's.
    subprocess.run(["cmake", "--build", str(variant), "--target", "korrin-webext", f"-j{len(os.sched_getaffinity(0))}"],
                   check=True, stdout=subprocess.DEVNULL)
    copy = variant / "dunmere"
    copy.unlink(missing_ok=True)
    try:
        os.link(program, copy)
    except OSError:
        shutil.copy2(program, copy)
    return copy


def runtime(name):
    path = subprocess.run(["gcc", f"-print-file-name={name}"], capture_output=True, text=True, check=True).stdout.strip()
    if not os.path.isabs(path):
        raise unittest.SkipTest(f"no {name} here")
    return path


class InvokeFuzzTest(unittest.TestCase):
    def test_the_raw_invoke_function_survives_hostile_values_under_the_sanitizers(self):
        program = sanitized_program()
        with Session() as s:
            # The web process is not instrumented: the runtimes go in first, and the checks that
            # would judge WebKit's own allocations are off.
            env = {
                "LD_PRELOAD": f"{runtime('libasan.so')} {runtime('libubsan.so')}",
                "ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0:alloc_dealloc_mismatch=0:"
                                "detect_odr_violation=0:halt_on_error=1",
                "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
            }
            root = s.web_root("fuzz", config={"seed": 20261216, "calls": CALLS})
            shell = s.start_shell(root=root, extra_env=env, program=program)
            def found():
                """What the sanitizers wrote; the web processes share the shell's output."""
                log = shell.log()
                at = [m.start() for m in re.finditer(r"runtime error:|ERROR: AddressSanitizer|SUMMARY: ", log)]
                return log[at[0]:at[0] + 4000] if at else ""

            try:
                s.collector.wait("progress")
                maps = self.web_process_maps(shell)
                self.assertIn(str(program.parent / "webext" / "korrin-webext.so"), maps,
                              "the web process runs the sanitized extension")
                self.assertIn("libasan", maps)
                done = s.collector.wait("fuzz-done", timeout=480)
            except AssertionError as e:
                raise AssertionError(f"{e}; the sanitizers reported {found()}") from None
            counts = done["counts"]
            self.assertEqual(counts["timeout"], 0, counts)
            self.assertEqual(counts["no promise"], 0, counts)
            self.assertEqual(counts["threw"], 0, "every failure rejects the call's promise")
            self.assertEqual(sum(counts.values()), CALLS, counts)
            self.assertGreater(counts["rejected"], CALLS // 2, counts)
            self.assertGreater(counts["resolved"], 0, counts)
            self.assertEqual(done["polluted"], "main", "a page that replaced the intrinsics still gets answers")
            self.assertEqual(done["last"], "main")
            self.assertEqual(found(), "", "the sanitizers found nothing")
            self.assertIsNone(shell.proc.poll(), "the shell runs on")

    def web_process_maps(self, shell):
        """The memory maps of the shell's web processes, joined."""
        maps = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                stat = Path(f"/proc/{pid}/stat").read_text()
                cmd = Path(f"/proc/{pid}/cmdline").read_bytes()
            except OSError:
                continue
            if b"WebKitWebProcess" in cmd and int(stat.rsplit(")", 1)[1].split()[1]) == shell.pid:
                maps.append(Path(f"/proc/{pid}/maps").read_text())
        return "".join(maps)


if __name__ == "__main__":
    unittest.main()
