#include "response/stream_rewriter.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "json/json.hpp"
#include "response/event_wire.hpp"

namespace tavro {

StreamRewriter::StreamRewriter(AnswerForm form, std::string requestedModel,
                               std::shared_ptr<const Config> config, StreamClock clock,
                               RewritePath path)
    : buffer_(std::move(config), std::move(clock)),
      form_(MakeStreamForm(form, buffer_, std::move(requestedModel), path)) {}

const StreamPieces& StreamRewriter::Start() {
    out_.clear();
    form_->Start(out_);
    return out_;
}

const StreamPieces& StreamRewriter::OnLine(std::string_view line) {
    out_.clear();
    if (line.empty()) return out_;
    // An event line goes out in front of the data line it announces, or not at all when
    // that data line is held.
    if (form_->HoldsEventLines() && line.starts_with(kEventPrefix)) {
        held_event_.assign(line);
        return out_;
    }
    if (line == kDoneLine) {
        OnDone();
    } else {
        OnData(line);
    }
    return out_;
}

const StreamPieces& StreamRewriter::OnEnd() {
    out_.clear();
    if (!buffer_.pendingText.empty()) {
        LogDebug("🔄 循环结束，刷新剩余缓冲区: {}", Cut(buffer_.pendingText, 50));
        form_->Flush(out_);
    }
    form_->End(out_);
    return out_;
}

void StreamRewriter::OnDone() {
    if (!buffer_.pendingText.empty()) {
        LogDebug("🔄 [DONE] 刷新缓冲区");
        form_->Flush(out_);
    }
    form_->Done(out_);
    held_event_.clear();
}

void StreamRewriter::OnData(std::string_view line) {
    if (form_->RewritesOnTape()) return OnTapeData(line);
    // Each line is decoded once; lines that are no decodable data pass as they came.
    Result<JsonValue> decoded = line.starts_with(kDataPrefix)
                                    ? DecodeJsonObject(line.substr(kDataPrefix.size()))
                                    : Result<JsonValue>(Error{});
    if (!decoded) {
        Emit(line);
        return;
    }
    JsonValue& document = *decoded;
    // Held text belongs to what closes here: it goes out first, before clients take that as
    // complete.
    if (!buffer_.pendingText.empty() && form_->ClosesText(document)) form_->Flush(out_);
    const ChunkResult result = form_->Rewrite(document, out_);
    // Decoded documents hold finite numbers only, so encoding does not fail; if it did, the
    // line would pass as it came.
    WriteData(result, line, [&](std::string& piece) { return AppendJson(piece, document); });
}

void StreamRewriter::OnTapeData(std::string_view line) {
    TapeLease lease;
    JsonTape& tape = lease.tape();
    if (!line.starts_with(kDataPrefix) || !tape.ScanObject(line.substr(kDataPrefix.size()))) {
        Emit(line);
        return;
    }
    if (!buffer_.pendingText.empty() && form_->ClosesTextOnTape(tape)) form_->Flush(out_);
    TapeEdits& edits = lease.edits();
    const ChunkResult result = form_->RewriteTape(tape, edits, out_);
    WriteData(result, line, [&](std::string& piece) {
        AppendTape(piece, tape, &edits);
        return true;
    });
}

template <typename Append>
void StreamRewriter::WriteData(ChunkResult result, std::string_view line, Append&& append) {
    if (result == ChunkResult::kWritten) return;
    if (result == ChunkResult::kHeld) {
        held_event_.clear();
        return;
    }
    std::string& piece = BeginPiece();
    const size_t start = piece.size();
    piece += result == ChunkResult::kTextDeltaEvent ? kTextDeltaEventPrefix : kDataPrefix;
    if (!append(piece)) {
        piece.resize(start);
        piece += line;
    }
    EndPiece();
}

std::string& StreamRewriter::BeginPiece() {
    std::string& piece = out_.Text();
    if (!held_event_.empty()) {
        piece += held_event_;
        piece += '\n';
        held_event_.clear();
    }
    return piece;
}

void StreamRewriter::EndPiece() {
    out_.Text() += kEventEnd;
    out_.End();
}

void StreamRewriter::Emit(std::string_view text) {
    BeginPiece() += text;
    EndPiece();
}

}  // namespace tavro
