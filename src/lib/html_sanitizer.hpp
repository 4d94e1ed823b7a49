#pragma once
// The HTML sanitiser of mail content. gumbo stays behind this file.
//
// The strict policy keeps no element and no attribute: what is left is the
// document's text in the order it is written, each character reference
// decoded and the five special characters written as HTML again ("&amp;",
// "&lt;", "&gt;", "&#39;", "&#34;"), so the result can be shown as HTML. Line
// breaks are normalised to "\n". Comments, declarations and the content of
// script, style, title, iframe, noembed, noframes, noscript, object and
// frameset elements are dropped.
//
// The document is read as a token stream, not built into a tree: time and
// memory stay linear in the input however deeply a mail nests its elements
// (a tree builder needs time in the square of the nesting depth).
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace lib {

// The strict policy's text of the document. With maxChars the reading stops
// once the text holds at least that many characters (its first maxChars
// characters are those of the whole text).
std::string SanitizeHtmlStrict(std::string_view html, std::size_t maxChars = std::numeric_limits<std::size_t>::max());

// The mail policy: the body of the document with an allow-list of elements
// (text formatting, lists, tables, links, images) and attributes
// (presentation ones). A "style" attribute keeps only the declarations of an
// allow-list of properties that take no image or URL (colours, fonts, text,
// spacing, borders, sizes) whose values, read as CSS reads them (comments
// removed, escapes decoded), hold no function but rgb(), rgba(), hsl() and
// hsla() and no URL, and whose numbers are non-negative amounts within the
// property's bound (lengths up to 1200 pixels, font sizes and letter or word
// spacing up to 200, percentages of the box around up to 100, no unit of the
// window); it is written out as checked ("name: value" joined by "; "), and
// dropped when nothing is kept. Nothing of the mail can thus make the browser
// load a remote address, and no kept style positions, transforms or pulls
// content out by a negative margin. Size attributes (width, height, cell
// padding and spacing, borders) keep a value of at most 1200 pixels or 100 %,
// written as the browser reads it. The whole is one box, a
// "<div style=\"overflow: auto\">" (nothing for an empty result), which clips
// what its content paints beyond its edges and contains its floats: the mail
// never covers the page around it. Links keep only http, https and mailto
// addresses (and open in a new
// browsing context without an opener); images keep only a local download
// address ("/attachment/download/" and digits) or an inline data: image.
// Script, style, iframe, object, embed, form controls, frames, svg, math,
// templates and the head are dropped with their content; every event handler,
// id, name and unknown attribute goes; unknown elements keep only their
// content. Text and attribute values are escaped again, so what comes out
// parses to exactly this tree. Nesting deeper than 200 elements keeps only
// the text of the deeper ones.
std::string SanitizeHtmlEmail(std::string_view html);

// The plain-text version of an HTML message body, as the text part of an
// outgoing mail carries it (and as a signed mail signs it): the text in
// document order with character references decoded and runs of white space
// made one blank; "<br>" ends a line; block elements (div, li, tr, ...) stand
// on lines of their own and paragraphs, headings, lists, tables, quotes and
// "<pre>" are set apart by an empty line; "<pre>" keeps its white space; a list
// item starts with "* "; a link whose address differs from its text is
// followed by " ( address )". The head, scripts, styles and other content that
// is never shown are dropped. Lines end with "\n", carry no trailing blanks,
// and the text has no leading or trailing empty lines. Meant for the body the
// user composed: it builds the document tree, whose cost grows with the
// square of the nesting depth, unlike the sanitiser's token stream.
std::string HtmlToText(std::string_view html);

}  // namespace lib
