#!/usr/bin/env bash
# Web service benchmark against the built daemon in a lab, inside a private network namespace (root):
# wrk on the REST call /api/v1/getVersion and on a static file of the same size, in the same run
# (goal: the REST call at 70% or more of the static rate); the protected call /cloud/getSystem from
# loopback and from a listed management address on the namespace's LAN (10.77.0.1, in iptable.json) in
# turn, PAIRS times (default 5), whose median ratio shows the access check's cost (goal: 5% or less; the
# check alone is measured by bench_web_access); then the daemon's resident memory with as many open
# websockets as it takes.
#
#   bench/web_bench.sh [BUILD_DIR] [SECONDS] [PAIRS]      (BUILD_DIR defaults to ./build)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
seconds=${2:-5}
pairs=${3:-5}
if [[ "${WEB_BENCH_NETNS:-}" != 1 ]]; then
  exec env WEB_BENCH_NETNS=1 unshare -n "$0" "$build" "$seconds" "$pairs"
fi
ip link set lo up
# The namespace's LAN: a connection to 10.77.0.1 comes from 10.77.0.1, an address that is not loopback.
ip addr add 10.77.0.1/24 dev lo

lab=$(mktemp -d /tmp/mirevale-webbench-XXXXXX)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$lab"' EXIT
"$here/scripts/lab" --no-start "$lab" >/dev/null
printf '[Account]\nName=bench\nPassword=bench-pass\n' >> "$lab/default.ini"
printf '{"iptable":["220;1;00000202;1;10.77.0.1;manager"]}' > "$lab/iptable.json"

(cd "$lab" && exec "$build/src/app/Mirevale" > daemon.log 2>&1) &
pid=$!
base=http://127.0.0.1:8008
for _ in $(seq 100); do curl -s -o /dev/null "$base/api/v1/getVersion" && break; sleep 0.1; done

# A static file with the same body as the REST reply, on an open path (no session needed).
mkdir -p "$lab/web/Download/zip"
curl -s "$base/api/v1/getVersion" > "$lab/web/Download/zip/version.json"
size=$(stat -c %s "$lab/web/Download/zip/version.json")

rate() {  # requests per second of wrk on a URL
  wrk -t2 -c16 -d"${seconds}s" "$1" | awk '/^Requests\/sec:/ {print $2}'
}
static=$(rate "$base/Download/zip/version.json")
rest=$(rate "$base/api/v1/getVersion")
static2=$(rate "$base/Download/zip/version.json")
rest2=$(rate "$base/api/v1/getVersion")
echo "body size: $size bytes"
echo "static file:        $static / $static2 requests/s"
echo "/api/v1/getVersion: $rest / $rest2 requests/s"
awk -v r="$rest" -v r2="$rest2" -v s="$static" -v s2="$static2" \
  'BEGIN { ratio = (r + r2) / (s + s2) * 100; printf "REST / static: %.0f%% (goal >= 70%%)\n", ratio }'
ratios=""
for i in $(seq "$pairs"); do
  local_sys=$(rate "$base/cloud/getSystem")
  lan_sys=$(rate "http://10.77.0.1:8008/cloud/getSystem")
  echo "/cloud/getSystem, pair $i: loopback $local_sys, listed LAN device $lan_sys requests/s"
  ratios+="$(awk -v l="$local_sys" -v n="$lan_sys" 'BEGIN { print n / l }')"$'\n'
done
printf '%s' "$ratios" | sort -g | awk '{ r[NR] = $1 } END {
  m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
  printf "listed LAN device / loopback, median of %d pairs: %.1f%% (access check cost %.1f%%, goal <= 5%%)\n", NR, m * 100, (1 - m) * 100 }'

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
echo "resident memory, idle: $(rss) kB"
cookie=$(curl -s -D - -o /dev/null --data 'user=bench&pass=bench-pass' "$base/login.html" |
  sed -n 's/^Set-Cookie: \(mgs=[0-9a-f]*\).*/\1/p')
/usr/bin/python3 - "$cookie" "$pid" <<'PY'
import asyncio, sys, websockets
cookie, pid = sys.argv[1], sys.argv[2]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return line.split()[1]
async def main():
    # As many websockets as the server takes (each holds a worker), then one more, which is refused.
    paths = ["/getconfig", "/getparameter", "/getcommunity", "/getsipserver", "/getaccount", "/chat"]
    sockets = []
    refused = None
    for i in range(len(paths)):
        try:
            sockets.append(await websockets.connect("ws://127.0.0.1:8008" + paths[i], extra_headers={"Cookie": cookie}))
        except websockets.exceptions.InvalidStatusCode as e:
            refused = e.status_code
            break
    await asyncio.sleep(1)
    print(f"resident memory, {len(sockets)} open websockets (the cap): {rss()} kB; the next one refused: {refused}")
    for ws in sockets:
        await ws.close()
asyncio.run(main())
PY
