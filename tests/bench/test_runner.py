"""The benchmark runner: every bench file registers its cases, and a case
runs both sides and lands in the table."""

import os
import pathlib
import subprocess
import sys

RUN = pathlib.Path(__file__).resolve().parents[2] / "bench" / "run.py"


def run(*args):
    return subprocess.run([sys.executable, str(RUN), *args], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, env=dict(os.environ), timeout=600)


def test_every_bench_file_registers():
    result = run("--list")
    assert result.returncode == 0, result.stdout
    assert "platform: vector add float32 (kernel vs torch.add)" in result.stdout
    assert "skipped" not in result.stdout, result.stdout


def test_a_case_lands_in_the_table(tmp_path):
    table = tmp_path / "results.md"
    result = run("-k", "platform: vector add", "--quick", "--repeats", "1", "--out", str(table))
    assert result.returncode == 0, result.stdout
    rows = [line for line in table.read_text().splitlines() if line.startswith("| platform |")]
    assert len(rows) == 1
    ours_ms, torch_ms, ratio = (float(cell) for cell in rows[0].split("|")[3:6])
    assert ours_ms > 0 and torch_ms > 0
    assert abs(ratio - torch_ms / ours_ms) < 0.01 + 0.01 * ratio
