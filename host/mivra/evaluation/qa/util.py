"""The built-in test sets, kept as JSON files in ``DATASET_DIR``."""
from __future__ import annotations

import json
from dataclasses import dataclass
from pathlib import Path
from typing import List

DATASET_DIR = Path(__file__).resolve().parent / "dataset"


@dataclass(frozen=True)
class TestSetInfo:
    filename: str
    name: str
    size: int


def get_test_set_infos() -> List[TestSetInfo]:
    """One record per test-set file of ``DATASET_DIR``, ordered by file name."""
    infos = []
    for path in sorted(DATASET_DIR.glob("*.json")):
        with open(path) as f:
            data = json.load(f)
        infos.append(TestSetInfo(path.name, str(data.get("name", path.stem)), len(data.get("cases", []))))
    return infos
