#!/usr/bin/env python3
"""Keeps unity batches from mixing file-local names.

In a unity batch one file's file-local names (an anonymous namespace, `static`, `const` at
namespace scope) are seen by the files after it. A same-named definition there fails to compile,
but a function of another signature becomes an overload and may be called instead of the one
meant, and a name may hide the one a neighbour looks up further out. So a file whose file-local
names another file of its target also spells is kept out of the batches.

  unity_names.py skip <list>           <list>: one source per line; prints those to keep out
  unity_names.py check <stamp> <source>...
                                       fails when two of the sources a target builds in unity batches
                                       share such a name (one edited since configure), else writes <stamp>
"""
import re
import sys
from pathlib import Path

KEYWORDS = set("""alignas alignof and asm auto bool break case catch char char8_t char16_t char32_t
class co_await co_return co_yield concept const consteval constexpr constinit const_cast continue
decltype default delete do double dynamic_cast else enum explicit export extern false final float
for friend goto if inline int long mutable namespace new noexcept nullptr operator override private
protected public register reinterpret_cast requires return short signed sizeof static
static_assert static_cast struct switch template this thread_local throw true try typedef typeid
typename union unsigned using virtual void volatile wchar_t while std size_t main""".split())

TOKEN = re.compile(r"[A-Za-z_]\w*|::|->|\S")
STRIP = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|^[ \t]*#(?:[^\n]*\\\n)*[^\n]*',
    re.S | re.M)

_cache = {}


def scan(path):
    """(file-local names, every identifier) of one source."""
    if path in _cache:
        return _cache[path]
    text = STRIP.sub(lambda m: '""' if m.group(0)[:1] in "\"'R" else " ", Path(path).read_text(errors="replace"))
    tokens = TOKEN.findall(text)
    # A member (after . or ->) or a name of std:: cannot be a neighbour's file-local name.
    idents = {t for j, t in enumerate(tokens) if (t[0].isalpha() or t[0] == "_")
              and not (j and tokens[j - 1] in (".", "->")) and tokens[max(0, j - 2):j] != ["std", "::"]}
    local = set()
    scopes = []  # "anon", "ns" or "other" per open brace
    statement = []  # tokens of the declaration being read at namespace scope
    for i, tok in enumerate(tokens):
        at_namespace_scope = all(s != "other" for s in scopes)
        if tok == "{":
            head = statement[-3:]
            if head[-1:] == ["namespace"]:
                scopes.append("anon")
            elif "namespace" in statement[-6:] or head[-1:] == ['""']:
                scopes.append("ns")
            else:
                scopes.append("other")
                if at_namespace_scope:
                    _declared(statement, "anon" in scopes[:-1], local)
            statement = []
            continue
        if tok == "}":
            if scopes:
                scopes.pop()
            if all(s != "other" for s in scopes):
                statement = []
            continue
        if not at_namespace_scope:
            continue
        if tok == ";":
            _declared(statement, "anon" in scopes, local)
            statement = []
        else:
            statement.append(tok)
    local -= KEYWORDS
    _cache[path] = (local, idents)
    return _cache[path]


def _declared(statement, in_anonymous, local):
    """Adds the names a namespace-scope declaration makes file-local."""
    if statement[:1] == ["template"] and statement[1:2] == ["<"]:
        depth = 0
        for j, tok in enumerate(statement[1:], 1):
            depth += (tok == "<") - (tok == ">")
            if depth == 0:
                statement = statement[j + 1:]
                break
    statement = _without_attributes(statement)
    if not statement:
        return
    if statement[0] == "using":
        if in_anonymous and len(statement) > 2 and statement[2] == "=":
            _add(statement, 1, local)
        return
    if statement[0] in ("namespace", "extern", "friend", "static_assert", "template"):
        return
    # A const variable at namespace scope is file-local; a function returning a const is not.
    const = next((j for j, tok in enumerate(statement) if tok in ("const", "constexpr")), None)
    assign = statement.index("=") if "=" in statement else len(statement)
    internal = in_anonymous or statement[0] == "static" or (
        const is not None and "inline" not in statement and "(" not in statement[:assign])
    if not internal:
        return
    for j, tok in enumerate(statement):
        if tok in ("struct", "class", "enum", "union") and j + 1 < len(statement):
            k = j + 2 if statement[j + 1] in ("class", "struct") else j + 1
            if k < len(statement) and (k + 1 == len(statement) or statement[k + 1] in (":", "final")):
                _add(statement, k, local)
                return
    depth = 0
    in_initializer = False
    for j, tok in enumerate(statement):
        if tok in ("(", "[", "<"):
            if depth == 0 and not in_initializer and tok in "([":
                _add(statement, j - 1, local)
                if tok == "(":
                    return
                in_initializer = True
            depth += 1
        elif tok in (")", "]", ">"):
            depth -= 1
        elif depth == 0 and tok == "=":
            if not in_initializer:
                _add(statement, j - 1, local)
            in_initializer = True
        elif depth == 0 and tok == ",":
            if not in_initializer:
                _add(statement, j - 1, local)
            in_initializer = False
    if not in_initializer and depth == 0:
        _add(statement, len(statement) - 1, local)


def _without_attributes(statement):
    """The statement without [[...]], __attribute__((...)) and alignas(...)."""
    out = []
    j = 0
    while j < len(statement):
        tok = statement[j]
        if tok == "[" and statement[j + 1:j + 2] == ["["] or tok in ("__attribute__", "alignas"):
            opening = statement[j + 1] if tok != "[" else "["
            closing = "]" if opening == "[" else ")"
            depth = 0
            k = j if tok == "[" else j + 1
            while k < len(statement):
                depth += (statement[k] == opening) - (statement[k] == closing)
                k += 1
                if depth == 0:
                    break
            j = k
            continue
        out.append(tok)
        j += 1
    return out


def _add(statement, j, local):
    if j < 0:
        return
    tok = statement[j]
    if (tok[0].isalpha() or tok[0] == "_") and (j == 0 or statement[j - 1] not in ("::", ".", "->", "operator")):
        local.add(tok)


def shared(a, b):
    la, ia = scan(a)
    lb, ib = scan(b)
    return (la & ib) | (lb & ia)


def to_skip(sources):
    """A set of sources to keep out so that no two left share a file-local name."""
    clashes = {s: {t for t in sources if t != s and shared(s, t)} for s in sources}
    skip = set()
    while True:
        worst = max((s for s in sources if s not in skip),
                    key=lambda s: (len(clashes[s] - skip), s), default=None)
        if worst is None or not clashes[worst] - skip:
            return skip
        skip.add(worst)


def main(argv):
    if argv[1] == "skip":
        sources = [line for line in Path(argv[2]).read_text().splitlines() if line]
        print(";".join(sorted(to_skip(sources))))
        return 0
    if argv[1] == "check":
        sources = argv[3:]
        bad = [f"{a} and {b} share the file-local names {', '.join(sorted(shared(a, b)))}"
               for i, a in enumerate(sources) for b in sources[i + 1:] if shared(a, b)]
        if bad:
            print("files in one unity build share file-local names (configure again to keep them apart):\n  "
                  + "\n  ".join(bad), file=sys.stderr)
            return 1
        Path(argv[2]).write_text("")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
