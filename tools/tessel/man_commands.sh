#!/bin/sh
# Writes a help2man include file whose section "COMMAND OPTIONS" holds the help of every command
# and subcommand of the tool, as the tool itself prints it (`tessel CMD [SUB] --help`).
#
#   man_commands.sh TOOL OUTPUT
set -eu

tool=$1
output=$2

# The names a help text lists under "Subcommands:".
subcommands() {
    awk '/^Subcommands:/ { listed = 1; next }
         listed && /^$/ { exit }
         listed && /^  [a-z]/ { print $1 }'
}

# The closing paragraph of the top-level help (passwords, exit codes), which the other helps
# repeat: the page has it once.
FOOTER=$("$tool" --help | awk 'BEGIN { RS = "" } { last = $0 } END { print last }')
export FOOTER
without_footer() {
    awk 'BEGIN { n = split(ENVIRON["FOOTER"], lines, "\n")
                 for (i = 1; i <= n; i++) if (lines[i] != "") footer[lines[i]] = 1 }
         { line[NR] = $0 }
         END { last = NR
               while (last > 0 && (line[last] == "" || line[last] in footer)) last--
               for (i = 1; i <= last; i++) print line[i] }'
}

# Text as roff shows it unfilled: backslashes and dashes escaped, no line read as a request.
as_roff() {
    sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
}

# One subsection per command, then its subcommands.
describe() {
    help=$("$tool" "$@" --help)
    printf '.SS "tessel %s"\n.nf\n' "$*"
    printf '%s\n' "$help" | without_footer | as_roff
    printf '.fi\n'
    for name in $(printf '%s\n' "$help" | subcommands); do
        describe "$@" "$name"
    done
}

{
    printf '[COMMAND OPTIONS]\n'
    for name in $("$tool" --help | subcommands); do
        describe "$name"
    done
} >"$output.tmp"
mv "$output.tmp" "$output"
