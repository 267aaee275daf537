#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/gateway/front/front.h"

namespace quorbex::front {
namespace {

namespace bhttp = boost::beast::http;

std::string Inflate(std::string_view z, bool gzip) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, gzip ? 15 + 16 : 15), Z_OK);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&s);
  return out;
}

TEST(ChooseEncoding, OnlyExactEntriesCountAndTheFirstWins) {
  struct Case {
    const char* header;
    Encoding want;
  } cases[] = {
      {"", Encoding::none},
      {"gzip", Encoding::gzip},
      {"deflate, gzip", Encoding::deflate},
      {"  br ,gzip , deflate", Encoding::gzip},
      {"gzip;q=1.0", Encoding::none},
      {"gzip;q=1.0, deflate", Encoding::deflate},
      {"x-gzip, identity, *", Encoding::none},
      {"GZIP", Encoding::gzip},
      {",,deflate", Encoding::deflate},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseEncoding(c.header), c.want) << c.header;
}

TEST(Compress, WholeAndStreamedBodiesInflateBack) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "line " + std::to_string(i) + "\n";
  for (Encoding e : {Encoding::gzip, Encoding::deflate}) {
    auto z = Compress(e, body);
    ASSERT_TRUE(z);
    EXPECT_LT(z->size(), body.size() / 3);
    EXPECT_EQ(Inflate(*z, e == Encoding::gzip), body);

    StreamCompressor sc(e);
    std::string out;
    for (size_t i = 0; i < body.size(); i += 777) ASSERT_FALSE(sc.Write(std::string_view(body).substr(i, 777), out));
    ASSERT_FALSE(sc.Finish(out));
    EXPECT_EQ(Inflate(out, e == Encoding::gzip), body);
  }
}

http::Request Req(std::vector<std::pair<std::string, std::string>> h, bhttp::verb v = bhttp::verb::get) {
  http::Request r{v, "/x", 11};
  for (auto& [k, val] : h) r.set(k, val);
  return r;
}

TEST(Layers, CompressionAndVaryRules) {
  Layers l({"https://game.example"});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> req;
    std::string content_encoding;  // already on the response
    std::string body;
    std::string want_encoding;
  } cases[] = {
      {"gzip asked", {{"Accept-Encoding", "gzip"}}, "", "hello hello hello", "gzip"},
      {"deflate first", {{"Accept-Encoding", "deflate, gzip"}}, "", "hello hello", "deflate"},
      {"nothing asked", {}, "", "hello", ""},
      {"upgrade", {{"Accept-Encoding", "gzip"}, {"Upgrade", "websocket"}}, "", "hello", ""},
      {"already encoded", {{"Accept-Encoding", "gzip"}}, "br", "\x01\x02", "br"},
      {"empty body", {{"Accept-Encoding", "gzip"}}, "", "", ""},
  };
  for (const auto& c : cases) {
    http::Request req = Req(c.req);
    http::Response res{bhttp::status::ok, 11};
    res.body() = c.body;
    if (!c.content_encoding.empty()) res.set(bhttp::field::content_encoding, c.content_encoding);
    l.Apply(req, res);
    EXPECT_EQ(res[bhttp::field::vary], "Accept-Encoding") << c.name;
    EXPECT_EQ(res[bhttp::field::content_encoding], c.want_encoding) << c.name;
    if (c.want_encoding == "gzip" || c.want_encoding == "deflate")
      EXPECT_EQ(Inflate(res.body(), c.want_encoding == "gzip"), c.body) << c.name;
    else
      EXPECT_EQ(res.body(), c.body) << c.name;
  }
}

TEST(Cors, OnlyListedOriginsAreEchoed) {
  Layers l(ParseOrigins(" https://game.example ,http://localhost:8000,"));
  ASSERT_EQ(l.cors().origins().size(), 2u);
  {
    http::Response res{bhttp::status::ok, 11};
    res.body() = "x";
    l.Apply(Req({{"Origin", "http://localhost:8000"}}), res);
    EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "http://localhost:8000");
    EXPECT_EQ(res[bhttp::field::access_control_allow_credentials], "true");
    EXPECT_EQ(res[bhttp::field::vary], "Origin, Accept-Encoding");
  }
  for (const char* foreign : {"https://evil.example", "null", "https://game.example.evil"}) {
    http::Response res{bhttp::status::ok, 11};
    l.Apply(Req({{"Origin", foreign}}), res);
    EXPECT_FALSE(res.count(bhttp::field::access_control_allow_origin)) << foreign;
    EXPECT_FALSE(res.count(bhttp::field::access_control_allow_credentials)) << foreign;
  }
}

TEST(Cors, Preflights) {
  Cors c({"https://game.example"});
  struct Case {
    const char* origin;
    const char* method;
    const char* headers;
    bool allowed;
  } cases[] = {
      {"https://game.example", "POST", "content-type, authorization", true},
      {"https://game.example", "DELETE", "", true},
      {"https://game.example", "PATCH", "", false},
      {"https://game.example", "POST", "X-Secret", false},
      {"https://other.example", "GET", "", false},
  };
  for (const auto& k : cases) {
    http::Request req = Req({{"Origin", k.origin}, {"Access-Control-Request-Method", k.method}}, bhttp::verb::options);
    if (*k.headers) req.set(bhttp::field::access_control_request_headers, k.headers);
    ASSERT_TRUE(Cors::IsPreflight(req, req.method_string()));
    http::Response res;
    c.Preflight(req, res);
    EXPECT_EQ(res.count(bhttp::field::access_control_allow_origin) == 1, k.allowed) << k.origin << " " << k.method;
    if (k.allowed) {
      EXPECT_EQ(res[bhttp::field::access_control_allow_origin], k.origin);
      EXPECT_EQ(res[bhttp::field::access_control_allow_methods], k.method);
      EXPECT_NE(res[bhttp::field::access_control_allow_origin], "*");
    }
  }
  EXPECT_FALSE(Cors::IsPreflight(Req({{"Origin", "https://game.example"}}, bhttp::verb::options), "OPTIONS"));
}

}  // namespace
}  // namespace quorbex::front
