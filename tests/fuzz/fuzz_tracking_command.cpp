// The memory-command decoder: any bytes either decode or give an error; what decodes
// encodes back to bytes that decode to the same command.
#include "fuzz_input.hpp"
#include "memory/api.hpp"

namespace api = brennovar::memory::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brennovar::util::encoding::Decoder d(std::span(data, size));
    auto command = api::decode_tracking_command(d);
    if (!command) return 0;
    (void)command->debug();
    auto bytes = api::encode_to_vec(*command);
    if (!bytes) fuzz::fail("a decoded command does not encode");
    if (bytes->size() != d.position()) fuzz::fail("the encoding is not the bytes that were read");
    auto again = api::decode_from(*bytes);
    if (!again || again->debug() != command->debug()) fuzz::fail("the command changed on its way round");
    return 0;
}
