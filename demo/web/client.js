// A game client for the browser: guest credential and login record through the gateway's proxy,
// the "/ws" opening, commands with their replies in order, pushes, watches. docs/clients.md
// describes each message.
"use strict";

class GameClient {
  // gateway: "host:port" of the gateway. onPush(push) gets every push, onClose(code, reason) the
  // end of the session.
  constructor(gateway, onPush, onClose) {
    this.gateway = gateway;
    this.onPush = onPush || (() => {});
    this.onClose = onClose || (() => {});
    this.waiting = [];  // replies come in the order of the requests and carry no number
    this.ws = null;
  }

  async post(path, body) {
    // A text/plain body keeps the request "simple" for the browser: no preflight.
    const r = await fetch(`http://${this.gateway}${path}`, { method: "POST", body });
    if (!r.ok) throw new Error(`POST ${path}: HTTP ${r.status}`);
    return r.text();
  }

  // Logs in as the guest `name` (the same name is the same player); resolves to the api's login
  // answer {Error, Get, Put}.
  async login(name) {
    const credential = await this.post("/proxy/guest/auth", JSON.stringify({ Name: name }));
    const record = await this.post("/proxy/login/auth", credential);
    if (!record) throw new Error("the login service refused the credential");  // 200, empty body
    this.uid = JSON.parse(record).UID;

    const ws = new WebSocket(`ws://${this.gateway}/ws`);
    this.ws = ws;
    const next = () => new Promise((resolve, reject) => {
      ws.onmessage = (e) => resolve(e.data);
      ws.onclose = (e) => reject(new Error(`closed ${e.code} ${e.reason}`));
    });
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error("the WebSocket did not open (origin not allowed? see the gateway's log)"));
    });
    let t0 = performance.now();
    ws.send("");                       // ping phase: an empty message is echoed
    if ((await next()) !== "") throw new Error("no ping echo");
    this.pingMs = performance.now() - t0;
    ws.send(".");                      // a non-empty message ends the ping phase and is dropped
    ws.send(record);                   // the signed login record, within 10 s of its stamp
    const sync = JSON.parse(await next());
    if (sync.Error) throw new Error(`login refused: ${sync.Error}`);
    this.serverTime = sync.ISO8601;

    // From here on: pushes at any time, replies in order.
    ws.onmessage = (e) => this.dispatch(e.data);
    ws.onclose = (e) => {
      for (const w of this.waiting.splice(0)) w.reject(new Error(`closed ${e.code} ${e.reason}`));
      this.onClose(e.code, e.reason);
    };
    const answer = await this.expect();  // the api's login answer (pushes may come before it)
    return JSON.parse(answer);
  }

  static pushOf(text) {
    if (!text.startsWith("{")) return null;
    const m = JSON.parse(text);
    return typeof m.ID === "string" && ("Requ" in m || "Resp" in m) ? m : null;
  }

  dispatch(text) {
    const push = GameClient.pushOf(text);
    if (push) return this.onPush(push);
    const w = this.waiting.shift();
    if (w) w.resolve(text);
  }

  expect() {
    return new Promise((resolve, reject) => this.waiting.push({ resolve, reject }));
  }

  async request(record) {
    const answer = this.expect();
    this.ws.send(JSON.stringify(record));
    return answer;
  }

  // Runs the bundle's module usr/<cmd>; resolves to {Resp: ...} or an error record.
  async call(cmd, body) { return JSON.parse(await this.request({ Call: { Cmd: cmd, Body: body || {} } })); }
  // Watches uid: its pushes come here too; resolves to {Error, Get, Put}.
  async watch(uid) { return JSON.parse(await this.request({ WatchOpen: uid })); }
  // Ends a watch; the gateway sends no answer.
  unwatch(uid) { this.ws.send(JSON.stringify({ WatchClose: uid })); }
  // The heartbeat: any record without WatchOpen, WatchClose or Call; answered with "".
  async heartbeat() { return this.request({}); }

  close() { if (this.ws) this.ws.close(1000, "bye"); }
}

// The value a push carries for key/sub (what was written), or undefined.
function pushedValue(push, key, sub) {
  for (const part of ["Requ", "Resp"]) {
    const vals = (((push[part] || {}).KeySub || {})[key] || {}).SubVal;
    if (vals && !Array.isArray(vals) && sub in vals) return vals[sub];
  }
  return undefined;
}
