#!/bin/sh
# The manual page as man and mandoc read it: not a line of warning from
# either (mandoc's STYLE notes are below -W warning).
page=$1
out=$( { man --warnings -l "$page" >/dev/null; } 2>&1; mandoc -T lint -W warning "$page" 2>&1)
[ -z "$out" ] || { printf '%s\n' "$out"; exit 1; }
