// Sessions end to end: a gateway front and a stand-in api in this process, clients that are not
// ours (python3-websockets, Node's `ws`) in child processes, and raw sockets for packed frames.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <set>

#include "common/base/gethash.h"
#include "internal/gateway/wsmgr/hps.h"
#include "internal/gateway/wsmgr/records.h"
#include "internal/gateway/wsmgr/testing_gateway.h"

namespace quorbex::wsmgr {
namespace {

using namespace testing;
using rpc::testing::Eventually;
using rpc::testing::RawPeer;
using std::chrono::milliseconds;

std::string J(std::string_view s) { return codec::json::Marshal(std::string(s)); }

// A client script's steps, as JSON.
class Steps {
 public:
  Steps& send(std::string_view text) { return add("[\"send\"," + J(text) + "]"); }
  Steps& sendbin(std::string_view bytes) { return add("[\"sendbin\"," + J(Hex(bytes)) + "]"); }
  Steps& sendhex(std::string_view bytes) { return add("[\"sendhex\"," + J(Hex(bytes)) + "]"); }
  Steps& recv(double secs = 5) { return add("[\"recv\"," + std::to_string(secs) + "]"); }
  Steps& sendpad(std::string_view prefix, size_t n, std::string_view suffix) {
    return add("[\"sendpad\"," + J(prefix) + "," + std::to_string(n) + "," + J(suffix) + "]");
  }
  Steps& drain(double secs, double delay) {
    return add("[\"drain\"," + std::to_string(secs) + "," + std::to_string(delay) + "]");
  }
  Steps& small(int rcvbuf) { return add("[\"small\"," + std::to_string(rcvbuf) + "]"); }
  Steps& sleep(double secs) { return add("[\"sleep\"," + std::to_string(secs) + "]"); }
  Steps& ping(int n = 5) {
    for (int i = 0; i < n; ++i) send("").recv();
    return *this;
  }
  // Ends the ping phase at once with a non-empty message (dropped), then the login.
  Steps& login(const base::LoginRequ2ws& r) { return send("x").send(codec::json::Marshal(r)).recv().recv(); }
  std::string str() const { return s_ + "]"; }

 private:
  Steps& add(const std::string& step) {
    if (s_.size() > 1) s_ += ",";
    s_ += step;
    return *this;
  }
  std::string s_ = "[";
};

template <class T>
T Decode(std::string_view bytes) {
  T v;
  Error e = serialization::Unmarshal(bytes, v);
  EXPECT_FALSE(e) << e.text() << " in " << Hex(bytes);
  return v;
}

const std::string kEmptyLoginResp = R"({"Error":"","Get":null,"Put":null})";

TEST(WsSession, PingLoginCallHeartbeatAndEnd) {
  GatewayStand g;
  auto rec = SignedLogin("u1", "db1", {}, "hello");
  Steps st;
  st.ping(5).send(codec::json::Marshal(rec)).recv().recv();
  st.send(R"({"Call":{"Cmd":"echo","Body":{"x":[1,2]}}})").recv();
  st.send("{}").recv().send("").recv();
  auto ev = RunClient(Python(g.url(), st.str()));
  ASSERT_EQ(ev.size(), 11u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ev[i].ev == "text" && ev[i].data.empty()) << i;
  auto sync = Decode<SyncTimeResp>(ev[5].data);
  EXPECT_EQ(sync.Error, "");
  EXPECT_EQ(sync.ISO8601.size(), 29u) << sync.ISO8601;
  EXPECT_EQ(ev[6].data, kEmptyLoginResp);
  EXPECT_EQ(ev[7].data, R"(echo:{"x":[1,2]})");
  EXPECT_TRUE(ev[8].ev == "text" && ev[8].data.empty());  // heartbeat
  EXPECT_EQ(ev[9].ev, "close");                          // "" does not decode: the session ends
  EXPECT_EQ(ev[9].code, 1000);
  EXPECT_NE(ev[9].data, "");

  auto logins = g.api().logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].UID, "u1");
  EXPECT_EQ(logins[0].DBToken, "db1");
  EXPECT_EQ(logins[0].Info, "hello");
  EXPECT_EQ(logins[0].PWD.size(), 27u);
  EXPECT_TRUE(Eventually([&] { return g.registry().Users() == 0; }));
}

TEST(WsSession, RefusalsBeforeRegistration) {
  GatewayStand g;
  auto old = SignedLogin("u1", "db");
  old.TimestampMicro -= 11'000'000;
  old.Token = base::LoginToken(old, kSecret);
  auto empty = SignedLogin("u1", "db");
  empty.Token.clear();
  auto forged = SignedLogin("u1", "db");
  forged.UID = "u2";
  struct Case {
    const char* name;
    Steps steps;
    std::string want;  // allResp's Error
  } cases[] = {
      {"old stamp", Steps().send("x").send(codec::json::Marshal(old)).recv(), "bad ts"},
      {"no token", Steps().send("x").send(codec::json::Marshal(empty)).recv(), "bad empty"},
      {"forged", Steps().send("x").send(codec::json::Marshal(forged)).recv(), "bad token"},
      {"binary login", Steps().send("x").sendbin(codec::json::Marshal(SignedLogin("u1", "db"))).recv(), "bad msg type"},
      {"sixth message is the login, even empty", Steps().ping(5).send("").recv(), "json: unexpected end of JSON input"},
      {"pause after a ping: the read stays failed", Steps().ping(1).sleep(1.5).send(codec::json::Marshal(SignedLogin("u1", "db"))).recv(), std::string(kTimeoutText)},
  };
  std::vector<std::unique_ptr<BackgroundClient>> clients;
  for (const auto& c : cases) clients.push_back(std::make_unique<BackgroundClient>(Python(g.url(), c.steps.str())));
  for (size_t i = 0; i < clients.size(); ++i) {
    auto ev = clients[i]->Finish();
    ASSERT_GE(ev.size(), 2u) << cases[i].name;
    const Event& last = ev[ev.size() - 2];
    ASSERT_EQ(last.ev, "text") << cases[i].name;
    EXPECT_EQ(Decode<AllResp>(last.data).Error, cases[i].want) << cases[i].name;
  }
  EXPECT_TRUE(g.api().logins().empty());
  EXPECT_EQ(g.registry().Users(), 0u);
}

TEST(WsSession, WatchesAndPushes) {
  GatewayStand g;
  BackgroundClient owner(Python(g.url(), Steps().login(SignedLogin("a", "t")).recv(10).recv(10).str()));
  Steps ws;
  ws.login(SignedLogin("b", "t"));
  // The watch wins over the call; the push may come before or after the watch's answer.
  ws.send(R"({"WatchOpen":"a","Call":{"Cmd":"never"}})").recv().recv(10);
  ws.send(R"({"WatchOpen":"a"})").recv();
  ws.send(R"({"WatchClose":"a"})").send("{}").recv();
  ws.send(R"({"WatchOpen":"bad1"})").recv().send(R"({"WatchOpen":"bad1"})").recv();
  ws.recv(2);  // nothing more
  BackgroundClient watcher(Python(g.url(), ws.str()));

  ASSERT_TRUE(Eventually([&] { return g.registry().Entries("a") == 2; }, milliseconds(10000)));
  ASSERT_TRUE(Eventually([&] { return g.api().watches() >= 1; }, milliseconds(10000)));
  proto::PushRequ p1;
  p1.Data["a"] = codec::Bytes(R"({"ID":"a","n":1})");
  g.api().Notify(g.io(), "/push", p1);
  ASSERT_TRUE(Eventually([&] { return g.registry().Entries("a") == 1; }, milliseconds(10000)));
  proto::PushRequ p2;
  p2.Data["a"] = codec::Bytes(R"({"ID":"a","n":2})");
  g.api().Notify(g.io(), "/push", p2);

  auto ev = owner.Finish();
  ASSERT_EQ(ev.size(), 5u);
  // The session is registered before the login's answer is written, so the first push may
  // overtake that answer; the pushes keep their order.
  std::vector<std::string> pushes;
  int answers = 0;
  for (int i = 0; i < 4; ++i) {
    if (ev[i].data == kEmptyLoginResp) ++answers;
    if (ev[i].data.starts_with(R"({"ID":"a")")) pushes.push_back(ev[i].data);
  }
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(pushes, (std::vector<std::string>{p1.Data["a"].str(), p2.Data["a"].str()}));

  auto wv = watcher.Finish();
  ASSERT_EQ(wv.size(), 10u);
  std::set<std::string> first{wv[2].data, wv[3].data};
  EXPECT_EQ(first, (std::set<std::string>{kEmptyLoginResp, p1.Data["a"].str()}));
  EXPECT_EQ(Decode<LoginResp>(wv[4].data).Error, "watch already");
  EXPECT_EQ(wv[5].data, "");  // heartbeat after the watch close: no second push
  EXPECT_EQ(Decode<LoginResp>(wv[6].data).Error, "no such user");
  EXPECT_EQ(Decode<LoginResp>(wv[7].data).Error, "no such user");
  EXPECT_EQ(wv[8].ev, "timeout");
  EXPECT_EQ(g.api().calls(), 0);
  EXPECT_EQ(g.api().watches(), 3);  // a failed watch is closed locally: the next one asks again
  auto printed = g.printed();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), "WatchClose a b"), 1);
}

TEST(WsSession, KicksCloseOlderSessions) {
  struct Case {
    const char* name;
    std::string tok1, tok2;
    bool keeps;  // Keeps lists the second session's token hash
    std::string reason;
  } cases[] = {
      {"same token elsewhere", "dbt", "dbt", false, "kickBySelf"},
      {"token not kept", "dbt1", "dbt2", true, "kickByOther"},
  };
  for (const auto& c : cases) {
    GatewayStand g;
    BackgroundClient first(Python(g.url(), Steps().login(SignedLogin("k", c.tok1, {}, "c1")).recv(10).str()));
    ASSERT_TRUE(Eventually([&] { return g.api().logins().size() == 1; }, milliseconds(10000))) << c.name;
    BackgroundClient second(Python(g.url(), Steps().login(SignedLogin("k", c.tok2, {}, "c2")).recv(3).str()));
    ASSERT_TRUE(Eventually([&] { return g.api().logins().size() == 2; }, milliseconds(10000))) << c.name;
    auto logins = g.api().logins();
    base::LoginMsg m{logins[1].PWD, logins[1].DBToken, "k", {}};
    if (c.keeps) m.Keeps = {base::GetHash(c.tok2 + kSecret)};
    auto kicked_at = Clock::now();
    g.api().Notify(g.io(), "/login", m);
    auto ev = first.Finish();
    ASSERT_EQ(ev.size(), 4u) << c.name;
    EXPECT_EQ(ev[2].ev, "close") << c.name;
    EXPECT_EQ(ev[2].code, 1000) << c.name;
    EXPECT_EQ(ev[2].data, c.reason) << c.name;
    EXPECT_LT(Clock::now() - kicked_at, milliseconds(2500)) << c.name;
    auto ev2 = second.Finish();
    ASSERT_EQ(ev2.size(), 4u) << c.name;
    EXPECT_EQ(ev2[2].ev, "timeout") << c.name;  // the new session stays
  }
}

TEST(WsSession, OverlongCloseReasonClosesWithoutFrame) {
  GatewayStand g;
  auto ev = RunClient(Python(g.url(), Steps().login(SignedLogin("u", "t")).send(R"({"Call":{"Cmd":"longerr"}})").recv().str()));
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[2].ev, "close");
  EXPECT_EQ(ev[2].code, 0);  // no close frame: a 200-byte reason does not fit one
}

TEST(WsSession, HandshakeRefusals) {
  GatewayStand g;
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /ws HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400"},
      {"GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://evil.example\r\n\r\n",
       "HTTP/1.1 403"},
      {"GET /ws HTTP/1.1\r\nHost: h:1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://H:1\r\n\r\n",
       "HTTP/1.1 101"},
  };
  for (const auto& c : cases) {
    RawPeer p = RawPeer::Connect(g.port());
    ASSERT_TRUE(p.Send(c.request));
    EXPECT_EQ(p.Read(12), c.status) << c.request;
  }
}

// Before the login a message holds at most kLoginMaxMessage, also after inflating (the client
// compresses every message): more is closed with 1009 at once. After it large messages pass.
TEST(WsSession, MessagesBeforeLoginAreSmall) {
  GatewayStand g;
  struct Case {
    const char* name;
    Steps steps;
  } cases[] = {
      {"one byte over, in the ping phase", Steps().sendpad("", kLoginMaxMessage + 1, "").recv()},
      {"as the login record", Steps().ping(5).sendpad("", 20000, "").recv()},
      // After the ping phase: the client takes a while to compress this much.
      {"as the login record, inflating to 60 MiB", Steps().ping(5).sendpad("", 60u << 20, "").recv(20)},
  };
  std::vector<std::unique_ptr<BackgroundClient>> clients;
  for (const auto& c : cases) clients.push_back(std::make_unique<BackgroundClient>(Python(g.url(), c.steps.str())));
  for (size_t i = 0; i < clients.size(); ++i) {
    auto ev = clients[i]->Finish();
    ASSERT_GE(ev.size(), 2u) << cases[i].name;
    EXPECT_EQ(ev[ev.size() - 2].ev, "close") << cases[i].name;
    EXPECT_EQ(ev[ev.size() - 2].code, 1009) << cases[i].name;
  }
  EXPECT_TRUE(g.api().logins().empty());

  const size_t big = 100'000;
  auto ev = RunClient(Python(g.url(), Steps()
                                          .login(SignedLogin("u", "t"))
                                          .sendpad(R"({"Call":{"Cmd":"echo","Body":")", big, R"("}})")
                                          .recv()
                                          .str()));
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[2].data, "echo:\"" + std::string(big, 'x') + "\"");
}

// ---- binary codecs in text frames, with Node's ws ----

std::vector<std::string> Node(const std::string& url, const std::string& steps) {
  return {"/usr/bin/env", "NODE_PATH=" + BinaryDir() + "/npm/node_modules", "node",
          SourceDir() + "/internal/gateway/wsmgr/testdata/wsclient.js", url, steps};
}

TEST(WsSession, BinaryCodecsTravelInTextFrames) {
  for (std::string name : {"cbor", "msgp", "bson"}) {
    GatewayStand g(name);
    bool lower = name == "bson";
    auto lk = [&](std::string key) {
      if (lower)
        for (auto& ch : key) ch = static_cast<char>(std::tolower(ch));
      return key;
    };
    std::string body("\xFF\x00\xC3", 3);  // not UTF-8
    codec::Map call{{lk("Cmd"), "bin"}, {lk("Body"), codec::Bytes(body)}};
    auto call_cmd = serialization::Marshal(codec::Value(codec::Map{{lk("Call"), call}}));
    auto heartbeat = serialization::Marshal(codec::Value(codec::Map{}));
    auto login = serialization::Marshal(SignedLogin("u", "t"));
    ASSERT_TRUE(call_cmd.ok() && heartbeat.ok() && login.ok()) << name;
    Steps st;
    st.sendhex("").recv().sendhex("x").sendhex(*login).recv().recv().sendhex(*call_cmd).recv().sendhex(*heartbeat).recv();
    auto ev = RunClient(Node(g.url(), st.str()));
    ASSERT_EQ(ev.size(), 6u) << name;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ev[i].ev, "text") << name << " #" << i;
    EXPECT_EQ(ev[0].hex, "") << name;
    EXPECT_EQ(Decode<SyncTimeResp>(Unhex(ev[1].hex)).Error, "") << name;
    auto lr = Decode<LoginResp>(Unhex(ev[2].hex));
    EXPECT_TRUE(lr.Error.empty() && !lr.Get && !lr.Put) << name;
    EXPECT_EQ(Unhex(ev[3].hex), "bin:" + body) << name;
    EXPECT_EQ(ev[4].hex, "") << name;
  }
}

// ---- packed frames on raw sockets ----

std::string Frame(std::string_view payload) { return PackHeader(static_cast<uint32_t>(payload.size()), false) + std::string(payload); }

// Reads one frame; its payload, or nullopt on EOF or time-out.
std::optional<std::string> ReadFrame(RawPeer& p, milliseconds limit = milliseconds(5000)) {
  std::string h = p.Read(4, limit);
  if (h.size() != 4) return std::nullopt;
  uint32_t len = PackLength(reinterpret_cast<const unsigned char*>(h.data()));
  std::string b = p.Read(len, limit);
  if (b.size() != len) return std::nullopt;
  return b;
}

const std::string kPackGet = "GET /htcpack HTTP/1.1\r\nHost: gw\r\n\r\n";

TEST(PackedSession, HandOverLoginHeartbeatAndKick) {
  GatewayStand g;
  RawPeer p = RawPeer::Connect(g.port());
  // The request and five empty frames in one write: five empty frames back, no HTTP response.
  ASSERT_TRUE(p.Send(kPackGet + std::string(20, '\0')));
  EXPECT_EQ(p.Read(20), std::string(20, '\0'));
  // The login frame split over several writes.
  std::string login = Frame(codec::json::Marshal(SignedLogin("pk", "tok")));
  for (size_t i = 0; i < login.size(); i += login.size() / 3 + 1) {
    ASSERT_TRUE(p.Send(login.substr(i, login.size() / 3 + 1)));
    std::this_thread::sleep_for(milliseconds(30));
  }
  auto sync = ReadFrame(p);
  ASSERT_TRUE(sync);
  EXPECT_EQ(Decode<SyncTimeResp>(*sync).Error, "");
  EXPECT_EQ(ReadFrame(p), kEmptyLoginResp);
  // Two commands in one write.
  ASSERT_TRUE(p.Send(Frame("{}") + Frame(R"({"Call":{"Cmd":"c","Body":"b"}})")));
  EXPECT_EQ(ReadFrame(p), "");
  EXPECT_EQ(ReadFrame(p), "c:\"b\"");

  g.api().Notify(g.io(), "/login", base::LoginMsg{"another connection", "tok", "pk", {}});
  EXPECT_EQ(p.Read(16), std::string("\x0C\x00\x00\x20\x03\xE8kickBySelf", 16));
  auto framed_at = Clock::now();
  EXPECT_TRUE(p.ClosedWithin(milliseconds(5000)));
  auto waited = Clock::now() - framed_at;
  EXPECT_GE(waited, milliseconds(900));
  EXPECT_LT(waited, milliseconds(3000));
  EXPECT_TRUE(Eventually([&] { return g.registry().Users() == 0; }));
}

// The local port of a socket (0 when it has none).
uint16_t PortOf(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return r == 0 && a.sin_family == AF_INET ? ntohs(a.sin_port) : 0;
}

// TCP_NODELAY of the gateway's side of the client connection `client` (-1 when it is not found):
// the stand serves in this process, so its socket is one of ours.
int ServerNoDelay(uint16_t server_port, const RawPeer& client) {
  uint16_t client_port = PortOf(client.fd(), false);
  DIR* d = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    int fd = std::atoi(e->d_name);
    struct stat st{};
    if (fd == client.fd() || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (PortOf(fd, false) != server_port || PortOf(fd, true) != client_port) continue;
    int on = 0;
    socklen_t n = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &n) == 0) found = on;
  }
  if (d) ::closedir(d);
  return found;
}

// A reply written right after a push must not wait for the client's (delayed) acknowledgement of
// the push: both transports write whole frames with Nagle's algorithm off.
TEST(Sessions, ClientConnectionsHaveNoDelay) {
  GatewayStand g;
  struct Case {
    std::string name, request, answer_start;
  } cases[] = {
      {"ws",
       "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 101"},
      {"htcpack", kPackGet + std::string(4, '\0'), std::string(4, '\0')},
  };
  for (const auto& c : cases) {
    RawPeer p = RawPeer::Connect(g.port());
    ASSERT_TRUE(p.Send(c.request)) << c.name;
    ASSERT_EQ(p.Read(c.answer_start.size()), c.answer_start) << c.name;
    EXPECT_TRUE(Eventually([&] { return ServerNoDelay(g.port(), p) == 1; })) << c.name << " " << ServerNoDelay(g.port(), p);
  }
}

TEST(PackedSession, ReadTimeoutLeavesConnectionReadable) {
  GatewayStand g;
  RawPeer p = RawPeer::Connect(g.port());
  ASSERT_TRUE(p.Send(kPackGet + Frame("")));
  EXPECT_EQ(ReadFrame(p), "");
  std::this_thread::sleep_for(milliseconds(1500));  // the ping phase times out
  ASSERT_TRUE(p.Send(Frame(codec::json::Marshal(SignedLogin("pk", "tok")))));
  auto sync = ReadFrame(p);
  ASSERT_TRUE(sync);
  EXPECT_FALSE(Decode<SyncTimeResp>(*sync).ISO8601.empty());
}

TEST(PackedSession, OverCapHeaderEndsTheConnection) {
  for (uint32_t len : {uint32_t{0x1FFFFFFF}, static_cast<uint32_t>(kMaxMessage + 1),
                       static_cast<uint32_t>(kLoginMaxMessage + 1)}) {
    GatewayStand g;
    RawPeer p = RawPeer::Connect(g.port());
    ASSERT_TRUE(p.Send(kPackGet + PackHeader(len, false) + "abc"));
    auto resp = ReadFrame(p);
    ASSERT_TRUE(resp) << len;
    EXPECT_EQ(Decode<AllResp>(*resp).Error, kErrFrameTooBig) << len;
    EXPECT_TRUE(p.ClosedWithin(milliseconds(3000))) << len;
  }
}

// The reader parses nothing ahead before the login: a large command right behind the login
// record, in the same write, is read with the limit of a logged-in session.
TEST(PackedSession, LargeFramesOnlyAfterTheLogin) {
  GatewayStand g;
  RawPeer p = RawPeer::Connect(g.port());
  const std::string body(100'000, 'y');
  ASSERT_TRUE(p.Send(kPackGet + Frame("x") + Frame(codec::json::Marshal(SignedLogin("pk", "tok"))) +
                     Frame(R"({"Call":{"Cmd":"c","Body":")" + body + R"("}})")));
  ASSERT_TRUE(ReadFrame(p));
  EXPECT_EQ(ReadFrame(p), kEmptyLoginResp);
  EXPECT_EQ(ReadFrame(p), "c:\"" + body + "\"");
}

// A header of one frame: its length and whether it is a close frame; nullopt on EOF.
std::optional<std::pair<uint32_t, bool>> ReadHeader(RawPeer& p, milliseconds limit = milliseconds(5000)) {
  std::string h = p.Read(4, limit);
  if (h.size() != 4) return std::nullopt;
  const auto* u = reinterpret_cast<const unsigned char*>(h.data());
  return std::make_pair(PackLength(u), (u[3] & 0x20) != 0);
}

// Logs a packed client in; the connection, ready for commands.
RawPeer PackedLogin(GatewayStand& g, const std::string& uid) {
  RawPeer p = RawPeer::Connect(g.port());
  EXPECT_TRUE(p.Send(kPackGet + Frame("x") + Frame(codec::json::Marshal(SignedLogin(uid, "tok")))));
  EXPECT_TRUE(ReadFrame(p));
  EXPECT_EQ(ReadFrame(p), kEmptyLoginResp);
  return p;
}

// A push of n letters that compression barely shrinks.
proto::PushRequ BigPush(const std::string& uid, size_t n) {
  std::string b(n, 'a');
  uint32_t x = 12345;
  for (auto& c : b) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>('A' + (x >> 16) % 58);
  }
  proto::PushRequ push;
  push.Data[uid] = codec::Bytes(std::move(b));
  return push;
}

// A client that falls behind on its pushes is closed once its queue would pass the send limit,
// with close code 1008, on both transports, owner and watcher alike. The close frame goes out
// behind the frame in progress: these clients read only after the pushes, so the stand lets it
// wait longer than the gateway's second.
TEST(Sessions, AClientBehindOnItsPushesIsClosedWith1008) {
  GatewayStandOptions so;
  so.send_limit = 256 << 10;
  so.send_close_wait = std::chrono::seconds(20);
  const int pushes = 200;
  {  // an owner on packed frames
    GatewayStand g("json", {}, so);
    RawPeer owner = PackedLogin(g, "q");
    owner.SetReceiveBuffer(64 << 10);
    for (int i = 0; i < pushes; ++i) g.api().Notify(g.io(), "/push", BigPush("q", 64 << 10));
    std::optional<std::string> close_payload;
    int frames = 0;
    while (auto h = ReadHeader(owner)) {
      std::string b = owner.Read(h->first);
      if (h->second) {
        close_payload = b;
        break;
      }
      ++frames;
    }
    ASSERT_TRUE(close_payload);
    EXPECT_EQ(*close_payload, std::string("\x03\xF0", 2) + std::string(kErrSendQueueFull));
    EXPECT_LT(frames, pushes);
    EXPECT_TRUE(Eventually([&] { return g.registry().Users() == 0; }));
  }
  {  // a watcher on WebSocket (the owner is not connected here), reading after a pause
    GatewayStand g("json", {}, so);
    BackgroundClient watcher(Python(g.url(), Steps()
                                                 .small(64 << 10)
                                                 .login(SignedLogin("w", "t"))
                                                 .send(R"({"WatchOpen":"q"})")
                                                 .recv()
                                                 .sleep(4)
                                                 .drain(5, 0)
                                                 .str()));
    ASSERT_TRUE(Eventually([&] { return g.registry().Entries("q") == 1; }, milliseconds(10000)));
    for (int i = 0; i < pushes; ++i) g.api().Notify(g.io(), "/push", BigPush("q", 64 << 10));
    auto ev = watcher.Finish();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[ev.size() - 3].ev, "drained");
    EXPECT_LT(ev[ev.size() - 3].code, pushes);
    EXPECT_EQ(ev[ev.size() - 2].ev, "close");
    EXPECT_EQ(ev[ev.size() - 2].code, kCloseSendQueueFull);
    EXPECT_EQ(ev[ev.size() - 2].data, kErrSendQueueFull);
    EXPECT_TRUE(Eventually([&] { return g.registry().Users() == 0; }));
  }
}

// Clients that read nothing at all are let go as soon as their queues are full, not when a write
// passes its 10-second deadline, and the pushes waiting for them end then too.
TEST(Sessions, NonReadersAreClosedAtOnce) {
  GatewayStandOptions so;
  so.send_limit = 256 << 10;
  GatewayStand g("json", {}, so);
  RawPeer owner = PackedLogin(g, "q");
  RawPeer watcher = PackedLogin(g, "w");
  ASSERT_TRUE(watcher.Send(Frame(R"({"WatchOpen":"q"})")));
  ASSERT_EQ(ReadFrame(watcher), kEmptyLoginResp);
  for (int i = 0; i < 200; ++i) g.api().Notify(g.io(), "/push", BigPush("q", 64 << 10));
  auto pushed = Clock::now();
  EXPECT_TRUE(Eventually([&] { return g.registry().Users() == 0; }, milliseconds(5000)));
  EXPECT_LT(Clock::now() - pushed, milliseconds(3000));
}

// Connections that have not logged in are counted: over the count the handshake gets 503; a
// place comes back when a login is accepted or a connection ends.
TEST(Sessions, ConnectionsLoggingInAreCounted) {
  GatewayStandOptions so;
  so.max_logging_in = 2;
  GatewayStand g("json", {}, so);
  const std::string ws_get =
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // Packed clients wait 11 s for their login record (a WebSocket one gives up after the first
  // silent second of its ping phase).
  RawPeer first = RawPeer::Connect(g.port()), second = RawPeer::Connect(g.port());
  ASSERT_TRUE(first.Send(kPackGet));
  ASSERT_TRUE(second.Send(kPackGet));
  ASSERT_TRUE(Eventually([&] { return g.logging_in().taken() == 2; }));
  for (const std::string& req : {ws_get, kPackGet}) {
    RawPeer over = RawPeer::Connect(g.port());
    ASSERT_TRUE(over.Send(req));
    EXPECT_EQ(over.Read(12), "HTTP/1.1 503") << req;
  }
  // The first logs in: its place is free for another.
  ASSERT_TRUE(first.Send(Frame("x") + Frame(codec::json::Marshal(SignedLogin("pk", "tok")))));
  ASSERT_TRUE(ReadFrame(first));
  EXPECT_TRUE(Eventually([&] { return g.logging_in().taken() == 1; }));
  RawPeer next = RawPeer::Connect(g.port());
  ASSERT_TRUE(next.Send(kPackGet + Frame("")));
  EXPECT_EQ(ReadFrame(next), "");
  EXPECT_EQ(g.logging_in().taken(), 2u);
  // A client that goes away gives its place back.
  second = RawPeer();
  EXPECT_TRUE(Eventually([&] { return g.logging_in().taken() == 1; }));
}

TEST(PackedSession, ClientGoneEndsTheWaitForTheApi) {
  GatewayStand g;
  {
    RawPeer p = RawPeer::Connect(g.port());
    ASSERT_TRUE(p.Send(kPackGet + Frame("x") + Frame(codec::json::Marshal(SignedLogin("pk", "tok")))));
    ASSERT_TRUE(ReadFrame(p));
    ASSERT_TRUE(ReadFrame(p));
    ASSERT_TRUE(p.Send(Frame(R"({"Call":{"Cmd":"hang"}})")));
    ASSERT_TRUE(Eventually([&] { return g.api().calls() == 1; }));
    EXPECT_EQ(g.registry().Users(), 1u);
  }  // the client goes away while its call waits
  EXPECT_TRUE(Eventually([&] { return g.registry().Users() == 0; }, milliseconds(5000)));
}

TEST(PackedSession, NoApiNodeYetThenOne) {
  GatewayStand g;
  rpc::ClientPtr api = g.router().Pick("");
  g.router().Set(nullptr);
  RawPeer p = RawPeer::Connect(g.port());
  ASSERT_TRUE(p.Send(kPackGet + Frame("x") + Frame(codec::json::Marshal(SignedLogin("pk", "tok")))));
  ASSERT_TRUE(ReadFrame(p));                            // SyncTimeResp
  EXPECT_FALSE(ReadFrame(p, milliseconds(300)));        // then nothing while no node is known
  g.router().Set(api);
  EXPECT_EQ(ReadFrame(p), kEmptyLoginResp);
}

}  // namespace
}  // namespace quorbex::wsmgr

namespace quorbex::wsmgr {
namespace {

using namespace testing;

TEST(PackedSession, HandOverBehindTls) {
  testsupport::TempDir dir;
  auto gen = testsupport::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                      "/CN=localhost", "-keyout", dir.file("gw.key"), "-out", dir.file("gw.crt")});
  ASSERT_EQ(gen.exit_code, 0) << gen.output;
  http::ServerOptions o;
  o.cert_file = dir.file("gw.crt");
  o.key_file = dir.file("gw.key");
  GatewayStand g("json", o);
  // A raw TLS client (python's ssl module): the request and five empty frames in one write.
  const char* script = R"(
import socket, ssl, sys
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))), server_hostname="localhost")
s.settimeout(2)
s.sendall(b"GET /htcpack HTTP/1.1\r\nHost: gw\r\n\r\n" + b"\0" * 20)
data = b""
while len(data) < 24:
    try:
        chunk = s.recv(24 - len(data))
    except socket.timeout:
        break
    if not chunk:
        break
    data += chunk
print("got", data.hex())
)";
  auto r = testsupport::RunProgram({"/usr/bin/python3", "-c", script, std::to_string(g.port())});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Five empty frames back and nothing else (the sixth read waits for a login that never comes).
  EXPECT_NE(r.output.find("got " + std::string(40, '0') + "\n"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace quorbex::wsmgr
