"""Generated C against the reference evaluator on random valid systems and legal mappings."""

import shutil

import pytest

import differential

# A few hundred programs: every seed gives one system and up to three mappings.
SEEDS = range(250)


@pytest.mark.skipif(not shutil.which("gcc"), reason="needs a C compiler")
def test_generated_programs_compute_what_the_equations_say(tmp_path):
    report = differential.run(SEEDS, mappings=3, directory=tmp_path)
    print(report.summary())
    assert not report.findings, "\n\n".join(str(f) for f in report.findings[:5])
    # Most programs must get as far as running, or the test proves nothing.
    assert report.runs >= len(SEEDS), report.summary()
