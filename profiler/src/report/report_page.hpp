// The report's index.html.
#pragma once

#include <string>
#include <string_view>

#include "report/report.hpp"
#include "util/error.hpp"

namespace brennovar::report_page {

// Where the page loads its libraries and the package index's version document from.
inline constexpr char FOUNDATION_CSS_URL[] = "https://cdn.jsdelivr.net/npm/foundation-sites@6.7.4/dist/css/foundation.min.css";
// Subresource integrity hash for the stylesheet above; the browser refuses the file if its
// contents hash differently, so it must change whenever the address does.
inline constexpr char FOUNDATION_CSS_INTEGRITY[] =
    "sha384-amcVvNHXnWYXZUrDw6vvXDHGauVAtED5XPLIkmSOO0n83xuXntAlc8fBQkjizLt5";
// The script addresses each come with an integrity value on the next line, checked by the browser
// in the same way.
inline constexpr char JQUERY_URL[] = "https://cdn.jsdelivr.net/npm/jquery@3.6.0/dist/jquery.min.js";
inline constexpr char JQUERY_INTEGRITY[] = "sha384-vtXRMe3mGCbOeY7l30aIg8H9p3GdeSe4IFlP6G8JMa7o7lXvnz3GFKzPxzJdPfGK";
inline constexpr char FOUNDATION_JS_URL[] = "https://cdn.jsdelivr.net/npm/foundation-sites@6.7.4/dist/js/foundation.min.js";
inline constexpr char FOUNDATION_JS_INTEGRITY[] =
    "sha384-hSrFuHFG94AMvSngvj7veESymunHuxMiX0gZpmZcsns3RjOe31ZUrmJBehnXwF+R";
inline constexpr char PACKAGE_INDEX_URL[] = "https://pypi.org/pypi/brennovar/json";

// & < > " ' become entities; nothing else changes.
void append_html_escaped(std::string& out, std::string_view text);
// Does the same escaping as append_html_escaped, but into a new string.
std::string html_escape(std::string_view text);

// Builds the whole page text for `page`; a failure comes back as the Result's error, not as a
// partial page.
Result<std::string> render(const report::ReportTemplate& page);

}  // namespace brennovar::report_page
