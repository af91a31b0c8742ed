// The line-table decoder: a Python 3.10 co_linetable of any bytes, asked for the line of
// instructions at and around where it ends, and the table's own record encoding.
#include "fuzz_input.hpp"
#include "python/linetable.hpp"
#include "memory/record_encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    brennovar::python::Linetable table;
    table.function_line_number = static_cast<std::int32_t>(in.u32());
    const auto asked = static_cast<std::int32_t>(in.u32());
    const auto bytes = in.rest();
    table.table.assign(bytes.begin(), bytes.end());
    for (std::int32_t index : {asked, 0, -1, 1, asked / 2, static_cast<std::int32_t>(bytes.size()),
                               static_cast<std::int32_t>(bytes.size() * 127)})
        (void)table.get_line_number(index);
    (void)table.debug();

    brennovar::util::encoding::Decoder d(bytes);
    if (auto decoded = brennovar::util::encoding::decode_linetable(d)) {
        brennovar::util::encoding::Encoder e;
        brennovar::util::encoding::encode(e, *decoded);
        const std::vector<std::uint8_t> encoded = e.take();
        brennovar::util::encoding::Decoder again(encoded);
        auto back = brennovar::util::encoding::decode_linetable(again);
        if (!back || !(*back == *decoded)) fuzz::fail("a line table changed on its way round");
        (void)decoded->get_line_number(asked);
    }
    return 0;
}
