#!/bin/sh
# A long fuzzing campaign: every target at once, each with several workers,
# then one line per target with the executions in total and per second and
# the number of findings.
#
#   Fuzz/campaign.sh <build dir> [seconds per target, 600] [workers per target, 4]
#
# The build dir is one configured with QV_FUZZ=ON and built. Work goes to
# <build dir>/Fuzz/campaign/<target>/: the corpus it grows, every worker's
# log, and any crashing input (crash-*, leak-*, oom-*, timeout-*). The targets
# are copied there first, so rebuilding during a campaign does not disturb it.
set -eu

build=${1:?usage: campaign.sh <build dir> [seconds] [workers]}
seconds=${2:-600}
workers=${3:-4}
targets="guest_messages ping_answer run_request"

for name in $targets; do
  dir=$build/Fuzz/campaign/$name
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  cp "$build/Fuzz/fuzz_$name" "$dir/"
  cp "$build/Fuzz/seeds/$name/"* "$dir/corpus/"
  (cd "$dir" && "./fuzz_$name" -jobs="$workers" -workers="$workers" \
      -max_total_time="$seconds" -max_len=8193 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/" corpus >campaign.log 2>&1) &
done
wait

for name in $targets; do
  dir=$build/Fuzz/campaign/$name
  findings=$(find "$dir" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' \
      -o -maxdepth 1 -name 'oom-*' -o -maxdepth 1 -name 'timeout-*' | wc -l)
  cat "$dir"/fuzz-*.log | awk -v name="$name" -v findings="$findings" -v workers="$workers" '
    /stat::number_of_executed_units:/ { runs += $2 }
    /stat::average_exec_per_sec:/ { rate += $2 }
    /DONE/ { if ($4 > cov) cov = $4; if ($6 > ft) ft = $6 }
    END { printf "%-15s workers %d  executions %d  exec/s %d  coverage %s features %s  findings %d\n",
                 name, workers, runs, rate, cov, ft, findings }'
done
