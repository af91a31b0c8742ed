// The flame-graph input: folded lines, frame attributes and titles of any bytes, rendered with
// each of the report's option sets and post-processed. Every document, the error picture
// included, must be well-formed, namespace-well-formed XML with every element in the SVG
// namespace or the renderer's own, and namespaces declared on the root element only.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <string>
#include <vector>

#include "report/flamegraph.hpp"
#include "report/flamegraph_svg.hpp"
#include "fuzz_input.hpp"

namespace fg = brennovar::flamegraph;

namespace {

constexpr char SVG_NS[] = "http://www.w3.org/2000/svg";

void check_element(const xmlNode* node, bool root) {
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        if (!node->ns || std::strcmp(reinterpret_cast<const char*>(node->ns->href), SVG_NS) != 0)
            fuzz::fail("an element outside the SVG namespace");
        if (node->nsDef && !root) fuzz::fail("a namespace declared below the root");
        for (const xmlAttr* a = node->properties; a; a = a->next)
            if (a->ns && std::strcmp(reinterpret_cast<const char*>(a->ns->prefix), "fg") != 0)
                fuzz::fail("an attribute in an unexpected namespace");
        check_element(node->children, false);
    }
}

void check_document(const std::string& doc) {
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) fuzz::fail("no XML parser");
    xmlDocPtr parsed = xmlCtxtReadMemory(ctxt, doc.data(), static_cast<int>(doc.size()), "graph.svg", "UTF-8",
                                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
    const bool ok = parsed && ctxt->wellFormed && ctxt->nsWellFormed;
    if (!ok) {
        const xmlError* e = xmlCtxtGetLastError(ctxt);
        std::fprintf(stderr, "XML error: %s\n", e && e->message ? e->message : "(none)");
        fuzz::fail("a document that is not well-formed");
    }
    check_element(xmlDocGetRootElement(parsed), true);
    xmlFreeDoc(parsed);
    xmlFreeParserCtxt(ctxt);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t at = text.find('\n');
        lines.push_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return lines;
}

}  // namespace

// Input: a selector byte, then the folded lines, the frame-attribute text and the title,
// separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t selector = in.byte();
    const std::string_view folded = in.until('\0');
    const std::string_view attrs_text = in.until('\0');
    const std::string title(fuzz::Input::text(in.rest()));

    fg::svg::FrameAttrsMap attrs;
    if (auto parsed = fg::svg::FrameAttrsMap::from_text(attrs_text)) attrs = std::move(*parsed);
    fg::svg::Options options;
    switch (selector % 4) {
        case 0: options = fg::memory_graph_options(title, selector & 4); break;
        case 1: options = fg::runtime_graph_options(selector & 4, std::move(attrs)); break;
        case 2: options = fg::thread_timeline_options(std::move(attrs)); break;
        default:
            options.title = title;
            options.subtitle = title;
            options.frame_attrs = std::move(attrs);
            options.count_name = title;
    }
    const std::vector<std::string_view> lines = split_lines(folded);
    std::string doc;
    if (auto r = fg::svg::render(options, lines, doc); !r && r.error().full() != fg::svg::NO_STACK_COUNTS_ERROR)
        fuzz::fail("the renderer failed other than for want of input");
    check_document(doc);
    if (auto processed = fg::post_process(doc, selector & 8 ? std::optional<std::string>(title) : std::nullopt))
        check_document(*processed);
    else
        fuzz::fail("post-processing refused the renderer's output");
    return 0;
}

// libxml2 keeps global state; one set-up for every run.
__attribute__((constructor)) static void init_libxml() { xmlInitParser(); }
