-- wrk script: sends GET /api/health, signed when a signature file is given.
-- Every wrk thread walks its own share of the nonces n1, n2, ... so none repeats.
-- usage: wrk ... -s health.lua URL -- SIGNATURE_FILE THREADS   (no arguments: unsigned)
local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("tid", counter)
end

local sigs, idx, step, ts

function init(args)
  if #args < 2 then return end
  sigs = {}
  for line in io.lines(args[1]) do sigs[#sigs + 1] = line end
  step = tonumber(args[2])
  idx = tid - step
  ts = "1765800000"
end

local plain = wrk.format("GET", "/api/health")

function request()
  if not sigs then return plain end
  idx = idx + step
  local sig = sigs[idx]
  if sig == nil then
    -- Out of fresh nonces: stop rather than measure refusals.
    wrk.thread:stop()
    return plain
  end
  return "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-VQ-Timestamp: " .. ts ..
         "\r\nX-VQ-Nonce: n" .. idx .. "\r\nX-VQ-Signature: " .. sig .. "\r\n\r\n"
end
