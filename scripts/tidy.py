#!/usr/bin/env python3
"""clang-tidy over a build's compile commands, remembering clean results.

    python3 scripts/tidy.py -p BUILD [-j N] [REGEX]

Runs clang-tidy on every file of BUILD/compile_commands.json whose path
within the checkout matches REGEX (all of them without one) and exits
non-zero on any finding, as run-clang-tidy does.

Most of clang-tidy's time goes to matching its checks over the standard
library and the third-party headers, the same in every file. So files that
share a compile command and a configuration are analysed in batches of
--batch (default 8): one generated file that #includes them, with their own
compile command and configuration. The checks report findings in the
included files under their own names (the header filter takes them in). A
batch found clean clears each of its files; a batch with any finding or
error is analysed again file by file, and only those results count, so a
finding is always the one the file gives alone (files that clash when put
together, such as two helpers of one name, are found by the compiler
beforehand and put in other batches). --batch 1 analyses every file on
its own.

A file found clean is remembered under a key made of everything its
result depends on: clang-tidy's version, every .clang-tidy of the
checkout, the compile command and the file's whole preprocessed text (its
headers included). A file whose key is remembered
is not analysed again; anything that could change the result changes the
key. Paths of the checkout are taken relative to it, so clones share the
cache. Findings are never remembered.

TIDY_CACHE_DIR moves the cache (default ~/.cache/hostagent-tidy);
TIDY_CACHE=0 analyses every file. TIDY_TIMES=1 prints the time of each
clang-tidy call to the standard error.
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
import time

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
    for config in tidy_configs():
        h.update(("@ROOT@/" + config).encode())
        with open(os.path.join(ROOT, config), "rb") as f:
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


def mark_of(entry, config, compiler, cache):
    key = key_of(entry, config, compiler) if cache else None
    return os.path.join(cache, key[:2], key) if key else None


def remember(mark, entry):
    if mark:
        os.makedirs(os.path.dirname(mark), exist_ok=True)
        with open(mark + ".tmp", "w", encoding="utf-8") as f:
            f.write(relative(entry["file"]) + "\n")
        os.replace(mark + ".tmp", mark)


def run_tidy(command, cwd=None):
    """(clean, output) of one clang-tidy call."""
    start = time.monotonic()
    run = subprocess.run(command, capture_output=True, check=False, cwd=cwd)
    if os.environ.get("TIDY_TIMES"):
        print(f"tidy-time {time.monotonic() - start:.1f} {relative(command[-1])}", file=sys.stderr, flush=True)
    output = (run.stdout + run.stderr).decode("utf-8", "replace")
    return run.returncode == 0 and not re.search(r"(warning|error): ", output), output


def check(entry, build, tidy, mark):
    """(clean, output) for one file on its own."""
    clean, output = run_tidy([tidy, "-p=" + build, "-quiet", entry["file"]])
    if clean:
        remember(mark, entry)
    return clean, output


def compile_args(entry):
    """The compile command without its input and output: files whose
    commands are equal can be analysed together."""
    out, skip = [], False
    for arg in arguments(entry):
        if skip:
            skip = False
            continue
        if arg in ("-o", "-c"):
            skip = True
            continue
        if arg.startswith("-o") or arg == entry["file"]:
            continue
        out.append(arg)
    return out


def tidy_configs():
    """Every .clang-tidy of the checkout, as paths within it."""
    found = []
    for base, dirs, files in os.walk(ROOT):
        dirs[:] = sorted(d for d in dirs if not d.startswith((".git", "build")))
        if ".clang-tidy" in files:
            found.append(os.path.relpath(os.path.join(base, ".clang-tidy"), ROOT))
    return found


def config_home(path, configs):
    """The directory (within the checkout) of the .clang-tidy that clang-tidy
    finds first for PATH."""
    folder = os.path.relpath(os.path.dirname(path), ROOT)
    while True:
        if os.path.join(folder, ".clang-tidy") in configs or folder in ("", "."):
            return folder
        folder = os.path.dirname(folder)


def header_filter(tidy, path, build):
    run = subprocess.run([tidy, "-p=" + build, "--dump-config", path], capture_output=True, check=True)
    found = re.search(r"^HeaderFilterRegex:\s*'(.*)'\s*$", run.stdout.decode("utf-8"), re.M)
    return found.group(1).replace("''", "'") if found else None


# A program's entry point: every file that defines one clashes with every
# other, so such files are analysed alone.
ENTRY_POINT = re.compile(r"^\s*int\s+main\s*\(|\bBENCHMARK_MAIN\s*\(|\bLLVMFuzzerTestOneInput\s*\(", re.M)


def defines_entry_point(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return ENTRY_POINT.search(f.read()) is not None
    except OSError:
        return True


def plan_batches(entries, build, tidy, size):
    """Lists of entries to analyse together. A file joins a batch only where
    the header filter takes it in, so that its findings are shown from the
    batch."""
    configs = set(tidy_configs())
    filters, groups, alone = {}, {}, []
    for entry in entries:
        path = os.path.realpath(entry["file"])
        home = config_home(path, configs)
        if home not in filters:
            filters[home] = header_filter(tidy, path, build)
        pattern = filters[home]
        if (size <= 1 or not path.startswith(ROOT + os.sep) or not pattern or not re.search(pattern, path)
                or defines_entry_point(path)):
            alone.append(entry)
            continue
        key = (entry["directory"], tuple(compile_args(entry)), home)
        groups.setdefault(key, []).append(entry)
    batches = []
    for key, members in groups.items():
        members.sort(key=lambda e: e["file"])
        for i in range(0, len(members), size):
            chunk = members[i:i + size]
            if len(chunk) == 1:
                alone.extend(chunk)
            else:
                batches.append((key, chunk))
    return batches, alone


def batch_folder(build):
    """Where the generated files go: a copy of the checkout's tree of
    .clang-tidy files, each batch where its files' configuration is, so that
    clang-tidy applies the same one."""
    folder = os.path.join(build, "tidy-batches")
    shutil.rmtree(folder, ignore_errors=True)
    for config in tidy_configs():
        os.makedirs(os.path.dirname(os.path.join(folder, config)), exist_ok=True)
        shutil.copyfile(os.path.join(ROOT, config), os.path.join(folder, config))
    return folder


def write_batch(folder, key, members):
    """The generated file that includes MEMBERS, and the directory of a
    compile database of its own for it."""
    directory, args, home = key
    name = hashlib.sha256("\n".join(e["file"] for e in members).encode()).hexdigest()[:16]
    path = os.path.normpath(os.path.join(folder, home, f"batch_{name}.cpp"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        for e in members:
            f.write(f'#include "{os.path.realpath(e["file"])}" // NOLINT(bugprone-suspicious-include)\n')
    database = os.path.join(folder, "databases", name)
    os.makedirs(database, exist_ok=True)
    with open(os.path.join(database, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump([{"directory": directory, "file": path,
                    "arguments": list(args) + ["-c", path, "-o", path + ".o"]}], f, indent=1)
    return path, database


def first_error_file(output):
    found = re.search(r"^(.*?):\d+:\d+: (fatal )?error: ", output, re.M)
    return os.path.realpath(found.group(1)) if found else None


def settle(key, members, folder, compiler):
    """MEMBERS split into a batch that compiles together and the files left
    out of it. Files that clash (two helpers of one name, say) are found by
    the compiler alone, which is cheap beside the analysis: the first file
    it stops at clashes with one before it and is left for another batch."""
    left = []
    while len(members) > 1 and compiler:
        path, _ = write_batch(folder, key, members)
        directory, args, _ = key
        run = subprocess.run([compiler] + list(args[1:]) + ["-fsyntax-only", path],
                             cwd=directory, capture_output=True, check=False)
        if run.returncode == 0:
            break
        names = [os.path.realpath(e["file"]) for e in members]
        broken = first_error_file(run.stderr.decode("utf-8", "replace"))
        # An error in the first file is its own: the analysis reports it.
        if broken not in names[1:]:
            break
        at = names.index(broken, 1)
        left.append(members[at])
        members = members[:at] + members[at + 1:]
    return members, left


def check_batch(key, members, folder, build, tidy, marks):
    """[(entry, clean, output)] for the files of one batch."""
    if len(members) == 1:
        return [(members[0], *check(members[0], build, tidy, marks[id(members[0])]))]
    path, database = write_batch(folder, key, members)
    clean, _ = run_tidy([tidy, "-p=" + database, "-quiet", path])
    if clean:
        for e in members:
            remember(marks[id(e)], e)
        return [(e, True, "") for e in members]
    listed = " ".join(os.path.relpath(e["file"], ROOT) for e in members)
    # Each file again on its own, whose result is the one that counts.
    print(f"tidy: a finding in the batch of {listed}: each file again on its own", flush=True)
    return [(e, *check(e, build, tidy, marks[id(e)])) for e in members]


def settled_batches(batches, folder, compiler, size, pool):
    """The batches, each made to compile; the files left out form batches
    of their own, and so on."""
    done = []
    while batches:
        results = list(pool.map(lambda b: (b[0], *settle(b[0], b[1], folder, compiler)), batches))
        batches = []
        for key, members, left in results:
            done.append((key, members))
            for i in range(0, len(left), size):
                batches.append((key, left[i:i + size]))
    return done


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-p", dest="build", required=True)
    parser.add_argument("-j", dest="jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--batch", type=int, default=8)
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
        marks = dict(zip((id(e) for e in entries),
                         pool.map(lambda e: mark_of(e, config, compiler, cache), entries)))
    pending = []
    for e in entries:
        if marks[id(e)] and os.path.exists(marks[id(e)]):
            remembered += 1
        else:
            pending.append(e)
    batches, alone = plan_batches(pending, build, tidy, opts.batch)
    folder = batch_folder(build)

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        batches = settled_batches(batches, folder, compiler, opts.batch, pool)
        alone += [members[0] for _, members in batches if len(members) == 1]
        batches = [b for b in batches if len(b[1]) > 1]
        jobs = [pool.submit(check_batch, key, members, folder, build, tidy, marks) for key, members in batches]
        jobs += [pool.submit(lambda e: [(e, *check(e, build, tidy, marks[id(e)]))], e) for e in alone]
        for job in concurrent.futures.as_completed(jobs):
            for entry, clean, output in job.result():
                # The same first line as run-clang-tidy, so that logs read alike.
                print("clang-tidy " + entry["file"], flush=True)
                if not clean:
                    print(output, end="" if output.endswith("\n") else "\n", flush=True)
                    failed += 1
    print(f"tidy: {len(entries)} files, {remembered} clean before and unchanged, "
          f"{len(entries) - remembered} analysed ({len(batches)} batches, {len(alone)} alone), "
          f"{failed} with findings", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
