// The upstream answer reader without sockets: each answer fed whole and a byte at a time
// (the unread rest of one piece in front of the next, as the client does), then the end of
// the connection; both give the same verdict, head, body and reuse.
#include "http/answer_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavro::http {
namespace {

// What one run of the reader produced. `status` stays 0 when no head was delivered, which is what
// the cases failing before or at the head expect.
struct Read {
    int status = 0;
    HeaderList head;
    std::string body;
    AnswerVerdict verdict = AnswerVerdict::kNeedMore;
    std::string error;
    bool reusable = false;
};

// Copies what the reader delivers into a Read that must outlive it. Body pieces are appended, so
// the result does not depend on where they were cut; a second OnHead would overwrite the first.
struct Recorder final : AnswerSink {
    explicit Recorder(Read& read) : read(read) {}
    void OnHead(int code, HeaderList& fields) override {
        read.status = code;
        read.head = fields;
    }
    bool OnBody(std::string_view piece) override {
        read.body.append(piece);
        return true;
    }
    Read& read;
};

// Plays the client's part: hands over the answer `piece` bytes at a time, then the end of the
// connection if the reader still wants more.
Read Feed(std::string_view answer, bool head_only, size_t piece) {
    Read read;
    Recorder sink(read);
    AnswerReader reader(sink, head_only);
    std::string pending;
    AnswerVerdict verdict = AnswerVerdict::kNeedMore;
    // Only an error stops the loop. After kComplete the remaining bytes are still put, so "bytes
    // after the end" can cost the connection its reuse in the bytewise run too.
    for (size_t at = 0; at < answer.size() && verdict != AnswerVerdict::kError; at += piece) {
        pending.append(answer.substr(at, piece));
        std::string_view data = pending;
        verdict = reader.Put(data);
        // Put leaves in `data` what it did not consume: with 10 bytes pending and 3 left over, the
        // first 7 are erased. `data` points into `pending`, so it is built anew each round.
        pending.erase(0, pending.size() - data.size());
    }
    // PutEnd decides only an undecided answer: a body ended by the close completes here, while a
    // cut one fails. An empty answer skips the loop and gets its verdict here.
    read.verdict = verdict == AnswerVerdict::kNeedMore ? reader.PutEnd() : verdict;
    read.error = reader.error();
    read.reusable = reader.reusable();
    return read;
}

TEST(AnswerReader, VerdictHeadBodyAndReuseAlikeWholeAndInPieces) {
    struct Case {
        std::string name;
        std::string answer;
        bool head_only;
        int status;
        std::string body;
        std::string error;  // empty: complete
        bool reusable;
    };
    // In "body cut short" 3 of the 10 announced bytes arrive, hence 7 remaining; its status and
    // partial body are still expected, as the head was already delivered.
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", "", true},
        {"bytes after the end", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1", false,
         200, "ok", "", false},
        {"chunked with a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: 1\r\n\r\n",
         false, 200, "ok", "", true},
        {"bytes after the chunked end",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n\r\n", false,
         200, "ok", "", false},
        {"interim answers first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nc",
         false, 201, "c", "", true},
        {"204 then a body", "HTTP/1.1 204 No Content\r\n\r\nbody", false, 204, "", "", false},
        {"HEAD with a length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, 200, "", "",
         true},
        {"ended by the close", "HTTP/1.0 200 OK\nServer: old\n\nuntil the end", false, 200,
         "until the end", "", false},
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
         false, 200, "", "", false},
        {"upgrade", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nframes", false, 0, "",
         "101", false},
        {"a list of codings", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
         false, 0, "", "Transfer-Encoding", false},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, 200, "abc",
         "transfer closed with 7 bytes remaining to read", false},
        {"nothing", "", false, 0, "", "Empty reply from server", false},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", false, 0, "",
         "Recv failure: the connection was closed in the middle of the answer", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A piece longer than the answer puts everything in a single call.
        const Read whole = Feed(c.answer, c.head_only, c.answer.size() + 1);
        const Read bytes = Feed(c.answer, c.head_only, 1);
        for (const Read* read : {&whole, &bytes}) {
            EXPECT_EQ(read->status, c.status);
            EXPECT_EQ(read->body, c.body);
            EXPECT_EQ(read->reusable, c.reusable);
            if (c.error.empty()) {
                EXPECT_EQ(read->verdict, AnswerVerdict::kComplete) << read->error;
            } else {
                EXPECT_EQ(read->verdict, AnswerVerdict::kError);
                // A substring is enough, so a case names just the telling part of the message,
                // such as "101".
                EXPECT_NE(read->error.find(c.error), std::string::npos) << read->error;
            }
        }
        // ASSERT, not EXPECT: the loop indexes both heads by the size of the first, so differing
        // sizes must end the test here.
        ASSERT_EQ(whole.head.size(), bytes.head.size());
        for (size_t i = 0; i < whole.head.size(); ++i) {
            EXPECT_EQ(whole.head[i].name, bytes.head[i].name);
            EXPECT_EQ(whole.head[i].value, bytes.head[i].value);
        }
    }
}

}  // namespace
}  // namespace tavro::http
