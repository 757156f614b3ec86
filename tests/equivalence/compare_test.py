#!/usr/bin/env python3
"""The comparison of two runs (equivalence.py) on small made-up runs: what it must
pass and what it must fail, each on the stream where the difference lies."""

from __future__ import annotations

import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import equivalence as eq  # noqa: E402


def run(name: str, end: float = 10.0, lines=None, frames=None, led=None, duty=None) -> eq.Run:
    r = eq.Run(name, end=end)
    r.lines = lines if lines is not None else [(0.5, " banner"), (3.1, " Battery 0 have been inserted  ...")]
    r.frames = frames if frames is not None else [(1.0, "start"), (2.0, "menu")]
    r.signals = {n: [(0.0, "z")] for n in eq.LED_PINS}
    r.signals.update({n: [(0.0, "b0")] for n in eq.PWM_CHANNELS})
    r.signals["PB2"] = led if led is not None else [(0.0, "z"), (1.0, "0"), (2.0, "1")]
    r.signals["charge0_compare"] = duty if duty is not None else [(0.0, "b0"), (3.6, "b111110100")]
    return r


class Compare(unittest.TestCase):
    def test_cases(self):
        host = run("host")
        cases = [
            # (what the arm run shows, the streams that must differ)
            ("the same, times a little apart",
             run("arm", lines=[(0.501, " banner"), (3.13, " Battery 0 have been inserted  ...")]), None),
            ("a line's text", run("arm", lines=[(0.5, " banner"), (3.1, " Battery 1 have been inserted  ...")]),
             "serial lines"),
            ("a line missing", run("arm", lines=[(0.5, " banner")]), "serial lines"),
            ("a line too late", run("arm", lines=[(0.5, " banner"), (3.3, " Battery 0 have been inserted  ...")]),
             "serial lines"),
            ("frames in another order", run("arm", frames=[(1.0, "menu"), (2.0, "start")]), "LCD frames"),
            ("frames at other times only", run("arm", frames=[(1.3, "start"), (2.4, "menu")]), None),
            ("an LED change missing", run("arm", led=[(0.0, "z"), (1.0, "0")]), "PB2"),
            ("another duty", run("arm", duty=[(0.0, "b0"), (3.6, "b111110101")]), "charge0_compare"),
            ("a change just past the other's end",
             run("arm", end=10.02, duty=[(0.0, "b0"), (3.6, "b111110100"), (10.01, "b0")]), None),
            ("a change long past the other's end",
             run("arm", end=12.0, duty=[(0.0, "b0"), (3.6, "b111110100"), (11.5, "b0")]),
             ("charge0_compare", "end of the run")),
            ("an end far from the other's", run("arm", end=11.0), "end of the run"),
        ]
        for what, arm, differs in cases:
            with self.subTest(what):
                failures, _ = eq.compare(host, arm, slow=False, known={})
                streams = [f.split(":")[0] for f in failures]
                expected = [differs] if isinstance(differs, str) else list(differs or ())
                self.assertEqual(streams, expected, failures)

    def test_the_internal_oscillator_allows_nine_times_the_absolute_part(self):
        late = run("arm", lines=[(0.5, " banner"), (3.4, " Battery 0 have been inserted  ...")])
        self.assertTrue(eq.compare(run("host"), late, slow=False, known={})[0])
        self.assertFalse(eq.compare(run("host"), late, slow=True, known={})[0])

    def test_a_stream_known_to_differ_is_shown_and_fails_once_equal(self):
        other = run("arm", frames=[(1.0, "start"), (2.0, "menu 2")])
        known = {"LCD frames": "a cause"}
        failures, report = eq.compare(run("host"), other, slow=False, known=known)
        self.assertEqual(failures, [])
        self.assertTrue(any(line.startswith("known to differ (a cause): LCD frames") for line in report))
        failures, _ = eq.compare(run("host"), run("arm"), slow=False, known=known)
        self.assertEqual(len(failures), 1)
        self.assertIn("marked as known to differ", failures[0])

    def test_outputs_are_read_as_the_tools_write_them(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp)
            (out / "result.txt").write_text('ok: ended by event 6 (line 53) at 19.987103 s\n')
            (out / "serial.log").write_text("[0.556447 s] \n[3.102806 s]  Battery 0 have been inserted  ...\n")
            (out / "screens").mkdir()
            for name, content in [("0000001.000.png", b"a"), ("0000001.500.png", b"a"), ("0000002.000.png", b"b")]:
                (out / "screens" / name).write_bytes(content)
            pins = "".join(f"$var wire 1 {chr(33 + i)} {n} $end\n" for i, n in enumerate(eq.LED_PINS))
            (out / "pins.vcd").write_text(
                f"$timescale 1ns $end\n$scope module cellkeeper $end\n{pins}$upscope $end\n"
                "$enddefinitions $end\n#0\n$dumpvars\nz!\n$end\n#1500000000\n0!\n")
            pwm = "".join(f"$var wire 16 {chr(40 + i)} {n} $end\n" for i, n in enumerate(eq.PWM_CHANNELS))
            (out / "pwm.vcd").write_text(
                f"$timescale 1ns $end\n$scope module cellkeeper $end\n{pwm}$upscope $end\n"
                "$enddefinitions $end\n#0\n$dumpvars\nb0 (\n$end\n#3600000000\nb111110100 (\n")
            r = eq.read_run("host", out)
            (out / "pwm.vcd").unlink()
            with self.assertRaisesRegex(ValueError, "no charge0_compare"):
                eq.read_run("host", out)
        self.assertEqual(r.end, 19.987103)
        self.assertEqual(r.lines, [(0.556447, ""), (3.102806, " Battery 0 have been inserted  ...")])
        self.assertEqual([t for t, _ in r.frames], [1.0, 2.0])  # the repeated frame dropped
        self.assertEqual(r.signals["PB2"], [(0.0, "z"), (1.5, "0")])
        self.assertEqual(r.signals["charge0_compare"], [(0.0, "b0"), (3.6, "b111110100")])


if __name__ == "__main__":
    unittest.main()
