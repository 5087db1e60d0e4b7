#!/usr/bin/env python3
"""Turns the benchmark programs' result lines into the suite's table and plot.

Reads the JSON result lines that scripts/bench collected from one run and
writes a markdown table (each of ours beside its floor and its peers, as a
ratio, against the target) and a PNG of the same ratios. Every ratio pairs
figures from the same run.
"""

import argparse
import json
import os
import statistics
import sys

# Each comparison: (row label, ours, baseline, baseline label, sense, target).
# sense "floor-latency": ratio = ours / baseline, lower is better, target is a ceiling.
# sense "faster": ratio = baseline / ours (latency), target is a floor.
# sense "rate": ratio = ours / baseline (throughput), target is a floor.
COMPARISONS = [
    ("Liveness: CommandPing", "ping.ours", "ping.floor",
     "floor: 28 B + 28 B over a Unix socket", "floor-latency", 1.3),
    ("", "ping.ours", "ping.qga", "qemu-ga guest-ping", "faster", 2.0),
    ("Short command: CommandRun /bin/true", "true.ours", "true.floor",
     "floor: posix_spawn + waitpid", "floor-latency", 1.15),
    ("", "true.ours", "true.qga", "qemu-ga guest-exec + status polls", "faster", 2.0),
    ("", "true.ours", "true.ssh", "ssh true over a master connection", "faster", None),
    ("Output: 1 GiB to the last callback", "stream.ours", "stream.floor",
     "floor: Unix socket, 8 KiB records", "rate", 1.0),
    ("", "stream.ours", "stream.pipe", "pipe, 8 KiB records (reference)", "rate", None),
    ("", "stream.ours", "stream.command-pipe",
     "the command's pipe alone: 64 KiB writes, 256 KiB pipe read a pipe-full at a time (reference)", "rate", None),
    ("", "stream.ours", "stream.qga", "qemu-ga captured output (base64, capped)", "rate", 20.0),
    ("", "stream.ours", "stream.ssh", "ssh, output of the same program", "rate", 3.0),
    ("Files: get of 1 GiB of random bytes", "transfer.get", "transfer.cat",
     "run -- cat of a text file of that size", "rate", 0.8),
    ("", "transfer.get.null", "transfer.cat", "get into /dev/null, against that cat (reference)", "rate", None),
    ("", "transfer.get", "get.qga", "qemu-ga guest-file-read of 64 MiB, 1 MiB a call (base64)", "rate", 10.0),
    ("Files: put of 1 GiB of random bytes", "transfer.put", "transfer.cat",
     "run -- cat of a text file of that size (reference)", "rate", None),
    ("", "transfer.put", "put.qga", "qemu-ga guest-file-write of 64 MiB, 1 MiB a call (base64)", "rate", 10.0),
    ("Run options: /bin/true with --env and --cwd", "transfer.true.options", "transfer.true.plain",
     "a plain run of /bin/true", "floor-latency", 1.05),
    # Ansible through the connection plugin: the playbook's tasks, from the
    # first task's start to the run's end (Benchmarks/ansible); the guests
    # listed by the inventory plugin qv.guest.targets.
    ("Ansible: 50 raw /bin/true tasks on 16 host-process guests (qv.guest.targets), 16 forks", "ansible.raw.qv",
     "ansible.raw.local", "the same playbook, connection: local", "floor-latency", 1.3),
    ("", "ansible.raw.qv", "ansible.raw.ssh", "ssh to 16 loopback addresses, ControlPersist", "faster", 2.0),
    ("", "ansible.raw.qv", "ansible.raw.floor", "the engine alone: a connection that runs nothing (reference)",
     "floor-latency", None),
    ("", "ansible.raw.floor", "ansible.raw.ssh",
     "the engine alone against ssh: the most any connection could gain on ssh (reference)", "faster", None),
    ("Ansible: 20 command /bin/true module tasks on the 16, pipelining", "ansible.command.qv",
     "ansible.command.local", "the same playbook, connection: local", "floor-latency", 1.2),
    ("", "ansible.command.qv", "ansible.command.ssh", "ssh, ControlPersist", "faster", 1.0),
    ("", "ansible.command.qv", "ansible.command.floor",
     "the engine alone: a connection that runs nothing (reference)", "floor-latency", None),
    ("Ansible: copy of a 100 MiB file to one guest", "ansible.copy.qv", "ansible.copy.ssh",
     "ssh, ControlPersist", "faster", 1.0),
]

SCALE_RUNS = [1, 4, 16, 64]
MEMORY_MARGIN_KIB = 1024
# The runner's stated bound per link (LinkSession.h: LinkBoundBytes, about
# 360 KiB) and room for the allocator, for hosts that ping and never read.
RUNNER_LINK_BOUND_KIB = 360
RUNNER_FLOOD_SLACK_KIB = 8 * 1024
# Unattached connections: the runner holds at most 64 of them, a few KiB each.
RUNNER_UNATTACHED_MARGIN_KIB = 4 * 1024


def merge_entries(entries):
    """One entry for several measurements of one name: its median and p99
    the medians of theirs, n their sum, each one's median kept as "rounds";
    a skipped one stands for all."""
    skipped = [entry for entry in entries if "skipped" in entry]
    if skipped:
        return skipped[0]
    merged = dict(entries[0])
    merged["rounds"] = [entry["median"] for entry in entries]
    merged["median"] = statistics.median(merged["rounds"])
    merged["p99"] = statistics.median(entry["p99"] for entry in entries)
    merged["n"] = sum(entry["n"] for entry in entries)
    return merged


def load(path):
    """Result lines by name. A name measured in several rounds (scripts/bench
    repeats each group of ours and its baselines, so that a change in the
    machine's load touches both alike) becomes one entry whose median and p99
    are the medians over the rounds, keeping each round's median for the
    paired ratios."""
    rounds = {}
    with open(path, encoding="utf-8") as stream:
        for number, line in enumerate(stream, 1):
            line = line.strip()
            if not line:
                continue
            try:
                entry = json.loads(line)
            except json.JSONDecodeError as error:
                sys.exit(f"{path}:{number}: not a result line ({error}): {line[:120]}")
            rounds.setdefault(entry["name"], []).append(entry)
    return {name: merge_entries(entries) for name, entries in rounds.items()}


def figure(entry):
    if entry is None:
        return "not run", "", ""
    if "skipped" in entry:
        return "skipped", "", ""
    unit = entry["unit"]
    return f"{number(entry['median'])} {unit}", f"{number(entry['p99'])} {unit}", entry["n"]


def number(value):
    """Four significant digits, never in exponent form."""
    return f"{value:,.0f}" if value >= 1000 else f"{value:.4g}"


def size_text(count):
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if count >= size and count % size == 0:
            return f"{count // size} {unit}"
    return f"{count} B"


def round_ratios(ours, base, sense):
    """The ratio of each round, paired round by round when both were
    measured in the same rounds; else the one ratio of the medians."""
    if ours is None or base is None or "skipped" in ours or "skipped" in base:
        return []
    pairs = list(zip(ours["rounds"], base["rounds"]))
    if len(ours["rounds"]) != len(base["rounds"]):
        pairs = [(ours["median"], base["median"])]
    if sense == "faster":
        return [b / o for o, b in pairs]
    return [o / b for o, b in pairs]


def meets(ratio, sense, target):
    return ratio <= target if sense == "floor-latency" else ratio >= target


def verdict(ratios, sense, target):
    """Met on the median ratio; where there were several rounds, also how
    many of them met it, so a target met only by the median shows."""
    if target is None or not ratios:
        return "", None
    met = meets(statistics.median(ratios), sense, target)
    text = "yes" if met else "**no**"
    if len(ratios) > 1:
        rounds_met = sum(meets(ratio, sense, target) for ratio in ratios)
        text += " (every round)" if rounds_met == len(ratios) else f" ({rounds_met} of {len(ratios)} rounds)"
    return text, met


def spread_text(ratios, sense):
    """min / median / max of the per-round ratios, worst first."""
    if len(ratios) < 2:
        return "one round" if ratios else ""
    low, mid, high = min(ratios), statistics.median(ratios), max(ratios)
    if sense == "floor-latency":
        low, high = high, low  # for a ceiling the worst round is the highest
    return f"{low:.2f} / {mid:.2f} / {high:.2f}"


def describe_ratio(ratio, sense):
    if ratio is None:
        return "n/a"
    if sense == "floor-latency":
        return f"{ratio:.2f} x floor"
    if sense == "faster":
        return f"{ratio:.2f} x faster"
    return f"{ratio:.3g} x"


def describe_target(sense, target):
    if target is None:
        return ""
    if sense == "floor-latency":
        return f"<= {target:g} x"
    if sense == "faster":
        return f">= {target:g} x faster"
    return f">= {target:g} x"


def difference_spread(ours, base, unit):
    """min / median / max of ours minus its baseline, round by round."""
    if len(ours["rounds"]) < 2 or len(ours["rounds"]) != len(base["rounds"]):
        return "one round"
    differences = [o - b for o, b in zip(ours["rounds"], base["rounds"])]
    return (f"{min(differences):+.1f} / {statistics.median(differences):+.1f} / "
            f"{max(differences):+.1f} {unit}")


def build_rows(results, cores):
    """Rows of the table and points of the plot: (label, advantage, target advantage, met)."""
    rows = []
    points = []
    for label, ours_name, base_name, base_label, sense, target in COMPARISONS:
        ours, base = results.get(ours_name), results.get(base_name)
        ratios = round_ratios(ours, base, sense)
        ratio = statistics.median(ratios) if ratios else None
        met_text, met = verdict(ratios, sense, target)
        if base is not None and "skipped" in base:
            base_label += f" (skipped: {base['skipped']})"
        elif base is not None and base.get("bytes") and base_name != "stream.floor" and base["kind"] == "rate":
            base_label += f", {size_text(base['bytes'])}"
        o_med, o_p99, _ = figure(ours) if label else ("", "", "")
        b_med, b_p99, b_n = figure(base)
        rows.append([label, o_med, o_p99, base_label, b_med, b_p99, str(b_n),
                     describe_ratio(ratio, sense), spread_text(ratios, sense), describe_target(sense, target),
                     met_text])
        if ratio is not None:
            # Plotted as ours' advantage: above 1, ours is ahead of that baseline.
            advantage = 1 / ratio if sense == "floor-latency" else ratio
            goal = None if target is None else (1 / target if sense == "floor-latency" else target)
            points.append((f"{ours_name.rsplit('.', 1)[0]} vs {base_name.rsplit('.', 1)[1]}", advantage, goal, met))

    # Peak memory of a large run or transfer against a small one: flat
    # within the margin.
    for small_name, large_name, label, plot in (
            ("memory.small", "memory.large", "Peak host memory, {} of output", "memory large vs small"),
            ("transfer.memory.host.small", "transfer.memory.host.large",
             "Peak host memory, a get and a put of {}", "transfer host memory large vs small"),
            ("transfer.memory.runner.small", "transfer.memory.runner.large",
             "Runner's peak memory after a get and a put of {}", "transfer runner memory large vs small")):
        small, large = results.get(small_name), results.get(large_name)
        if not small or not large or "skipped" in small or "skipped" in large:
            continue
        growth = large["median"] - small["median"]
        met = growth <= MEMORY_MARGIN_KIB
        unit = "of output" if small_name == "memory.small" else "each"
        rows.append([label.format(size_text(large["bytes"])),
                     f"{large['median']:.0f} KiB", f"{large['p99']:.0f} KiB",
                     f"the same with {size_text(small['bytes'])} {unit}",
                     f"{small['median']:.0f} KiB", f"{small['p99']:.0f} KiB", str(small["n"]),
                     f"{growth:+.0f} KiB", "one round", f"<= +{MEMORY_MARGIN_KIB} KiB", "yes" if met else "**no**"])
        points.append((plot, small["median"] / large["median"],
                       small["median"] / (small["median"] + MEMORY_MARGIN_KIB), met))

    idle = results.get("memory.runner.idle")
    flood = results.get("memory.runner.pingflood")
    if idle and flood and "skipped" not in idle and "skipped" not in flood:
        links = flood["bytes"]
        allowed = links * RUNNER_LINK_BOUND_KIB + RUNNER_FLOOD_SLACK_KIB
        after = results.get("memory.runner.pingflood.after")
        for label, entry in ((f"Runner memory, {links} hosts pinging and never reading", flood),
                             ("Runner memory once those hosts have closed", after)):
            if not entry:
                continue
            growth = entry["median"] - idle["median"]
            met = growth <= allowed
            rows.append([label, f"{entry['median']:.0f} KiB", f"{entry['p99']:.0f} KiB",
                         f"the same runner idle with {links} hosts attached",
                         f"{idle['median']:.0f} KiB", f"{idle['p99']:.0f} KiB", str(idle["n"]),
                         f"{growth:+.0f} KiB", "one measurement", f"<= +{allowed} KiB", "yes" if met else "**no**"])
            points.append((label, idle["median"] / entry["median"], idle["median"] / (idle["median"] + allowed), met))
    waiting = results.get("memory.runner.unattached")
    fds = results.get("fds.runner.unattached")
    base = results.get("memory.runner.pingflood.after")
    if waiting and base and "skipped" not in waiting:
        growth = waiting["median"] - base["median"]
        met = growth <= RUNNER_UNATTACHED_MARGIN_KIB
        fd_text = f", {fds['median']:.0f} fds" if fds else ""
        rows.append([f"Runner memory, {waiting['bytes']} connections that sent one byte and never attached",
                     f"{waiting['median']:.0f} KiB{fd_text}", f"{waiting['p99']:.0f} KiB",
                     "the same runner before they connected", f"{base['median']:.0f} KiB",
                     f"{base['p99']:.0f} KiB", str(base["n"]),
                     f"{growth:+.0f} KiB", "one measurement", f"<= +{RUNNER_UNATTACHED_MARGIN_KIB} KiB",
                     "yes" if met else "**no**"])

    # Reference figures that explain the gaps rather than targets of ours.
    floor, relay = results.get("ping.floor"), results.get("ping.relay")
    if floor and relay and "skipped" not in floor and "skipped" not in relay:
        rows.append(["Reference: the floor's round trip with a reader-thread hop",
                     f"{number(relay['median'])} us", f"{number(relay['p99'])} us",
                     "floor: 28 B + 28 B over a Unix socket", f"{number(floor['median'])} us",
                     f"{number(floor['p99'])} us", str(floor["n"]),
                     f"+{relay['median'] - floor['median']:.1f} us per hop",
                     difference_spread(relay, floor, "us"), "", ""])
    setup, spawn = results.get("true.setup"), results.get("true.floor")
    if setup and spawn:
        rows.append(["Reference: the spawn floor with a runner's setup (group, signals, output pipe)",
                     f"{number(setup['median'])} us", f"{number(setup['p99'])} us",
                     "floor: posix_spawn + waitpid", f"{number(spawn['median'])} us",
                     f"{number(spawn['p99'])} us", str(spawn["n"]),
                     f"{setup['median'] - spawn['median']:+.0f} us", difference_spread(setup, spawn, "us"), "", ""])
    base = results.get("contain.base")
    for name, label in (("contain.subreaper", "a shepherd (subreaper, pdeath signal)"),
                        ("contain.cgroup", "a cgroup v2 group of its own, no shepherd")):
        held = results.get(name)
        if base and held and "skipped" not in base and "skipped" not in held:
            rows.append([f"Containment per run of /bin/true: {label}",
                         f"{number(held['median'])} us", f"{number(held['p99'])} us",
                         "the runner's spawn without it (group, signals, pipe)", f"{number(base['median'])} us",
                         f"{number(base['p99'])} us", str(base["n"]),
                         f"{held['median'] - base['median']:+.0f} us, "
                         f"{held['median'] / base['median']:.2f} x", difference_spread(held, base, "us"), "", ""])
    apart, alias = results.get("memcpy.apart"), results.get("memcpy.alias")
    if apart and alias:
        rows.append(["Reference: memcpy of 8156 B, destination 16 B past a 4 KiB alias of the source",
                     f"{alias['median'] * 1000:.0f} ns", f"{alias['p99'] * 1000:.0f} ns",
                     "the same copy with the blocks 2 KiB apart", f"{apart['median'] * 1000:.0f} ns",
                     f"{apart['p99'] * 1000:.0f} ns", str(apart["n"]),
                     f"{alias['median'] / apart['median']:.1f} x slower", "one round", "", ""])

    for kind, label in (("output", "total output rate"), ("true", "/bin/true runs")):
        first = results.get(f"scale.{kind}.1")
        previous = first
        for runs in SCALE_RUNS:
            entry = results.get(f"scale.{kind}.{runs}")
            if entry is None or first is None:
                continue
            speedup = entry["median"] / first["median"]
            step = entry["median"] / previous["median"]
            met_text, met, target_text = "", None, ""
            busy = results.get(f"scale.cores.{runs}")
            if kind == "output" and runs > 1:
                # Grows while there are idle cores: a step from a count whose
                # runs left cores idle must gain at least 1.5 x; once the cores
                # were busy (80 % of them), the rate need only hold (0.9 x).
                prev_runs = SCALE_RUNS[SCALE_RUNS.index(runs) - 1]
                prev_busy = results.get(f"scale.cores.{prev_runs}")
                idle_before = prev_runs < cores if prev_busy is None else prev_busy["median"] < 0.8 * cores
                need = 1.5 if idle_before else 0.9
                met = step >= need
                met_text = "yes" if met else "**no**"
                target_text = f"step {step:.2f} x, >= {need:g} x"
                points.append((f"scale output {runs} vs {prev_runs}", step, need, met))
            each = f", {size_text(entry['bytes'] // runs)} each" if entry.get("bytes") else ""
            against = "1 run" if runs > 1 else ""
            if kind == "output" and busy is not None:
                # Cores kept busy by host, runner and commands, and what a GiB cost them.
                against = (against + "; " if against else "") + (
                    f"{busy['median']:.1f} of {cores} cores busy, "
                    f"{busy['median'] / entry['median']:.2f} CPU-s per GiB")
            rows.append([f"Scale: {runs} at once, {label}{each}",
                         f"{number(entry['median'])} {entry['unit']}", f"{number(entry['p99'])} {entry['unit']}",
                         against, "", "", "",
                         f"{speedup:.2f} x one run" if runs > 1 else "", "one round", target_text, met_text])
            previous = entry
    return rows, points


def markdown(rows, results, header):
    lines = [header, "",
             "| Figure | Ours median | Ours p99 | Against | Its median | Its p99 | n | Ratio (medians) "
             "| Per round: worst / median / best (a reference: min / median / max) | Target | Met |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for row in rows:
        lines.append("| " + " | ".join(str(cell) for cell in row) + " |")
    lines.append("")
    lines.append("Latency ratios against a floor are ours / floor (lower is better); against a peer, "
                 "how many times faster ours is. Rate ratios are ours / baseline. A rate's p99 is the "
                 "rate at the p99 iteration time (its slow tail). Where a figure was measured in several "
                 "rounds, each beside its baselines, medians and p99s are the medians over the rounds and "
                 "ratios the median of the per-round ratios; the column beside it gives the worst, the median and the best "
                 "round's ratio (for a reference, its difference), and Met says whether every round met the "
                 "target. n counts the baseline's iterations in all rounds.")
    ours_n = {name: entry["n"] for name, entry in results.items()
              if name.endswith(".ours") and "n" in entry}
    if ours_n:
        lines.append("Ours' iteration counts: " + ", ".join(f"{k} {v}" for k, v in sorted(ours_n.items())) + ".")
    skipped = [f"{name}: {entry['skipped']}" for name, entry in results.items() if "skipped" in entry]
    for line in skipped:
        lines.append(f"- skipped {line}")
    return "\n".join(lines) + "\n"


def plot_matplotlib(points, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    labels = [p[0] for p in points]
    values = [p[1] for p in points]
    colors = ["#3a9a4a" if p[3] else ("#c0392b" if p[3] is False else "#8c8c8c") for p in points]
    figure, axes = plt.subplots(figsize=(10, 0.45 * len(points) + 1.8))
    positions = list(range(len(points)))[::-1]
    axes.barh(positions, values, color=colors, height=0.6)
    for position, point in zip(positions, points):
        if point[2] is not None:
            axes.plot([point[2], point[2]], [position - 0.4, position + 0.4], color="black", linewidth=2)
        axes.text(point[1], position, f" {point[1]:.3g}", va="center", fontsize=8)
    axes.axvline(1.0, color="#555555", linestyle="--", linewidth=1)
    axes.set_xscale("log")
    axes.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda value, _: f"{value:g}"))
    axes.set_yticks(positions)
    axes.set_yticklabels(labels, fontsize=9)
    axes.set_xlabel("ours' advantage (median ratio; above 1: ours ahead of the baseline; black tick: target)")
    axes.set_title(title, fontsize=10)
    axes.grid(axis="x", which="both", alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("results", help="the JSON result lines of one run")
    parser.add_argument("--markdown", required=True)
    parser.add_argument("--plot", required=True)
    parser.add_argument("--header", default="## Benchmarks")
    parser.add_argument("--cores", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()

    results = load(args.results)
    rows, points = build_rows(results, args.cores)
    table = markdown(rows, results, args.header)
    with open(args.markdown, "w", encoding="utf-8") as out:
        out.write(table)
    sys.stdout.write(table)

    title = "QV-VMCommand-Native against the floor and the peers, one run"
    try:
        plot_matplotlib(points, args.plot, title)
    except ImportError:
        print("no plot: matplotlib is missing (Debian package python3-matplotlib)", file=sys.stderr)
        return 0
    print(f"\nwrote {args.markdown} and {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
