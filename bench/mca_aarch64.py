"""Cycles of the aarch64 kernels' inner loops by llvm-mca's model of an Arm core, NEON
against scalar: per site pair for the site counts, per Q value for the neighbor-joining
scan. Without Arm hardware this is the speed figure there is: emulated run times
measure the emulator.

Each kernel file is compiled as the build compiles it (Debian's aarch64 cross GCC, -O2,
no contraction), each kernel's innermost loop is taken from the assembly (the largest
loop with no loop inside it), and llvm-mca runs it for 1000 iterations. The work of one
iteration is read from its loads: a site pair is a byte of each row, a Q value one
double of the row and one of the sums.

    python3 bench/mca_aarch64.py [--mcpu neoverse-n1,neoverse-v1,neoverse-v2]
"""

import argparse
import pathlib
import re
import subprocess
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
CXX = "aarch64-linux-gnu-g++"
FLAGS = ["-std=c++23", "-O2", "-DNDEBUG", "-ffp-contract=off", "-fno-fast-math", f"-I{ROOT / 'src'}"]
MCA = "llvm-mca-19"

# kernel: (file, function name pattern, unit)
KERNELS = {
    "pairs": ("src/models/site_counts_{}.cpp", r"{ns}.*(5pairs|9add_pairs)E", "site pair"),
    "substitutions": (
        "src/models/site_counts_{}.cpp",
        r"{ns}.*(13substitutions|17add_substitutions)E",
        "site pair",
    ),
    "substitutions_gc": (
        "src/models/site_counts_{}.cpp",
        r"{ns}.*(16substitutions_gc|17add_substitutions)E",
        "site pair",
    ),
    "states": ("src/models/site_counts_{}.cpp", r"{ns}.*(6states|10add_states)E", "site pair"),
    "Q scan row": ("src/kavo/q_scan_{}.cpp", r"scan_row_{isa}E", "Q value"),
}
BRANCH = re.compile(r"^\s+(b|b\.\w+|b(eq|ne|hi|ls|cc|cs|lo|hs|gt|ge|lt|le|mi|pl)|cbn?z|tbn?z)\s.*?(\.L\d+)\s*$")


def functions(assembly):
    """{mangled name: [lines]} of the functions in GCC's assembly."""
    result, name = {}, None
    for line in assembly.splitlines():
        if re.match(r"^[_A-Za-z][\w.$]*:", line) and not line.startswith(".L"):
            name = line[:-1]
            result[name] = []
        elif name is not None:
            result[name].append(line)
    return result


def innermost_loop(lines):
    """The instructions of the largest loop with no loop (nor call) inside it, from its
    label to its backward branch."""
    labels = {}
    loops = []
    for k, line in enumerate(lines):
        m = re.match(r"^(\.L\d+):", line)
        if m:
            labels[m.group(1)] = k
        m = BRANCH.match(line)
        # A backward jump over a call or a return is the code's layout, not a loop.
        if m and m.group(3) in labels and not any(
            re.match(r"^\s+(bl|blr|ret)\b", body) for body in lines[labels[m.group(3)] : k]
        ):
            loops.append((labels[m.group(3)], k))
    inner = [
        (s, e)
        for s, e in loops
        if not any(s <= s2 and e2 <= e and (s2, e2) != (s, e) for s2, e2 in loops)
    ]
    if not inner:
        return None
    s, e = max(inner, key=lambda loop: loop[1] - loop[0])
    return [line for line in lines[s : e + 1] if not re.match(r"^\s+\.", line)]


def work_per_iteration(body, unit):
    text = "\n".join(body)
    if unit == "site pair":
        vector = len(re.findall(r"\bldr\s+q\d+", text)) + 2 * len(re.findall(r"\bldp\s+q\d+", text))
        vector += len(re.findall(r"\bld1\s+\{v\d+\.16b\}", text))
        bytes_ = len(re.findall(r"\bldrs?b\s", text))
        return (16 * vector + bytes_) / 2
    vector = len(re.findall(r"\bldr\s+q\d+", text)) + 2 * len(re.findall(r"\bldp\s+q\d+", text))
    scalar = len(re.findall(r"\bldr\s+d\d+", text)) + 2 * len(re.findall(r"\bldp\s+d\d+", text))
    return (2 * vector + scalar) / 2


def cycles(body, mcpu, iterations=1000):
    with tempfile.NamedTemporaryFile("w", suffix=".s") as f:
        f.write("\n".join(body) + "\n")
        f.flush()
        out = subprocess.run(
            [MCA, "-mtriple=aarch64", f"-mcpu={mcpu}", f"-iterations={iterations}", f.name],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
    return int(re.search(r"Total Cycles:\s+(\d+)", out).group(1)) / iterations


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mcpu", default="neoverse-n1,neoverse-v1,neoverse-v2")
    args = parser.parse_args()
    cpus = args.mcpu.split(",")
    assembly = {}
    for isa in ("scalar", "neon"):
        for file in {k[0] for k in KERNELS.values()}:
            path = ROOT / file.format(isa)
            asm = subprocess.run(
                [CXX, *FLAGS, "-S", "-o", "-", str(path)], capture_output=True, text=True, check=True
            ).stdout
            assembly[(file, isa)] = functions(asm)
    print("| kernel | unit | " + " | ".join(f"{c} scalar | {c} NEON | {c} ratio" for c in cpus) + " |")
    print("|---|---|" + "---|---|---|" * len(cpus))
    for kernel, (file, pattern, unit) in KERNELS.items():
        row = [kernel, unit]
        loops = {}
        for isa in ("scalar", "neon"):
            ns = "4neon" if isa == "neon" else "6scalar"
            regex = re.compile(pattern.format(ns=ns, isa=isa))
            bodies = [
                innermost_loop(lines)
                for name, lines in assembly[(file, isa)].items()
                if regex.search(name)
            ]
            bodies = [b for b in bodies if b]
            # The vector kernel's own function, or the scalar one's (add_*, which the
            # scalar entry points call).
            loops[isa] = max(bodies, key=len)
        for cpu in cpus:
            per = {isa: cycles(body, cpu) / work_per_iteration(body, unit) for isa, body in loops.items()}
            row += [f"{per['scalar']:.3f}", f"{per['neon']:.3f}", f"{per['scalar'] / per['neon']:.1f}x"]
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
