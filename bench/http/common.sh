# What the object benches over HTTP (bench/http/objects, bench/http/growth) share. Sourced
# with $pelkar, $tmp, $duration, $threads and $connections set.

# `pelkar server` on $tmp/${data:-daten}, its log in $tmp/${data:-daten}.log; sets pid and
# addr.
start_server() {
  local log="$tmp/${data:-daten}.log"
  : >"$log"
  "$pelkar" server --listen 127.0.0.1:0 --data "$tmp/${data:-daten}" 2>"$log" &
  pid=$!
  for _ in $(seq 300); do
    if grep -qE ' läuft auf 127\.0\.0\.1:[0-9]+ ' "$log"; then
      addr=$(grep -oE ' läuft auf 127\.0\.0\.1:[0-9]+' "$log" | grep -oE '127\.0\.0\.1:[0-9]+')
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench/http: Server startet nicht:" >&2
  cat "$log" >&2
  exit 1
}

stop_server() {
  kill "$pid"
  wait "$pid" || true
  pid=
}

# The administrator, a customer contact and INCIDENTS incidents, over one kept-alive
# connection; prints {"sid": …, "user": …}.
setup_store() {  # addr, incidents
  python3 - "$1" "$2" <<'PY'
import http.client, json, re, sys
host, port = sys.argv[1].split(":")
n = int(sys.argv[2])
conn = http.client.HTTPConnection(host, int(port))
sid = None
def call(method, path, body):
    h = {"X-Requested-With": "Pelkar", "Content-Type": "application/json"}
    if sid:
        h["Cookie"] = "sid=" + sid
    conn.request(method, path, json.dumps(body), h)
    r = conn.getresponse()
    data = r.read()
    if r.status != 200:
        sys.exit(f"{method} {path}: {r.status} {data[:200]}")
    return r, json.loads(data)
r, _ = call("POST", "/api/setup", {"name": "Bench Admin", "userName": "bench", "email": "b@example.org",
                                   "password": "Lange-Wiese-2026", "company": "Bench GmbH"})
sid = re.match(r"sid=([^;]+)", r.getheader("Set-Cookie")).group(1)
_, user = call("POST", "/api/objects", {"class": "User", "props": {"displayName": "Anna Anwender"}})
body = {"class": "Incident", "props": {"title": "Drucker druckt nicht", "affectedUser": user["id"],
                                       "classification": "cls.print"}}
for i in range(n):
    body["props"]["title"] = f"Drucker druckt nicht {i}"
    call("POST", "/api/objects", body)
print(json.dumps({"sid": sid, "user": user["id"]}))
PY
}

# "requests/s p99-ms" of one wrk run; any failed or non-2xx request ends the bench. A view
# answer of 10,000 rows takes tenths of a second on a busy machine: only one unanswered
# after 10 s counts as failed.
measure() {  # name, url, [script], [threads connections]
  local out t c
  read -r t c <<<"${4:-$threads $connections}"
  if ! out=$(wrk -t"$t" -c"$c" -d"$duration" --timeout 10s --latency ${3:+-s "$3"} "$2" 2>&1) ||
    grep -qE "Socket errors|Non-2xx|unable to connect" <<<"$out"; then
    echo "bench/http: $1: fehlgeschlagene oder falsche Antworten" >&2
    echo "$out" >&2
    exit 1
  fi
  local rps p99
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 }
                            else if (v ~ /ms$/) { sub(/ms$/, "", v) }
                            else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }' <<<"$out")
  echo "$rps $p99"
}

# The wrk script that signs a request in with the session SID.
auth_script() {  # sid, file
  cat >"$2" <<LUA
wrk.headers["Cookie"] = "sid=$1"
wrk.headers["X-Requested-With"] = "Pelkar"
LUA
}
