// The combo-key decoder and decryption. Input: a key text, a line feed, a mode byte, then bytes
// that are decrypted as they are (even mode) or sealed with the key first (odd mode), which must
// round-trip and must fail once one byte is changed.
#include "fuzz_input.hpp"
#include "fuzz_sinks.hpp"
#include "vqt_crypt/src/encryption.hpp"

namespace enc = vqt_crypt::encryption;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::string text(in.until('\n'));
    const std::uint8_t mode = in.byte();
    const auto rest = in.rest();
    auto key = enc::decode_combo_key(text);
    if (!key) {
        if (text.size() == enc::COMBO_KEY_TEXT_SIZE && text.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") == std::string::npos)
            fuzz::fail("a well-formed 52-character key was refused");
        return 0;
    }
    // One text, one key: an accepted text of key length is the canonical encoding of its bytes.
    if (text.size() == enc::COMBO_KEY_TEXT_SIZE && enc::encode_combo_key(*key) != text)
        fuzz::fail("two texts decode to one key");
    if (mode % 2 == 0) {
        fuzz::SpanSource source(rest);
        (void)enc::decrypt_v1(text, source);
        return 0;
    }
    fuzz::VecSink sealed;
    if (!enc::encrypt_v1(text, rest, sealed)) fuzz::fail("sealing failed");
    {
        fuzz::SpanSource source(sealed.bytes);
        auto opened = enc::decrypt_v1(text, source);
        if (!opened || !std::equal(opened->begin(), opened->end(), rest.begin(), rest.end()))
            fuzz::fail("a sealed stream did not open to its plaintext");
    }
    sealed.bytes[(static_cast<std::size_t>(mode) * 131) % sealed.bytes.size()] ^= 0x20;
    fuzz::SpanSource source(sealed.bytes);
    if (enc::decrypt_v1(text, source)) fuzz::fail("a changed stream still opened");
    return 0;
}
