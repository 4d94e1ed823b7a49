/*
 * Turns plain mail text into an HTML page in one pass over its escaped copy, adding the break tags
 * after escaping so they stay markup.
 */
#include "models/messages/html_email.hpp"

#include "framework/template.hpp"

namespace models {

std::string GetHtmlEmailFromPlainText(std::string_view text) {
    // Escaped first: the mail text must never become live markup.
    const std::string escaped = framework::HtmlEscape(text);
    std::string body;
    body.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '\r') {
            body += "<br>";
            // Skips the LF of a CR LF pair, so "a\r\nb" gets one break, not two; the bound covers
            // a final CR.
            if (i + 1 < escaped.size() && escaped[i + 1] == '\n') ++i;
        } else if (escaped[i] == '\n') {
            body += "<br>";
        } else {
            body += escaped[i];
        }
    }
    std::string page = "<html lang=\"en\">\n";
    page += "\t\t\t\t\t\t<head>\n";
    // No charset conversion happens here, so the text must already be UTF-8.
    page += "\t\t\t\t\t\t\t<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n";
    page += "\t\t\t\t\t\t</head>\n";
    page += "\t\t\t\t\t\t<body>\n";
    page += "\t\t\t\t\t\t" + body + "\n";
    page += "\t\t\t\t\t\t</body>\n";
    page += "\t\t\t\t\t</html>\n";
    return page;
}

}  // namespace models
