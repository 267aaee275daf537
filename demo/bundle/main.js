define("json", ["exports"], function (exports) {
  // The demo game as a JavaScript bundle (nothing may come before the first define): new players
  // start with gold, a watcher sees a player's gold or the world clock, three commands read and
  // change gold, one asks for a bonus later, and a cron task ticks the world clock.
  // The configuration is the update-file server's "main.json", with defaults for what it lacks.
  exports.main = function (i) {
    var c = i.Json || {};
    return {
      greeting: c.greeting || "hello",
      startCoins: Number(c.startCoins) || 100,
      laterMs: Number(c.laterMs) || 1000
    };
  };
});

define("public", ["exports"], function (exports) {
  // A player's gold is pushed to the player and to whoever watches it; the world clock to its
  // watchers.
  exports.main = function (i) {
    return { "player:": ["gold"], "world:": ["clock"] };
  };
});

define("gold", ["exports"], function (exports) {
  // The gold sub-value of uid as read by the last GetAndLock, or undefined when it was never
  // written (a db node answers a listed sub-key that holds nothing with the empty text).
  exports.read = function (i, uid) {
    var r = i.GetResp;
    var k = r && r.IDKey[uid];
    var s = k && k.KeySub.gold;
    var v = s && s.SubVal && s.SubVal.g;
    return v === undefined || v === "" ? undefined : Number(v);
  };
  // Adds n to uid's gold (a missing value counts as 0) and returns the new amount.
  exports.add = function (i, uid, n) {
    i.GetSubVal(uid, "gold", "g");
    i.GetAndLock();
    var g = (exports.read(i, uid) || 0) + n;
    i.PutSubVal(uid, "gold", "g", String(g));
    i.PutAndUnlock();
    return g;
  };
});

define("login", ["exports", "gold"], function (exports, gold) {
  exports.main = function (i) {
    i.GetSubVal(i.UID, "gold", "g");
    i.GetAndLock();
    if (gold.read(i, i.UID) === undefined) {
      i.PutSubVal(i.UID, "gold", "g", String(i.Json.startCoins));
      i.PutAndUnlock();
    } else {
      i.DiscardAndUnlock();
    }
  };
});

define("watch", ["exports", "gold"], function (exports, gold) {
  // Anyone may watch a player or the world; other IDs are refused.
  exports.main = function (i) {
    var w = String(i.WATCHUID);
    if (w.indexOf("world:") === 0) return { uid: w };
    if (w.indexOf("player:") !== 0) return false;
    i.GetSubVal(w, "gold", "g");
    i.GetAndLock();
    var g = gold.read(i, w);
    i.DiscardAndUnlock();
    return { uid: w, gold: g === undefined ? 0 : g };
  };
});

define("usr/gold", ["exports", "gold"], function (exports, gold) {
  exports.main = function (i) {
    i.GetSubVal(i.UID, "gold", "g");
    i.GetAndLock();
    var g = gold.read(i, i.UID) || 0;
    i.DiscardAndUnlock();
    return { gold: g, greeting: i.Json.greeting };
  };
});

define("usr/add", ["exports", "gold"], function (exports, gold) {
  exports.main = function (i) {
    var n = Math.floor(Number(i.Requ.n));
    if (!(n > 0)) i.Throw(1, "bad amount");
    return { gold: gold.add(i, i.UID, n) };
  };
});

define("usr/spend", ["exports", "gold"], function (exports, gold) {
  exports.main = function (i) {
    var n = Math.floor(Number(i.Requ.n));
    i.GetSubVal(i.UID, "gold", "g");
    i.GetAndLock();
    var g = gold.read(i, i.UID) || 0;
    if (!(n > 0) || n > g) {
      i.DiscardAndUnlock();
      i.Throw(7, "no gold");
    }
    i.PutSubVal(i.UID, "gold", "g", String(g - n));
    i.PutAndUnlock();
    return { gold: g - n };
  };
});

define("usr/later", ["exports"], function (exports) {
  // A bonus of n gold, paid by the trigger laterMs milliseconds from now ("later/bonus").
  exports.main = function (i) {
    var n = Math.floor(Number(i.Requ.n));
    if (!(n > 0)) i.Throw(1, "bad amount");
    var ksuid = Builtin.MakeKSUID();
    i.Sleep(i.Json.laterMs, ksuid, "later/bonus", { n: n });
    return { bonus: n, inMs: i.Json.laterMs, ksuid: ksuid };
  };
});

define("later/bonus", ["exports", "gold"], function (exports, gold) {
  // The delayed call of usr/later: runs for the same player, with the trigger's KSUID.
  exports.main = function (i) {
    var n = Math.floor(Number(i.Requ.n));
    if (n > 0) gold.add(i, i.UID, n);
    return {};
  };
});

define("cron/tick", ["exports"], function (exports) {
  // Run by the trigger's cron task for each ID of its instance: counts the ticks of that clock.
  exports.main = function (i) {
    i.GetSubVal(i.UID, "clock", "n");
    i.GetAndLock();
    var r = i.GetResp;
    var k = r && r.IDKey[i.UID];
    var s = k && k.KeySub.clock;
    var n = (Number(s && s.SubVal && s.SubVal.n) || 0) + 1;
    i.PutSubVal(i.UID, "clock", "n", String(n));
    i.PutAndUnlock();
    return { tick: n };
  };
});
