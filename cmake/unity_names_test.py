#!/usr/bin/env python3
"""The file-local names unity_names.py finds, and the files it keeps apart."""
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import unity_names  # noqa: E402


class UnityNames(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        unity_names._cache.clear()

    def tearDown(self):
        self.dir.cleanup()

    def source(self, name, text):
        path = Path(self.dir.name) / name
        path.write_text(text)
        return str(path)

    def test_what_is_file_local(self):
        cases = [
            ("anonymous function", "namespace a { namespace { int unix_ms() { return 1; } } }", {"unix_ms"}),
            ("anonymous overload with a default", "namespace {\nstd::string cause(int err = errno) { return {}; }\n}", {"cause"}),
            ("anonymous type and alias", "namespace { struct Slot { int x; }; using Rows = std::vector<int>; }", {"Slot", "Rows"}),
            ("anonymous variables", "namespace { constexpr auto kLimit = 5s; std::mutex g_mutex; int a = 1, b = 2; }",
             {"kLimit", "g_mutex", "a", "b"}),
            ("anonymous template", "namespace { template <typename T> T twice(T v) { return v + v; } }", {"twice"}),
            ("static function in a named namespace", "namespace q { static bool blank(std::string_view s) { return s.empty(); } }", {"blank"}),
            ("const at namespace scope", "namespace q { const char* const kPrefix = \"p\"; constexpr int kRows = 3; }", {"kPrefix", "kRows"}),
            ("what is not file-local", "namespace q {\nint exported(int v) { static int calls = 0; return v; }\n"
             "void Road::run() { int local = 1; }\ninline constexpr int kShared = 1;\nstruct Open { static int count(); };\n}", set()),
            ("comments and texts are not code", "// namespace { int hidden() {} }\nconst char* k = \"namespace { int t() }\";", {"k"}),
        ]
        for label, text, names in cases:
            with self.subTest(label):
                unity_names._cache.clear()
                self.assertEqual(unity_names.scan(self.source("a.cpp", text))[0], names)

    def test_files_that_share_a_name_are_kept_apart(self):
        road = self.source("road.cpp", "namespace { std::uint64_t unix_ms() { return 0; }\nint now_ms() { return 1; } }")
        artifacts = self.source("artifacts.cpp", "namespace { std::uint64_t unix_ms(int) { return 0; } }")
        caller = self.source("caller.cpp", "namespace q { void f() { now_ms(); } }")
        plain = self.source("plain.cpp", "namespace q { int unix_ms_of() { return 2; } }")
        sources = [road, artifacts, caller, plain]
        skip = unity_names.to_skip(sources)
        kept = [s for s in sources if s not in skip]
        # road's name meets both others: keeping it out alone leaves them apart.
        self.assertEqual(skip, {road})
        self.assertFalse([(a, b) for a in kept for b in kept if a < b and unity_names.shared(a, b)])
        stamp = str(Path(self.dir.name) / "stamp")
        self.assertEqual(unity_names.main(["", "check", stamp, artifacts, plain]), 0)
        self.assertEqual(unity_names.main(["", "check", stamp, road, plain, artifacts]), 1)

if __name__ == "__main__":
    unittest.main()
