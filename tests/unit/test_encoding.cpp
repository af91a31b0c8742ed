// Binary record encoding of the memory commands: golden bytes, round trips
// and every class of malformed input.
#include <gtest/gtest.h>

#include <sstream>

#include "memory/api.hpp"
#include "memory/record_encoding.hpp"

namespace api = brennovar::memory::api;
namespace mt = brennovar::memory::memorytracking;
namespace enc = brennovar::util::encoding;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Parses whitespace-separated hex byte tokens, so the extra spaces between groups only aid
// reading; std::stoul throws on a non-hex token, which fails the test.
Bytes hex(const char* text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

// Encodes one command; on failure it reports the error text through a non-fatal expectation and
// returns empty bytes, so comparisons made afterwards fail too.
Bytes encoded(const api::TrackingCommandEnum& c) {
    auto r = api::encode_to_vec(c);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full());
    return r ? *r : Bytes{};
}

// Expects decoding to fail and returns the full error text; if decoding succeeds, the debug form
// goes into the failure message and an empty string comes back, so any substring search on it
// fails.
std::string decode_error(const Bytes& b) {
    auto r = api::decode_from(b);
    EXPECT_FALSE(r.has_value()) << "decoded " << (r ? r->debug() : "");
    return r ? "" : r.error().full();
}

// Puts both position kinds in one stack, the second with a negative bytecode index, so a single
// golden covers both encodings.
mt::Callstack two_frames() {
    return mt::Callstack::from_vec({{mt::FunctionId(1), mt::LineNumberInfo::line_number(7)},
                                    {mt::FunctionId(2), mt::LineNumberInfo::bytecode_index(-1)}});
}

// Builds a line table from raw bytes and the function's first line, the two fields the encoding
// carries.
brennovar::python::Linetable linetable(Bytes table, std::int32_t first) {
    brennovar::python::Linetable t;
    t.table = std::move(table);
    t.function_line_number = first;
    return t;
}

// One expected encoding: a label for the trace, the command, and its exact bytes as hex text for
// hex().
struct Golden {
    const char* name;
    api::TrackingCommandEnum command;
    const char* bytes;
};

// One entry for each of the eight command kinds that encode; EveryTruncationFails reuses the same
// list.
std::vector<Golden> goldens() {
    std::vector<Golden> g;
    g.push_back({"add allocation", api::AddAllocationCommand{mt::ProcessUid(7), {1, 2}, 4096, 16},
                 "00 00 00 00  07 00 00 00  01 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00 "
                 "00 10 00 00 00 00 00 00  10 00 00 00 00 00 00 00"});
    g.push_back({"remove allocation", api::RemoveAllocationCommand{mt::ProcessUid(7), 4096},
                 "01 00 00 00  07 00 00 00  00 10 00 00 00 00 00 00"});
    // The all-ones hash and a pid with four distinct bytes make any change in field width or byte
    // order show up against the expected text.
    g.push_back({"add mmap", api::AddMmapCommand{mt::ProcessUid(0x01020304), {0xFFFFFFFFFFFFFFFF, 0}, 1, 10000},
                 "02 00 00 00  04 03 02 01  ff ff ff ff ff ff ff ff  00 00 00 00 00 00 00 00 "
                 "01 00 00 00 00 00 00 00  10 27 00 00 00 00 00 00"});
    g.push_back({"remove mmap", api::RemoveMmapCommand{mt::ProcessUid(7), 4096, 8192},
                 "03 00 00 00  07 00 00 00  00 10 00 00 00 00 00 00  00 20 00 00 00 00 00 00"});
    g.push_back({"register function",
                 api::RegisterFunctionCommand{mt::FunctionId(1), "a.py", "f", linetable({1, 2}, 3)},
                 "04 00 00 00  01 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00 61 2e 70 79 "
                 "01 00 00 00 00 00 00 00 66  02 00 00 00 00 00 00 00 01 02  03 00 00 00"});
    g.push_back({"register callstack", api::RegisterCallstackCommand{{1, 2}, two_frames()},
                 "05 00 00 00  01 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00 "
                 "02 00 00 00 00 00 00 00 "
                 "01 00 00 00 00 00 00 00  00 00 00 00  07 00 00 00 "
                 "02 00 00 00 00 00 00 00  01 00 00 00  ff ff ff ff"});
    g.push_back({"reset", api::ResetCommand{}, "06 00 00 00"});
    g.push_back({"noop", api::Noop{5}, "07 00 00 00  05 00 00 00 00 00 00 00"});
    return g;
}

// Each command must encode to exactly its golden bytes, decode back from those bytes plus one
// stray byte, and re-encode to the same bytes.
TEST(Encoding, GoldenBytesAndRoundTrip) {
    for (auto& g : goldens()) {
        SCOPED_TRACE(g.name);
        Bytes expected = hex(g.bytes);
        Bytes got = encoded(g.command);
        EXPECT_EQ(got, expected);
        // Trailing bytes after a complete command are ignored.
        Bytes padded = got;
        padded.push_back(0xAB);
        auto back = api::decode_from(padded);
        ASSERT_TRUE(back.has_value()) << back.error().full();
        // The debug text stands in for comparing the decoded command with the original.
        EXPECT_EQ(back->debug(), g.command.debug());
        EXPECT_EQ(encoded(*back), expected);
    }
}

// Commands that carry channels, or that are only raised inside the process, must return an error
// naming their variant.
TEST(Encoding, CommandsThatNeverLeaveTheProcessDoNotEncode) {
    // The channels exist only so the commands can be constructed; nothing is sent on them.
    auto [tx, rx] = brennovar::util::channel::bounded<api::Empty>(1);
    auto [tx2, rx2] = brennovar::util::channel::bounded<api::AllocatedMemory>(1);
    struct Case {
        api::TrackingCommandEnum command;
        const char* text;
    } cases[] = {
        {api::DumpCommand{nullptr, tx}, "the enum variant TrackingCommandEnum::DumpCommand cannot be serialized"},
        {api::GetCurrentAllocatedMemoryCommand{tx2},
         "the enum variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be serialized"},
        {api::ProcessEndedCommand{api::ProcessUid(7)},
         "the enum variant TrackingCommandEnum::ProcessEndedCommand cannot be serialized"},
    };
    for (auto& c : cases) {
        enc::Encoder e;
        // A sentinel byte written before encoding shows that a refused command neither appends to
        // the buffer nor clears it.
        e.u8(0x55);
        auto r = api::encode(e, c.command);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full(), c.text);
        EXPECT_EQ(e.buffer(), Bytes{0x55}) << "nothing may be written";
    }
}

// Every strict prefix of every golden encoding, the empty one included, must be rejected, so a
// partial message never decodes.
TEST(Encoding, EveryTruncationFails) {
    for (auto& g : goldens()) {
        SCOPED_TRACE(g.name);
        Bytes full = encoded(g.command);
        for (std::size_t n = 0; n < full.size(); ++n) {
            Bytes cut(full.begin(), full.begin() + n);
            auto r = api::decode_from(cut);
            EXPECT_FALSE(r.has_value()) << "prefix of " << n << " bytes decoded";
        }
    }
}

// Covers out-of-range variant indices, a bad position kind, invalid UTF-8 in either name, and
// lengths or counts that exceed the bytes left.
TEST(Encoding, MalformedInputs) {
    struct Case {
        const char* name;
        const char* bytes;
        const char* error_contains;
    } cases[] = {
        {"dump index", "08 00 00 00", "expected variant index 0 <= i < 8"},
        {"memory query index", "09 00 00 00", "expected variant index 0 <= i < 8"},
        {"huge index", "ff ff ff ff", "expected variant index 0 <= i < 8"},
        {"empty message", "", "unexpected end of input"},
        {"bad position kind",
         "05 00 00 00  01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00 "
         "01 00 00 00 00 00 00 00  02 00 00 00  07 00 00 00",
         "expected variant index 0 <= i < 2"},
        {"file name not UTF-8",
         "04 00 00 00  01 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00 c3 28 "
         "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00",
         "UTF-8"},
        {"surrogate in function name",
         "04 00 00 00  01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00 "
         "03 00 00 00 00 00 00 00 ed a0 80  00 00 00 00 00 00 00 00  00 00 00 00",
         "UTF-8"},
        {"text longer than the message",
         "04 00 00 00  01 00 00 00 00 00 00 00  ff ff ff ff ff ff ff 7f 61", "invalid length"},
        {"frame count beyond what remains",
         "05 00 00 00  01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00  ff ff ff ff ff ff ff ff "
         "01 00 00 00 00 00 00 00  00 00 00 00  07 00 00 00",
         "invalid length"},
        {"two frames claimed, one present",
         "05 00 00 00  01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00 "
         "01 00 00 00 00 00 00 00  00 00 00 00  07 00 00 00",
         "invalid length"},
        {"line table longer than the message",
         "04 00 00 00  01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 00 01",
         "invalid length"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On a mismatch the input is decoded a second time only to print the actual error text.
        EXPECT_NE(decode_error(hex(c.bytes)).find(c.error_contains), std::string::npos)
            << decode_error(hex(c.bytes));
    }
}

TEST(Encoding, PrimitiveDecoderChecks) {
    // A boolean byte other than 0 or 1 is rejected, not read as true.
    Bytes two = {2};
    enc::Decoder d(two);
    auto b = d.boolean();
    ASSERT_FALSE(b.has_value());
    EXPECT_NE(b.error().full().find("expected a boolean"), std::string::npos);

    Bytes ok = {0, 1};
    enc::Decoder d2(ok);
    EXPECT_EQ(d2.boolean().value(), false);
    EXPECT_EQ(d2.boolean().value(), true);

    // A length is bounded by the smallest element size times what remains.
    Bytes count = hex("03 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00 00 00 00 00");
    enc::Decoder d3(count);
    // The count is 3 with 12 bytes left after it: 3 × 8 = 24 exceeds 12 and fails, while 3 × 4 =
    // 12 fits, so the next call returns 3.
    EXPECT_FALSE(d3.length(8).has_value());
    enc::Decoder d4(count);
    EXPECT_EQ(d4.length(4).value(), 3u);

    // Primitives are appended back to back with no padding: four, four and one bytes.
    enc::Encoder e;
    e.f32(3.0f);
    e.i32(-2);
    e.boolean(true);
    EXPECT_EQ(e.buffer(), hex("00 00 40 40  fe ff ff ff  01"));
}

// A callstack also encodes on its own through the generic encode, in the same form it takes inside
// the register-callstack golden.
TEST(Encoding, CallstackVocabularyGolden) {
    enc::Encoder e;
    enc::encode(e, mt::Callstack::from_vec({{mt::FunctionId(1), mt::LineNumberInfo::line_number(7)}}));
    EXPECT_EQ(e.buffer(), hex("01 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00  00 00 00 00  07 00 00 00"));
}

TEST(Encoding, Utf8Validation) {
    EXPECT_TRUE(enc::is_valid_utf8("plain ascii"));
    // Valid two-, three- and four-byte sequences in one string.
    EXPECT_TRUE(enc::is_valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
    EXPECT_FALSE(enc::is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(enc::is_valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
    EXPECT_FALSE(enc::is_valid_utf8("\xE2\x82"));          // cut short
    // A lone continuation byte cannot start a sequence.
    EXPECT_FALSE(enc::is_valid_utf8("\x80"));
}

// Debug forms name the variant, then the struct with its named fields; strings are quoted, with
// backslash escapes for quote, backslash and newline.
TEST(Encoding, DebugForms) {
    EXPECT_EQ(api::TrackingCommandEnum(api::ResetCommand{}).debug(), "ResetCommand(ResetCommand)");
    EXPECT_EQ(api::TrackingCommandEnum(api::RemoveAllocationCommand{mt::ProcessUid(7), 4096}).debug(),
              "RemoveAllocationCommand(RemoveAllocationCommand { pid: ProcessUid(7), address: 4096 })");
    EXPECT_EQ(api::TrackingCommandEnum(api::AddAllocationCommand{mt::ProcessUid(1), {2, 3}, 4, 5}).debug(),
              "AddAllocationCommand(AddAllocationCommand { pid: ProcessUid(1), callstack_fingerprint: "
              "CallstackFingerprint { hash1: 2, hash2: 3 }, address: 4, size: 5 })");
    EXPECT_EQ(api::TrackingCommandEnum(
                  api::RegisterFunctionCommand{mt::FunctionId(9), "a\"b\\c\n", "f", linetable({1}, 2)})
                  .debug(),
              "RegisterFunctionCommand(RegisterFunctionCommand { id: FunctionId(9), filename: \"a\\\"b\\\\c\\n\", "
              "function: \"f\", linetable: Linetable { table: [1], function_line_number: 2 } })");
}

}  // namespace
