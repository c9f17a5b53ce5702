#!/usr/bin/env python3
"""clang-tidy over a build's compile commands, remembering clean results.

    python3 scripts/tidy.py -p BUILD [-j N] [REGEX]

Runs clang-tidy on every file of BUILD/compile_commands.json whose path
within the checkout matches REGEX (all of them without one) and exits non-zero on any finding,
as run-clang-tidy does. A file found clean is remembered under a key made
of everything its result depends on: clang-tidy's version, every
.clang-tidy of the checkout, the compile command and the file's whole
preprocessed text (its headers included). A file whose key is remembered
is not analysed again; anything that could change the result changes the
key. Paths of the checkout are taken relative to it, so clones share the
cache. Findings are never remembered.

TIDY_CACHE_DIR moves the cache (default ~/.cache/hostagent-tidy);
TIDY_CACHE=0 analyses every file.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))


def tidy_binary():
    for name in ("clang-tidy-14", "clang-tidy"):
        path = shutil.which(name)
        if path:
            return path
    sys.exit("tidy: no clang-tidy on the PATH")


def preprocessor():
    for name in ("clang++-14", "clang++"):
        path = shutil.which(name)
        if path:
            return path
    return None


def arguments(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def preprocess_command(args, compiler):
    """The compile command turned into one that prints the preprocessed text
    (by clang, which is what clang-tidy parses with)."""
    out = [compiler]
    skip = False
    for arg in args[1:]:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD") or arg.startswith("-o"):
            continue
        out.append(arg)
    return out + ["-E"]


def relative(text):
    return text.replace(ROOT, "@ROOT@")


def config_digest(tidy):
    h = hashlib.sha256()
    h.update(subprocess.run([tidy, "--version"], capture_output=True, check=False).stdout)
    for base, dirs, files in os.walk(ROOT):
        dirs[:] = sorted(d for d in dirs if not d.startswith((".git", "build")))
        if ".clang-tidy" in files:
            path = os.path.join(base, ".clang-tidy")
            h.update(relative(path).encode())
            with open(path, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


def key_of(entry, config, compiler):
    if compiler is None:
        return None
    args = arguments(entry)
    pre = subprocess.run(preprocess_command(args, compiler), cwd=entry["directory"],
                         capture_output=True, check=False)
    if pre.returncode != 0:
        return None
    h = hashlib.sha256()
    h.update(config.encode())
    h.update(relative(" ".join(args)).encode())
    h.update(relative(entry["file"]).encode())
    h.update(relative(pre.stdout.decode("utf-8", "surrogateescape")).encode("utf-8", "surrogateescape"))
    return h.hexdigest()


def check(entry, build, tidy, config, compiler, cache):
    """(clean, output, cached) for one file."""
    key = key_of(entry, config, compiler) if cache else None
    mark = os.path.join(cache, key[:2], key) if key else None
    if mark and os.path.exists(mark):
        return True, "", True
    run = subprocess.run([tidy, "-p=" + build, "-quiet", entry["file"]],
                         capture_output=True, check=False)
    output = (run.stdout + run.stderr).decode("utf-8", "replace")
    clean = run.returncode == 0 and not re.search(r"(warning|error): ", output)
    if clean and mark:
        os.makedirs(os.path.dirname(mark), exist_ok=True)
        with open(mark + ".tmp", "w", encoding="utf-8") as f:
            f.write(relative(entry["file"]) + "\n")
        os.replace(mark + ".tmp", mark)
    return clean, output, False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-p", dest="build", required=True)
    parser.add_argument("-j", dest="jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("regex", nargs="?", default=".*")
    opts = parser.parse_args()

    build = os.path.realpath(opts.build)
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        # Matched against the path within the checkout, so that a checkout
        # below a directory that happens to match takes in no other file.
        entries = [e for e in json.load(f)
                   if re.search(opts.regex, os.path.relpath(os.path.realpath(e["file"]), ROOT))]
    tidy = tidy_binary()
    compiler = preprocessor()
    cache = None
    if os.environ.get("TIDY_CACHE", "1") != "0":
        cache = os.environ.get("TIDY_CACHE_DIR") or os.path.expanduser("~/.cache/hostagent-tidy")
    config = config_digest(tidy)

    failed = remembered = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        jobs = {pool.submit(check, e, build, tidy, config, compiler, cache): e for e in entries}
        for job in concurrent.futures.as_completed(jobs):
            clean, output, cached = job.result()
            name = jobs[job]["file"]
            remembered += cached
            if cached:
                continue
            # The same first line as run-clang-tidy, so that logs read alike.
            print("clang-tidy " + name, flush=True)
            if not clean:
                print(output, end="" if output.endswith("\n") else "\n", flush=True)
            if not clean:
                failed += 1
    print(f"tidy: {len(entries)} files, {remembered} clean before and unchanged, "
          f"{len(entries) - remembered} analysed, {failed} with findings", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
