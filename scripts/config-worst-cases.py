#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds the worst configuration files that fit the 16 MiB limit and times `dido-host check`
on each: wall time and peak resident memory (/usr/bin/time), its exit
status and how many lines it printed. Prints a Markdown table.

    python3 scripts/config-worst-cases.py [DIDO_HOST [CASE...]]

DIDO_HOST defaults to build/default/host/dido-host. `check` reads the file and makes the load
plan exactly as the driver's configuration step does, then prints the plan's findings.
The files go to a temporary folder that is removed at the end.
"""
import os
import subprocess
import sys
import tempfile

LIMIT = 16 << 20  # the most a configuration file may hold
MAX_NODES = 20000  # as in tags/config_file.h
MAX_ELEMENT_ATTRIBUTES = 100
MAX_ATTRIBUTES = 100000
MAX_VALUE_AMPERSANDS = 100000
DEADLINE_S = float(os.environ.get("DEADLINE_S", "120"))  # longer runs are killed

HEAD = '<Options>\n<settings/>\n<Tags>\n'
TAIL = '</Tags>\n</Options>\n'


def fill(unit, head=HEAD, tail=TAIL, size=LIMIT):
    """`unit` repeated as often as fits between head and tail in `size` bytes."""
    count = (size - len(head) - len(tail)) // len(unit)
    return head + unit * count + tail


def attributes(count, start=0):
    return ''.join(' a%d=""' % i for i in range(start, start + count))


def one_element_attributes():
    # As many attributes as fit, in one Tag.
    parts, size, i = [], len(HEAD) + len(TAIL) + 8, 0
    while True:
        attr = ' a%d=""' % i
        if size + len(attr) > LIMIT:
            break
        parts.append(attr)
        size += len(attr)
        i += 1
    return HEAD + '<Tag' + ''.join(parts) + '/>\n' + TAIL


def attributes_at_limits():
    # The most attributes the limits let through, as many in each element as allowed,
    # with long values filling the rest of the 16 MiB.
    elements = MAX_ATTRIBUTES // MAX_ELEMENT_ATTRIBUTES
    room = LIMIT - len(HEAD) - len(TAIL) - elements * 8
    per_attr = room // MAX_ATTRIBUTES
    value = 'v' * max(0, per_attr - 12)
    tag = '<Tag' + ''.join(' a%02d="%s"' % (i, value) for i in range(MAX_ELEMENT_ATTRIBUTES)) + '/>\n'
    return HEAD + tag * elements + TAIL


def tags_at_limits():
    # As many Tags with their eight attributes as the limits let through, with long texts:
    # the most the reader copies out of a file it accepts.
    count = min(MAX_NODES, MAX_ATTRIBUTES // 8) - 10
    room = (LIMIT - len(HEAD) - len(TAIL)) // count
    fixed = '<Tag Name="" Type="DI" Pin="1" Quality="1" Retain="0" Init="0" Log="0" interface=""/>\n'
    name_len = (room - len(fixed)) // 2
    tag = ('<Tag Name="%s" Type="DI" Pin="1" Quality="1" Retain="0" Init="0" Log="0" '
           'interface="%s"/>\n') % ('n' * name_len, 'i' * name_len)
    return HEAD + tag * count + TAIL


def char_refs_in_a_name():
    # Every "&#" makes the library search the rest of the value for a ";": 50,000 of them
    # with the ";" 16 MB away would keep it searching for hours.
    head = HEAD + '<Tag Name="' + '&#' * 50000
    tail = ';" Type="DO"/>\n' + TAIL
    return fill('x', head, tail)


def ampersands_in_values():
    # The "&" the limit lets through, in long Names that fill the rest of the 16 MiB.
    count = 1000
    per = MAX_VALUE_AMPERSANDS // count
    room = (LIMIT - len(HEAD) - len(TAIL)) // count - 40
    name = ('&' * per + 'n' * room)[:room]
    return HEAD + ('<Tag Name="%s" Type="DO"/>\n' % name) * count + TAIL


def interfaces_with_labels():
    count = MAX_NODES - 10
    head = '<Options>\n<settings>\n'
    tail = '</settings>\n<Tags/>\n</Options>\n'
    room = (LIMIT - len(head) - len(tail)) // count
    unit_len = len('<interface Name="n00000" Label="l00000"/>\n')
    pad = 'p' * max(0, (room - unit_len) // 2)
    return head + ''.join('<interface Name="n%s%05d" Label="l%s%05d"/>\n' % (pad, i, pad, i)
                          for i in range(count)) + tail


def ignored_sections():
    half = MAX_NODES // 2 - 10
    return '<Options>\n' + '<x/>\n' * half + '<Tags/>\n' * half + '<settings/>\n</Options>\n'


def unknown_attributes():
    elements = MAX_ATTRIBUTES // MAX_ELEMENT_ATTRIBUTES
    tag = '<Tag' + attributes(MAX_ELEMENT_ATTRIBUTES) + '/>\n'
    return HEAD + tag * elements + TAIL


CASES = [
    # name, what it is, builder
    ('attributes-one-element', 'one Tag with as many attributes as fit', one_element_attributes),
    ('attributes-50000', 'one Tag with 50,000 attributes (539 KB)',
     lambda: HEAD + '<Tag' + attributes(50000) + '/>\n' + TAIL),
    ('attributes-at-limits', '%d Tags of %d attributes each, long values'
     % (MAX_ATTRIBUTES // MAX_ELEMENT_ATTRIBUTES, MAX_ELEMENT_ATTRIBUTES), attributes_at_limits),
    ('unknown-attributes', '%d unknown attributes, %d in each Tag'
     % (MAX_ATTRIBUTES, MAX_ELEMENT_ATTRIBUTES), unknown_attributes),
    ('elements', '<Tag/> as often as fits', lambda: fill('<Tag/>')),
    ('tags-at-limits', '%d Tags with all attributes, long texts'
     % (min(MAX_NODES, MAX_ATTRIBUTES // 8) - 10), tags_at_limits),
    ('comments', '<!----> as often as fits', lambda: fill('<!---->')),
    ('texts', 'x<a/> as often as fits', lambda: fill('x<a/>')),
    ('deep-nesting', '<a> as often as fits, never closed', lambda: fill('<a>')),
    ('nesting-95', 'elements 95 deep, repeated up to the node limit',
     lambda: HEAD + ('<a>' * 95 + '</a>' * 95) * (MAX_NODES // 95 - 1) + TAIL),
    ('stray-ampersands', '"&" as often as fits, in a text', lambda: fill('&')),
    ('stray-ampersands-in-a-name', '"&" as often as fits, in a Tag Name',
     lambda: fill('&', HEAD + '<Tag Name="', '" Type="DO"/>\n' + TAIL)),
    ('ampersands-in-values', '%d "&" in Tag Names, the most the limits let through'
     % MAX_VALUE_AMPERSANDS, ampersands_in_values),
    ('char-refs-in-a-name', '50,000 "&#" in a Name, its ";" 16 MB further',
     char_refs_in_a_name),
    ('bad-char-refs', '"&#12" without ";" as often as fits, in a text', lambda: fill('&#12 ')),
    ('interfaces-with-labels', '%d interfaces, each with its own Label' % (MAX_NODES - 10),
     interfaces_with_labels),
    ('interfaces-without-name', '<interface/> up to the node limit',
     lambda: '<Options>\n<settings>\n' + '<interface/>\n' * (MAX_NODES - 10)
     + '</settings>\n<Tags/>\n</Options>\n'),
    ('ignored-sections', '%d <x/> then %d <Tags/> in Options'
     % (MAX_NODES // 2 - 10, MAX_NODES // 2 - 10), ignored_sections),
    ('quotes-hide-markup', 'Tags up to the node limit whose values hold "<a/>", "-->" and "="',
     lambda: HEAD + ('<Tag Name="%s" Type="=\'<b/>\'"/>\n' % ('<a/>--><!--=' * 60))
     * (MAX_NODES - 10) + TAIL),
]


def run(host, path, folder):
    """Runs check under /usr/bin/time: a child forked from this script would count the
    script's own memory in its peak, one forked from time does not."""
    out = os.path.join(folder, 'out.txt')
    times = os.path.join(folder, 'time.txt')
    with open(out, 'wb') as sink:
        try:
            status = subprocess.run(['/usr/bin/time', '-f', '%e %M', '-o', times, host, 'check',
                                     path], stdout=sink, stderr=subprocess.STDOUT,
                                    timeout=DEADLINE_S).returncode
        except subprocess.TimeoutExpired:
            return DEADLINE_S, 0, 'killed', 0, ''
    with open(times) as f:
        fields = f.read().split()
    elapsed, rss_kb = float(fields[-2]), int(fields[-1])
    lines, first = 0, ''
    with open(out, 'rb') as f:
        for line in f:
            if not first:
                first = line.rstrip(b'\n').decode(errors='replace')
            lines += 1
    return elapsed, rss_kb, status, lines, first


def main():
    host = sys.argv[1] if len(sys.argv) > 1 else 'build/default/host/dido-host'
    wanted = set(sys.argv[2:])
    print('| case | file | time | peak RSS | status | lines | first line |')
    print('|---|---|---|---|---|---|---|')
    with tempfile.TemporaryDirectory() as folder:
        for name, what, build in CASES:
            if wanted and name not in wanted:
                continue
            text = build()
            path = os.path.join(folder, name + '.xml')
            with open(path, 'w') as f:
                f.write(text)
            size = os.path.getsize(path)
            assert size <= LIMIT, name
            elapsed, rss_kb, status, lines, first = run(host, path, folder)
            first = first.replace(path, name + '.xml').replace('|', '\\|')
            if len(first) > 110:
                first = first[:107] + '...'
            print('| %s: %s | %.1f MB | %.2f s | %.1f MB | %s | %d | `%s` |' % (
                name, what, size / 1e6, elapsed, rss_kb / 1024, status, lines, first),
                flush=True)
            os.unlink(path)


if __name__ == '__main__':
    main()
