#include <gtest/gtest.h>

#include "internal/api/db/raise.h"
#include "internal/api/service/hostbind/configview.h"
#include "internal/api/service/js/engine.h"
#include "internal/api/service/script/adapter.h"
#include "internal/api/service/script/dispatch.h"

namespace quorbex::api::js {
namespace {

using codec::Value;

TEST(JsDispatch, InstancesServeLeasesAndTheFreeListGrows) {
  std::string bundle = R"(
    var served = 0;
    define('usr/n', ['exports'], function(e){ e.main = function(i){ served++; return {served: served, k: i.Json.k}; }; });
    define('usr/raise', ['exports'], function(e){ e.main = function(i){ i.Throw(7, 'no gold'); }; });
  )";
  auto p = CompileJS(&bundle);
  ASSERT_TRUE(p.ok()) << p.error().text();
  auto first = Instance::New(*p, {});
  ASSERT_TRUE(first.ok()) << first.error().text();
  (*p)->SetConfig(hostbind::MakeConfigView(Value(codec::Map{{"k", "v"}})));
  std::vector<std::string> diag;
  api::script::Dispatch d(api::script::Dispatch::Options{[&](const std::string& l) { diag.push_back(l); }, {}});
  d.Install(api::script::AdaptedInstall(api::script::ScriptType::scriptJS, *p, Env{}, std::move(first.value())));

  auto in = std::make_shared<modbridge::Input>();
  in->Throw = [](int64_t code, const std::string& msg) { throw db::RaisedUserError(code, msg); };
  {
    auto a = d.getScript("usr/n");
    ASSERT_TRUE(a.ok()) << a.error().text();
    // A second request while the first holds the only instance builds another.
    auto b = d.getScript("usr/n");
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_EQ(diag.size(), 1u);
    auto r = a->main(in, true);
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.value, Value(codec::Map{{"served", 1}, {"k", "v"}}));
    EXPECT_EQ(b->main(in, true).value.find("served")->as_int(), 1);  // state is per instance
  }
  EXPECT_EQ(d.FreeCount(api::script::ScriptType::scriptJS), 2u);

  // A missing module gives the lookup's error and the instance back.
  auto missing = d.getScript("usr/x");
  EXPECT_EQ(missing.error().text(), "CodeNoFoundModuleusr/x");
  EXPECT_EQ(d.mainInuse(), 0);

  // A raised Throw reaches the handler as the data session's own error type.
  auto s = d.getScript("usr/raise");
  ASSERT_TRUE(s.ok());
  try {
    s->main(in, true);
    FAIL() << "no raise";
  } catch (const db::RaisedUserError& e) {
    EXPECT_EQ(e.record().Code, 7);
    EXPECT_EQ(e.record().Error, "no gold");
  }
}

}  // namespace
}  // namespace quorbex::api::js
