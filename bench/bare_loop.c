// The least a server can do for bench/load's reports: a readiness loop per thread that finds
// the end of each request by counting its bytes, answers it with the service's reply to a
// current report and writes one log line per request with one write(2), as the service logs.
// A yardstick for what the kernel and the loopback cost, not a server: it trusts its client.
//
//   bare_loop PORT THREADS LOG_FILE
//
// Listens on 127.0.0.1:PORT with one listening socket per thread (SO_REUSEPORT), each thread
// with an epoll set of its own. The first request on a connection is read up to the end of its
// header, where its Content-Length and "Connection: close" are taken; every request after it
// on the connection is taken to be as long. Pipelined requests are answered together, with one
// send for what one read brought. Runs until killed.

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kReadSize = 64 * 1024, kHeaderLimit = 8192, kMaxEvents = 256 };

static const char kBody[] = "{\"problems\":[]}\n";

struct connection {
  size_t request_length;  // 0 until the first request's header has been read
  size_t taken;           // bytes of the next request already read
  int closes;             // the client asked for "Connection: close"
  uint32_t peer_hash;     // FNV-1a of the peer address text, for the log line
  char* header;           // the first request's bytes while its header is incomplete
  size_t header_size;
  char* unsent;  // replies that the socket did not take yet
  size_t unsent_size;
};

static int g_port;
static int g_log_fd;
static struct connection* g_connections;  // by descriptor; each used by one thread only
static size_t g_connection_slots;

struct clock_text {
  time_t second;
  char date[40];    // "Mon, 21 Dec 2026 09:38:12 GMT"
  char prefix[24];  // "2026/12/21 09:38:12 "
};

static void refresh(struct clock_text* clock_text) {
  const time_t now = time(NULL);
  if (now == clock_text->second) return;
  clock_text->second = now;
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(clock_text->date, sizeof clock_text->date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  localtime_r(&now, &tm);
  strftime(clock_text->prefix, sizeof clock_text->prefix, "%Y/%m/%d %H:%M:%S ", &tm);
}

static uint32_t fnv1a(const char* text) {
  uint32_t h = 0x811C9DC5u;
  for (; *text; ++text) h = (h ^ (unsigned char)*text) * 0x01000193u;
  return h;
}

static uint32_t peerHash(int fd) {
  struct sockaddr_in peer;
  socklen_t length = sizeof peer;
  char address[INET_ADDRSTRLEN] = "";
  char text[INET_ADDRSTRLEN + 8];
  if (getpeername(fd, (struct sockaddr*)&peer, &length) == 0) {
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  }
  snprintf(text, sizeof text, "%s:%u", address, (unsigned)ntohs(peer.sin_port));
  return fnv1a(text);
}

static void closeConnection(int epoll_fd, int fd) {
  struct connection* c = &g_connections[fd];
  free(c->header);
  free(c->unsent);
  memset(c, 0, sizeof *c);
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, NULL);
  close(fd);
}

// Takes the first request's header from `bytes`; returns how many of them belong to it, or -1
// when the header is too long. Leaves request_length 0 while the header is not whole.
static long learnRequest(struct connection* c, const char* bytes, size_t size) {
  const size_t old_size = c->header_size;
  if (old_size + size > kHeaderLimit) return -1;
  if (!c->header && !(c->header = malloc(kHeaderLimit + 1))) return -1;
  memcpy(c->header + old_size, bytes, size);
  c->header_size += size;
  c->header[c->header_size] = '\0';
  const char* end = strstr(c->header, "\r\n\r\n");
  if (!end) return (long)size;
  const size_t header_length = (size_t)(end - c->header) + 4;
  size_t body_length = 0;
  for (const char* line = strstr(c->header, "\r\n"); line && line < end;
       line = strstr(line + 2, "\r\n")) {
    if (strncasecmp(line + 2, "content-length:", 15) == 0) body_length = strtoul(line + 17, 0, 10);
    if (strncasecmp(line + 2, "connection: close", 17) == 0) c->closes = 1;
  }
  c->request_length = header_length + body_length;
  c->taken = header_length;
  free(c->header);
  c->header = NULL;
  c->header_size = 0;
  // Bytes of this read past the header count towards the requests.
  return (long)(header_length - old_size);
}

// Sends what is unsent; returns 0 when it all went, 1 when the socket is full, -1 on failure.
static int sendUnsent(struct connection* c, int fd) {
  while (c->unsent_size > 0) {
    const ssize_t sent = send(fd, c->unsent, c->unsent_size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) return 1;
    if (sent <= 0) return -1;
    memmove(c->unsent, c->unsent + sent, c->unsent_size - (size_t)sent);
    c->unsent_size -= (size_t)sent;
  }
  return 0;
}

struct worker {
  int epoll_fd;
  int listener;
  struct clock_text clock_text;
  char* in;
  char* out;
  size_t out_capacity;
  char reply[512];
  size_t reply_length;
  char reply_closing[512];
  size_t reply_closing_length;
};

static size_t formatReply(char* out, size_t capacity, const char* date, int closes) {
  return (size_t)snprintf(out, capacity,
                          "HTTP/1.1 200 OK\r\n"
                          "Access-Control-Allow-Origin: *\r\n"
                          "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
                          "Access-Control-Allow-Headers: Content-Type\r\n"
                          "Content-Type: application/json\r\n"
                          "Date: %s\r\n"
                          "Content-Length: %zu\r\n"
                          "%s\r\n%s",
                          date, sizeof kBody - 1, closes ? "Connection: close\r\n" : "", kBody);
}

static void refreshReplies(struct worker* w) {
  const time_t before = w->clock_text.second;
  refresh(&w->clock_text);
  if (before == w->clock_text.second) return;
  w->reply_length = formatReply(w->reply, sizeof w->reply, w->clock_text.date, 0);
  w->reply_closing_length =
      formatReply(w->reply_closing, sizeof w->reply_closing, w->clock_text.date, 1);
}

static void logRequest(struct worker* w, const struct connection* c) {
  char line[128];
  const int length =
      snprintf(line, sizeof line, "%sINFO Client iphash=%u version=1.0 model=bench\n",
               w->clock_text.prefix, c->peer_hash);
  ssize_t ignored = write(g_log_fd, line, (size_t)length);
  (void)ignored;
}

// Logs and answers `requests` requests on `fd` with one send; what the socket does not take
// waits for it to drain. Returns 0 to go on, -1 to close.
static int answer(struct worker* w, int fd, struct connection* c, size_t requests) {
  refreshReplies(w);
  const char* reply = c->closes ? w->reply_closing : w->reply;
  const size_t reply_length = c->closes ? w->reply_closing_length : w->reply_length;
  const size_t size = requests * reply_length;
  if (size > w->out_capacity) {
    char* grown = realloc(w->out, size);
    if (!grown) return -1;
    w->out = grown;
    w->out_capacity = size;
  }
  for (size_t i = 0; i < requests; ++i) {
    logRequest(w, c);
    memcpy(w->out + i * reply_length, reply, reply_length);
  }
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(fd, w->out + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) return -1;
    sent += (size_t)n;
  }
  if (sent == size) return c->closes ? -1 : 0;
  if (!(c->unsent = malloc(size - sent))) return -1;
  memcpy(c->unsent, w->out + sent, size - sent);
  c->unsent_size = size - sent;
  struct epoll_event event = {.events = EPOLLOUT, .data.fd = fd};
  return epoll_ctl(w->epoll_fd, EPOLL_CTL_MOD, fd, &event);
}

static void serveReadable(struct worker* w, int fd) {
  struct connection* c = &g_connections[fd];
  const ssize_t got = recv(fd, w->in, kReadSize, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) return closeConnection(w->epoll_fd, fd);
  size_t fresh = (size_t)got;
  if (c->request_length == 0) {
    const long of_header = learnRequest(c, w->in, fresh);
    if (of_header < 0) return closeConnection(w->epoll_fd, fd);
    if (c->request_length == 0) return;
    fresh -= (size_t)of_header;
  }
  const size_t total = c->taken + fresh;
  c->taken = total % c->request_length;
  const size_t requests = total / c->request_length;
  if (requests > 0 && answer(w, fd, c, requests) != 0) closeConnection(w->epoll_fd, fd);
}

static void acceptAll(struct worker* w) {
  for (;;) {
    const int fd = accept4(w->listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if ((size_t)fd >= g_connection_slots) {
      close(fd);
      continue;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    g_connections[fd].peer_hash = peerHash(fd);
    struct epoll_event event = {.events = EPOLLIN, .data.fd = fd};
    if (epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) close(fd);
  }
}

static void* run(void* argument) {
  struct worker* w = argument;
  struct epoll_event events[kMaxEvents];
  for (;;) {
    const int ready = epoll_wait(w->epoll_fd, events, kMaxEvents, -1);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == w->listener) {
        acceptAll(w);
      } else if (events[i].events & EPOLLOUT) {
        struct connection* c = &g_connections[fd];
        const int sent = sendUnsent(c, fd);
        if (sent < 0 || (sent == 0 && c->closes)) {
          closeConnection(w->epoll_fd, fd);
        } else if (sent == 0) {
          free(c->unsent);
          c->unsent = NULL;
          struct epoll_event event = {.events = EPOLLIN, .data.fd = fd};
          epoll_ctl(w->epoll_fd, EPOLL_CTL_MOD, fd, &event);
        }
      } else {
        serveReadable(w, fd);
      }
    }
  }
  return NULL;
}

static int openListener(void) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)g_port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 4096) != 0) {
    perror("bare_loop: listen");
    exit(1);
  }
  return fd;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bare_loop PORT THREADS LOG_FILE\n");
    return 2;
  }
  g_port = atoi(argv[1]);
  const int threads = atoi(argv[2]);
  g_log_fd = open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_port <= 0 || threads <= 0 || g_log_fd < 0) {
    fprintf(stderr, "bare_loop: bad arguments\n");
    return 2;
  }
  struct rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  g_connection_slots = files.rlim_cur == RLIM_INFINITY ? 1 << 20 : files.rlim_cur;
  g_connections = calloc(g_connection_slots, sizeof *g_connections);
  pthread_t* ids = calloc((size_t)threads, sizeof *ids);
  struct worker* workers = calloc((size_t)threads, sizeof *workers);
  if (!g_connections || !ids || !workers) return 1;
  for (int t = 0; t < threads; ++t) {
    struct worker* w = &workers[t];
    w->listener = openListener();
    w->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    w->in = malloc(kReadSize);
    struct epoll_event event = {.events = EPOLLIN, .data.fd = w->listener};
    if (w->epoll_fd < 0 || !w->in || epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, w->listener, &event)) {
      perror("bare_loop: epoll");
      return 1;
    }
    refreshReplies(w);
  }
  for (int t = 0; t < threads; ++t) pthread_create(&ids[t], NULL, run, &workers[t]);
  for (int t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
  return 0;
}
