#!/usr/bin/env bash
# Fault soak: a socat pty pair, the soak program on one end and, phase by
# phase, rtusim on the other: three phases with faults (replies dropped,
# corrupted and refused with exceptions 2, 6 and 3, silent windows, replies
# delayed past the response timeout by 35, 60 and 90 ms, about as many as
# all other faults together, and in one phase every reply sent in bursts of
# 4 bytes with pauses longer than the frame gap), then a simulator without
# faults on the same line. Each rtusim keeps a journal of the writes it
# carried out, which tells the soak program the slave's memory at every
# moment.
#
# usage: soak.sh SOAK RTUSIM [EXCHANGES]
# RTUMASTER_SOAK_EXCHANGES overrides EXCHANGES (default 30000);
# RTUMASTER_SOAK_ARGS adds options of the soak program (e.g. --guard-ms).
set -euo pipefail

soak=$1
rtusim=$2
exchanges=${RTUMASTER_SOAK_EXCHANGES:-${3:-30000}}

work=$(mktemp -d "${TMPDIR:-/tmp}/rtumaster-soak.XXXXXX")
pids=()  # socat, the soak program and the current rtusim
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

common=(--device "$work/slave" --stations 1-3 --pattern)
# Exceptions: 2 (illegal address) and 3 (illegal value) fail a request at
# once, 6 (busy) is tried again. The soak's response timeout is 20 ms.
phases=(
  "--drop-rate 0.02 --corrupt-rate 0.015 --exception-rate 0.01 --exception-code 2
   --delay-rate 0.07 --delay-ms 35 --silent-for-ms 100 --silent-every-ms 2000 --seed 11"
  "--drop-rate 0.02 --corrupt-rate 0.015 --exception-rate 0.01 --exception-code 6
   --delay-rate 0.07 --delay-ms 60 --burst 4 --burst-pause-ms 3
   --silent-for-ms 100 --silent-every-ms 2000 --seed 12"
  "--drop-rate 0.02 --corrupt-rate 0.015 --exception-rate 0.01 --exception-code 3
   --delay-rate 0.07 --delay-ms 90 --silent-for-ms 100 --silent-every-ms 2000 --seed 13"
  ""
)
last=$((${#phases[@]} - 1))

socat pty,raw,echo=0,link="$work/host" pty,raw,echo=0,link="$work/slave" 2>"$work/socat.log" &
pids+=($!)
for _ in $(seq 200); do [ -e "$work/host" ] && [ -e "$work/slave" ] && break; sleep 0.05; done
if [ ! -e "$work/host" ] || [ ! -e "$work/slave" ]; then
  echo "soak.sh: no pty pair" >&2
  exit 1
fi

# shellcheck disable=SC2086  # RTUMASTER_SOAK_ARGS: more options of the soak program
"$soak" --device "$work/host" --control "$work" --faulty-phases "$last" --exchanges "$exchanges" \
  ${RTUMASTER_SOAK_ARGS:-} &
soak_pid=$!
pids+=("$soak_pid")

alive() { kill -0 "$soak_pid" 2>/dev/null; }

for i in $(seq 0 "$last"); do
  # shellcheck disable=SC2206  # the fault options are split on purpose
  faults=(${phases[$i]})
  "$rtusim" "${common[@]}" "${faults[@]}" --dump "$work/sim.$i.json" \
    --journal "$work/journal.$i" 2>"$work/sim.$i.log" &
  sim=$!
  pids+=("$sim")
  for _ in $(seq 200); do grep -q "rtusim: serving" "$work/sim.$i.log" && break; sleep 0.05; done
  grep -q "rtusim: serving" "$work/sim.$i.log" || { cat "$work/sim.$i.log" >&2; exit 1; }
  echo "soak.sh: phase $i: rtusim ${phases[$i]:-without faults}" | tr -s ' \n' ' ' >&2
  echo >&2
  touch "$work/go.$i"
  while alive && [ ! -e "$work/done.$i" ]; do sleep 0.05; done
  # The next phase starts only once this simulator is gone and its dump is written.
  kill "$sim" 2>/dev/null || true
  sim_rc=0
  wait "$sim" || sim_rc=$?
  unset 'pids[-1]'
  tail -n 1 "$work/sim.$i.log" >&2
  if [ "$sim_rc" -ne 0 ]; then
    echo "soak.sh: rtusim of phase $i exited with $sim_rc" >&2
    cat "$work/sim.$i.log" >&2
    exit 1
  fi
  alive || break
done

rc=0
wait "$soak_pid" || rc=$?
exit "$rc"
