// The session without db nodes: naming reads and writes, the misuse messages, the "nil" cases that
// must end a run as unexpected failures, the calls that send nothing, Throw, Log and Sleep.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "common/codec/cbor.h"
#include "common/proto/proto.h"
#include "common/rpc/dial.h"
#include "common/rpc/iopool.h"
#include "common/rpc/server.h"
#include "common/base/log.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/db/fanout.h"

namespace quorbex::api::db {
namespace {

using namespace modbridge;
using namespace std::chrono_literals;
using Subs = std::vector<std::string>;

// How a call ended, in the handler's three kinds.
std::string Outcome(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const RaisedUserError& e) {
    return "user " + std::to_string(e.record().Code) + " " + e.record().Error;
  } catch (const RaisedGRPCErr& e) {
    return "grpc " + e.record().Error;
  } catch (const std::exception&) {
    return "panic";
  }
}

const GetRequSub& Pending(const DBOperate& s, const std::string& id, const std::string& key) {
  return *InputGet(s)->IDKey.at(id)->KeySub.at(key);
}

TEST(Naming, SubKeyListStates) {
  struct Step {
    bool all;
    Subs subs;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Subs want;
  } cases[] = {
      {"order of first mention without repeats", {{false, {"a", "a", "b"}}, {false, {"b", "c"}}}, {"a", "b", "c"}},
      {"nothing named stays absent", {{false, {}}, {false, {}}}, {}},
      {"the marker drops earlier sub-keys", {{false, {"a"}}, {true, {}}}, {}},
      {"the marker is never undone", {{false, {"a"}}, {true, {}}, {false, {"b"}}}, {}},
  };
  for (const auto& c : cases) {
    auto s = DBOperate::DBOperateForInflux({});
    for (const auto& st : c.steps) {
      if (st.all) s->GetSubValAll("u1", "bag");
      else s->GetSubVal("u1", "bag", st.subs);
    }
    EXPECT_EQ(Pending(*s, "u1", "bag").SubVal, c.want) << c.name;
    // The write record of the pair exists from its first naming on, empty.
    ASSERT_TRUE(InputPut(*s)->IDKey.at("u1")->KeySub.at("bag")) << c.name;
    EXPECT_EQ(*InputPut(*s)->IDKey.at("u1")->KeySub.at("bag"), PutRequSub{}) << c.name;
  }
}

TEST(Naming, BuildersAndPutsEditThePendingRecords) {
  auto s = DBOperate::DBOperateForInflux({});
  s->GetSubVal("u1", "bag", {"gold"}).Max(2, 100).Sum();
  s->PutSubVal("u1", "bag", {"gold", "1", "gem", "2", "gold", "3"}).List(0);
  s->GetSubVal("u1", "bag", {"gem"});  // naming again keeps the options and the write
  const GetRequSub& g = Pending(*s, "u1", "bag");
  EXPECT_EQ(g.SubVal, Subs({"gold", "gem"}));
  EXPECT_EQ(g.MaxNum, 2u);
  EXPECT_EQ(g.MaxVal, 100);
  EXPECT_TRUE(g.Sum);
  const PutRequSub& p = *InputPut(*s)->IDKey.at("u1")->KeySub.at("bag");
  EXPECT_EQ(p.SubVal, (std::map<std::string, std::string>{{"gold", "3"}, {"gem", "2"}}));
  EXPECT_TRUE(p.List);
  // A slave write record made by Link of PutOpt keeps its tag when the slave is named later.
  s->PutSubVal("u1", "bag", {}).Link({"log"});
  std::string tag = InputPut(*s)->IDKey.at("u1")->KeySub.at("log")->LinkSlave;
  ASSERT_EQ(tag.size(), 22u);
  s->GetSubVal("u1", "log", {});
  EXPECT_EQ(InputPut(*s)->IDKey.at("u1")->KeySub.at("log")->LinkSlave, tag);
}

TEST(Naming, MisuseAndNilCases) {
  auto s = DBOperate::DBOperateForInflux({});
  s->GetSubVal("u1", "bag", {});
  struct Case {
    const char* name;
    std::function<void()> f;
    std::string want;
  } cases[] = {
      {"GetSubVal empty id", [&] { s->GetSubVal("", "bag", {"a"}); }, "grpc GetSubVal id is \"\""},
      {"GetSubVal empty key", [&] { s->GetSubVal("u1", "", {"a"}); }, "grpc GetSubVal key is \"\""},
      {"GetSubValAll empty id", [&] { s->GetSubValAll("", "bag"); }, "grpc GetSubValAll id is \"\""},
      {"GetSubValAll empty key", [&] { s->GetSubValAll("u1", ""); }, "grpc GetSubValAll key is \"\""},
      {"PutSubVal empty id", [&] { s->PutSubVal("", "bag", {}); }, "grpc PutSubVal id is \"\""},
      {"PutSubVal empty key", [&] { s->PutSubVal("u1", "", {}); }, "grpc PutSubVal key is \"\""},
      {"PutSubVal empty sub-key", [&] { s->PutSubVal("u1", "bag", {"a", "1", "", "2"}); },
       "grpc PutSubVal subkey is \"\""},
      {"PutSubVal on an unnamed pair", [&] { s->PutSubVal("u1", "other", {"a", "1"}); }, "panic"},
      {"PutSubVal odd count", [&] { s->PutSubVal("u1", "bag", {"a", "1", "b"}); }, "panic"},
      {"PutSubVal with no pairs on an unnamed pair", [&] { s->PutSubVal("u2", "bag", {}); }, "ok"},
      {"GetOpt on an unnamed pair", [&] { NewGetOpt(*s, "u2", "bag").Max(1, 1); }, "panic"},
      {"PutOpt on an unnamed pair", [&] { NewPutOpt(*s, "u2", "bag").Clear(); }, "panic"},
      {"Sleep without ksuid", [&] { s->Sleep(10, "", "cmd", codec::Value()); }, "grpc SLEEPPARAMERR"},
      {"Sleep without command", [&] { s->Sleep(10, "k", "", codec::Value()); }, "grpc SLEEPPARAMERR"},
      {"Sleep before the trigger connection", [&] { SleepVia(nullptr, *s, 10, "k", "cmd", codec::Value()); },
       "panic"},
      {"Throw", [&] { s->Throw(7, "no gold"); }, "user 7 no gold"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.f), c.want) << c.name;
  // Pairs before the failing one stay set.
  EXPECT_EQ(InputPut(*s)->IDKey.at("u1")->KeySub.at("bag")->SubVal.at("a"), "1");
}

TEST(Naming, CallsThatSendNothing) {
  // Nothing is pending: no call is made (and with no db nodes configured, one would fail).
  auto s = DBOperate::DBOperateForInflux({});
  EXPECT_EQ(s->PutAndUnlock(), nullptr);
  EXPECT_EQ(s->DiscardAndUnlock(), nullptr);
  EXPECT_EQ(Outcome([&] { s->GetAndLock(); }), "ok");  // nothing named, no cookies
  EXPECT_FALSE(s->IsGet());
  EXPECT_EQ(s->PutAndUnlock(), nullptr);
  EXPECT_EQ(s->DiscardAndUnlock(), nullptr);
  EXPECT_EQ(s->GetResp, nullptr);
  s->Release();
  EXPECT_FALSE(s->IsPut());
}

TEST(Naming, ConstructorsAndAccessors) {
  auto a = DBOperate::DBOperateForInflux({}, {{"bag", "gold", "5", ""}});
  auto b = DBOperate::DBOperateForInflux({});
  EXPECT_EQ(a->GetSEQ().size(), 27u);
  EXPECT_NE(a->GetSEQ(), b->GetSEQ());
  EXPECT_EQ(a->Cookies().size(), 1u);
  EXPECT_EQ(a->GetTags(), nullptr);
  a->SetTags({{"CMD", "buy"}});
  ASSERT_NE(a->GetTags(), nullptr);
  EXPECT_EQ(a->GetTags()->at("CMD"), "buy");
  EXPECT_TRUE(a->Throw && a->Log && a->Sleep && a->GetSubValAll && a->GetAndLock && a->DiscardAndUnlock &&
              a->PutAndUnlock && a->GetSubVal && a->PutSubVal);

  auto log = std::make_shared<DebugLog>();
  auto d = DBOperate::DBOperateForDebug({}, log);
  EXPECT_TRUE(d->GetSEQ().empty());
  EXPECT_TRUE(d->Cookies().empty());
  d->SetCookies({{"bag", "gold", "5", "bag_gold"}});
  EXPECT_EQ(d->Cookies().at(0).Org, "bag_gold");

  auto i = DBOperate::DBOperateForInit({});
  EXPECT_FALSE(i->Throw);
  EXPECT_TRUE(i->Log && i->Sleep && i->GetSubVal && i->PutAndUnlock);
  EXPECT_TRUE(i->GetSEQ().empty());
}

TEST(Naming, LogAppendsToTheEvaluationLog) {
  auto log = std::make_shared<DebugLog>();
  auto d = DBOperate::DBOperateForDebug({}, log);
  d->Log("hello");
  d->Log(int64_t{42});
  d->Log(codec::Map{{"a", codec::List{1, true, nullptr}}});
  EXPECT_EQ(log->Text(), "hello\n42\n{\"a\":[1,true,null]}\n");
  struct Case {
    codec::Value v;
    std::string want;
  } cases[] = {{1.5, "1.5"}, {false, "false"}, {codec::Value(), "null"}, {codec::Bytes("raw"), "raw"}};
  for (const auto& c : cases) EXPECT_EQ(ValueText(c.v), c.want);
}

// A stand-in trigger that records the "/start" notifications it gets.
class Trigger {
 public:
  Trigger() : pool_(1) {
    server_ = rpc::Server::Create(pool_.at(0).get_executor());
    server_->Handle("/start", [this](rpc::Context& c) -> rpc::Task<void> {
      proto::StartRequ r;
      if (!c.Bind(r)) got_.set_value(r);
      co_return;
    });
    auto acc = rpc::Server::Listen(pool_.at(0).get_executor(), "127.0.0.1:0");
    addr_ = "127.0.0.1:" + std::to_string(acc.value().local_endpoint().port());
    boost::asio::co_spawn(pool_.at(0), server_->Serve(std::move(acc.value())), boost::asio::detached);
    client_ = rpc::ARPCDial(pool_.at(0).get_executor(), addr_);
  }
  ~Trigger() {
    client_->Stop();
    server_->Stop();
    for (int i = 0; i < 1000 && server_->connection_count() > 0; ++i) std::this_thread::sleep_for(5ms);
    pool_.Stop();
  }
  rpc::ClientPtr client() const { return client_; }
  const std::string& addr() const { return addr_; }
  std::future<proto::StartRequ> got() { return got_.get_future(); }
  void StopServer() { server_->Stop(); }

 private:
  rpc::IoPool pool_;
  std::shared_ptr<rpc::Server> server_;
  std::string addr_;
  rpc::ClientPtr client_;
  std::promise<proto::StartRequ> got_;
};

TEST(Naming, SleepNotifiesTheTrigger) {
  Trigger t;
  auto got = t.got();
  auto s = DBOperate::DBOperateForInflux({});
  s->UID = "player:1";
  EXPECT_EQ(SleepVia(t.client(), *s, 1500, "k1", "later", codec::Map{{"n", 1}}), "");
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  proto::StartRequ r = got.get();
  EXPECT_EQ(r.MS, 1500);
  EXPECT_EQ(r.UID, "player:1");
  EXPECT_EQ(r.Cmd, "later");
  EXPECT_EQ(r.KSUID, "k1");
  EXPECT_EQ(std::string(r.Body), "{\"n\":1}");

  // While the connection is down the script goes on; the refusal is only reported.
  t.StopServer();
  for (int i = 0; i < 500 && t.client()->state() == rpc::Client::State::kRunning; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(t.client()->state(), rpc::Client::State::kRunning);
  EXPECT_EQ(SleepVia(t.client(), *s, 10, "k2", "later", codec::Value()), std::string(rpc::kClientReconnecting));
}

TEST(Dial, SplitsAtEveryCommaWithoutTrimming) {
  Trigger peer;  // any RPC server will do as a node here
  // The clients' context outlives the test: a stopped client may still end its work there.
  static rpc::IoPool& pool = *new rpc::IoPool(1);
  Fleet fleet;
  // A repeated address keeps one client and adds its points a second time.
  fleet.Dial(peer.addr() + "," + peer.addr(), pool.executors());
  ASSERT_NE(fleet.Nodes(), nullptr);
  EXPECT_EQ(fleet.Nodes()->clients.size(), 1u);
  EXPECT_EQ(fleet.Nodes()->ring.Length(), 512u);
  // An empty part and a part with a blank are addresses too, and cannot be dialled.
  log::set_fatal_hook([] { throw std::runtime_error("fatal"); });
  for (const std::string& bad : {std::string(","), " " + peer.addr()})
    EXPECT_THROW(fleet.Dial(bad, pool.executors()), std::runtime_error) << bad;
  log::set_fatal_hook(nullptr);
  EXPECT_EQ(fleet.Nodes()->ring.Length(), 512u);  // a failed Dial publishes nothing
  for (auto& [a, c] : fleet.Nodes()->clients) c->Stop();
}

}  // namespace
}  // namespace quorbex::api::db
