#pragma once
// What the login and guest programs share: their settings, the start checks, the etcd
// connection and registration under "/proxy/", and the stop on a signal.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/baseservice/etcd/client.h"

namespace quorbex::admitto::common {

// Settings: "serviceAddr" (the HTTP listen address, also registered in etcd), "etcds" (etcd
// endpoints and credentials) and "verifySecretkey" (the shared key of the signed records; no
// value is built in).
std::string& ServiceAddr();
std::string& Etcds();
std::string& VerifySecretkey();

// The serviceAddr checks, as fatal lines "bad serviceAddr" and "bad serviceAddr Port".
void CheckServiceAddr();
// Refuses to start without a shared key: a key everybody knows would let anybody sign records.
void CheckSecretkey();

// Microseconds since the Unix epoch.
int64_t NowMicro();

// The package's etcd client, connected by EtcdInit (nullptr before).
etcd::Client* EtcdCli();
// Connects EtcdCli from the etcds setting and probes it, retrying every second while etcd
// refuses connections; other failures are fatal lines ("clientv3.New", "EtcdCli.Get").
void EtcdInit();
// Puts "/proxy/" + name with the address as value, without a lease; a failure ends the program.
void Reg2etcd(std::string_view address, std::string_view name);

// Blocks the stop signals in the calling thread; call first in main, before any thread starts,
// so that only HandleExit takes them.
void BlockStopSignals();
// Waits for SIGINT, SIGQUIT, SIGHUP or SIGTERM, prints it, runs on_exit and ends with status 1.
[[noreturn]] void HandleExit(const std::function<void()>& on_exit);

}  // namespace quorbex::admitto::common
