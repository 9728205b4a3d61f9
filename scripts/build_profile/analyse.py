#!/usr/bin/python3
"""Reads a profiling build (build.ninja, .ninja_log and the launcher's cpu_times.log) and prints the
CPU time of the build, its slowest steps, and the wall time that N workers would take.

The estimate replays ninja 1.11's own scheduling: a step becomes ready when all its inputs are built,
and a free worker takes the ready step that comes first in build.ninja. Each step lasts its CPU time
(user + system, which a loaded machine does not inflate); a step the launcher did not see (archives,
phony steps) lasts its .ninja_log wall time."""

import argparse
import heapq
import json
import os
import sys
from collections import defaultdict


def ninja_tokens(text):
    """Splits one logical ninja line into tokens, undoing $-escapes; ':' and '|' groups stay tokens."""
    tokens, current, i = [], [], 0
    while i < len(text):
        c = text[i]
        if c == '$' and i + 1 < len(text):
            current.append(text[i + 1])
            i += 2
            continue
        if c == ' ':
            if current:
                tokens.append(''.join(current))
                current = []
        elif c == ':' and not tokens_has_colon(tokens):
            if current:
                tokens.append(''.join(current))
                current = []
            tokens.append(':')
        else:
            current.append(c)
        i += 1
    if current:
        tokens.append(''.join(current))
    return tokens


def tokens_has_colon(tokens):
    return ':' in tokens


def logical_lines(path):
    with open(path, encoding='utf-8') as f:
        pending = ''
        for raw in f:
            line = raw.rstrip('\n')
            if line.endswith('$') and not line.endswith('$$'):
                pending += line[:-1]
                continue
            yield pending + line
            pending = ''


class Edge:
    def __init__(self, index, outputs, rule, inputs):
        self.index, self.outputs, self.rule, self.inputs = index, outputs, rule, inputs
        self.cost = 0.0
        self.rss = 0


def parse_build(build_dir):
    edges, producer, default = [], {}, []

    def read(path):
        for line in logical_lines(path):
            if line.startswith('include ') or line.startswith('subninja '):
                read(os.path.join(build_dir, line.split(None, 1)[1].strip()))
            elif line.startswith('default '):
                default.extend(ninja_tokens(line[len('default '):]))
            elif line.startswith('build '):
                tokens = ninja_tokens(line[len('build '):])
                colon = tokens.index(':')
                outputs = [t for t in tokens[:colon] if t != '|']
                rule = tokens[colon + 1]
                inputs = [t for t in tokens[colon + 2:] if t not in ('|', '||', '|@')]
                edge = Edge(len(edges), outputs, rule, inputs)
                edges.append(edge)
                for out in outputs:
                    producer[out] = edge

    read(os.path.join(build_dir, 'build.ninja'))
    return edges, producer, default


def absolute(build_dir, path):
    return os.path.normpath(os.path.join(build_dir, path))


def read_ninja_log(build_dir):
    durations = {}
    path = os.path.join(build_dir, '.ninja_log')
    if not os.path.exists(path):
        return durations
    with open(path, encoding='utf-8') as f:
        for line in f:
            if line.startswith('#'):
                continue
            parts = line.rstrip('\n').split('\t')
            if len(parts) >= 4:
                durations[absolute(build_dir, parts[3])] = (int(parts[1]) - int(parts[0])) / 1000.0
    return durations


def read_cpu_log(build_dir):
    cpu, rss = defaultdict(float), defaultdict(int)
    with open(os.path.join(build_dir, 'cpu_times.log'), encoding='utf-8') as f:
        for line in f:
            parts = line.split()
            if len(parts) < 4:
                continue
            key = absolute(build_dir, parts[0])
            try:
                cpu[key] += float(parts[1]) + float(parts[2])
                rss[key] = max(rss[key], int(parts[3]))
            except ValueError:
                continue
    return cpu, rss


def compile_commands(build_dir):
    """Maps each object file to its compile command, with the build folder's own path left out."""
    path = os.path.join(build_dir, 'compile_commands.json')
    if not os.path.exists(path):
        return {}
    with open(path, encoding='utf-8') as f:
        entries = json.load(f)
    commands = {}
    for entry in entries:
        words = entry['command'].split()
        if '-o' in words:
            output = absolute(entry['directory'], words[words.index('-o') + 1])
            commands[output] = entry['command'].replace(build_dir, '@BUILD@')
    return commands


def borrow_times(build_dir, edges, baseline):
    """Gives each compile whose command is the baseline build's the baseline's CPU time: a build that
    took unchanged objects from the compiler cache then counts them as a cold build would."""
    ours, theirs = compile_commands(build_dir), compile_commands(baseline)
    cpu, rss = read_cpu_log(baseline)
    borrowed = 0
    for e in edges:
        for out in e.outputs:
            other = out.replace(build_dir, baseline, 1)
            if out in ours and ours[out] == theirs.get(other) and other in cpu:
                e.cost, e.rss = cpu[other], rss[other]
                borrowed += 1
    return borrowed


def needed_edges(edges, producer, default):
    needed, stack, seen = set(), list(default or ['all']), set()
    while stack:
        target = stack.pop()
        if target in seen:
            continue
        seen.add(target)
        edge = producer.get(target)
        if edge is None or edge.index in needed:
            continue
        needed.add(edge.index)
        stack.extend(edge.inputs)
    return needed


def schedule(edges, producer, needed, workers):
    """Returns the wall time and the step that finished last, replaying ninja's choice of steps."""
    waiting, users = {}, defaultdict(list)
    for index in needed:
        deps = {producer[i].index for i in edges[index].inputs if i in producer and producer[i].index in needed}
        deps.discard(index)
        waiting[index] = len(deps)
        for d in deps:
            users[d].append(index)
    ready = [i for i in needed if waiting[i] == 0]
    heapq.heapify(ready)
    running, now, free, finish, last = [], 0.0, workers, {}, None
    while ready or running:
        while ready and free:
            index = heapq.heappop(ready)
            cost = edges[index].cost if edges[index].rule != 'phony' else 0.0
            heapq.heappush(running, (now + cost, index))
            free -= 1
        now, index = heapq.heappop(running)
        free += 1
        finish[index] = now
        last = index
        for user in users[index]:
            waiting[user] -= 1
            if waiting[user] == 0:
                heapq.heappush(ready, user)
    return now, finish, last


def critical_path(edges, producer, needed):
    memo = {}

    def longest(index):
        if index in memo:
            return memo[index]
        best, via = 0.0, None
        for i in edges[index].inputs:
            p = producer.get(i)
            if p is not None and p.index in needed and p.index != index:
                length, _ = longest(p.index)
                if length > best:
                    best, via = length, p.index
        memo[index] = (best + edges[index].cost, via)
        return memo[index]

    sys.setrecursionlimit(100000)
    top = max(needed, key=lambda i: longest(i)[0])
    chain, index = [], top
    while index is not None:
        chain.append(index)
        index = longest(index)[1]
    return longest(top)[0], list(reversed(chain))


def kind(edge):
    if edge.rule.startswith('CXX_COMPILER') or edge.rule.startswith('C_COMPILER') or edge.rule.startswith('ASM_COMPILER'):
        return 'compile'
    if 'LINKER' in edge.rule:
        return 'link'
    if edge.rule == 'CUSTOM_COMMAND':
        return 'custom'
    return edge.rule


def label(build_dir, edge):
    out = edge.outputs[0]
    return os.path.relpath(absolute(build_dir, out), build_dir)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('build_dir')
    parser.add_argument('--workers', type=int, action='append', help='simulated workers (default 2)')
    parser.add_argument('--top', type=int, default=10)
    parser.add_argument('--baseline', help='profiling build whose CPU times unchanged compiles take')
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)

    edges, producer, default = parse_build(build_dir)
    producer = {absolute(build_dir, k): v for k, v in producer.items()}
    for e in edges:
        e.inputs = [absolute(build_dir, i) for i in e.inputs]
        e.outputs = [absolute(build_dir, o) for o in e.outputs]
    default = [absolute(build_dir, d) for d in default]
    walls = read_ninja_log(build_dir)
    cpu, rss = read_cpu_log(build_dir)
    for e in edges:
        logged = [o for o in e.outputs if o in cpu]
        if logged:
            e.cost = sum(cpu[o] for o in logged)
            e.rss = max(rss[o] for o in logged)
        elif e.rule != 'phony':
            e.cost = max((walls.get(o, 0.0) for o in e.outputs), default=0.0)

    if args.baseline:
        borrowed = borrow_times(build_dir, edges, os.path.abspath(args.baseline))
        print(f'{borrowed} compiles unchanged from {args.baseline} take its CPU times')
    needed = needed_edges(edges, producer, default)
    by_kind = defaultdict(lambda: [0, 0.0])
    for i in needed:
        k = kind(edges[i])
        by_kind[k][0] += 1
        by_kind[k][1] += edges[i].cost
    total = sum(edges[i].cost for i in needed)
    print(f'steps: {len(needed)}, CPU {total:.0f} s ({total / 60:.1f} min)')
    for k, (count, seconds) in sorted(by_kind.items(), key=lambda kv: -kv[1][1]):
        print(f'  {k:10s} {count:5d} steps {seconds:8.1f} s')
    print(f'slowest {args.top} steps (CPU s, max RSS MB):')
    for i in sorted(needed, key=lambda i: -edges[i].cost)[:args.top]:
        print(f'  {edges[i].cost:7.1f}  {edges[i].rss / 1024:6.0f}  {label(build_dir, edges[i])}')
    length, chain = critical_path(edges, producer, needed)
    print(f'critical path: {length:.0f} s over {len(chain)} steps; longest on it:')
    for i in sorted(chain, key=lambda i: -edges[i].cost)[:5]:
        print(f'  {edges[i].cost:7.1f}  {label(build_dir, edges[i])}')
    for workers in args.workers or [2]:
        wall, _, _ = schedule(edges, producer, needed, workers)
        print(f'{workers} workers: {wall:.0f} s ({wall / 60:.1f} min); lower bound '
              f'{max(length, total / workers) / 60:.1f} min')


if __name__ == '__main__':
    main()
