// The root certificates the report-service client trusts: the CA bundle read
// at build time, compiled into the library so that no certificate store or
// certificate variable of the machine it runs on is consulted.
#include "vqt_client/src/ca_bundle.hpp"

// The bundle's digest is part of the compile line, so a changed bundle is never
// served from a compiler cache under the old bytes.
static_assert(sizeof(VQT_CA_BUNDLE_SHA256) > 1, "the build names the bundle's digest");

asm(R"(
    .section .rodata.vqt_client_ca_bundle,"a"
    .balign 16
    .globl vqt_client_ca_bundle_begin
    .hidden vqt_client_ca_bundle_begin
vqt_client_ca_bundle_begin:
    .incbin ")" VQT_CA_BUNDLE_PATH R"("
    .globl vqt_client_ca_bundle_end
    .hidden vqt_client_ca_bundle_end
vqt_client_ca_bundle_end:
    .byte 0
    .previous
)");
