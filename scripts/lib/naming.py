#!/usr/bin/env python3
"""clang-tidy's identifier-naming check (.clang-tidy) over the tree, for scripts/test and
scripts/apply-naming.

  naming.py check BUILD_DIR   lists every name that breaks the rules; exit 1 if any
  naming.py fix BUILD_DIR     renames them in place and lists the files it changed
  naming.py verify BUILD_DIR  check, and list each declaration that hides another since
                              the first fix (BUILD_DIR/naming-shadows.json)

BUILD_DIR holds the compile_commands.json of a configuration that compiles everything
(fuzz targets too). Each source file is checked once with the headers it includes; a header
is seen by many files, so its findings and fixes are merged by real path (headers are also
reached through the build tree's include links) before anything is printed or written.
"""
import collections
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import yaml

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
# What the rules cover; everything else (the build trees, generated files) is left alone.
COVERED = ("src", "memdb", "tests", "bench", "fuzz")
TOOL_DIR = "/usr/lib/llvm-14/bin"
LOADER = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
KIND = re.compile(r"invalid case style for (.+) '([^']*)'")
# New names where the one the rules give is taken. A function named for the type it returns
# would hide that type; one named as another function in reach would join its overloads
# (the calls then fail to compile, or silently call the other). Keyed by kind and old name;
# an entry whose name is gone does nothing.
NEW_NAMES = {
    ("function", "places"): "GetPlaces",  # Places& places(): the process's one
    ("function", "registry"): "GetRegistry",  # Registry& registry()
    ("function", "serverClaim"): "GetServerClaim",  # const ServerClaim& serverClaim()
    ("function", "claim"): "TryClaim",  # Claim claim(...), beside enum class Claim
    ("function", "count"): "CountMatching",  # called from Store::Count
    ("function", "waiting"): "WaitingGauge",  # the gauge behind Waiting()
    ("function", "batchPut"): "BatchPutUnguarded",  # BatchPut() is it inside a bad_alloc guard
    # kKeyIndex, the index's name, is in its own initializer: " index: " + kKeyIndex + ...
    ("static constant", "keyIndex"): "kKeyIndexDupKey",
}
# scripts/apply-naming's record of what hid what before its first pass (removed before it).
BASELINE = "naming-shadows.json"


def covered(path):
    rel = os.path.relpath(os.path.realpath(path), ROOT)
    return rel.split(os.sep)[0] in COVERED and not rel.startswith("..")


def sources(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    seen = []
    for e in entries:
        path = os.path.realpath(os.path.join(e["directory"], e["file"]))
        if covered(path) and path not in seen:
            seen.append(path)
    return sorted(seen)


def jobs():
    return int(os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or os.cpu_count() or 1)


def run_tidy(build_dir, files, out_dir, shadow=False):
    """clang-tidy on each file, its fixes exported to out_dir; the failures' output. With
    shadow, clang's -Wshadow-all findings are exported too."""
    # Every header: which are the tree's is decided by real path (covered), as a header can
    # be named relative to its includer.
    header_filter = ".*"
    config = os.path.join(ROOT, ".clang-tidy")
    extra = ["--checks=-*,readability-identifier-naming,clang-diagnostic-shadow*",
             "--extra-arg=-Wshadow-all"] if shadow else []

    def one(i, path):
        cmd = [os.path.join(TOOL_DIR, "clang-tidy"), "-p", build_dir, "--quiet",
               "--config-file=" + config, "--header-filter=" + header_filter] + extra + [
               "--export-fixes=" + os.path.join(out_dir, "%04d.yaml" % i), path]
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return path, p.returncode, p.stdout

    failed = []
    with concurrent.futures.ThreadPoolExecutor(jobs()) as pool:
        for path, rc, out in pool.map(lambda a: one(*a), enumerate(files)):
            if rc != 0:
                failed.append((path, out))
    return failed


def new_name(kind, ident, suggested):
    if (kind, ident) in NEW_NAMES:
        return NEW_NAMES[(kind, ident)]
    # clang-tidy 14 takes the k of `key` for the prefix and suggests kEy.
    if re.match(r"k[A-Z]", suggested) and ident[:1] == "k" and not re.match(r"k[A-Z]", ident):
        return "k" + "".join(p[:1].upper() + p[1:] for p in ident.split("_"))
    return suggested


def findings(out_dir):
    """The naming diagnostics of all files, each once: {(file, offset): (kind, name, fixes)}
    with fixes a tuple of (file, offset, length, text), all paths real."""
    found = {}
    blocked = set()
    for name in sorted(os.listdir(out_dir)):
        with open(os.path.join(out_dir, name)) as f:
            doc = yaml.load(f, Loader=LOADER) or {}
        for d in doc.get("Diagnostics") or []:
            if d.get("DiagnosticName") != "readability-identifier-naming":
                continue
            msg = d["DiagnosticMessage"]
            if not msg.get("FilePath") or not covered(msg["FilePath"]):
                continue
            m = KIND.match(msg["Message"])
            if not m:
                continue
            kind, ident = m.group(1), m.group(2)
            fixes = tuple(sorted(
                (os.path.realpath(r["FilePath"]), r["Offset"], r["Length"],
                 new_name(kind, ident, r["ReplacementText"]))
                for r in msg.get("Replacements") or [] if covered(r["FilePath"])))
            key = (os.path.realpath(msg["FilePath"]), msg["FileOffset"])
            if key in blocked:
                continue
            if not fixes:
                # A use inside a macro, or a new name that is a keyword or macro: the name
                # stays everywhere, or the files that did see a fix would disagree.
                blocked.add(key)
                found[key] = (kind, ident, ())
                continue
            if key in found:
                # Another file saw other uses of the same name: all of them are renamed.
                fixes = tuple(sorted(set(found[key][2]) | set(fixes)))
            found[key] = (kind, ident, fixes)
    return found


def shadows(out_dir):
    """Where clang's -Wshadow-all found a declaration hiding another: {(file, offset)}."""
    found = set()
    for name in sorted(os.listdir(out_dir)):
        with open(os.path.join(out_dir, name)) as f:
            doc = yaml.load(f, Loader=LOADER) or {}
        for d in doc.get("Diagnostics") or []:
            msg = d["DiagnosticMessage"]
            if d.get("DiagnosticName", "").startswith("clang-diagnostic-shadow") and \
                    msg.get("FilePath") and covered(msg["FilePath"]):
                found.add((os.path.realpath(msg["FilePath"]), msg["FileOffset"]))
    return found


def name_at(data, offset):
    m = re.compile(rb"[A-Za-z_][A-Za-z0-9_]*").match(data, offset)
    return m.group(0).decode() if m else ""


def line_col(path, offset, cache={}):
    if path not in cache:
        with open(path, "rb") as f:
            data = f.read()
        cache[path] = [m.end() for m in re.finditer(b"\n", data)]
    starts = cache[path]
    lo, hi = 0, len(starts)
    while lo < hi:
        mid = (lo + hi) // 2
        if starts[mid] <= offset:
            lo = mid + 1
        else:
            hi = mid
    return lo + 1, offset - (starts[lo - 1] if lo else 0) + 1


def suggested(found_item):
    kind, ident, fixes = found_item
    return fixes[0][3] if fixes else None


def report_failed(failed):
    for path, out in failed:
        print("naming: clang-tidy failed on %s:" % os.path.relpath(path, ROOT), file=sys.stderr)
        errors = [l for l in out.splitlines() if ": error:" in l]
        print("\n".join(errors[:20] or out.splitlines()[-20:]), file=sys.stderr)


def check(build_dir, verify=False):
    start = time.time()
    files = sources(build_dir)
    with tempfile.TemporaryDirectory() as out_dir:
        failed = run_tidy(build_dir, files, out_dir, shadow=verify)
        found = findings(out_dir)
        hiding = shadows(out_dir) if verify else set()
    report_failed(failed)
    new_shadows = 0
    if verify:
        # Declarations that hide another now and did not before the renames: a renamed
        # member behind a parameter of its new name, say, compiles and means something else.
        with open(os.path.join(build_dir, BASELINE)) as f:
            before = collections.Counter({tuple(k): n for k, n in json.load(f)})
        now = collections.Counter()
        where = collections.defaultdict(list)
        for path, offset in sorted(hiding):
            with open(path, "rb") as fh:
                key = (path, name_at(fh.read(), offset))
            now[key] += 1
            where[key].append(offset)
        for key, n in sorted(now.items()):
            if n > before.get(key, 0):
                new_shadows += 1
                for offset in where[key]:
                    line, col = line_col(key[0], offset)
                    print("%s:%d:%d: '%s' now hides another declaration (clang's -Wshadow-all)"
                          % (os.path.relpath(key[0], ROOT), line, col, key[1]))
    for (path, offset), item in sorted(found.items()):
        line, col = line_col(path, offset)
        new = suggested(item)
        print("%s:%d:%d: %s '%s'%s" % (os.path.relpath(path, ROOT), line, col, item[0], item[1],
                                       " should be '%s'" % new if new else ""))
    print("naming: %d files in %.0f s, %d names against the rules%s" %
          (len(files), time.time() - start, len(found),
           " (scripts/apply-naming renames them)" if found else ""), file=sys.stderr)
    if verify:
        print("naming: %d names hide another declaration that did not before the renames" %
              new_shadows, file=sys.stderr)
    return 1 if found or failed or new_shadows else 0


# Comments and literals blanked, offsets kept: a name in a string is no clash.
CODE_NOISE = re.compile(rb'//[^\n]*|/\*.*?\*/|R"([^(]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'
                        rb"'(?:\\.|[^'\\\n])*'", re.S)
IDENT = re.compile(rb"[A-Za-z_][A-Za-z0-9_]*")
FUNCTIONS = ("function", "method", "class", "struct", "type alias", "typedef", "enum")


def code_of(data):
    return CODE_NOISE.sub(lambda m: b" " * len(m.group(0)), data)


def bare(code, offset):
    """Whether the name at offset is used unqualified (not after `.`, `->` or `::`)."""
    i = offset - 1
    while i >= 0 and code[i] in b" \t\r\n":
        i -= 1
    return not (i >= 0 and code[i] == ord(".") or i >= 1 and code[i - 1:i + 1] in (b"->", b"::"))


def fix(build_dir):
    start = time.time()
    files = sources(build_dir)
    with tempfile.TemporaryDirectory() as out_dir:
        failed = run_tidy(build_dir, files, out_dir, shadow=True)
        found = findings(out_dir)
        hiding = shadows(out_dir)
    if failed:
        report_failed(failed)
        return 1
    original = {}

    def data_of(path):
        if path not in original:
            with open(path, "rb") as f:
                original[path] = f.read()
            line_col(path, 0)  # lines as they were, before the files change
        return original[path]

    # One replacement per token: a header's declaration is fixed by every file including it.
    # clang-tidy 14 "renames" the `&` of a lambda's [&] into a by-value capture of the renamed
    # variable: that fix is dropped. A name with any other fix off its own spelling is left.
    by_token = {}
    unfixed, not_names, renamed = [], 0, []
    for (path, offset), (kind, ident, fixes) in sorted(found.items()):
        data_of(path)
        if not fixes:
            unfixed.append((path, offset, kind, ident))
            continue
        kept, misplaced = [], False
        for r in fixes:
            at = data_of(r[0])[r[1]:r[1] + r[2]]
            if at in (b"&", b"="):
                not_names += 1
                continue
            misplaced = misplaced or at != ident.encode()
            kept.append(r)
        if misplaced or not kept:
            # A fix on another token than the name: the uses it meant are unknown.
            unfixed.append((path, offset, kind, ident))
            continue
        for r in kept:
            prev = by_token.setdefault(r[:3], r[3])
            if prev != r[3]:
                print("naming: %s offset %d renamed both to '%s' and '%s'" %
                      (os.path.relpath(r[0], ROOT), r[1], prev, r[3]), file=sys.stderr)
                return 1
        renamed.append((path, offset, kind, ident, fixes[0][3], kept))

    # A new name that a changed file already used may now mean something else there: a
    # parameter or local that hides a renamed member or variable, an overload that takes
    # the calls. Those are listed to be read; most are harmless.
    clashes = []
    code, bare_words, all_words = {}, {}, {}
    for path, offset, kind, ident, new, kept in renamed:
        for f in sorted({r[0] for r in kept}):
            if f not in code:
                code[f] = code_of(data_of(f))
                bare_words[f], all_words[f] = set(), set()
                for m in IDENT.finditer(code[f]):
                    all_words[f].add(m.group(0))
                    if bare(code[f], m.start()):
                        bare_words[f].add(m.group(0))
            if kind in FUNCTIONS:
                hit = new.encode() in all_words[f]
            elif "member" in kind:
                # Only where the member is used without an object: in its class's methods.
                hit = new.encode() in bare_words[f] and any(
                    bare(code[f], r[1]) for r in kept if r[0] == f and (r[0], r[1]) != (path, offset))
            else:
                hit = new.encode() in bare_words[f]
            if hit:
                clashes.append((path, offset, kind, ident, new, f))

    # What hides what before the renames, by the names it will have after them; a baseline
    # of an earlier pass is carried over to the new names.
    baseline = os.path.join(build_dir, BASELINE)
    before = collections.Counter()
    if os.path.exists(baseline):
        renames = {(r[0], ident): new for _, _, _, ident, new, kept in renamed for r in kept}
        with open(baseline) as f:
            for (path, name), n in json.load(f):
                before[(path, renames.get((path, name), name))] += n
    else:
        for path, offset in hiding:
            name = name_at(data_of(path), offset)
            before[(path, by_token.get((path, offset, len(name)), name))] += 1
    with open(baseline, "w") as f:
        json.dump(sorted([list(k), n] for k, n in before.items()), f)

    per_file = collections.defaultdict(list)
    for (path, offset, length), text in by_token.items():
        per_file[path].append((offset, length, text))
    for path, reps in per_file.items():
        data = data_of(path)
        end = len(data) + 1
        for offset, length, text in sorted(reps, reverse=True):
            if offset + length > end:
                print("naming: overlapping renames in %s at %d" % (path, offset), file=sys.stderr)
                return 1
            data = data[:offset] + text.encode() + data[offset + length:]
            end = offset
        with open(path, "wb") as f:
            f.write(data)

    with open(os.path.join(build_dir, "naming-renamed.txt"), "w") as log:
        for path, offset, kind, ident, new, kept in renamed:
            line, _ = line_col(path, offset)
            log.write("%s:%d\t%s\t%s\t%s\n" % (os.path.relpath(path, ROOT), line, kind, ident, new))
    kinds = collections.Counter(r[2] for r in renamed)
    for kind, n in sorted(kinds.items()):
        print("naming: %5d %s" % (n, kind), file=sys.stderr)
    for path, offset, kind, ident in unfixed:
        line, col = line_col(path, offset)
        print("naming: not renamed (used in a macro, a fix off the name, or no fix given; a "
              "second pass may): %s:%d:%d %s '%s'" % (os.path.relpath(path, ROOT), line, col, kind, ident),
              file=sys.stderr)
    for path, offset, kind, ident, new, f in clashes:
        line, col = line_col(path, offset)
        print("naming: read this one: %s '%s' (%s:%d) is now '%s', a name %s already used" %
              (kind, ident, os.path.relpath(path, ROOT), line, new, os.path.relpath(f, ROOT)),
              file=sys.stderr)
    print("naming: %d names renamed at %d places in %d files (%d [&] or [=] "
          "captures kept), in %.0f s; the list is in %s" %
          (len(renamed), len(by_token), len(per_file), not_names, time.time() - start,
           os.path.relpath(os.path.join(build_dir, "naming-renamed.txt"), ROOT)), file=sys.stderr)
    for path in sorted(per_file):
        print(os.path.relpath(path, ROOT))
    return 0


if __name__ == "__main__":
    commands = {"check": check, "fix": fix, "verify": lambda d: check(d, verify=True)}
    if len(sys.argv) != 3 or sys.argv[1] not in commands:
        print("usage: naming.py check|fix|verify BUILD_DIR", file=sys.stderr)
        sys.exit(2)
    sys.exit(commands[sys.argv[1]](os.path.abspath(sys.argv[2])))
