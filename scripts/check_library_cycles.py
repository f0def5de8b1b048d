#!/usr/bin/env python3
"""Fails when the project's libraries depend on each other in a cycle.

Reads the dependency graph that `cmake --graphviz` writes and names every cycle it finds. With --source and --build it
first configures the project into the given folder to produce that graph; with --dot it checks a graph file as is.
"""
import argparse
import os
import re
import subprocess
import sys

NODE = re.compile(r'^\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]*)"')
EDGE = re.compile(r'^\s*"(node\d+)"\s*->\s*"(node\d+)"')


def read_graph(path):
    names, edges = {}, {}
    with open(path, encoding="utf-8") as dot:
        for line in dot:
            node = NODE.match(line)
            if node:
                names[node.group(1)] = node.group(2)
                continue
            edge = EDGE.match(line)
            if edge:
                edges.setdefault(edge.group(1), set()).add(edge.group(2))
    graph = {}
    for node, name in names.items():
        graph.setdefault(name, set())
        for target in edges.get(node, ()):
            # cmake draws an edge from a test program to itself (its test discovery step); that is no cycle.
            if target != node:
                graph[name].add(names.get(target, target))
    return graph


def cycles(graph):
    """The strongly connected parts of more than one library, each as a closed path."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(start):
        # Iterative Tarjan, so a deep graph does not reach Python's recursion limit.
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                part = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    part.append(member)
                    if member == node:
                        break
                if len(part) > 1:
                    found.append((closed_path(graph, set(part)), sorted(part)))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def closed_path(graph, part):
    """The shortest way from the cycle's first library back to itself through the cycle, for the message."""
    start = min(part)
    came_from, queue = {}, [start]
    while queue:
        node = queue.pop(0)
        for following in sorted(graph.get(node, ())):
            if following not in part:
                continue
            if following == start:
                path = [node]
                while path[-1] != start:
                    path.append(came_from[path[-1]])
                return list(reversed(path)) + [start]
            if following not in came_from:
                came_from[following] = node
                queue.append(following)
    return [start, start]


def configure(source, build):
    os.makedirs(build, exist_ok=True)
    # Only the main graph is needed, not one file per target.
    with open(os.path.join(build, "CMakeGraphVizOptions.cmake"), "w", encoding="utf-8") as options:
        options.write("set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)\nset(GRAPHVIZ_GENERATE_DEPENDERS FALSE)\n")
    dot = os.path.join(build, "libraries.dot")
    result = subprocess.run(["cmake", "-S", source, "-B", build, "--graphviz=" + dot],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        sys.stdout.write(result.stdout)
        sys.exit("configuring for the library graph failed")
    return dot


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--dot", help="a graph written by cmake --graphviz")
    parser.add_argument("--source", help="the project to configure for the graph")
    parser.add_argument("--build", help="the folder to configure it in")
    args = parser.parse_args()
    if args.dot:
        dot = args.dot
    elif args.source and args.build:
        dot = configure(args.source, args.build)
    else:
        parser.error("give --dot, or --source and --build")
    found = cycles(read_graph(dot))
    for path, members in found:
        print("library cycle: " + " -> ".join(path))
        if len(members) > len(path) - 1:
            print("  libraries that depend on each other round it: " + ", ".join(members))
    if found:
        return 1
    print("no library cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
