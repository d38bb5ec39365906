# Shared by the side-by-side benchmark scripts (sourced, not run): builds a benchmark program,
# times commands, and prints rounds, medians and target lines.
#
#   compare NAME GOAL MEGABYTES OURS_LABEL PEER_LABEL OURS_CMD PEER_CMD
#
# runs ROUNDS (default 3) rounds of both commands, alternating which goes first; each command
# is a string for `bash -c` with its redirections. Prints MB/s of each side per round
# (MEGABYTES of work over the processor time, user plus system, of the command: the machine is
# shared, so wall time mostly measures the neighbours; it is printed as well), the median ratio
# ours/peer with its spread, and the line "target NAME: RATIO (goal >= GOAL) ok|short".

export LC_ALL=C
exec 3>&2  # the commands' own messages, past the capture of their times
rounds=${ROUNDS:-3}
build=${BUILD:-build}

# Builds TARGET in the build tree with the benchmarks switched on.
build_bench_target() {
  if [[ ! -f $build/CMakeCache.txt ]] || ! grep -q '^CARDSRV_BENCH:BOOL=ON' "$build/CMakeCache.txt"; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARDSRV_BENCH=ON >/dev/null
  fi
  cmake --build "$build" --target "$1" >/dev/null
}

# Installs the Debian packages given as COMMAND=PACKAGE pairs whose command is missing.
need_commands() {
  local missing=() pair
  for pair in "$@"; do
    command -v "${pair%%=*}" >/dev/null || missing+=("${pair#*=}")
  done
  ((${#missing[@]})) || return 0
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

# "CPU WALL": processor seconds (user + system) and wall seconds of `bash -c CMD`; exit
# statuses 0 and those listed in OK_STATUS pass.
seconds_of() {
  local status=0 times
  times=$({
    TIMEFORMAT='%U %S %R'
    time bash -c "$1" 2>&3 || status=$?
    if ((status != 0)) && [[ " ${OK_STATUS:-} " != *" $status "* ]]; then
      echo "failed ($status): $1" >&3
      exit 1
    fi
  } 2>&1) || exit 1
  awk '{ printf "%.6f %.6f", $1 + $2, $3 }' <<<"$times"
}

compare() {
  local name=$1 goal=$2 mb=$3 ours_label=$4 peer_label=$5 ours=$6 peer=$7
  local ours_rates=() peer_rates=() ratios=() r t_ours t_peer
  for ((r = 1; r <= rounds; ++r)); do
    if ((r % 2)); then
      t_ours=$(seconds_of "$ours")
      t_peer=$(seconds_of "$peer")
    else
      t_peer=$(seconds_of "$peer")
      t_ours=$(seconds_of "$ours")
    fi
    ours_rates+=("$(awk -v m="$mb" -v t="${t_ours% *}" 'BEGIN { printf "%.1f", m / t }')")
    peer_rates+=("$(awk -v m="$mb" -v t="${t_peer% *}" 'BEGIN { printf "%.1f", m / t }')")
    ratios+=("$(awk -v a="${t_ours% *}" -v b="${t_peer% *}" 'BEGIN { printf "%.3f", b / a }')")
    printf '  round %d: %s %8s MB/s (wall %5.2f s)   %s %8s MB/s (wall %5.2f s)   ratio %s\n' \
      "$r" "$ours_label" "${ours_rates[-1]}" "${t_ours#* }" "$peer_label" "${peer_rates[-1]}" \
      "${t_peer#* }" "${ratios[-1]}"
  done
  local median_ours median_peer median_ratio spread
  median_ours=$(printf '%s\n' "${ours_rates[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  median_peer=$(printf '%s\n' "${peer_rates[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  median_ratio=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] }')
  spread=$(printf '%s\n' "${ratios[@]}" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f..%.2f", lo, hi }')
  printf '  median: %s %s MB/s, %s %s MB/s, ratio %s (%s)\n' "$ours_label" "$median_ours" \
    "$peer_label" "$median_peer" "$median_ratio" "$spread"
  local verdict=short
  awk -v v="$median_ratio" -v g="$goal" 'BEGIN { exit !(v >= g) }' && verdict=ok
  targets+=("target $name: $median_ratio (goal >= $goal) $verdict")
}

# Prints the collected target lines; call once at the end.
print_targets() {
  printf '%s\n' "${targets[@]}"
}
targets=()
