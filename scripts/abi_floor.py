#!/usr/bin/env python3
"""Holds an agent binary to what EL9 provides (the RPM's ABI floor).

    python3 scripts/abi_floor.py BINARY

Fails (exit 1, one line per finding) when the binary
  - needs a shared library other than libc, libm, libgcc_s and the
    dynamic loader: the ones EL9's BaseOS installs everywhere the agent
    runs (libcurl.so.4, libssl.so.3 and libcrypto.so.3 are not linked but
    loaded at run time, see agent/platform/http.cpp and crypto.cpp; the
    packages depend on them);
  - needs a GLIBC_ version above 2.34 (EL9's glibc), any GLIBCXX_ or
    CXXABI_ version (EL9's libstdc++ is older than the build machine's, so
    the C++ runtime must be linked in), a GCC_ version above 7.0.0 (EL9's
    libgcc_s is GCC 11's), or any version of OpenSSL's or libcurl's (the
    build machine's CURL_OPENSSL_4 is Debian's name, which EL9's libcurl
    need not define);
  - has a run path (RPATH or RUNPATH), which could lead the loader to a
    build directory instead of the system's libraries;
  - imports any libcurl function, or the functions agent/platform
    resolves from the loaded libcurl (AGENT_CURL_FUNCTIONS in
    agent/platform/http.cpp) are not exactly those rpm/curl-floor.txt
    lists, or the list names one newer than curl 7.76.0 (EL9's);
  - agent/platform uses a CURLOPT_ or CURLINFO_ newer than 7.76.0 that
    the list does not name as "newer" (with a fallback);
  - imports any OpenSSL function, or resolves one from the loaded OpenSSL
    (AGENT_CRYPTO_FUNCTIONS and AGENT_SSL_FUNCTIONS in
    agent/platform/crypto.cpp) that Debian's libssl3 symbols file, when
    installed, does not date to OpenSSL 3.0.0 (EL9 has 3.0).
It reads the binary with readelf (any architecture's ELF), so it checks a
cross-built aarch64 agent as well. On success it prints what it measured:
the highest version of each kind and the libraries needed.
"""
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CURL_LIST = ROOT / "rpm" / "curl-floor.txt"
PLATFORM = ROOT / "agent" / "platform"
CURL_TABLE = PLATFORM / "http.cpp"
OPENSSL_TABLE = PLATFORM / "crypto.cpp"

CURL_FLOOR = (7, 76, 0)
OPENSSL_FLOOR = (3, 0, 0)
# The last option and info of curl 7.76.0 (see rpm/curl-floor.txt).
LAST_OPTION = 308
LAST_INFO = 60
ALLOWED_NEEDED = {
    "libc.so.6", "libm.so.6", "libgcc_s.so.1",
    "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1",
}
# Highest version allowed per prefix; None: none at all.
VERSION_LIMITS = {
    "GLIBC_": (2, 34),
    "OPENSSL_": None,
    "GCC_": (7, 0, 0),
    "GLIBCXX_": None,
    "CXXABI_": None,
    "CURL_": None,
}


def version_tuple(text):
    return tuple(int(p) for p in text.split("."))


def show(v):
    return ".".join(str(p) for p in v)


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True, text=True).stdout


def needed_libraries(binary):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d", binary))


def version_needs(binary):
    """[(file, version name)] from .gnu.version_r."""
    needs, current = [], None
    for line in readelf("-V", binary).splitlines():
        m = re.search(r"File: (\S+)", line)
        if m:
            current = m.group(1)
            continue
        m = re.search(r"Name: (\S+)", line)
        if m and current is not None:
            needs.append((current, m.group(1)))
    return needs


def imported_symbols(binary):
    """Names (without version) of the undefined dynamic symbols."""
    names = set()
    for line in readelf("--dyn-syms", binary).splitlines():
        f = line.split()
        if len(f) >= 8 and f[6] == "UND" and f[7:]:
            names.add(f[7].split("@")[0])
    return names


def read_curl_list():
    functions, newer = {}, {}
    for n, line in enumerate(CURL_LIST.read_text().splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        f = line.split(None, 3)
        if len(f) < 3 or f[0] not in ("function", "newer"):
            raise SystemExit(f"{CURL_LIST}:{n}: want 'function NAME SINCE' or 'newer NAME SINCE WHY'")
        (functions if f[0] == "function" else newer)[f[1]] = version_tuple(f[2])
    return functions, newer


def resolved_curl_functions():
    """The curl_ names agent/platform resolves from the loaded libcurl."""
    text = CURL_TABLE.read_text()
    m = re.search(r"#define AGENT_CURL_FUNCTIONS\(X\)((?:[^\n]*\\\n)*[^\n]*)", text)
    if not m:
        raise SystemExit(f"{CURL_TABLE}: no AGENT_CURL_FUNCTIONS list")
    return {"curl_" + name for name in re.findall(r"\bX\((\w+)\)", m.group(1))}


def resolved_openssl_functions():
    """The OpenSSL names agent/platform resolves from the loaded libraries."""
    text = OPENSSL_TABLE.read_text()
    names = set()
    for table in ("AGENT_CRYPTO_FUNCTIONS", "AGENT_SSL_FUNCTIONS"):
        m = re.search(rf"#define {table}\(X\)((?:[^\n]*\\\n)*[^\n]*)", text)
        if not m:
            raise SystemExit(f"{OPENSSL_TABLE}: no {table} list")
        names.update(re.findall(r"\bX\((\w+)\)", m.group(1)))
    return names


def debian_openssl_symbols():
    """{function: first release} from Debian's libssl3 symbols file, if installed."""
    found = {}
    paths = sorted(Path("/var/lib/dpkg/info").glob("libssl3:*.symbols"))
    for path in paths[:1]:
        for line in path.read_text().splitlines():
            m = re.match(r"^\s+(\w+)@OPENSSL_[0-9.]+\s+([0-9][0-9.]*)", line)
            if m:
                found[m.group(1)] = version_tuple(m.group(2).rstrip("."))
        return found, path
    return found, None


def debian_curl_symbols():
    """{function: first release} from Debian's libcurl4 symbols file, if installed."""
    found = {}
    for path in sorted(Path("/var/lib/dpkg/info").glob("libcurl4:*.symbols")):
        for line in path.read_text().splitlines():
            m = re.match(r"\s+(curl_\w+)@\S+ (\d+\.\d+\.\d+)", line)
            if m:
                found[m.group(1)] = version_tuple(m.group(2))
        if found:
            return found, path
    return found, None


def curl_header():
    for d in [os.environ.get("CURL_HEADER_DIR", ""), "/usr/include/curl"] + sorted(
            str(p) for p in Path("/usr/include").glob("*/curl")):
        if d and Path(d, "curl.h").is_file():
            return Path(d, "curl.h")
    return None


def curl_numbers(header):
    """{CURLOPT_/CURLINFO_ name: (kind, number)} as curl.h numbers them."""
    text = header.read_text()
    numbers = {}
    for m in re.finditer(r"CURLOPT(?:DEPRECATED)?\(\s*(CURLOPT_\w+)\s*,\s*\w+\s*,\s*(\d+)", text):
        numbers[m.group(1)] = ("option", int(m.group(2)))
    for m in re.finditer(r"\b(CURLINFO_\w+)\s*(?:CURL_DEPRECATED\([^)]*\))?\s*=\s*CURLINFO_\w+\s*\+\s*(\d+)", text):
        numbers[m.group(1)] = ("info", int(m.group(2)))
    # The debug callback's kinds of data (curl_infotype) share the prefix
    # but are no getinfo items; the list has not changed since curl 7.9.6.
    m = re.search(r"typedef enum \{([^}]*)\} curl_infotype;", text)
    if m:
        for name in re.findall(r"\b(CURLINFO_\w+)", m.group(1)):
            numbers[name] = ("infotype", 0)
    return numbers


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = sys.argv[1]
    findings = []

    dynamic = readelf("-d", binary)
    if re.search(r"\((RPATH|RUNPATH)\)", dynamic):
        findings.append("has a run path (RPATH/RUNPATH): the system's libraries must be found the system's way")
    needed = needed_libraries(binary)
    for lib in needed:
        if lib not in ALLOWED_NEEDED:
            findings.append(f"needs {lib}, which is not among EL9's base libraries")

    highest = {}
    for lib, name in version_needs(binary):
        prefix = next((p for p in VERSION_LIMITS if name.startswith(p)), None)
        if prefix is None:
            findings.append(f"needs version {name} of {lib}, which this check does not know")
            continue
        try:
            v = version_tuple(name[len(prefix):])
        except ValueError:
            if VERSION_LIMITS[prefix] is None:
                findings.append(f"needs {name} of {lib}: no {prefix} version may be needed")
            else:
                findings.append(f"needs {name} of {lib}, which is not a release version")
            continue
        if v > highest.get(prefix, ((),))[0]:
            highest[prefix] = (v, lib)
    for prefix, (v, lib) in sorted(highest.items()):
        limit = VERSION_LIMITS[prefix]
        if limit is None:
            findings.append(f"needs {prefix}{show(v)} of {lib} (the highest of its kind): no {prefix} version may be needed")
        elif v > limit:
            findings.append(f"needs {prefix}{show(v)} of {lib}, above {prefix}{show(limit)}")

    functions, newer = read_curl_list()
    for name, since in sorted(functions.items()):
        if since > CURL_FLOOR:
            findings.append(f"rpm/curl-floor.txt lists {name} since {show(since)}, after curl {show(CURL_FLOOR)}")
    debian, debian_path = debian_curl_symbols()
    for name, since in sorted(functions.items()):
        if debian and name not in debian:
            findings.append(f"{name} is not a libcurl function according to {debian_path}")
        elif debian and debian[name] != since:
            findings.append(f"rpm/curl-floor.txt says {name} since {show(since)}, {debian_path} says {show(debian[name])}")
    if "libcurl.so.4" in needed:
        findings.append("links libcurl.so.4: it is to be loaded at run time (agent/platform/http.cpp)")
    for name in sorted(s for s in imported_symbols(binary) if s.startswith("curl_")):
        findings.append(f"imports {name}: libcurl functions are called through the table of agent/platform/http.cpp")
    resolved = resolved_curl_functions()
    for name in sorted(resolved - set(functions)):
        findings.append(f"{CURL_TABLE.name} resolves {name}, which rpm/curl-floor.txt does not list as in curl"
                        f" {show(CURL_FLOOR)}")
    for name in sorted(set(functions) - resolved):
        findings.append(f"rpm/curl-floor.txt lists {name}, which {CURL_TABLE.name} does not resolve")

    for lib in ("libssl.so.3", "libcrypto.so.3"):
        if lib in needed:
            findings.append(f"links {lib}: it is to be loaded at run time ({OPENSSL_TABLE.relative_to(ROOT)})")
    openssl = resolved_openssl_functions()
    imported = set(imported_symbols(binary))
    for name in sorted(imported & openssl):
        findings.append(f"imports {name}: OpenSSL functions are called through the table of {OPENSSL_TABLE.name}")
    ossl_debian, ossl_path = debian_openssl_symbols()
    for name in sorted(openssl):
        if ossl_path and name not in ossl_debian:
            findings.append(f"{OPENSSL_TABLE.name} resolves {name}, which {ossl_path} does not list")
        elif ossl_path and ossl_debian[name] > OPENSSL_FLOOR:
            findings.append(f"{OPENSSL_TABLE.name} resolves {name}, which came with OpenSSL {show(ossl_debian[name])},"
                            f" after {show(OPENSSL_FLOOR)}")

    header = curl_header()
    if header is None:
        findings.append("no curl/curl.h to number the options by (libcurl's -dev package)")
    else:
        numbers = curl_numbers(header)
        used = set()
        for src in sorted(PLATFORM.glob("*.cpp")):
            used.update(re.findall(r"\b(CURL(?:OPT|INFO)_[A-Z0-9_]+)\b", src.read_text()))
        for name in sorted(used):
            if name not in numbers:
                findings.append(f"agent/platform uses {name}, which {header} does not number")
                continue
            kind, number = numbers[name]
            if kind == "infotype":
                continue
            last = LAST_OPTION if kind == "option" else LAST_INFO
            if number > last and name not in newer:
                findings.append(f"agent/platform uses {name} ({kind} {number}), newer than curl {show(CURL_FLOOR)}"
                                f" (its last {kind} is {last}); give it a fallback and list it as newer")

    versions = ", ".join(f"{p}{show(v)}" for p, (v, _) in sorted(highest.items()))
    print(f"abi floor: {binary}: highest versions needed: {versions}")
    if findings:
        for f in findings:
            print(f"abi floor: FAIL: {binary}: {f}")
        return 1
    print(f"abi floor: needs {', '.join(needed)}; no GLIBCXX_, CXXABI_, OPENSSL_ or CURL_ version")
    print(f"abi floor: {len(openssl)} OpenSSL functions resolved at run time, each in OpenSSL {show(OPENSSL_FLOOR)}"
          f" ({'checked against ' + str(ossl_path) if ossl_path else 'no Debian symbols file to compare'})")
    print(f"abi floor: {len(resolved)} libcurl functions resolved at run time, each in curl {show(CURL_FLOOR)}"
          f" ({'checked against ' + str(debian_path) if debian_path else 'no Debian symbols file to compare'});"
          f" newer options used with a fallback: {', '.join(sorted(newer)) or 'none'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
