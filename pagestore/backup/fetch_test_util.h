#pragma once
// A bare HTTP/1.1 GET over a loopback socket, for the backup tests: it shows the response
// headers as sent and can stop reading to play a stalled client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

namespace quorbex::backup::testing {

struct Fetched {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool ok = false;  // a response was read to the end of the connection
};

// Connects to 127.0.0.1:port and sends the request; returns the socket (or -1). rcvbuf > 0 sets
// a small receive buffer before connecting.
inline int SendGet(uint16_t port, const std::string& path, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline Fetched ReadResponse(int fd) {
  Fetched f;
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, size_t(n));
  }
  ::close(fd);
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return f;
  std::string head = all.substr(0, end);
  f.body = all.substr(end + 4);
  size_t pos = head.find("\r\n");
  std::string status_line = head.substr(0, pos);
  if (status_line.size() >= 12) f.status = std::stoi(status_line.substr(9, 3));
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      f.headers[name] = value;
    }
    pos = next;
  }
  f.ok = true;
  return f;
}

inline Fetched Get(uint16_t port, const std::string& path) {
  int fd = SendGet(port, path);
  if (fd < 0) return {};
  return ReadResponse(fd);
}

}  // namespace quorbex::backup::testing
