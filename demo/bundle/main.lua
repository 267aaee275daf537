define("json", {"exports"}, function(exports)
  -- The demo game as a Lua bundle (nothing may come before the first define), command for command
  -- the game of main.js: new players start with gold, a watcher sees a player's gold or the world
  -- clock, three commands read and change gold, one asks for a bonus later, and a cron task ticks
  -- the world clock. The configuration is "main.json", with defaults for what it lacks.
  exports.main = function(i)
    local c = i.Json or {}
    local coins = tonumber(c.startCoins)
    local later = tonumber(c.laterMs)
    return {
      greeting = c.greeting or "hello",
      startCoins = (coins and coins ~= 0) and coins or 100,
      laterMs = (later and later ~= 0) and later or 1000,
    }
  end
end)

define("public", {"exports"}, function(exports)
  -- A player's gold is pushed to the player and to whoever watches it; the world clock to its
  -- watchers.
  exports.main = function(i)
    return {["player:"] = {"gold"}, ["world:"] = {"clock"}}
  end
end)

define("gold", {"exports"}, function(exports)
  -- The sub-value sub of key for uid as read by the last GetAndLock, as a number, or nil when it
  -- was never written (a db node answers a listed sub-key that holds nothing with the empty text).
  exports.sub = function(i, uid, key, sub)
    local r = i.GetResp
    local k = r and r.IDKey[uid]
    local s = k and k.KeySub[key]
    local v = s and s.SubVal and s.SubVal[sub]
    if v == nil or v == "" then return nil end
    return tonumber(v)
  end
  exports.read = function(i, uid)
    return exports.sub(i, uid, "gold", "g")
  end
  -- Adds n to uid's gold (a missing value counts as 0) and returns the new amount.
  exports.add = function(i, uid, n)
    i.GetSubVal(uid, "gold", "g")
    i.GetAndLock()
    local g = (exports.read(i, uid) or 0) + n
    i.PutSubVal(uid, "gold", "g", tostring(g))
    i.PutAndUnlock()
    return g
  end
  -- The whole positive amount of the body's "n", or nil.
  exports.amount = function(i)
    local n = tonumber(i.Requ.n)
    if n == nil then return nil end
    n = math.floor(n)
    if n > 0 then return n end
    return nil
  end
end)

define("login", {"exports", "gold"}, function(exports, gold)
  exports.main = function(i)
    i.GetSubVal(i.UID, "gold", "g")
    i.GetAndLock()
    if gold.read(i, i.UID) == nil then
      i.PutSubVal(i.UID, "gold", "g", tostring(i.Json.startCoins))
      i.PutAndUnlock()
    else
      i.DiscardAndUnlock()
    end
  end
end)

define("watch", {"exports", "gold"}, function(exports, gold)
  -- Anyone may watch a player or the world; other IDs are refused.
  exports.main = function(i)
    local w = tostring(i.WATCHUID)
    if w:sub(1, 6) == "world:" then return {uid = w} end
    if w:sub(1, 7) ~= "player:" then return false end
    i.GetSubVal(w, "gold", "g")
    i.GetAndLock()
    local g = gold.read(i, w)
    i.DiscardAndUnlock()
    return {uid = w, gold = g or 0}
  end
end)

define("usr/gold", {"exports", "gold"}, function(exports, gold)
  exports.main = function(i)
    i.GetSubVal(i.UID, "gold", "g")
    i.GetAndLock()
    local g = gold.read(i, i.UID) or 0
    i.DiscardAndUnlock()
    return {gold = g, greeting = i.Json.greeting}
  end
end)

define("usr/add", {"exports", "gold"}, function(exports, gold)
  exports.main = function(i)
    local n = gold.amount(i)
    if not n then i.Throw(1, "bad amount") end
    return {gold = gold.add(i, i.UID, n)}
  end
end)

define("usr/spend", {"exports", "gold"}, function(exports, gold)
  exports.main = function(i)
    local n = gold.amount(i)
    i.GetSubVal(i.UID, "gold", "g")
    i.GetAndLock()
    local g = gold.read(i, i.UID) or 0
    if not n or n > g then
      i.DiscardAndUnlock()
      i.Throw(7, "no gold")
    end
    i.PutSubVal(i.UID, "gold", "g", tostring(g - n))
    i.PutAndUnlock()
    return {gold = g - n}
  end
end)

define("usr/later", {"exports", "gold"}, function(exports, gold)
  -- A bonus of n gold, paid by the trigger laterMs milliseconds from now ("later/bonus").
  exports.main = function(i)
    local n = gold.amount(i)
    if not n then i.Throw(1, "bad amount") end
    local ksuid = Builtin.MakeKSUID()
    i.Sleep(i.Json.laterMs, ksuid, "later/bonus", {n = n})
    return {bonus = n, inMs = i.Json.laterMs, ksuid = ksuid}
  end
end)

define("later/bonus", {"exports", "gold"}, function(exports, gold)
  -- The delayed call of usr/later: runs for the same player, with the trigger's KSUID.
  exports.main = function(i)
    local n = gold.amount(i)
    if n then gold.add(i, i.UID, n) end
    return {}
  end
end)

define("cron/tick", {"exports", "gold"}, function(exports, gold)
  -- Run by the trigger's cron task for each ID of its instance: counts the ticks of that clock.
  exports.main = function(i)
    i.GetSubVal(i.UID, "clock", "n")
    i.GetAndLock()
    local n = (gold.sub(i, i.UID, "clock", "n") or 0) + 1
    i.PutSubVal(i.UID, "clock", "n", tostring(n))
    i.PutAndUnlock()
    return {tick = n}
  end
end)
