#!/usr/bin/env bash
# Each manual page must be in step with its program: every option that
# --help lists appears in the page, the page names the version that
# --version prints, it has the sections a reader looks for, and help2man
# split every option line of --help into the option and its description
# (a line it cannot split becomes a hanging paragraph, .HP, that runs the
# option into the words after it).
#
#   check-man-pages.sh MAN_DIR PROGRAM...
set -euo pipefail
man_dir=$1
shift
failed=0
for program in "$@"; do
  name=$(basename "$program")
  page=$man_dir/$name.1
  if [ ! -s "$page" ]; then
    echo "FAIL: no manual page $page for $name" >&2
    failed=1
    continue
  fi
  # roff escapes the minus sign; the page's text is compared without it.
  text=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' "$page")
  options=$("$program" --help | grep -oE '(^|[[:space:],[(|])--?[a-zA-Z][a-zA-Z0-9-]*' | grep -oE -- '--?[a-zA-Z][a-zA-Z0-9-]*' | sort -u)
  [ -n "$options" ] || { echo "FAIL: $name --help lists no option" >&2; failed=1; }
  for option in $options; do
    if ! grep -qE -- "(^|[^a-zA-Z0-9-])$option([^a-zA-Z0-9-]|\$)" <<<"$text"; then
      echo "FAIL: $name: $option is in --help but not in $page" >&2
      failed=1
    fi
  done
  for section in 'EXIT STATUS' EXAMPLES FILES; do
    if ! grep -qE "^\.SH \"?$section\"?\$" "$page"; then
      echo "FAIL: $page has no $section section" >&2
      failed=1
    fi
  done
  if grep -A1 '^\.HP' "$page" | grep -qE '^\\fB\\-'; then
    echo "FAIL: $page has an option line help2man could not split:" >&2
    grep -A1 '^\.HP' "$page" | grep -E '^\\fB\\-' >&2
    failed=1
  fi
  version=$("$program" --version)
  if ! grep -qF -- "$version" <<<"$text"; then
    echo "FAIL: $page does not name '$version'" >&2
    failed=1
  fi
  echo "checked $name: $(wc -w <<<"$options") options, '$version'"
done
exit $failed
