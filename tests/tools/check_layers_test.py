"""tools/check-layers on small trees: a file that includes or a library that
links what its layer may not is named, and what the layers allow passes."""
import subprocess
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
CHECK = REPO / "tools/check-layers"

# Headers every tree has, each in its own folder.
HEADERS = ("descriptors/unique_fd.h", "platform/klog.h", "ramsweep/shared/run_state.h", "ramsweep/engine/memmain.h",
           "ramsweep/device/keys.h", "ramsweep/screen/framebuffer.h", "ramsweep/controller/controller.h",
           "pkgfeed/feeder.h", "stacker/options.h", "tests/support/files.h", "tools/propd/property_fixture.h")

# file, what it includes, the breach it is (None: allowed)
INCLUDES = (
    ("ramsweep/engine/memmain.cpp", "ramsweep/shared/run_state.h", None),
    ("ramsweep/engine/memmain.cpp", "memmain.h", None),
    ("ramsweep/engine/memmain.cpp", "ramsweep/device/keys.h", "ramsweep/engine/memmain.cpp includes ramsweep/device/keys.h"),
    ("ramsweep/device/keys.cpp", "ramsweep/engine/memmain.h", "ramsweep/device/keys.cpp includes ramsweep/engine/memmain.h"),
    ("ramsweep/screen/framebuffer.cpp", "ramsweep/device/keys.h", None),
    ("ramsweep/shared/run_log.cpp", "ramsweep/screen/framebuffer.h", "run_log.cpp includes ramsweep/screen/framebuffer.h"),
    ("ramsweep/main.cpp", "ramsweep/controller/controller.h", None),
    ("ramsweep/main.cpp", "ramsweep/engine/memmain.h", "ramsweep/main.cpp includes ramsweep/engine/memmain.h"),
    ("platform/klog.cpp", "ramsweep/shared/run_state.h", "platform/klog.cpp includes ramsweep/shared/run_state.h"),
    ("platform/klog.cpp", "descriptors/unique_fd.h", None),
    ("stacker/options.cpp", "descriptors/unique_fd.h", None),
    ("stacker/options.cpp", "platform/klog.h", "stacker/options.cpp includes platform/klog.h"),
    ("pkgfeed/feeder.cpp", "platform/klog.h", None),
    ("pkgfeed/feeder.cpp", "tests/support/files.h", "pkgfeed/feeder.cpp includes tests/support/files.h"),
    ("pkgfeed/feeder.cpp", "tools/propd/property_fixture.h", "includes tools/propd/property_fixture.h"),
    ("descriptors/unique_fd.h", "platform/klog.h", "descriptors/unique_fd.h includes platform/klog.h"),
)

# folder, its CMakeLists.txt, the breach it is (None: allowed)
LINKS = (
    ("ramsweep/screen", "target_link_libraries(ramsweep_screen PUBLIC ramsweep_shared ramsweep_device platform)", None),
    ("ramsweep/screen", "target_link_libraries(ramsweep_screen PUBLIC ramsweep_engine)",
     "ramsweep_screen links ramsweep_engine"),
    ("platform", "target_link_libraries(platform PUBLIC Threads::Threads)", None),
    ("stacker", "target_link_libraries(stacker PRIVATE stacker_core)", None),
    ("stacker", "target_link_libraries(stacker_core PUBLIC\n  platform)", "stacker_core links platform"),
    ("pkgfeed", "target_link_libraries(pkgfeed_feeder PUBLIC test_support)", "pkgfeed_feeder links test_support"),
)


class CheckLayers(unittest.TestCase):
    def check(self, files: dict[str, str]) -> subprocess.CompletedProcess:
        with tempfile.TemporaryDirectory() as root:
            for name in HEADERS:
                Path(root, name).parent.mkdir(parents=True, exist_ok=True)
                Path(root, name).write_text("#pragma once\n")
            for name, text in files.items():
                Path(root, name).parent.mkdir(parents=True, exist_ok=True)
                Path(root, name).write_text(text)
            return subprocess.run([str(CHECK), root], capture_output=True, text=True, timeout=30)

    def assert_verdict(self, got: subprocess.CompletedProcess, breach: str | None):
        if breach is None:
            self.assertEqual((got.returncode, got.stdout), (0, ""))
        else:
            self.assertEqual(got.returncode, 1)
            self.assertEqual(len(got.stdout.splitlines()), 1, got.stdout)
            self.assertIn(breach, got.stdout)

    def test_each_include_against_the_layers(self):
        for name, included, breach in INCLUDES:
            with self.subTest(file=name, includes=included):
                self.assert_verdict(self.check({name: f'#include <cstdio>\n#include "{included}"\n'}), breach)

    def test_each_link_against_the_layers(self):
        for folder, lists, breach in LINKS:
            with self.subTest(folder=folder, lists=lists):
                self.assert_verdict(self.check({f"{folder}/CMakeLists.txt": f"# links\n{lists}\n"}), breach)

    def test_this_tree_keeps_its_layers(self):
        got = subprocess.run([str(CHECK)], capture_output=True, text=True, timeout=60)
        self.assertEqual((got.returncode, got.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
