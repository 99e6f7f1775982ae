#!/usr/bin/env python3
"""Tests of scripts/check-includes: a tiny fixture tree for the rules, and a
scratch copy of the real tree with upward includes planted in it."""

import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECKER = os.path.join(ROOT, "scripts", "check-includes")


def load_checker():
    loader = importlib.machinery.SourceFileLoader("check_includes", CHECKER)
    spec = importlib.util.spec_from_loader("check_includes", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


ci = load_checker()

# A small house: base -> api -> low -> mid -> top, with a side floor `wire` on
# api, and `server` on top and wire. A call may spread over lines, and a
# commented-out call must not count.
FIXTURE_CMAKE = """
function(kvl_library name)
endfunction()
kvl_library(kvl_api DIRS src/api DEPS kvl_base)
kvl_library(kvl_low DIRS src/low DEPS kvl_api)
kvl_library(kvl_mid DIRS src/mid
  DEPS kvl_low)
kvl_library(kvl_top DIRS src/top DEPS kvl_mid)
kvl_library(kvl_wire DIRS src/wire DEPS kvl_api)
# kvl_library(kvl_old DIRS src/top/old DEPS kvl_api)
kvl_library(kvl_server DIRS src/server DEPS kvl_top kvl_wire)
"""

FIXTURE_FILES = [
    "src/base.h", "src/base.cpp", "src/main.cpp",
    "src/api/json.h", "src/low/store.h", "src/mid/eng.h", "src/mid/eng.cpp",
    "src/top/old/x.h", "src/top/search.h", "src/wire/net.h",
    "src/server/routes.h", "src/server/dialects/kit.h",
    "src/server/qdrant/a.cpp", "src/server/qdrant/a.h",
    "src/server/chroma/where.cpp", "src/server/chroma/b.cpp",
    "src/server/pinecone/filter.h", "src/server/pinecone/other.h",
]


def make_tree(root, cmake=FIXTURE_CMAKE, files=FIXTURE_FILES):
    with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
        f.write(cmake)
    for rel in files:
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#pragma once\n")


def add_include(root, rel, inc):
    with open(os.path.join(root, rel), "a") as f:
        f.write(f'#include "{inc}"\n')


class Rules(unittest.TestCase):
    # (including file, include as written, expected fragment of the problem
    # line, or None when the include is allowed)
    CASES = [
        # Down and sideways-free includes pass, transitively and to base.
        ("src/top/search.h", "mid/eng.h", None),
        ("src/top/search.h", "api/json.h", None),
        ("src/top/search.h", "base.h", None),
        ("src/mid/eng.cpp", "low/store.h", None),
        ("src/server/routes.h", "wire/net.h", None),
        ("src/main.cpp", "server/routes.h", None),
        ("src/mid/eng.cpp", "eng.h", None),  # a header beside the file
        ("src/mid/eng.cpp", "no/such.h", None),  # not ours: the compiler's business
        # Upward: a floor above, base to api, one floor up.
        ("src/mid/eng.cpp", "top/search.h", "includes \"top/search.h\" of floor kvl_top, which is not below kvl_mid"),
        ("src/base.cpp", "api/json.h", "of floor kvl_api, which is not below kvl_base"),
        ("src/low/store.h", "mid/eng.h", "of floor kvl_mid, which is not below kvl_low"),
        # Sideways between floors neither of which stands on the other.
        ("src/wire/net.h", "mid/eng.h", "of floor kvl_mid, which is not below kvl_wire"),
        ("src/mid/eng.h", "wire/net.h", "of floor kvl_wire, which is not below kvl_mid"),
        # The commented-out floor is not a floor: its folder belongs to top.
        ("src/mid/eng.h", "top/old/x.h", "of floor kvl_top"),
        # Nobody includes main.
        ("src/server/routes.h", "main.cpp", "of src/main.cpp"),
        # Dialects: the kit and the server are fine, a sibling never is (not
        # even the pairs that once shared code before the kit held it).
        ("src/server/qdrant/a.cpp", "server/dialects/kit.h", None),
        ("src/server/qdrant/a.cpp", "server/qdrant/a.h", None),
        ("src/server/qdrant/a.cpp", "server/routes.h", None),
        ("src/server/chroma/where.cpp", "server/pinecone/filter.h", "dialect chroma includes \"server/pinecone/filter.h\" of dialect pinecone"),
        ("src/server/chroma/where.cpp", "server/pinecone/other.h", "dialect chroma includes \"server/pinecone/other.h\" of dialect pinecone"),
        ("src/server/chroma/b.cpp", "server/pinecone/filter.h", "dialect chroma includes"),
        ("src/server/qdrant/a.cpp", "server/chroma/where.cpp", "dialect qdrant includes"),
    ]

    def test_each_include(self):
        for rel, inc, want in self.CASES:
            with self.subTest(file=rel, include=inc), tempfile.TemporaryDirectory() as root:
                make_tree(root)
                add_include(root, rel, inc)
                problems, _, _ = ci.check(root)
                if want is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertTrue(problems[0].startswith(rel + ":"), problems[0])
                    self.assertIn(want, problems[0])

    def test_file_outside_every_floor_fails(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, files=FIXTURE_FILES + ["src/stray/x.cpp"])
            problems, _, _ = ci.check(root)
            self.assertEqual(problems, ["src/stray/x.cpp: in no floor of CMakeLists.txt"])

    def test_exit_status_and_every_problem_named(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root)
            self.assertEqual(run_checker(root).returncode, 0)
            add_include(root, "src/mid/eng.cpp", "top/search.h")
            add_include(root, "src/base.cpp", "api/json.h")
            out = run_checker(root)
            self.assertEqual(out.returncode, 1)
            self.assertIn("src/mid/eng.cpp: includes", out.stdout)
            self.assertIn("src/base.cpp: includes", out.stdout)
            self.assertIn("2 include(s) break the floors", out.stdout)


def run_checker(root):
    return subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)


class RealTree(unittest.TestCase):
    """A scratch copy of this repository's src/ and CMakeLists.txt: clean it
    passes; each planted upward include fails, naming the file."""

    # (file to plant in, header it includes, floor named in the problem)
    PLANTS = [
        ("src/engine/local/optimize.cpp", "search/executor.h", "kvl_search"),
        ("src/sync.cpp", "api/jsonutil.h", "kvl_api"),
        ("src/store/zvec.cpp", "index/mapping.h", "kvl_index"),
        ("src/transport/client.cpp", "cluster/cluster.h", "kvl_cluster"),
        ("src/oprecord/record.cpp", "engine/local.h", "kvl_engine"),
        ("src/index/metastore.cpp", "engine/local.h", "kvl_engine"),
        ("src/search/planner.cpp", "server/routes.h", "kvl_server"),
        ("src/server/qdrant/router.cpp", "server/chroma/internal.h", "dialect chroma"),
    ]

    def test_scratch_copy(self):
        with tempfile.TemporaryDirectory() as root:
            shutil.copy(os.path.join(ROOT, "CMakeLists.txt"), root)
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(root, "src"))
            problems, files, _ = ci.check(root)
            self.assertEqual(problems, [])
            self.assertGreater(files, 100)
            for rel, inc, _ in self.PLANTS:
                self.assertTrue(os.path.isfile(os.path.join(root, rel)), rel)
                add_include(root, rel, inc)
            problems, _, _ = ci.check(root)
            self.assertEqual(len(problems), len(self.PLANTS), problems)
            for (rel, inc, floor), line in zip(sorted(self.PLANTS), sorted(problems)):
                self.assertTrue(line.startswith(f'{rel}: '), line)
                self.assertIn(f'"{inc}"', line)
                self.assertIn(floor, line)


if __name__ == "__main__":
    unittest.main()
