# The patch case of bench/run, sourced by it (it uses $work, $root, $updater, $publisher, $port and
# the served folder $work/www): a game of DELTA_MIB MiB (default 1024) in DELTA_FILES files
# (default 2000) is published with bm-publish and installed by the updater; then, as a studio ships
# patches, each next version edits 5 % of the files in place (a few small spans each, so the
# changes are small) and is published with its delta from the one before. The first patch brings
# the installation to a steady state (its backup is the version before, as after any patch); the
# next three are timed, each a real `update --no-launch` from the previous patch. Printed: which
# path each update took (from its log), bytes downloaded against the full package, wall time
# against curl + openssl dgst + cp -a + tar -I zstd -xf of the full package in the same run, peak
# RSS and the bytes the update caused to be written (getrusage's block output, that is the
# kernel's write_bytes of the child), then the fastest patch update step by step.

# make_game DIR MIB FILES: a game-like tree of MIB MiB in FILES files: eight large ones holding a
# quarter of the bytes, the rest from a few KiB to about a MiB; half random bytes, half repetitive
# text, so packages compress about 2:1 like game data.
make_game() {
  /usr/bin/python3 - "$@" <<'PY'
import os, random, sys
root, total, count = sys.argv[1], int(sys.argv[2]) << 20, int(sys.argv[3])
random.seed(11)
large = 8
large_size = total // 4 // large
small_total = total - large * large_size
weights = [random.uniform(0.02, 2.0) for _ in range(count - large)]
scale = small_total / sum(weights)
sizes = [large_size] * large + [max(1, int(w * scale)) for w in weights]
sizes[-1] += total - sum(sizes)
for index, size in enumerate(sizes):
    sub = os.path.join(root, f"data{index % 13}", f"pack{index % 5}")
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, f"asset{index:05}.bin"), "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(os.urandom(n // 2) + (b"level geometry " * (n // 30 + 1))[: n - n // 2])
            left -= n
with open(os.path.join(root, "Brindlemar"), "w") as f:
    f.write("#!/bin/sh\nexit 0\n")
os.chmod(os.path.join(root, "Brindlemar"), 0o755)
PY
}

# patch_game DIR SEED: edits 5 % of the files in place, a few 4 KiB spans each (not rewrites).
patch_game() {
  /usr/bin/python3 - "$@" <<'PY'
import os, random, sys
root, seed = sys.argv[1], int(sys.argv[2])
random.seed(seed)
files = sorted(os.path.join(d, n) for d, _, names in os.walk(root) for n in names if n.endswith(".bin"))
for path in random.sample(files, max(1, len(files) * 5 // 100)):
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        for _ in range(3 if size > 64 << 10 else 1):
            f.seek(random.randrange(max(1, size - 4096)))
            f.write(os.urandom(min(4096, size)))
PY
}

# publish_game DIR VERSION BUILD: bm-publish packs DIR into the served folder (with its delta from
# the version published there before).
publish_game() {
  "$publisher" pack --input "$1" --version "$2" --build-number "$3" --channel dev --out "$work/www" \
    --level 3 >"$work/publish.log" 2>&1 || { cat "$work/publish.log" >&2; return 1; }
  chmod -R a+rX "$work/www"
}

# update_once LOG: one `update --no-launch` of the patch installation; prints "seconds rss_kib
# written_blocks" and keeps the update's log in LOG.
update_once() {
  local log=$1
  sync
  env HOME="$work" BM_UPDATE_DOMAIN="localhost:$port" NO_COLOR=1 \
    /usr/bin/time -o "$work/delta-time.out" -f '%e %M %O' \
    "$updater" --cli --install-dir "$work/patch/inst" update --no-launch >"$log" 2>&1 ||
    { echo "patch update failed, see $log" >&2; cat "$log" >&2; return 1; }
  tail -1 "$work/delta-time.out"
}

# path_taken LOG: "delta" when the update built the new files from the delta, "full package" when
# it downloaded the package (a fallback is named with its reason).
path_taken() {
  if grep -q "Delta update not possible" "$1"; then
    echo "full package (fallback: $(grep -o 'Delta update not possible (.*)' "$1" | head -1))"
  elif grep -q "Downloading delta from" "$1"; then
    echo "delta"
  else
    echo "full package"
  fi
}

# downloaded_bytes LOG: the bytes the update's log says it downloaded (delta and/or package).
downloaded_bytes() {
  grep -oE 'Downloading (delta from [^ ]+|[^ ]+\.tar\.zst) \([0-9]+ bytes\)' "$1" |
    grep -oE '[0-9]+ bytes' | awk '{s += $1} END {print s + 0}'
}

run_delta_case() {
  local mib=${DELTA_MIB:-1024} files=${DELTA_FILES:-2000} d=$work/patch
  mkdir -p "$d"
  echo "Preparing the patch case: ${mib} MiB in ${files} files..." >&2
  make_game "$d/game" "$mib" "$files"
  publish_game "$d/game" 1.0.0 1
  update_once "$d/install.log" >/dev/null
  patch_game "$d/game" 1
  publish_game "$d/game" 1.1.0 2
  update_once "$d/steady.log" >/dev/null
  echo "  steady state reached by: $(path_taken "$d/steady.log")" >&2

  local best="" best_log="" n result
  echo
  echo "Patch updates of a ${mib} MiB, ${files}-file installation, 5 % of the files edited in place:"
  for n in 2 3 4; do
    patch_game "$d/game" "$n"
    publish_game "$d/game" "1.$n.0" "$((n + 1))"
    result=$(update_once "$d/update-$n.log")
    local r=($result)
    local full delta
    full=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["files"][0]["size_bytes"])' "$work/www/manifest.json")
    delta=$(downloaded_bytes "$d/update-$n.log")
    awk -v n="$n" -v t="${r[0]}" -v m="${r[1]}" -v o="${r[2]}" -v dl="$delta" -v full="$full" -v p="$(path_taken "$d/update-$n.log")" 'BEGIN {
      printf "  1.%d.0 -> 1.%d.0: %-13s %6.2fs  downloaded %6.1f MB of a %6.1f MB package (%.1f%%)  peak RSS %5.1f MiB  written %7.1f MB\n",
        n - 1, n, p, t, dl / 1e6, full / 1e6, dl * 100 / full, m / 1024, o * 512 / 1e6 }'
    if [ -z "$best" ] || awk "BEGIN{exit !(${r[0]} < ${best%% *})}"; then best=$result; best_log=$d/update-$n.log; fi
  done

  # The same job with the standard tools: the full package of the last version over a copy of the
  # game, after a cp -a of it (the backup).
  local url=https://assetdev.localhost:$port/$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["files"][0]["url"])' "$work/www/manifest.json")
  BEFORE="rm -rf '$d/ref' '$d/ref.bak' '$d/ref.tar.zst' && cp -a '$d/game' '$d/ref' && sync"
  local reference
  reference=$(measure sh -c "curl -sS --cacert '$work/tls/ca.pem' -o '$d/ref.tar.zst' '$url' && openssl dgst -sha256 '$d/ref.tar.zst' && cp -a '$d/ref' '$d/ref.bak' && tar -I zstd -xf '$d/ref.tar.zst' -C '$d/ref'")
  unset BEFORE
  local b=($best) ref=($reference)
  awk -v t="${b[0]}" -v m="${b[1]}" -v rt="${ref[0]}" 'BEGIN {
    printf "fastest patch update %.2fs, peak RSS %.1f MiB | curl+openssl+cp+tar of the full package %.2fs | speed ratio %.1f\n",
      t, m / 1024, rt, rt / t }'
  echo "The fastest patch update, step by step (its own log timestamps):"
  grep -E '^[0-9]{4}-' "$best_log" | grep -vE ' (DEBUG|TRACE) ' | /usr/bin/python3 -c '
import re, sys
from datetime import datetime
line = re.compile(r"^(\S+)Z +\w+ (.*)$")
steps = [(datetime.fromisoformat(m[1] + "+00:00").timestamp(), re.sub(r"/\S+/", "", m[2])[:60])
         for l in sys.stdin if (m := line.match(l.strip()))]
for (when, name), (after, _) in zip(steps, steps[1:]):
    print(f"  {name:<62} {after - when:7.2f}s")'
  rm -rf "$d/ref" "$d/ref.bak" "$d/ref.tar.zst"
}
