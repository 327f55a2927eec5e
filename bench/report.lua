-- The load that bench/load drives: POST /v1 with one current-version report.
--
-- Arguments after "--": the pipeline depth (default 1) and, optionally, "close" to send
-- "Connection: close" so that every request opens a new connection. With a depth above 1 each
-- write carries that many requests at once, and wrk times the whole batch: its latency figures
-- are then per batch, not per request.
--
-- done() prints one "BENCH ..." line for bench/load, which needs BENCH_CONNECTIONS set to the
-- -c value (see measuredPercentile).

local ffi = require("ffi")

ffi.cdef [[
typedef struct {
  uint64_t count;
  uint64_t limit;
  uint64_t min;
  uint64_t max;
  uint64_t data[];
} bench_wrk_stats;
]]

function init(args)
  local depth = tonumber(args[1]) or 1
  wrk.method = "POST"
  wrk.body = '{"version":"1.0","model":"bench"}'
  wrk.headers["Content-Type"] = "application/json"
  if args[2] == "close" then
    wrk.headers["Connection"] = "close"
  end
  if depth > 1 then
    local batch = {}
    for i = 1, depth do
      batch[i] = wrk.format()
    end
    local requests = table.concat(batch)
    -- Defined only when pipelining, so that a plain run keeps wrk's static request.
    request = function()
      return requests
    end
  end
end

-- The latency histogram that wrk keeps: one count per microsecond value.
local function histogram(latency)
  return ffi.cast("bench_wrk_stats**", ffi.cast("void*", latency))[0]
end

-- wrk's own rule: the smallest value whose running count reaches the rank.
local function percentileOf(count_at, low, high, total, p)
  local rank = math.floor(p / 100 * total + 0.5 + 0.5)
  local running = 0
  for n = low, high do
    running = running + count_at(n)
    if running >= rank then
      return n
    end
  end
  return 0
end

-- Before done() runs, wrk adds to its histogram, for each value n of at least twice the mean
-- interval e between responses on a connection, copies of n's count at n-e, n-2e, ... down to
-- above e. Under pipelining e is a fraction of a batch's time, so the copies outnumber the
-- measurements and land below the minimum, where its percentile scan never looks (it reports
-- 0). This takes the copies away again, from the top down, and returns the percentiles of what
-- was measured; nil when the histogram does not look as expected.
local function measuredPercentiles(latency, summary, percentiles)
  local s = histogram(latency)
  local low, high = tonumber(s.min), tonumber(s.max)
  if low > high or tonumber(s.count) == 0 then
    return nil
  end
  local function data(n)
    return tonumber(s.data[n])
  end
  local sum = 0
  for n = low, high do
    sum = sum + n * data(n)
  end
  local mean = sum / tonumber(s.count)
  if low ~= latency.min or high ~= latency.max or math.abs(mean - latency.mean) > 1e-6 * mean then
    return nil
  end

  local connections = tonumber(os.getenv("BENCH_CONNECTIONS") or "")
  if not connections then
    return nil
  end
  local per_connection = math.floor(summary.requests / connections)
  local e = per_connection > 0 and math.floor(summary.duration / per_connection) or math.huge
  local size = high - low + 1
  local measured = ffi.new("double[?]", size)
  local copies_above = ffi.new("double[?]", size)  -- sum of measured counts at n+e, n+2e, ...
  local total = 0
  for n = high, low, -1 do
    local i = n - low
    local added = 0
    if n > e and n + e <= high then
      added = measured[i + e] + copies_above[i + e]
      copies_above[i] = added
    end
    measured[i] = data(n) - added
    total = total + measured[i]
  end
  local result = {}
  for k, p in ipairs(percentiles) do
    result[k] = percentileOf(function(n) return measured[n - low] end, low, high, total, p)
  end
  return result
end

function done(summary, latency, requests)
  local e = summary.errors
  local measured = measuredPercentiles(latency, summary, {50, 99}) or {-1, -1}
  io.write(string.format(
    "BENCH requests=%d duration_us=%d p50_us=%d p99_us=%d wrk_p50_us=%d wrk_p99_us=%d " ..
    "connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.duration, measured[1], measured[2], latency:percentile(50),
    latency:percentile(99), e.connect, e.read, e.write, e.status, e.timeout))
end
