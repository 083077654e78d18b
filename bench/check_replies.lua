-- For wrk: counts, in every thread, the replies and those that are not 200 with the expected
-- length (the script's argument), and prints one CHECK line at the end.
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) want = tonumber(args[1]); seen = 0; bad = 0 end
function response(status, headers, body)
  seen = seen + 1
  if status ~= 200 or #body ~= want then bad = bad + 1 end
end
function done(summary, latency, requests)
  local seen, bad = 0, 0
  for _, t in ipairs(threads) do seen = seen + t:get("seen"); bad = bad + t:get("bad") end
  local e = summary.errors
  io.write(string.format("CHECK seen=%d bad=%d requests=%d errors=%d\n", seen, bad, summary.requests,
                         e.connect + e.read + e.write + e.status + e.timeout))
end
