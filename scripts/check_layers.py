#!/usr/bin/env python3
"""Calls run downward through the layers of src/LAYERS.tsv.

Reads the library's object files: every symbol that one object leaves
undefined and another object of the library defines is a call from the first
file to the second. Each call is held against the layers of the two files: a
call from a lower layer to a higher one fails the check, unless the list of
known upward calls (scripts/layers-upward-known.tsv) names it; those are
reported as known, to be removed. A source file without a layer fails too.
Prints the largest set of files that call each other in a circle.

Run by check_layers.sh; see there for the arguments.
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys

SOURCE_EXTENSIONS = ('.cpp', '.cc', '.c', '.h', '.hpp')
TABLE = 'src/LAYERS.tsv'
KNOWN = 'scripts/layers-upward-known.tsv'
# An object of a CMake target: <build>/CMakeFiles/<target>.dir/<source path>.o
OBJECT_PATH = re.compile(r'.*/CMakeFiles/[^/]+\.dir/(.+)\.o$')
REFERENCE_TYPES = set('Uwv')  # undefined, weak undefined
WEAK_DEFINITION_TYPES = set('WVu')  # weak or unique definitions: a copy per object


def say(line):
    print('check_layers: ' + line)


def count(number, thing):
    return '%d %s%s' % (number, thing, '' if number == 1 else 's')


def unit_of(path):
    """The table's name of a file under src/: its path without extension."""
    stem, ext = os.path.splitext(path)
    return stem if ext in SOURCE_EXTENSIONS else None


def read_table(path, errors):
    """Returns the layers, lowest first, as [(name, why)], and {unit: layer}."""
    layers, units = [], {}
    rows = []
    with open(path, encoding='utf-8') as table:
        for number, line in enumerate(table, 1):
            line = line.rstrip('\n')
            if not line.strip() or line.startswith('#'):
                continue
            fields = line.split('\t')
            where = '%s:%d' % (TABLE, number)
            if fields[0] == 'layer':
                if len(fields) != 3 or not fields[1] or not fields[2]:
                    errors.append('%s: a layer row is "layer<TAB>name<TAB>why it sits there"' % where)
                elif any(name == fields[1] for name, _ in layers):
                    errors.append('%s: layer %s named twice' % (where, fields[1]))
                else:
                    layers.append((fields[1], fields[2]))
            elif len(fields) != 2 or not fields[0] or not fields[1]:
                errors.append('%s: a file row is "path under src/ without extension<TAB>layer"' % where)
            else:
                rows.append((where, fields[0], fields[1]))
    names = {name for name, _ in layers}
    for where, unit, layer in rows:
        if layer not in names:
            errors.append('%s: %s is on layer %s, which no layer row names' % (where, unit, layer))
        elif unit in units:
            errors.append('%s: %s has a row already' % (where, unit))
        else:
            units[unit] = layer
    if not layers:
        errors.append('%s names no layer' % TABLE)
    return layers, units


def source_files(source_dir):
    """Every source file under src/, as paths relative to src/."""
    found = []
    root = os.path.join(source_dir, 'src')
    for folder, _, files in os.walk(root):
        for name in files:
            if name.endswith(SOURCE_EXTENSIONS):
                found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def object_files(arguments, source_dir, errors):
    """{source path relative to the repository: object file} of the library."""
    objects = {}
    for argument in arguments:
        if os.path.isdir(argument):
            folder = os.path.join(argument, 'CMakeFiles', 'qxcore_obj.dir')
            if not os.path.isdir(folder):
                errors.append('%s holds no objects of the library: build it first (cmake --build %s)'
                              % (argument, argument))
                continue
            for where, _, files in os.walk(folder):
                for name in sorted(files):
                    if name.endswith('.o'):
                        add_object(os.path.join(where, name), source_dir, objects, errors, stale_ok=True)
        else:
            add_object(argument, source_dir, objects, errors, stale_ok=False)
    if not objects and not errors:
        errors.append('no object file of the library given')
    return objects


def add_object(path, source_dir, objects, errors, stale_ok):
    match = OBJECT_PATH.match(os.path.abspath(path))
    if not match or not match.group(1).startswith('src/'):
        errors.append('%s is no object of a file under src/' % path)
        return
    source = match.group(1)
    if not os.path.exists(os.path.join(source_dir, source)):
        if stale_ok:
            say('note: %s is left over from %s, which is gone; not read' % (path, source))
        else:
            errors.append('%s: its source %s does not exist' % (path, source))
        return
    if not os.path.exists(path):
        errors.append('%s is not built: build the library first' % path)
        return
    objects[source] = path


def read_symbols(nm, objects):
    """{source: set of referenced symbols}, {symbol: set of defining sources}, weak likewise."""
    references, strong, weak = {}, collections.defaultdict(set), collections.defaultdict(set)
    source_of = {path: source for source, path in objects.items()}
    paths = sorted(source_of)
    for first in range(0, len(paths), 100):
        batch = paths[first:first + 100]
        # One nm for many objects; each line starts with its object's path and ": ".
        listing = subprocess.run([nm, '-P', '-A'] + batch, capture_output=True, text=True, check=True).stdout
        current = None
        for line in listing.splitlines():
            if current is None or not line.startswith(current + ': '):
                current = next((p for p in batch if line.startswith(p + ': ')), None)
                if current is None:
                    continue
                references.setdefault(source_of[current], set())
            fields = line[len(current) + 2:].split()
            if len(fields) < 2 or len(fields[1]) != 1:
                continue
            symbol, kind, source = fields[0], fields[1], source_of[current]
            if kind in REFERENCE_TYPES:
                references[source].add(symbol)
            elif kind in WEAK_DEFINITION_TYPES:
                weak[symbol].add(source)
            elif kind.isupper():
                strong[symbol].add(source)
    for source in objects:
        references.setdefault(source, set())
    return references, strong, weak


def calls_between_files(references, strong, weak):
    """{(caller source, callee source): set of symbols}."""
    calls = collections.defaultdict(set)
    for caller, used in references.items():
        for symbol in used:
            callees = strong.get(symbol) or (weak.get(symbol) if len(weak.get(symbol, ())) == 1 else None)
            for callee in callees or ():
                if callee != caller:
                    calls[(caller, callee)].add(symbol)
    return calls


def demangler(symbols):
    """{mangled: demangled}, through c++filt where the machine has it."""
    names = sorted(symbols)
    tool = shutil.which('c++filt')
    if not tool or not names:
        return {name: name for name in names}
    out = subprocess.run([tool], input='\n'.join(names) + '\n', capture_output=True, text=True,
                         check=True).stdout.split('\n')
    return {name: (out[i] if i < len(out) and out[i] else name) for i, name in enumerate(names)}


def largest_circles(nodes, edges):
    """The strongly connected components of the graph, largest first."""
    successors = collections.defaultdict(list)
    for caller, callee in edges:
        successors[caller].append(callee)
    index, low, on_stack, stack, components = {}, {}, set(), [], []
    counter = 0
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(successors[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, pending = work[-1]
            nxt = next(pending, None)
            if nxt is None:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    component = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        component.append(member)
                        if member == node:
                            break
                    components.append(component)
            elif nxt not in index:
                index[nxt] = low[nxt] = counter
                counter += 1
                stack.append(nxt)
                on_stack.add(nxt)
                work.append((nxt, iter(sorted(successors[nxt]))))
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
    return sorted(components, key=lambda c: (-len(c), sorted(c)))


def read_known(path, errors):
    known = set()
    if not os.path.exists(path):
        return known
    with open(path, encoding='utf-8') as listing:
        for number, line in enumerate(listing, 1):
            line = line.rstrip('\n')
            if not line.strip() or line.startswith('#'):
                continue
            fields = line.split('\t')
            if len(fields) != 3:
                errors.append('%s:%d: a row is "caller file<TAB>callee file<TAB>symbol"' % (KNOWN, number))
            else:
                known.add(tuple(fields))
    return known


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--source', required=True)
    parser.add_argument('--nm', default='nm')
    parser.add_argument('--list-upward', action='store_true')
    parser.add_argument('objects', nargs='+')
    arguments = parser.parse_args()
    source_dir = os.path.abspath(arguments.source)
    errors = []

    layers, units = read_table(os.path.join(source_dir, TABLE), errors)
    rank = {name: position for position, (name, _) in enumerate(layers)}
    files = source_files(source_dir)
    named = set()
    for path in files:
        unit = unit_of(path)
        if unit not in units:
            errors.append('src/%s has no layer: add a row "%s<TAB>layer" to %s' % (path, unit, TABLE))
        named.add(unit)
    for unit in sorted(set(units) - named):
        errors.append('%s: %s names no file under src/' % (TABLE, unit))

    objects = object_files(arguments.objects, source_dir, errors)
    known = read_known(os.path.join(source_dir, KNOWN), errors)
    if errors and not objects:
        for line in errors:
            say(line)
        return 1

    references, strong, weak = read_symbols(arguments.nm, objects)
    calls = calls_between_files(references, strong, weak)
    names = demangler({symbol for symbols in calls.values() for symbol in symbols})

    def layer_of(source):
        return units.get(unit_of(source[len('src/'):]))

    upward = []
    for (caller, callee), symbols in sorted(calls.items()):
        low, high = layer_of(caller), layer_of(callee)
        if low is None or high is None or rank[low] >= rank[high]:
            continue
        for symbol in sorted(names[s] for s in symbols):
            upward.append((caller, callee, symbol))

    if arguments.list_upward:
        print('# Upward calls the layer check tolerates until the code that makes them moves;')
        print('# each row: caller file <TAB> callee file <TAB> symbol. Only rows leave this list.')
        for row in upward:
            print('\t'.join(row))
        return 0

    say('%d object files, %d source files in %d layers: %s'
        % (len(objects), len(files), len(layers), ' < '.join(name for name, _ in layers)))
    tolerated = [row for row in upward if row in known]
    new = [row for row in upward if row not in known]
    for caller, callee, symbol in tolerated:
        print('known, to be removed: %s (%s) -> %s (%s): %s'
              % (caller, layer_of(caller), callee, layer_of(callee), symbol))
    for caller, callee, symbol in new:
        print('UPWARD: %s (%s) -> %s (%s): %s' % (caller, layer_of(caller), callee, layer_of(callee), symbol))
    for row in sorted(known - set(upward)):
        say('note: %s no longer calls %s through %s: remove the row from %s' % (row[0], row[1], row[2], KNOWN))
    callers = {caller for caller, _, _ in upward}
    say('%s between files through %s; %s called upward, from %s: %d known, to be removed, %d new'
        % (count(len(calls), 'call'), count(sum(len(s) for s in calls.values()), 'symbol'),
           count(len(upward), 'symbol'), count(len(callers), 'file'), len(tolerated), len(new)))

    circles = [c for c in largest_circles(objects, calls) if len(c) > 1]
    if circles:
        members = sorted(circles[0], key=lambda s: (rank.get(layer_of(s), -1), s))
        say('largest circle of files that call each other: %s: %s' % (count(len(members), 'file'), ' '.join(members)))
        if len(circles) > 1:
            say('other circles: %s files' % ', '.join(str(len(c)) for c in circles[1:]))
    else:
        say('largest circle of files that call each other: none (no two files call each other)')

    if new:
        errors.append('%s from a lower layer to a higher one (UPWARD above): move the code to its layer, or '
                      'have the lower file own a hook that the higher one registers' % count(len(new), 'call'))
    for line in errors:
        say('FAILED: ' + line)
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
