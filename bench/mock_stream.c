/* Paced event-stream upstream for bench/side_by_side.sh: answers every request with
 * `chunks` chat-completion chunks, one every `interval_ms` (the first at once, with the
 * head), then `data: [DONE]`, in chunked transfer encoding over keep-alive connections.
 * nginx cannot pace a body, hence this. One thread, epoll, level-triggered; all open
 * streams sit in one queue ordered by when their next chunk is due, so a tick costs one
 * step per chunk sent and nothing per idle stream.
 *
 * An interval of 0 floods: each stream gets its next chunks as soon as its socket has taken
 * the last ones, so a reader that does not read holds the upstream back only through the
 * socket buffers (and whatever the relay holds). PAYLOAD_BYTES pads each chunk's content.
 * A request for /v1/responses is answered with Responses text delta events instead.
 *
 * Usage: mock_stream PORT [CHUNKS] [INTERVAL_MS] [PAYLOAD_BYTES]
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

enum { kInCap = 16384 };

struct conn {
    int fd;
    int streaming;            /* a request has been read and its answer is under way */
    int close_after;          /* the request asked for Connection: close */
    int responses;            /* the request was for /v1/responses */
    int sent;                 /* chunks sent of the current answer */
    int64_t due_ns;           /* when the next chunk goes out */
    struct conn *prev, *next; /* the due queue, while streaming */
    char in[kInCap];
    size_t in_len;
    char* out; /* bytes the socket did not take yet */
    size_t out_len, out_cap;
    int want_out;
    int blocked; /* flooding, and waiting for the socket to take what it has */
};

static int epfd;
static int chunks = 50;
static int64_t interval_ns = 20 * 1000000LL;
static char* padding; /* content added to every chunk */
static struct conn** conns;
static size_t conns_cap;
static struct conn queue; /* sentinel of the due queue */
static const char kHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

/* Microseconds are plenty for figures in milliseconds over runs of seconds. */
static int64_t now_ns(void) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (int64_t)tv.tv_sec * 1000000000LL + (int64_t)tv.tv_usec * 1000;
}

static void unlink_due(struct conn* c) {
    if (c->prev) {
        c->prev->next = c->next;
        c->next->prev = c->prev;
        c->prev = c->next = NULL;
    }
}

/* Every stream waits the same interval, so appending keeps the queue in order of due time. */
static void push_due(struct conn* c) {
    c->prev = queue.prev;
    c->next = &queue;
    queue.prev->next = c;
    queue.prev = c;
}

static void drop(struct conn* c) {
    unlink_due(c);
    close(c->fd);
    conns[c->fd] = NULL;
    free(c->out);
    free(c);
}

static void set_events(struct conn* c, int want_out) {
    if (c->want_out == want_out) return;
    struct epoll_event ev = {.events = EPOLLIN | (want_out ? EPOLLOUT : 0), .data.fd = c->fd};
    epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
    c->want_out = want_out;
}

/* Returns -1 when the connection is gone. */
static int flush_out(struct conn* c) {
    size_t off = 0;
    while (off < c->out_len) {
        ssize_t n = send(c->fd, c->out + off, c->out_len - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return -1;
        }
    }
    memmove(c->out, c->out + off, c->out_len - off);
    c->out_len -= off;
    set_events(c, c->out_len > 0);
    return 0;
}

static void append(struct conn* c, const char* data, size_t len) {
    if (c->out_len + len > c->out_cap) {
        size_t cap = c->out_cap ? c->out_cap : 1024;
        while (cap < c->out_len + len) cap *= 2;
        c->out = realloc(c->out, cap);
        if (!c->out) abort();
        c->out_cap = cap;
    }
    memcpy(c->out + c->out_len, data, len);
    c->out_len += len;
}

static void append_chunk(struct conn* c, const char* payload, size_t len) {
    char size_line[32];
    int n = snprintf(size_line, sizeof size_line, "%zx\r\n", len);
    append(c, size_line, (size_t)n);
    append(c, payload, len);
    append(c, "\r\n", 2);
}

/* Sends the next chunk; the last one carries [DONE] and the end of the body with it. */
static int send_next(struct conn* c) {
    char payload[65536 + 320];
    int n = c->responses
                ? snprintf(payload, sizeof payload,
                           "event: response.output_text.delta\n"
                           "data: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\","
                           "\"output_index\":0,\"content_index\":0,\"delta\":\"word%d.%s\","
                           "\"sequence_number\":%d}\n\n",
                           c->sent + 1, padding, c->sent + 1)
                : snprintf(payload, sizeof payload,
                           "data: {\"choices\":[{\"delta\":{\"content\":\"word%d.%s\"},"
                           "\"index\":0}],\"model\":\"up\"}\n\n",
                           c->sent + 1, padding);
    append_chunk(c, payload, (size_t)n);
    if (++c->sent >= chunks) {
        static const char kDone[] = "data: [DONE]\n\n";
        append_chunk(c, kDone, sizeof kDone - 1);
        append(c, "0\r\n\r\n", 5);
        c->streaming = 0;
    }
    return flush_out(c);
}

static int header_has(const char* head, size_t head_len, const char* name, const char* value) {
    size_t name_len = strlen(name);
    const char *p = head, *end = head + head_len;
    while (p < end) {
        const char* eol = memmem(p, (size_t)(end - p), "\r\n", 2);
        if (!eol) eol = end;
        if ((size_t)(eol - p) > name_len && strncasecmp(p, name, name_len) == 0 &&
            p[name_len] == ':') {
            const char* v = p + name_len + 1;
            size_t value_len = strlen(value);
            for (; v + value_len <= eol; v++)
                if (strncasecmp(v, value, value_len) == 0) return 1;
        }
        p = eol + 2;
    }
    return 0;
}

static long content_length(const char* head, size_t head_len) {
    const char *p = head, *end = head + head_len;
    while (p < end) {
        const char* eol = memmem(p, (size_t)(end - p), "\r\n", 2);
        if (!eol) eol = end;
        if (eol - p > 15 && strncasecmp(p, "content-length:", 15) == 0)
            return strtol(p + 15, NULL, 10);
        p = eol + 2;
    }
    return 0;
}

/* Starts the answer to a request once its head and body are in; -1 when gone. */
static int take_request(struct conn* c) {
    if (c->streaming) return 0;
    char* end = memmem(c->in, c->in_len, "\r\n\r\n", 4);
    if (!end) return c->in_len >= kInCap ? -1 : 0;
    size_t head_len = (size_t)(end - c->in) + 4;
    long body = content_length(c->in, head_len);
    if (body < 0 || head_len + (size_t)body > kInCap) return -1;
    if (c->in_len < head_len + (size_t)body) return 0;
    c->close_after = header_has(c->in, head_len, "connection", "close");
    c->responses = head_len > 19 && memcmp(c->in, "POST /v1/responses ", 19) == 0;
    memmove(c->in, c->in + head_len + body, c->in_len - head_len - body);
    c->in_len -= head_len + body;
    c->streaming = 1;
    c->sent = 0;
    append(c, kHead, sizeof kHead - 1);
    if (send_next(c) < 0) return -1;
    if (!c->streaming) return c->close_after ? -1 : take_request(c); /* a one-chunk answer */
    c->due_ns = now_ns() + interval_ns;
    push_due(c);
    return 0;
}

static void on_readable(struct conn* c) {
    for (;;) {
        if (c->in_len >= kInCap) {
            drop(c);
            return;
        }
        ssize_t n = recv(c->fd, c->in + c->in_len, kInCap - c->in_len, 0);
        if (n > 0) {
            c->in_len += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        drop(c); /* the peer closed or failed, perhaps mid-stream */
        return;
    }
    if (take_request(c) < 0) drop(c);
}

static void accept_all(int lfd) {
    for (;;) {
        int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) perror("mock_stream: accept");
            return;
        }
        if ((size_t)fd >= conns_cap) {
            close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        struct conn* c = calloc(1, sizeof *c);
        if (!c) abort();
        c->fd = fd;
        conns[fd] = c;
        struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
        epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    }
}

static void send_due(void) {
    int64_t now = now_ns();
    while (queue.next != &queue && queue.next->due_ns <= now) {
        struct conn* c = queue.next;
        unlink_due(c);
        if (send_next(c) < 0) {
            drop(c);
            continue;
        }
        if (c->streaming && interval_ns == 0 && c->out_len > 0) {
            c->blocked = 1; /* back in the queue once the socket has taken it all */
        } else if (c->streaming) {
            c->due_ns += interval_ns;
            push_due(c);
        } else if (c->close_after) {
            /* Unsent bytes would be lost on close; such a peer is not worth the trouble. */
            drop(c);
        } else if (take_request(c) < 0) {
            drop(c); /* a request that came in behind this one */
        }
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT [CHUNKS] [INTERVAL_MS]\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    if (argc > 2) chunks = atoi(argv[2]);
    if (argc > 3) interval_ns = atoll(argv[3]) * 1000000LL;
    size_t pad = argc > 4 ? (size_t)atol(argv[4]) : 0;
    if (pad > 65536) pad = 65536;
    padding = malloc(pad + 1);
    memset(padding, 'x', pad);
    padding[pad] = 0;
    if (chunks < 1) chunks = 1;
    signal(SIGPIPE, SIG_IGN);

    /* Ten thousand streams through a relay are ten thousand sockets here. */
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
    conns_cap = rl.rlim_cur == RLIM_INFINITY ? 1u << 20 : (size_t)rl.rlim_cur;
    conns = calloc(conns_cap, sizeof *conns);
    queue.prev = queue.next = &queue;

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) < 0 || listen(lfd, 65535) < 0) {
        perror("mock_stream: listen");
        return 1;
    }
    epfd = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event lev = {.events = EPOLLIN, .data.fd = lfd};
    epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &lev);
    fprintf(stderr, "mock_stream: port %d, %d chunks every %lld ms\n", port, chunks,
            (long long)(interval_ns / 1000000));

    struct epoll_event events[512];
    for (;;) {
        int timeout = -1;
        if (queue.next != &queue) {
            int64_t wait = queue.next->due_ns - now_ns();
            timeout = wait <= 0 ? 0 : (int)((wait + 999999) / 1000000);
        }
        int n = epoll_wait(epfd, events, 512, timeout);
        if (n < 0 && errno != EINTR) {
            perror("mock_stream: epoll_wait");
            return 1;
        }
        for (int i = 0; i < n; i++) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                accept_all(lfd);
                continue;
            }
            struct conn* c = conns[fd];
            if (!c) continue;
            if (events[i].events & EPOLLOUT) {
                if (flush_out(c) < 0) {
                    drop(c);
                    continue;
                }
                if (c->blocked && c->out_len == 0) {
                    c->blocked = 0;
                    c->due_ns = now_ns();
                    push_due(c);
                }
            }
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(c);
        }
        send_due();
    }
}
