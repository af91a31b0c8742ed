// The compiled-in root certificates (PEM text).
#pragma once

#include <string_view>

extern "C" const char vqt_client_ca_bundle_begin[];
extern "C" const char vqt_client_ca_bundle_end[];

namespace vqt_client {

inline std::string_view compiled_in_ca_bundle() {
    return {vqt_client_ca_bundle_begin, static_cast<std::size_t>(vqt_client_ca_bundle_end - vqt_client_ca_bundle_begin)};
}

}  // namespace vqt_client
