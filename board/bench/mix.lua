-- The reporter's traffic: a report, then a peer query, from each member in turn.
-- BENCH_FIXTURE names the fixture.lua written by prepare.mjs.
local fixture = dofile(os.getenv("BENCH_FIXTURE"))

function init(args)
  requests = {}
  for _, m in ipairs(fixture.members) do
    local auth = "Bearer " .. m.token
    table.insert(requests, wrk.format("POST", "/report",
      { ["Authorization"] = auth, ["Content-Type"] = "application/json" }, m.report))
    table.insert(requests, wrk.format("GET", fixture.peers_path, { ["Authorization"] = auth }))
  end
  -- Threads start at different members so that they do not move in step.
  n = math.random(0, #requests - 1)
end

function request()
  n = n + 1
  return requests[(n % #requests) + 1]
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d socket_errors=%d non2xx=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration, e.connect + e.read + e.write + e.timeout, e.status,
    latency:percentile(50), latency:percentile(99)))
end
