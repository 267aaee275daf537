#include "internal/gateway/front/front.h"

#include "common/base/log.h"

namespace quorbex::front {

namespace bhttp = boost::beast::http;

namespace {

bool MayHaveBody(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

}  // namespace

Encoding Layers::Decide(const http::Request& req, const bhttp::response_header<>& res) const {
  if (req.count(bhttp::field::upgrade)) return Encoding::none;
  if (res.count(bhttp::field::content_encoding)) return Encoding::none;
  if (!MayHaveBody(res.result_int())) return Encoding::none;
  return ChooseEncoding(req[bhttp::field::accept_encoding]);
}

void Layers::Apply(const http::Request& req, http::Response& res) const {
  cors_.Decorate(req, res);
  AddVary(res, "Accept-Encoding");
  if (res.body().empty()) return;
  Encoding e = Decide(req, res);
  if (e == Encoding::none) return;
  auto z = Compress(e, res.body());
  if (!z) {
    log::error().err(z.error()).msg("gateway compress");
    return;
  }
  res.body() = std::move(z.value());
  res.set(bhttp::field::content_encoding, EncodingName(e));
}

std::function<void(const http::Request&, http::Response&)> Layers::Filter() const {
  return [this](const http::Request& req, http::Response& res) { Apply(req, res); };
}

http::Handler Layers::Wrap(http::Handler h) const {
  return [this, h = std::move(h)](http::Exchange& ex) -> boost::asio::awaitable<void> {
    const auto& req = ex.request();
    if (Cors::IsPreflight(req, req.method_string())) {
      http::Response res;
      res.result(bhttp::status::no_content);
      cors_.Preflight(req, res);
      co_await ex.respond(std::move(res));
      co_return;
    }
    co_await h(ex);
  };
}

Encoding Layers::StreamHeader(const http::Request& req, bhttp::response_header<>& res) const {
  cors_.Decorate(req, res);
  AddVary(res, "Accept-Encoding");
  return Decide(req, res);
}

}  // namespace quorbex::front
