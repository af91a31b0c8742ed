// The report service's replies. Input: a mode byte (even: the job-creation reply, odd: the
// upload reply), then the reply body. Whatever the streaming decoder accepts must be what a
// whole-document parse of the same body says it is.
#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "vqt_client/src/api.hpp"

namespace api = vqt_client::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    const std::string_view body = fuzz::Input::text(in.rest());
    const auto document = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (mode % 2) {
        const bool accepted = api::decode_upload_reply(body).has_value();
        if (accepted != (document.is_null() || document.is_string()) || (accepted && document.is_discarded()))
            fuzz::fail("upload reply judged unlike its document");
        return 0;
    }
    auto decoded = api::decode_create_job(body);
    if (!decoded) {
        if (decoded.error().status() || decoded.error().message() != "error decoding response body")
            fuzz::fail("a refused reply carries another error");
        return 0;
    }
    if (document.is_discarded() || !document.is_object() || !document.contains("id") || !document["id"].is_string())
        fuzz::fail("accepted a reply that is not an object with a string id");
    const auto id = api::Uuid::parse(document["id"].get<std::string>());
    if (!id || *id != decoded->id) fuzz::fail("the id is not the document's");
    std::optional<std::string> key;
    if (document.contains("download_key")) {
        const auto& k = document["download_key"];
        if (!k.is_null() && !k.is_string()) fuzz::fail("accepted a download key that is neither string nor null");
        if (k.is_string()) key = k.get<std::string>();
    }
    if (key != decoded->download_key) fuzz::fail("the download key is not the document's");
    return 0;
}
