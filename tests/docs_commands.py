#!/usr/bin/python3
# What README.md and docs/*.md tell a user, checked against the tree and the built programs:
# every link stays inside the repository and names a file that exists; every `./dev WORD` is a
# command of ./dev; every repository path they name exists; every flag given to a program of
# build/bin (in a command line or a flag table) is one that `PROGRAM -h` lists; the shipped
# clients answer --help; the Starlark compile line of docs/scripts.md compiles the demo bundle.
#   docs_commands.py BUILD
# The commands that need a running fleet (curl to the proxy, the clients themselves) are played by
# demo_browser and the demo walk-throughs.
import os
import re
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAMS = {"api", "db", "gateway", "trigger", "login", "guest", "updatefile", "apicall", "starlark"}
failures = []


def fail(where, text):
    failures.append(f"{where}: {text}")


def documents():
    out = [os.path.join(TOP, "README.md")]
    d = os.path.join(TOP, "docs")
    out += sorted(os.path.join(d, f) for f in os.listdir(d) if f.endswith(".md"))
    return out


def dev_commands():
    text = open(os.path.join(TOP, "dev"), encoding="utf-8").read()
    return set(re.findall(r"^  ([a-z]+)\)", text, re.M))


def flags_of(build, prog, cache={}):
    if prog not in cache:
        r = subprocess.run([os.path.join(build, "bin", prog), "-h"], capture_output=True, text=True, timeout=30)
        cache[prog] = set(re.findall(r"^\s+-(\w+)", r.stdout + r.stderr, re.M))
        if not cache[prog]:
            fail(prog, "-h lists no flags")
    return cache[prog]


def anchors(md_path):
    """The anchors of a Markdown file's headings, as the usual renderers make them."""
    with open(md_path, encoding="utf-8") as f:
        heads = re.findall(r"^#+\s+(.*?)\s*$", f.read(), re.M)
    return {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-") for h in heads}


def check_links(path, text):
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            fail(path, f"link outside the repository: {target}")
            continue
        file, _, anchor = target.partition("#")
        full = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        if file and not os.path.exists(full):
            fail(path, f"link to a missing file: {target}")
        elif anchor and full.endswith(".md") and anchor not in anchors(full):
            fail(path, f"link to a missing heading: {target}")


def check_paths(path, text):
    # Paths written as code from the repository's top: a top-level folder of the tree, then more.
    tops = {e for e in os.listdir(TOP) if os.path.isdir(os.path.join(TOP, e)) and not e.startswith(".")}
    tops.discard("build")
    for p in re.findall(r"`([A-Za-z0-9_.\-/]+)`", text):
        head = p.split("/")[0]
        placeholder = "..." in p or any(re.fullmatch(r"[A-Z][A-Z0-9_]*", seg.split(".")[0]) for seg in p.split("/"))
        if "/" in p and head in tops and not placeholder and not p.endswith("-"):
            if not os.path.exists(os.path.join(TOP, p)):
                fail(path, f"names a path that does not exist: {p}")


def check_dev(path, text, commands):
    for word in re.findall(r"\./dev ([a-z]+)", text):
        if word not in commands:
            fail(path, f"./dev {word} is no command of ./dev")


def check_flags(path, text, build):
    # Command lines: build/bin/PROG followed by its flags, continued over "\" line ends.
    joined = re.sub(r"\\\n\s*", " ", text)
    for prog, rest in re.findall(r"build/bin/(\w+)((?:[ \t]+[^\s`|#]+)*)", joined):
        if prog not in PROGRAMS:
            continue
        for flag in re.findall(r"(?:^|\s)\[?-{1,2}(\w+)", rest):
            if prog == "starlark":
                continue  # subcommands and dialect flags, checked by its own tests
            if flag not in flags_of(build, prog):
                fail(path, f"build/bin/{prog} has no flag -{flag}")
    # Flag tables under a "### PROGRAM" heading.
    for section in re.split(r"^### ", text, flags=re.M)[1:]:
        prog = section.split()[0]
        if prog not in PROGRAMS:
            continue
        for cell in re.findall(r"^\| (`-[^|]+)\|", section, re.M):
            for flag in re.findall(r"`-(\w+)", cell):
                if flag not in flags_of(build, prog):
                    fail(path, f"the table of {prog} names -{flag}, which {prog} -h does not list")


def check_runs(build):
    for script in ("demo/client.py", "demo/walkthrough.py"):
        r = subprocess.run([sys.executable, os.path.join(TOP, script), "--help"], capture_output=True, text=True,
                           timeout=30)
        if r.returncode != 0 or "usage" not in r.stdout:
            fail(script, f"--help failed: {r.stderr}")
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "main")
        r = subprocess.run([os.path.join(build, "bin", "starlark"), "compile", os.path.join(TOP, "demo/bundle/main.star"),
                            out], capture_output=True, text=True, timeout=60)
        if r.returncode != 0 or not open(out, "rb").read().startswith(b"!sky"):
            fail("docs/scripts.md", f"starlark compile of the demo bundle failed: {r.stdout}{r.stderr}")


def main():
    build = os.path.abspath(sys.argv[1])
    commands = dev_commands()
    for path in documents():
        text = open(path, encoding="utf-8").read()
        check_links(path, text)
        check_paths(path, text)
        check_dev(path, text, commands)
        check_flags(path, text, build)
    check_runs(build)
    for f in failures:
        print(f)
    print(f"docs_commands: {len(failures)} problems" if failures else "docs_commands: passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
