define("json", ["exports"], function (exports) {
  // The demo game as a JavaScript bundle (nothing may come before the first define): new players
  // start with coins, a watcher sees a player's gold, and three commands read and change it.
  exports.main = function (i) {
    return { greeting: "hello from the demo bundle", startCoins: 100 };
  };
});

define("public", ["exports"], function (exports) {
  // Gold of player IDs is pushed to the player and to whoever watches it.
  exports.main = function (i) {
    return { "player:": ["gold"] };
  };
});

define("gold", ["exports"], function (exports) {
  // The gold sub-value of uid as read by the last GetAndLock, or undefined when it was never
  // written (a db node answers a listed sub-key that holds nothing with the empty text).
  exports.read = function (i, uid) {
    var r = i.GetResp;
    var k = r && r.IDKey[uid];
    var s = k && k.KeySub.gold;
    var v = s && s.SubVal.g;
    return v === undefined || v === "" ? undefined : Number(v);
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
  exports.main = function (i) {
    i.GetSubVal(i.WATCHUID, "gold", "g");
    i.GetAndLock();
    var g = gold.read(i, i.WATCHUID);
    i.DiscardAndUnlock();
    return { uid: i.WATCHUID, gold: g === undefined ? 0 : g };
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
    i.GetSubVal(i.UID, "gold", "g");
    i.GetAndLock();
    var g = (gold.read(i, i.UID) || 0) + n;
    i.PutSubVal(i.UID, "gold", "g", String(g));
    i.PutAndUnlock();
    return { gold: g };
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
