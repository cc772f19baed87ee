"""The README's table of drop reasons against the sources: every `reason` label the service can
count is listed, and every log event named beside one is a message the service writes."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = sorted((ROOT / "vellumtide-translator" / "src").glob("*.cpp"))

# A label given to one of the three counters that carry `reason`, or through the envelope
# handler's parse_error helper.
COUNTED = re.compile(r'(?:DROPPED_TOTAL|PARSE_ERRORS_TOTAL)\.with\(\{(?:[^{}"]*,\s*)?'
                     r'"([a-z0-9_]+)"\}\)|parse_error\([^,()]+,\s*"([a-z0-9_]+)"\)')
ROW = re.compile(r'^\| `…_(\w+)` \| "([a-z0-9_]+)" \| [^|]+ \| (.+?) \|$', re.M)


def counted_reasons():
    reasons = set()
    for path in SOURCES:
        for match in COUNTED.finditer(path.read_text()):
            reasons.add(match.group(1) or match.group(2))
    return reasons


def test_every_counted_reason_is_listed_with_its_log_event():
    readme = (ROOT / "README.md").read_text()
    rows = ROW.findall(readme)
    code = counted_reasons()
    assert "frame_too_large" in code
    assert {reason for _, reason, _ in rows} == code
    sources = "".join(path.read_text() for path in SOURCES)
    for metric, reason, log_event in rows:
        assert metric.upper() in sources, reason
        if log_event != "none":
            message = re.fullmatch(r'(?:DEBUG|INFO|WARN|ERROR) "(.+)"', log_event).group(1)
            assert f'"{message}"' in sources, reason
