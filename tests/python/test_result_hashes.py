"""Pinned results: the predictions and saved model files of a fixed set of fits keep their exact
bits, whether the fit runs on one thread or on every processor. Speed work must never move them;
a change meant to change results regenerates pinned_hashes.json (see result_hashes.py)."""

import os

import pytest

import result_hashes
from result_hashes import CASES, REGENERATE

needs_two_processors = pytest.mark.skipif(
    not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
    reason="needs CPU affinity and at least two usable processors")


@pytest.fixture(scope="module")
def all_threads():
    return result_hashes.all_hashes()


@pytest.fixture(scope="module")
def one_thread():
    return result_hashes.one_processor_hashes()


def test_every_case_is_pinned():
    assert sorted(result_hashes.pinned()) == sorted(CASES), (
        f"pinned_hashes.json and the cases differ; regenerate with: {REGENERATE}")


@pytest.mark.parametrize("name", sorted(CASES))
def test_results_match_pinned_hashes(name, all_threads):
    expected = result_hashes.pinned().get(name)
    assert all_threads[name] == expected, (
        f"case {name}: predictions or the saved model changed bits. A change that should keep "
        f"results (speed, memory, refactoring) has a fault. If this change is MEANT to change "
        f"results, regenerate with: {REGENERATE} and commit pinned_hashes.json with it.")


@needs_two_processors
@pytest.mark.parametrize("name", sorted(CASES))
def test_one_thread_gives_the_same_bits(name, all_threads, one_thread):
    assert one_thread[name] == all_threads[name], (
        f"case {name}: a fit on one processor differs from one on all processors; results must "
        f"not depend on the thread count (never regenerate the pinned hashes for this)")
