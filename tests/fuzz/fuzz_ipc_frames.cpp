// A child's byte stream as the parent reads it (and a parent's as the child
// does): cut into reads of a size the input chooses, framed with a bound on
// what unfinished frames may keep, and each payload decoded. The framing yields the payloads that whole-stream
// framing does, never keeps more than it was allowed, and what decodes
// encodes back to a frame that decodes the same.
#include <vector>

#include "fuzz_input.hpp"
#include "ipc/mod.hpp"

namespace ipc = brennovar::ipc;

namespace {

using Payloads = std::vector<std::vector<std::uint8_t>>;

// The same bytes as the child reads them: a refusal is the empty payload and
// nothing else, and a request encodes back to one with the same id.
void check_message_to_child(std::span<const std::uint8_t> payload) {
    auto message = ipc::decode_message_to_child(payload);
    if (!message) return;
    if (std::holds_alternative<ipc::NotTaken>(*message)) {
        if (!payload.empty()) fuzz::fail("a refusal with a payload");
        return;
    }
    std::vector<std::uint8_t> frame;
    ipc::append_request_frame(frame, std::get<ipc::RunCommandInChild>(*message));
    auto again = ipc::decode_message_to_child(std::span(frame).subspan(ipc::FRAME_HEADER_SIZE));
    if (!again || *again != *message) fuzz::fail("a request changed");
}

void check_message(std::span<const std::uint8_t> payload) {
    check_message_to_child(payload);
    auto message = ipc::decode_message_from_child(payload);
    if (!message) return;
    std::vector<std::uint8_t> frame;
    if (auto* update = std::get_if<ipc::UpdateFromChild>(&*message)) {
        (void)update->command.debug();
        if (!ipc::append_update_frame(frame, update->command)) fuzz::fail("a decoded update does not encode");
    } else {
        auto& response = std::get<ipc::Response>(*message);
        ipc::append_response_frame(frame, response.command_id, response.response);
    }
    auto again = ipc::decode_message_from_child(std::span(frame).subspan(ipc::FRAME_HEADER_SIZE));
    if (!again) fuzz::fail("an encoded message does not decode");
    if (auto* update = std::get_if<ipc::UpdateFromChild>(&*message)) {
        auto* other = std::get_if<ipc::UpdateFromChild>(&*again);
        if (!other || other->command.debug() != update->command.debug()) fuzz::fail("an update changed");
    } else {
        // Compared by the bytes it encodes to: a NaN in an answer never equals itself.
        auto* other = std::get_if<ipc::Response>(&*again);
        if (!other) fuzz::fail("an answer changed");
        std::vector<std::uint8_t> frame_again;
        ipc::append_response_frame(frame_again, other->command_id, other->response);
        if (frame_again != frame) fuzz::fail("an answer changed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::size_t chunk = 1 + input.byte() % 64;
    const std::size_t allowed = static_cast<std::size_t>(input.byte()) * 256;
    const auto stream = input.rest();

    // The whole stream at once, through the plain reader.
    Payloads whole;
    bool whole_failed = false;
    {
        ipc::FrameReader reader;
        reader.feed(stream);
        for (;;) {
            auto p = reader.next_payload();
            if (!p) {
                whole_failed = true;
                break;
            }
            if (!*p) break;
            whole.emplace_back((*p)->begin(), (*p)->end());
        }
    }

    // In reads of `chunk` bytes, keeping at most `allowed` bytes of capacity.
    Payloads pieces;
    ipc::FrameReader reader;
    std::size_t granted = 0;
    bool over = false, failed = false;
    for (std::size_t at = 0; at < stream.size() && !over && !failed; at += chunk) {
        auto r = reader.consume(
            stream.subspan(at, std::min(chunk, stream.size() - at)),
            [&](std::span<const std::uint8_t> payload) -> ipc::IoResult<void> {
                pieces.emplace_back(payload.begin(), payload.end());
                check_message(payload);
                return {};
            },
            [&](std::size_t extra) {
                if (granted + extra > allowed) return false;
                granted += extra;
                return true;
            });
        if (reader.capacity() > granted) fuzz::fail("the reader kept more than it was granted");
        if (!r) (r.error().kind == ipc::IoError::Kind::OverBudget ? over : failed) = true;
    }
    if (over) {
        // Cut short: what came before is a prefix of the whole.
        if (pieces.size() > whole.size() || !std::equal(pieces.begin(), pieces.end(), whole.begin()))
            fuzz::fail("framing in pieces yielded other payloads");
        return 0;
    }
    if (failed != whole_failed) fuzz::fail("framing in pieces failed where the whole did not, or not where it did");
    if (pieces != whole) fuzz::fail("framing in pieces yielded other payloads");
    return 0;
}
