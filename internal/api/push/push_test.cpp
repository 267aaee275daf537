// The admitted gateways: broadcasts go to one connection per named gateway, its newest.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <set>
#include <string>

#include "internal/api/push/push.h"

namespace quorbex::api::push {
namespace {

namespace asio = boost::asio;

struct Gateways : ::testing::Test {
  asio::io_context io;
  ClientMap map;
  std::map<std::string, rpc::ClientPtr> conns;

  // A connection as the server accepts it (never started: the table only keys by it).
  rpc::ClientPtr Conn(const std::string& name) {
    auto c = rpc::Client::Accept(io.get_executor(), rpc::tcp::socket(io), std::make_shared<rpc::Handlers>(), nullptr);
    conns[name] = c;
    return c;
  }
  // The names of the connections broadcasts go to.
  std::set<std::string> Targets() const {
    std::set<std::string> out;
    for (const auto& [name, c] : conns)
      if (map.Has(c)) out.insert(name);
    return out;
  }
};

// Each step, then who receives broadcasts: a gateway's newest admitted connection (by its own
// numbering, not by arrival), the next newest when that one leaves; unnamed connections each on
// their own; named ones only once admitted.
TEST_F(Gateways, OneTargetPerGatewayItsNewestConnection) {
  using Step = std::function<void()>;
  auto identify = [&](const char* name, const char* gw, uint64_t n) {
    return Step([=, this] { map.Identify(conns.count(name) ? conns[name] : Conn(name), gw, n); });
  };
  auto enter = [&](const char* name) { return Step([=, this] { map.Enter(conns.count(name) ? conns[name] : Conn(name)); }); };
  auto leave = [&](const char* name) { return Step([=, this] { map.Leave(conns.at(name)); }); };
  struct Case {
    const char* what;
    Step step;
    std::set<std::string> targets;
    size_t admitted;
  };
  const Case cases[] = {
      {"named, not entered", identify("g1", "G", 1), {}, 0},
      {"entered", enter("g1"), {"g1"}, 1},
      {"another gateway", identify("h1", "H", 1), {"g1"}, 1},
      {"it enters", enter("h1"), {"g1", "h1"}, 2},
      {"unnamed", enter("x"), {"g1", "h1", "x"}, 3},
      {"a second unnamed", enter("y"), {"g1", "h1", "x", "y"}, 4},
      {"G enters again", identify("g3", "G", 3), {"g1", "h1", "x", "y"}, 4},
      {"and is admitted: replaces g1", enter("g3"), {"g3", "h1", "x", "y"}, 5},
      {"an older one of G enters late", identify("g2", "G", 2), {"g3", "h1", "x", "y"}, 5},
      {"admitted, but not newest", enter("g2"), {"g3", "h1", "x", "y"}, 6},
      {"entering twice changes nothing", enter("g3"), {"g3", "h1", "x", "y"}, 6},
      {"the newest leaves", leave("g3"), {"g2", "h1", "x", "y"}, 5},
      {"then the next", leave("g2"), {"g1", "h1", "x", "y"}, 4},
      {"an unnamed one leaves", leave("x"), {"g1", "h1", "y"}, 3},
      {"the last of G", leave("g1"), {"h1", "y"}, 2},
      {"a leave of one never seen", Step([&] { map.Leave(Conn("z")); }), {"h1", "y"}, 2},
  };
  for (const Case& c : cases) {
    c.step();
    EXPECT_EQ(Targets(), c.targets) << c.what;
    EXPECT_EQ(map.Size(), c.admitted) << c.what;
  }
}

// A connection that closed before its "/enter" or "/gateway" was handled stays out: its
// disconnect hook has already run.
TEST_F(Gateways, ClosedConnectionsAreNotTakenIn) {
  auto a = Conn("a"), b = Conn("b");
  a->Stop();
  b->Stop();
  map.Identify(a, "G", 1);
  map.Enter(a);
  map.Enter(b);
  EXPECT_EQ(map.Size(), 0u);
  EXPECT_EQ(Targets(), std::set<std::string>{});
}

}  // namespace
}  // namespace quorbex::api::push
