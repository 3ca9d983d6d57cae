-- wrk script: signed requests of one route, each with its own nonce p1, p2, ...
-- (p is the prefix given). Every wrk thread walks its own share of the nonces.
-- usage: wrk ... -s signed.lua URL -- SIGNATURE_FILE THREADS METHOD PATH PREFIX [BODY_FILE]
local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("tid", counter)
end

local sigs, idx, step, ts, method, path, prefix, body

function init(args)
  sigs = {}
  for line in io.lines(args[1]) do sigs[#sigs + 1] = line end
  step = tonumber(args[2])
  method, path, prefix = args[3], args[4], args[5]
  body = ""
  if args[6] then
    local f = io.open(args[6], "rb")
    body = f:read("*a")
    f:close()
  end
  idx = tid - step
  ts = "1765800000"
end

function request()
  idx = idx + step
  local sig = sigs[idx]
  if sig == nil then
    -- Out of fresh nonces: stop rather than measure refusals.
    wrk.thread:stop()
    return wrk.format("GET", "/api/health")
  end
  local head = method .. " " .. path .. " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-VQ-Timestamp: " .. ts ..
               "\r\nX-VQ-Nonce: " .. prefix .. idx .. "\r\nX-VQ-Signature: " .. sig .. "\r\n"
  if body ~= "" then
    head = head .. "Content-Type: application/json\r\nContent-Length: " .. #body .. "\r\n"
  end
  return head .. "\r\n" .. body
end
