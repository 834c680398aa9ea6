"""What a soak run prints: a process's resident memory and open descriptors, one line
per cycle, and the summary at the end."""
import os
from collections import Counter


def process_figures(pid):
    """(VmRSS in kB, open descriptors) of a running process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as status:
            rss = next((int(line.split()[1]) for line in status if line.startswith("VmRSS:")), None)
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, ValueError):
        return None
    return None if rss is None else (rss, fds)


def _figures_text(figures):
    return ", ".join(f"{who} {rss / 1024:.1f} MB {fds} fd" for who, (rss, fds) in figures.items()) or "none taken"


def cycle_line(cycle, total):
    what = cycle.outcome if cycle.cause is None else f"{cycle.outcome}: {cycle.cause}"
    return (f"cycle {cycle.index}/{total} [{cycle.kind}] {what}; {cycle.seconds:.1f} s; "
            f"servers left {len(cycle.left)}; {_figures_text(cycle.figures)}"
            + "".join(f"\n    {note}" for note in cycle.notes))


def summary(cycles, skipped, seed):
    """The closing lines, from every cycle's record; skipped: {kind: cycles it was drawn and not injected}."""
    outcomes = Counter(c.outcome for c in cycles)
    kinds = Counter(c.kind for c in cycles)
    causes = Counter(c.cause for c in cycles if c.outcome == "stalled")
    failures = [c for c in cycles if c.outcome == "failed"]
    left = sum(len(c.left) for c in cycles)
    measured = [c for c in cycles if c.figures]
    lines = [f"soak summary (seed {seed}): {len(cycles)} cycles, {outcomes['completed']} completed, "
             f"{outcomes['stalled']} stalled, {len(failures)} failed; servers left behind: {left}",
             "faults: " + ", ".join(f"{kind} {count}" for kind, count in sorted(kinds.items()))
             + "".join(f"; {kind} skipped {count} ({why})" for kind, (count, why) in sorted(skipped.items()))]
    lines += [f"stall x{count}: {cause}" for cause, count in causes.most_common()]
    lines += [f"failed cycle {c.index} [{c.kind}]: {c.cause}" for c in failures]
    if measured:
        lines.append(f"first cycle ({measured[0].index}): {_figures_text(measured[0].figures)}")
        lines.append(f"last cycle ({measured[-1].index}): {_figures_text(measured[-1].figures)}")
    return "\n".join(lines)
