-- wrk: GET /readings of a day in 20,000 to 43,200 buckets, no two requests of a run alike, so that
-- no answer is shared and every one is summed up from the ring.
local thread_count = 0
local id = 0
local n = 0

function setup(thread)
  thread:set("id", thread_count)
  thread_count = thread_count + 1
end

function request()
  n = n + 1
  local points = 43200 - ((n * 2 + id) % 23000)
  return wrk.format("GET", "/readings?window=86400&points=" .. points)
end
