/* Load client for bench/side_by_side.sh: opens every stream at once (non-blocking connects
 * on one epoll loop), posts one streamed chat completion on each, and times the first body
 * byte and the end of each stream. A stream counts as complete when it answered 200 with
 * exactly the expected number of `data:` events plus one `data: [DONE]` and its body ended
 * cleanly. With --pid it also samples the resident memory of the process under test: before
 * the first connect, the moment every stream has its first byte, and the peak.
 *
 * Prints one line: RESULT key=value ...
 *
 * With --converted 1 it posts an Anthropic messages request instead (the path becomes
 * /v1/messages unless given) and expects the converted stream: the chunks' events plus six
 * (message_start, ping, the block's start and stop, message_delta, message_stop) and no
 * [DONE].
 *
 * Usage: stream_client --port P --streams N --chunks C [--host 127.0.0.1]
 *                      [--path /v1/chat/completions] [--key bench] [--pid PID] [--timeout S]
 *                      [--converted 0|1]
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

/* Drives every stream through one epoll loop, each moving forward through the phases below. The
   main loop passes events to writable until the request is out, then to readable, which feeds the
   received bytes through head and body down to body_byte, where events are counted. All streams
   end in finish, which settles the outcome and updates the counters that stop the loop and trigger
   the memory sample. The order of the phases matters, since main compares them with <= and >=.
   Afterwards main times out what is still pending, sorts the times and prints the result. */
enum phase { kConnecting, kSending, kHead, kBody, kDone };
enum body_mode { kChunked, kLength, kUntilClose };
/* A chunked body starts at kSize, which has to stay the zero value because the streams come zeroed
   from calloc. */
enum chunk_state { kSize, kSizeExt, kData, kDataCr, kDataLf, kTrailer };
/* kPending has to be zero for calloc'd streams, and kTimedOut has to stay last because it sizes
   the counts array in main. The names table there follows this order too. */
enum outcome { kPending, kOk, kConnectError, kHttpError, kBadCount, kCut, kTimedOut };

struct stream {
    int fd;
    enum phase phase;
    enum outcome outcome;
    size_t sent;
    int64_t start_ns, first_ns, end_ns;
    char head[8192];
    size_t head_len;
    int status;
    enum body_mode mode;
    long long remaining; /* Content-Length left, or bytes left of the current chunk */
    enum chunk_state cstate;
    long long chunk_size;
    int trailer_line_len; /* length of the trailer line being read */
    char line[16];        /* the start of the event-stream line being read */
    size_t line_len;
    int data_events, done_events;
    int64_t last_event_ns; /* when the last data event ended */
};

static struct stream* streams;
static int n_streams, expected_chunks, pid = 0, converted = 0;
static char request[1024];
static size_t request_len;
static int epfd;
static int finished;     /* streams with an outcome */
static int first_bytes;  /* streams that got their first body byte */
/* The time between consecutive data events of a stream, over all streams: a relay that
 * holds chunks back and lets them out in bursts shows here, not in the totals. */
static int64_t* gaps;
static size_t n_gaps, gaps_cap;
static int closed_early; /* streams that ended without one */

/* Microseconds are plenty for figures in milliseconds over runs of seconds. */
static int64_t now_ns(void) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (int64_t)tv.tv_sec * 1000000000LL + (int64_t)tv.tv_usec * 1000;
}

/* Returns the number after the field name, so "VmRSS:  5120 kB" gives 5120. The result is 0
   without a pid, when the file cannot be opened or when the field is absent. The colon check keeps
   a longer name with the same start from matching. */
static long status_kb(const char* field) {
    if (pid <= 0) return 0;
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    long kb = 0;
    size_t len = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, len) == 0 && line[len] == ':') {
            kb = strtol(line + len + 1, NULL, 10);
            break;
        }
    fclose(f);
    return kb;
}

static void finish(struct stream* s, enum outcome outcome) {
    if (s->outcome != kPending) return;
    if (outcome == kOk &&
        (s->status != 200 || s->data_events != expected_chunks + (converted ? 6 : 0) ||
         s->done_events != (converted ? 0 : 1)))
        outcome = s->status != 200 ? kHttpError : kBadCount;
    s->outcome = outcome;
    if (!s->end_ns) s->end_ns = now_ns();
    s->phase = kDone;
    finished++;
    if (!s->first_ns) closed_early++;
    if (s->fd >= 0) {
        close(s->fd);
        s->fd = -1;
    }
}

/* One byte of decoded body: sorts event-stream lines into events and [DONE]. */
static inline void body_byte(struct stream* s, char ch) {
    if (ch == '\r') return; /* CRLF line ends count as LF */
    if (ch != '\n') {
        if (s->line_len < sizeof s->line) s->line[s->line_len] = ch;
        s->line_len++;
        return;
    }
    size_t len = s->line_len;
    if (len >= 5 && memcmp(s->line, "data:", 5) == 0) {
        if (len == 12 && memcmp(s->line, "data: [DONE]", 12) == 0) {
            s->done_events++;
            if (!s->end_ns) s->end_ns = now_ns(); /* the end as a client sees it */
        } else {
            s->data_events++;
            int64_t now = now_ns();
            if (s->last_event_ns) {
                if (n_gaps == gaps_cap) {
                    gaps_cap = gaps_cap ? 2 * gaps_cap : 1 << 16;
                    gaps = realloc(gaps, gaps_cap * sizeof *gaps);
                    if (!gaps) abort();
                }
                gaps[n_gaps++] = now - s->last_event_ns;
            }
            s->last_event_ns = now;
        }
    }
    s->line_len = 0;
}

static void body_bytes(struct stream* s, const char* p, size_t n) {
    /* The time is taken before the bytes are parsed, and only for decoded body bytes: neither the
       head nor a chunk size line sets it. */
    if (n && !s->first_ns) {
        s->first_ns = now_ns();
        first_bytes++;
    }
    for (size_t i = 0; i < n; i++) body_byte(s, p[i]);
}

/* Feeds chunked framing; returns 1 when the body is complete, -1 on a framing error. */
static void size_line_done(struct stream* s) {
    /* A size of zero marks the last chunk, after which only trailer lines follow and no data. */
    if (s->chunk_size == 0) {
        s->cstate = kTrailer;
        s->trailer_line_len = 0;
    } else {
        s->remaining = s->chunk_size;
        s->cstate = kData;
    }
    s->chunk_size = 0;
}

/* All parsing state lives in the stream, so a recv may split the framing at any byte. For the size
   line "1a" the digits give 1, then 1 * 16 + 10 = 26 bytes of data. */
static int chunked(struct stream* s, const char* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        char ch = p[i];
        switch (s->cstate) {
            case kSize:
                if (ch >= '0' && ch <= '9')
                    s->chunk_size = s->chunk_size * 16 + (ch - '0');
                else if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f')
                    s->chunk_size = s->chunk_size * 16 + ((ch | 0x20) - 'a' + 10);
                else if (ch == '\n')
                    size_line_done(s);
                else if (ch == ';' || ch == ' ' || ch == '\t' || ch == '\r')
                    s->cstate = kSizeExt;
                else
                    return -1;
                /* Checked after every digit, so the value is at most 2^40 before the next
                   multiplication by 16 and cannot overflow a long long. */
                if (s->chunk_size > (1LL << 40)) return -1;
                i++;
                break;
            case kSizeExt:
                /* Whatever follows the size, be it an extension or just the CR, is skipped up to
                   the LF. */
                if (ch == '\n') size_line_done(s);
                i++;
                break;
            case kData: {
                /* Takes the smaller of what is in the buffer and what the chunk still needs, so
                   the bytes after the chunk are read as framing and not as content. */
                size_t take = n - i < (size_t)s->remaining ? n - i : (size_t)s->remaining;
                body_bytes(s, p + i, take);
                i += take;
                s->remaining -= (long long)take;
                if (s->remaining == 0) s->cstate = kDataCr;
                break;
            }
            case kDataCr:
                if (ch == '\r') {
                    s->cstate = kDataLf;
                    i++;
                    break;
                }
                /* fall through */ /* a bare LF */
            case kDataLf:
                /* A byte other than CR reaches this test without having been consumed, so one
                   check covers both CRLF and a bare LF after the data. */
                if (ch != '\n') return -1;
                i++;
                s->cstate = kSize;
                break;
            case kTrailer:
                i++;
                if (ch == '\n') {
                    /* An empty line ends the trailers and with them the body. A CR is not counted,
                       so a line holding just CRLF is empty as well. */
                    if (s->trailer_line_len == 0) return 1;
                    s->trailer_line_len = 0;
                } else if (ch != '\r') {
                    s->trailer_line_len++;
                }
                break;
        }
    }
    return 0;
}

static int body(struct stream* s, const char* p, size_t n) {
    switch (s->mode) {
        case kChunked: return chunked(s, p, n);
        case kLength: {
            /* Bytes beyond the announced length are ignored; the body is complete once remaining
               reaches zero. */
            size_t take = n < (size_t)s->remaining ? n : (size_t)s->remaining;
            body_bytes(s, p, take);
            s->remaining -= (long long)take;
            return s->remaining == 0;
        }
        /* Such a body has no end of its own, so this reports it as unfinished and readable
           completes it when the peer closes. */
        default: body_bytes(s, p, n); return 0;
    }
}

/* Copies the value of the first header with this name, ignoring case and skipping leading blanks.
   A value longer than out_len - 1 is cut short, and out is left untouched when nothing matches. */
static int header_value(const char* head, size_t len, const char* name, char* out, size_t out_len) {
    size_t name_len = strlen(name);
    const char *p = head, *end = head + len;
    while (p < end) {
        const char* eol = memmem(p, (size_t)(end - p), "\r\n", 2);
        if (!eol) eol = end;
        if ((size_t)(eol - p) > name_len && strncasecmp(p, name, name_len) == 0 &&
            p[name_len] == ':') {
            const char* v = p + name_len + 1;
            while (v < eol && (*v == ' ' || *v == '\t')) v++;
            size_t vlen = (size_t)(eol - v) < out_len - 1 ? (size_t)(eol - v) : out_len - 1;
            memcpy(out, v, vlen);
            out[vlen] = 0;
            return 1;
        }
        p = eol + 2;
    }
    return 0;
}

/* Head bytes; returns how many of p belong to the head, or -1 on a bad head. */
static long head(struct stream* s, const char* p, size_t n) {
    size_t room = sizeof s->head - s->head_len;
    size_t take = n < room ? n : room;
    memcpy(s->head + s->head_len, p, take);
    /* Steps back three bytes so that a blank line split between two reads is found. If 200 bytes
       were held and ended in CR LF CR, the search starts at 197. */
    size_t scan_from = s->head_len >= 3 ? s->head_len - 3 : 0;
    s->head_len += take;
    char* end = memmem(s->head + scan_from, s->head_len - scan_from, "\r\n\r\n", 4);
    if (!end) return s->head_len == sizeof s->head ? -1 : (long)take;
    size_t head_len = (size_t)(end - s->head) + 4;
    /* Subtracts the body bytes that were copied along with the head. With 100 bytes held, 400
       taken and a head of 180, it gives 400 - (500 - 180) = 80, and the body starts at offset 80
       of p. */
    long used = (long)take - (long)(s->head_len - head_len);
    s->head_len = head_len;
    if (sscanf(s->head, "HTTP/1.%*d %d", &s->status) != 1) return -1;
    char value[128];
    /* Chunked encoding is looked for first because it overrides a Content-Length when both are
       present, as HTTP/1.1 demands. */
    if (header_value(s->head, head_len, "transfer-encoding", value, sizeof value) &&
        strcasestr(value, "chunked")) {
        s->mode = kChunked;
    } else if (header_value(s->head, head_len, "content-length", value, sizeof value)) {
        s->mode = kLength;
        s->remaining = atoll(value);
    } else {
        s->mode = kUntilClose;
    }
    s->phase = kBody;
    return used;
}

/* Reads until the socket is empty or the stream is over. It has to return right after finish,
   which closes the descriptor and sets it to -1. */
static void readable(struct stream* s) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(s->fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            /* A close ends a close-delimited body; anywhere else it cuts the stream. */
            finish(s, s->phase == kBody && s->mode == kUntilClose ? kOk : kCut);
            return;
        }
        size_t off = 0;
        if (s->phase == kHead) {
            long used = head(s, buf, (size_t)n);
            if (used < 0) {
                finish(s, kHttpError);
                return;
            }
            off = (size_t)used;
            /* With a length of zero no body byte will come to trigger completion, so the stream
               ends here. finish still applies its checks, and a 200 answer without [DONE] becomes
               kBadCount. */
            if (s->phase == kBody && s->mode == kLength && s->remaining == 0) {
                finish(s, kOk);
                return;
            }
        }
        /* One read can bring the head and the first events together; what head did not use goes on
           to the body parser at once. */
        if (s->phase == kBody && off < (size_t)n) {
            int r = body(s, buf + off, (size_t)n - off);
            if (r != 0) {
                finish(s, r > 0 ? kOk : kBadCount);
                return;
            }
        }
    }
}

static void writable(struct stream* s) {
    if (s->phase == kConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        /* The result of a non-blocking connect is fetched from SO_ERROR once the socket reports an
           event. */
        getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) {
            finish(s, kConnectError);
            return;
        }
        s->phase = kSending;
    }
    while (s->sent < request_len) {
        ssize_t n = send(s->fd, request + s->sent, request_len - s->sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        /* The socket buffer is full; sent remembers the position and the next EPOLLOUT resumes
           there. */
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            finish(s, kCut);
            return;
        }
        s->sent += (size_t)n;
    }
    s->phase = kHead;
    /* EPOLLOUT is dropped once the request is out. Under level triggering an idle socket that can
       be written to would otherwise wake the loop again and again. */
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)(s - streams)};
    epoll_ctl(epfd, EPOLL_CTL_MOD, s->fd, &ev);
}

static int cmp_i64(const void* a, const void* b) {
    int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
    /* Compares instead of subtracting, because a difference of two 64-bit times may not fit the
       int that qsort expects. */
    return x < y ? -1 : x > y;
}

/* Nearest-rank percentile in milliseconds of n sorted values, 0 without values. */
static double pct_ms(const int64_t* v, int n, double p) {
    if (n == 0) return 0;
    /* Adding 0.999999 before the cut rounds a fraction up. For n = 10 and p = 50 the rank is 5 and
       v[4] is returned; for p = 99, 9.9 becomes rank 10. */
    int rank = (int)(p / 100.0 * n + 0.999999);
    if (rank < 1) rank = 1;
    if (rank > n) rank = n;
    return (double)v[rank - 1] / 1e6;
}

static void usage(const char* name) {
    fprintf(stderr,
            "usage: %s --port P --streams N --chunks C [--host H] [--path PATH] [--key K]\n"
            "          [--pid PID] [--timeout SECONDS] [--converted 0|1]\n",
            name);
    exit(2);
}

int main(int argc, char** argv) {
    const char *host = "127.0.0.1", *path = NULL, *key = "bench";
    int port = 0, timeout_s = 120;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (i + 1 >= argc) usage(argv[0]);
        const char* v = argv[++i];
        if (!strcmp(a, "--port"))
            port = atoi(v);
        else if (!strcmp(a, "--streams"))
            n_streams = atoi(v);
        else if (!strcmp(a, "--chunks"))
            expected_chunks = atoi(v);
        else if (!strcmp(a, "--host"))
            host = v;
        else if (!strcmp(a, "--path"))
            path = v;
        else if (!strcmp(a, "--key"))
            key = v;
        else if (!strcmp(a, "--pid"))
            pid = atoi(v);
        else if (!strcmp(a, "--timeout"))
            timeout_s = atoi(v);
        else if (!strcmp(a, "--converted"))
            converted = atoi(v);
        else
            usage(argv[0]);
    }
    if (port <= 0 || n_streams <= 0) usage(argv[0]);
    signal(SIGPIPE, SIG_IGN);

    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    static const char kChatBody[] =
        "{\"model\":\"m\",\"stream\":true,\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}";
    static const char kMessagesBody[] =
        "{\"model\":\"m\",\"max_tokens\":64,\"stream\":true,"
        "\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}";
    const char* body = converted ? kMessagesBody : kChatBody;
    if (path == NULL) path = converted ? "/v1/messages" : "/v1/chat/completions";
    request_len = (size_t)snprintf(request, sizeof request,
                                   "POST %s HTTP/1.1\r\nHost: %s:%d\r\n"
                                   "Authorization: Bearer %s\r\n"
                                   "Content-Type: application/json\r\n"
                                   "Accept: text/event-stream\r\nContent-Length: %zu\r\n\r\n%s",
                                   path, host, port, key, strlen(body), body);

    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
        fprintf(stderr, "stream_client: bad host %s\n", host);
        return 2;
    }
    streams = calloc((size_t)n_streams, sizeof *streams);
    epfd = epoll_create1(EPOLL_CLOEXEC);

    long rss_before = status_kb("VmRSS"), rss_open = 0, rss_peak = rss_before;
    int64_t t0 = now_ns();
    int socket_errors = 0;
    for (int i = 0; i < n_streams; i++) {
        struct stream* s = &streams[i];
        s->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        s->start_ns = now_ns();
        if (s->fd < 0) {
            if (socket_errors++ == 0) perror("stream_client: socket");
            finish(s, kConnectError);
            continue;
        }
        int one = 1;
        setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(s->fd, (struct sockaddr*)&addr, sizeof addr) < 0 && errno != EINPROGRESS) {
            finish(s, kConnectError);
            continue;
        }
        struct epoll_event ev = {.events = EPOLLOUT | EPOLLIN, .data.u32 = (uint32_t)i};
        epoll_ctl(epfd, EPOLL_CTL_ADD, s->fd, &ev);
    }

    /* Every connect is made before the first request is sent: with thousands of streams the
     * first bytes cannot come sooner than this. */
    int64_t connected = now_ns() - t0;
    int64_t deadline = t0 + (int64_t)timeout_s * 1000000000LL, next_sample = 0;
    struct epoll_event events[1024];
    while (finished < n_streams && now_ns() < deadline) {
        int n = epoll_wait(epfd, events, 1024, 20);
        for (int i = 0; i < n; i++) {
            struct stream* s = &streams[events[i].data.u32];
            if (s->phase == kDone) continue;
            if (s->phase <= kSending && (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
                writable(s);
            if (s->phase >= kHead && s->phase != kDone &&
                (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
                readable(s);
        }
        int64_t now = now_ns();
        if (pid > 0 && now >= next_sample) {
            long rss = status_kb("VmRSS");
            if (rss > rss_peak) rss_peak = rss;
            next_sample = now + 50 * 1000000LL;
        }
        /* Every stream is open (or already over): that is when memory per stream shows. */
        if (pid > 0 && !rss_open && first_bytes + closed_early >= n_streams)
            rss_open = status_kb("VmRSS");
    }
    int64_t wall = now_ns() - t0;
    for (int i = 0; i < n_streams; i++)
        if (streams[i].outcome == kPending) finish(&streams[i], kTimedOut);
    /* The kernel folds per-thread counters into VmHWM lazily, so a sample can exceed it. */
    long peak = status_kb("VmHWM");
    if (peak < rss_peak) peak = rss_peak;
    if (!rss_open) rss_open = rss_peak; /* not every stream opened: the peak stands in */

    int counts[kTimedOut + 1] = {0}, n_ttfb = 0, n_total = 0;
    int64_t* ttfb = malloc(sizeof(int64_t) * (size_t)n_streams);
    int64_t* total = malloc(sizeof(int64_t) * (size_t)n_streams);
    int reported = 0;
    for (int i = 0; i < n_streams; i++) {
        struct stream* s = &streams[i];
        counts[s->outcome]++;
        if (s->first_ns) ttfb[n_ttfb++] = s->first_ns - s->start_ns;
        if (s->outcome == kOk) total[n_total++] = s->end_ns - s->start_ns;
        if (s->outcome != kOk && reported++ < 3) {
            static const char* names[] = {"pending", "ok",  "connect", "http",
                                          "count",   "cut", "timeout"};
            fprintf(stderr,
                    "stream_client: stream %d failed (%s): status %d, %d events, %d [DONE], "
                    "head %.*s\n",
                    i, names[s->outcome], s->status, s->data_events, s->done_events,
                    (int)(s->head_len > 80 ? 80 : s->head_len), s->head);
        }
    }
    qsort(ttfb, (size_t)n_ttfb, sizeof *ttfb, cmp_i64);
    qsort(total, (size_t)n_total, sizeof *total, cmp_i64);
    if (n_gaps) qsort(gaps, n_gaps, sizeof *gaps, cmp_i64);
    printf(
        "RESULT streams=%d ok=%d connect_errors=%d http_errors=%d bad_counts=%d cut=%d "
        "timed_out=%d ttfb_p50_ms=%.2f ttfb_p99_ms=%.2f total_p50_ms=%.1f total_p99_ms=%.1f "
        "gap_p50_ms=%.1f gap_p99_ms=%.1f connect_ms=%.0f rss_before_kb=%ld rss_open_kb=%ld peak_kb=%ld wall_ms=%.0f\n",
        n_streams, counts[kOk], counts[kConnectError], counts[kHttpError], counts[kBadCount],
        counts[kCut], counts[kTimedOut], pct_ms(ttfb, n_ttfb, 50), pct_ms(ttfb, n_ttfb, 99),
        pct_ms(total, n_total, 50), pct_ms(total, n_total, 99),
        pct_ms(gaps, (int)n_gaps, 50), pct_ms(gaps, (int)n_gaps, 99), (double)connected / 1e6,
        rss_before, rss_open, peak,
        (double)wall / 1e6);
    return counts[kOk] == n_streams ? 0 : 1;
}
