// What a test of the api's data sessions builds in place of a node: its own db fleet and gateways,
// and sessions linked to them.
//
//   testsupport::Sessions db;
//   db.fleet.Dial(addr, pool.executors());    // the db nodes of this test
//   auto s = db.Request();                    // a "/call" session over them
//
// The object outlives every session made from it (the sessions point to its fleet and gateways).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "internal/api/db/dboperate.h"
#include "internal/api/db/fanout.h"
#include "internal/api/push/push.h"

namespace quorbex::testsupport {

struct Sessions {
  api::db::Fleet fleet;
  api::push::Gateways gateways;
  // Sleep's trigger connection and the metrics writer (null: none).
  const trigger::Connection* trigger = nullptr;
  influxdb::Writer* metrics = nullptr;

  api::db::SessionLinks links() { return {&fleet, &gateways, trigger, metrics}; }
  std::shared_ptr<api::db::DBOperate> Request(std::vector<api::db::CookieParam> cookies = {}) {
    return api::db::DBOperate::DBOperateForInflux(links(), std::move(cookies));
  }
  std::shared_ptr<api::db::DBOperate> Eval(std::shared_ptr<api::db::DebugLog> log) {
    return api::db::DBOperate::DBOperateForDebug(links(), std::move(log));
  }
  std::shared_ptr<api::db::DBOperate> Install() { return api::db::DBOperate::DBOperateForInit(links()); }
  // The shared clients of the fleet's table.
  api::db::Route Shared() const { return fleet.Shared(); }
  // Stops every connection of the fleet's table (before a test dials other nodes, and at its end).
  void StopClients() {
    if (auto n = fleet.Nodes())
      for (auto& c : n->AllClients()) c->Stop();
  }
};

}  // namespace quorbex::testsupport
