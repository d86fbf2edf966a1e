// Push relay simulator: accepts TCP connections (port 9009 unless told otherwise), reads each request
// until the gateway closes, and writes it as one line (line breaks escaped) to a file or standard output.
//   push-relay [--port N] [--bind ADDR] [--out FILE]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string one_line(const std::string& request) {
  std::string out;
  for (char c : request) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 9009;
  std::string bind_addr = "127.0.0.1";
  std::string out_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--port")
      port = std::atoi(argv[i + 1]);
    else if (opt == "--bind")
      bind_addr = argv[i + 1];
    else if (opt == "--out")
      out_path = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: push-relay [--port N] [--bind ADDR] [--out FILE]\n");
      return 2;
    }
  }
  FILE* out = out_path.empty() ? stdout : std::fopen(out_path.c_str(), "a");
  if (!out) {
    std::perror(out_path.c_str());
    return 1;
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, bind_addr.c_str(), &addr.sin_addr) != 1 ||
      bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0) {
    std::perror("push-relay: bind");
    return 1;
  }
  std::fprintf(stderr, "push-relay: listening on %s:%d\n", bind_addr.c_str(), port);
  for (;;) {
    int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) continue;
    std::string request;
    char buf[4096];
    ssize_t n;
    while ((n = read(conn, buf, sizeof buf)) > 0) request.append(buf, size_t(n));
    close(conn);
    std::fprintf(out, "%s\n", one_line(request).c_str());
    std::fflush(out);
  }
}
