#!/usr/bin/env python3
"""cellkeeper-sim sweep and sweep-merge, from outside: a small population in every
mode, its rows and summary, the same bytes whatever -j or sharding, each cell a
scenario that `run` re-runs, and the files and options it refuses.

    sweep_test.py CELLKEEPER_SIM SOURCE_DIR
"""
import csv
import pathlib
import subprocess
import sys
import tempfile
import unittest

TOOL = pathlib.Path(sys.argv[1])
SOURCE = pathlib.Path(sys.argv[2])
SWEEP = SOURCE / "tests/simtool/sweeps/small.toml"


def sweep(*args, check=True):
    result = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True,
                            timeout=900)
    if check and result.returncode != 0:
        raise AssertionError(f"{args}: exit {result.returncode}\n{result.stdout}{result.stderr}")
    return result


def rows(folder):
    with open(folder / "cells.csv", newline="") as f:
        return list(csv.DictReader(f))


class Sweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = pathlib.Path(cls.tmp.name)
        cls.out = cls.dir / "j2"
        sweep("sweep", SWEEP, "-j", "2", "--no-progress", "--out", cls.out)
        cls.rows = rows(cls.out)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_cell_a_row_in_its_mode_and_bay(self):
        self.assertEqual([int(r["cell"]) for r in self.rows], list(range(12)))
        modes = ["standard", "fast", "discharge", "resistance"]
        for r in self.rows:
            i = int(r["cell"])
            self.assertEqual(r["mode"], modes[i % 4])
            self.assertEqual(r["bay"], "1" if r["mode"] == "fast" else str(i // 4 % 2))
            self.assertEqual(r["core"], "host")
            self.assertEqual(r["population"], "quick" if i < 8 else "high resistance")
            if i < 8:
                self.assertTrue(300 <= float(r["capacity_mAh"]) <= 400, r)
                self.assertTrue(10 <= float(r["ambient_c"]) <= 40, r)
                self.assertIn(r["state_of_charge"], ("1.05", "1.1"))

    def test_end_reasons_and_measurements_follow_the_cells(self):
        for r in self.rows:
            true = float(r["resistance_true_mohm"])
            accepted = true < 100
            if r["mode"] == "resistance":
                self.assertEqual(r["end_reason"], "measured", r)
                self.assertAlmostEqual(float(r["resistance_measured_mohm"]), true, delta=0.2 * true)
            elif r["mode"] == "discharge":
                self.assertEqual(r["end_reason"], "voltage", r)
                self.assertLess(float(r["charge_in_mAh"]), 0)
            elif accepted:
                self.assertIn(r["end_reason"], ("voltage", "voltage, after the mark"), r)
                self.assertAlmostEqual(float(r["resistance_measured_mohm"]), true, delta=0.2 * true)
                self.assertGreater(float(r["peak_temperature_c"]), float(r["ambient_c"]))
                self.assertEqual(r["false_take_off"], "0", r)
            else:
                self.assertEqual(r["end_reason"], "refused", r)
                self.assertEqual(r["resistance_measured_mohm"], "")

    def test_summary_links_every_cell_to_its_scenario_and_names_the_worst(self):
        page = (self.out / "sweep.html").read_text()
        self.assertIn("<h2>End reasons</h2>", page)
        self.assertNotIn("<script src", page)  # self-contained
        for r in self.rows:
            self.assertIn(f'href="{r["scenario"]}"', page)
            self.assertTrue((self.out / r["scenario"]).is_file())
        worst = sorted(p.name for p in (self.out / "worst").iterdir())
        self.assertTrue(any(n.startswith("refused-cell-") for n in worst), worst)
        self.assertTrue(any(n.startswith("hottest-cell-") for n in worst), worst)
        for name in worst:
            self.assertEqual(sweep("check", self.out / "worst" / name).returncode, 0)

    def test_same_bytes_whatever_the_jobs_or_the_shards(self):
        one = self.dir / "j1"
        sweep("sweep", SWEEP, "-j", "1", "--no-progress", "--out", one)
        shards = [self.dir / f"shard{i}" for i in (1, 2, 3)]
        for i, folder in enumerate(shards, 1):
            sweep("sweep", SWEEP, "--shard", f"{i}/3", "-j", "2", "--no-progress", "--out", folder)
            self.assertEqual(len(rows(folder)), 4)
        merged = self.dir / "merged"
        sweep("sweep-merge", *shards, "--out", merged)
        for folder in (one, merged):
            for name in ("cells.csv", "sweep.html"):
                self.assertEqual((folder / name).read_bytes(), (self.out / name).read_bytes(),
                                 f"{folder.name}/{name}")
        # A slice missing is said, and fails.
        partial = sweep("sweep-merge", shards[0], shards[2], "--out", self.dir / "partial",
                        check=False)
        self.assertEqual(partial.returncode, 1)
        self.assertIn("missing", partial.stderr)

    def test_a_cell_rerun_with_run_ends_the_same_way(self):
        r = next(r for r in self.rows if r["mode"] == "standard" and r["end_reason"] == "voltage")
        out = self.dir / "rerun"
        sweep("run", self.out / r["scenario"], "--no-plot", "--no-screens", "--out", out)
        log = (out / "serial.log").read_text()
        self.assertIn(f"Battery {r['bay']} chargeing over by vol", log)

    def test_refuses_bad_sweeps_and_options(self):
        bad = self.dir / "bad.toml"
        cases = [
            ('seed = 1\n[[population]]\ncells = 2\ncell = { capacity_mAh = { normal = [1, 2] } }\n',
             "bad.toml:4:", "no distribution"),
            ('[[population]]\ncells = 2\ncell = { capacty_mAh = 100 }\n', "capacty_mAh",
             "not a key of a scenario's cell"),
            ('[[population]]\ncells = 2\ncell = { capacity_mAh = { uniform = [5, 1] } }\n',
             "uniform", "low <= high"),
            ('modes = ["trickle"]\n[[population]]\ncells = 2\n', "modes", "standard"),
            ('[[population]]\ncells = 2\ncell = { state_of_charge = 3 }\n', "state_of_charge",
             "out of range"),
        ]
        for text, where, why in cases:
            bad.write_text(text)
            result = sweep("sweep", bad, "--out", self.dir / "never", check=False)
            self.assertEqual(result.returncode, 2, text)
            self.assertIn(where, result.stderr, text)
            self.assertIn(why, result.stderr, text)
            self.assertFalse((self.dir / "never").exists())
        for shard in ("0/2", "3/2", "1/0", "x"):
            result = sweep("sweep", SWEEP, "--shard", shard, "--out", self.dir / "never", check=False)
            self.assertEqual(result.returncode, 2, shard)
        other = self.dir / "other.toml"
        other.write_text(SWEEP.read_text().replace("seed = 7", "seed = 8"))
        o = self.dir / "other"
        sweep("sweep", other, "--first", "1", "--no-progress", "--out", o)
        mixed = sweep("sweep-merge", self.out, o, "--out", self.dir / "mixed", check=False)
        self.assertEqual(mixed.returncode, 2)
        self.assertIn("another sweep", mixed.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
