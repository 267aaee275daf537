define("json", {"exports"}, function(exports)
  -- The demo game as a Lua bundle (nothing may come before the first define): new players start
  -- with coins, a watcher sees a player's gold, and three commands read and change it.
  exports.main = function(i)
    return {greeting = "hello from the demo bundle", startCoins = 100}
  end
end)

define("public", {"exports"}, function(exports)
  -- Gold of player IDs is pushed to the player and to whoever watches it.
  exports.main = function(i)
    return {["player:"] = {"gold"}}
  end
end)

define("gold", {"exports"}, function(exports)
  -- The gold sub-value of uid as read by the last GetAndLock, or nil.
  exports.read = function(i, uid)
    local r = i.GetResp
    local k = r and r.IDKey[uid]
    local s = k and k.KeySub.gold
    local v = s and s.SubVal.g
    return v and tonumber(v)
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
  exports.main = function(i)
    i.GetSubVal(i.WATCHUID, "gold", "g")
    i.GetAndLock()
    local g = gold.read(i, i.WATCHUID)
    i.DiscardAndUnlock()
    return {uid = i.WATCHUID, gold = g or 0}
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
    local n = math.floor(tonumber(i.Requ.n) or 0)
    if not (n > 0) then i.Throw(1, "bad amount") end
    i.GetSubVal(i.UID, "gold", "g")
    i.GetAndLock()
    local g = (gold.read(i, i.UID) or 0) + n
    i.PutSubVal(i.UID, "gold", "g", tostring(g))
    i.PutAndUnlock()
    return {gold = g}
  end
end)

define("usr/spend", {"exports", "gold"}, function(exports, gold)
  exports.main = function(i)
    local n = math.floor(tonumber(i.Requ.n) or 0)
    i.GetSubVal(i.UID, "gold", "g")
    i.GetAndLock()
    local g = gold.read(i, i.UID) or 0
    if not (n > 0) or n > g then
      i.DiscardAndUnlock()
      i.Throw(7, "no gold")
    end
    i.PutSubVal(i.UID, "gold", "g", tostring(g - n))
    i.PutAndUnlock()
    return {gold = g - n}
  end
end)
