#!/usr/bin/env python3
"""The layer check refuses a planted include that climbs the table and accepts the allowed ones."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_refused(self):
        cases = [
            ("platform/net/a.cpp", '#include "foundation/promises/promise.h"\n'),
            ("foundation/utilities/a.h", '#include "net/fetcher/fetcher.h"\n'),
            ("services/crash/a.cpp", '#include "app/data/features/account.h"\n'),
            ("net/fetcher/a.cpp", '#include "signin/core/auth.h"\n'),
            ("tools/catalogue-server/a.cpp", '#include "app/data/import/pl_parser.h"\n'),
            ("widgets/progress/a.cpp", '#include "foundation/promises/promise.h"\n'),
            ("app/data/a.cpp", '#include "fuzz/replay.h"\n'),
            ("tests/app/a_test.cpp", '#include "fuzz/replay.h"\n'),
            ("app/data/records/a.cpp", '#include "app/data/features/account.h"\n'),
            ("app/data/wire/a.h", '#include "app/data/controller/books_data_controller.h"\n'),
            ("app/data/controller/a.cpp", '#include "app/data/features/src/chapter_check.h"\n'),
            ("tests/app/a_test.cpp", '#include "app/data/records/src/record_fields.h"\n'),
        ]
        for path, text in cases:
            with self.subTest(path=path):
                result = run({path: "// x\n" + text})
                self.assertEqual(1, result.returncode, result.stdout)
                self.assertIn(f"{path}:2:", result.stdout)

    def test_allowed(self):
        tree = {
            "platform/net/a.cpp": '#include "platform/foundation/value.h"\n#include "local.h"\n',
            "foundation/promises/a.cpp": '#include "platform/dispatch/queue.h"\n',
            "services/crash/a.cpp": '#include "net/fetcher/fetcher.h"\n',
            "analytics/engine/a.cpp": '#include "services/core/app.h"\n',
            "app/data/a.cpp": '#include "signin/core/auth.h"\n#include "widgets/progress/hud.h"\n',
            "fuzz/a.cpp": '#include "app/data/import/pl_parser.h"\n',
            "tests/app/a_test.cpp": '#include "tools/catalogue-server/server.h"\n',
            "app/data/controller/a.cpp": '#include "app/data/features/account.h"\n#include "app/data/records/pl_book.h"\n',
            "app/data/features/src/b.cpp": '#include "app/data/features/src/chapter_check.h"\n',
        }
        result = run(tree)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
