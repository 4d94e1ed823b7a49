#pragma once
// The request/response model of the local HTTP server. The server (the one
// translation unit that speaks HTTP on the wire) fills a Request, hands it to
// one handler callback and writes back the Response. Nothing here depends on
// the wire library, so handlers, filters and tests include only this header.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/error.hpp"

namespace framework {

// The largest request body the server accepts (after content decoding).
inline constexpr std::size_t kMaxBodyBytes = 64u * 1024u * 1024u;
// A gzip body decodes to at most kMaxInflationRatio times its own size, and
// at least to kInflationFloor (at most to kMaxBodyBytes): text such as JSON
// or a form shrinks far less than that, while a stream made to blow up in
// memory is stopped early instead of at the request bound.
inline constexpr std::size_t kMaxInflationRatio = 100;
inline constexpr std::size_t kInflationFloor = 1u << 20;

// What the admission check (the server's look at a request's header, before
// its body is read) made of a request: refused (its answer written), or let
// on as a request whose header proved a sign-in, or as an anonymous one. The
// server keeps handlers and memory for the signed-in ones that anonymous
// requests cannot take.
enum class Admission { Refused, Anonymous, SignedIn };

// Form or query values in arrival order; a key may repeat, Get gives the first.
class Values {
public:
    void Add(std::string key, std::string value);
    std::string Get(std::string_view key) const;
    bool Has(std::string_view key) const;
    std::vector<std::string> All(std::string_view key) const;
    const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }
    bool Empty() const { return items_.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// Header fields; names compare without regard to case.
class Headers {
public:
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    // Replaces every field of that name.
    void Set(std::string name, std::string value);
    void Add(std::string name, std::string value);
    void Remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// One file field of a multipart form.
struct UploadedFile {
    std::string field;
    std::string filename;
    std::string contentType;
    std::string data;
};

struct Request {
    std::string method;    // as sent, case kept ("get" is not GET)
    std::string target;    // request target as sent
    std::string path;      // percent-decoded path, without the query
    std::string rawQuery;  // the text after '?', undecoded
    Headers headers;
    // The raw body after content decoding (gzip); empty for a multipart upload,
    // whose parts are in form and files.
    std::string body;
    Values query;
    Values form;  // URL-encoded or multipart fields; parsed for every verb but GET and HEAD
    std::vector<UploadedFile> files;
    // Path parameters by name, colon included (":id"); "*" holds the rest of
    // the path taken by a trailing "*" segment.
    std::map<std::string, std::string> params;
    bool webSocketUpgrade = false;  // the request asks to become a websocket

    std::string Header(std::string_view name) const { return headers.Get(name); }
    std::string Param(std::string_view name) const;
    // A request value: the path parameter first, then the form body, then the query.
    std::string Value(std::string_view name) const;
    const UploadedFile* File(std::string_view field) const;
};

// One accepted websocket connection. Writes may come from any thread (its own
// callbacks included); they are queued onto the connection and WriteText
// waits until the frame is written. Close ends the connection; OnClose of its
// handlers then runs. Once the connection has ended every call answers
// "websocket closed" or does nothing.
class WebSocket {
public:
    virtual ~WebSocket() = default;
    // Waits at most 30 s.
    Status WriteText(std::string text) { return WriteText(std::move(text), std::chrono::seconds(30)); }
    // Waits at most timeout; a write that does not finish in time fails and
    // ends the connection (a peer that stopped reading is dropped).
    Status WriteText(std::string text, std::chrono::milliseconds timeout);
    // Queues the frame behind earlier ones and returns at once; the result is
    // ready once it was written or failed.
    virtual std::future<Status> WriteTextAsync(std::string text) = 0;
    virtual void Close() = 0;
    // Ends the connection at once, also while a write is stuck (a closing
    // handshake would queue behind that write).
    virtual void Abort() = 0;
};

// Callbacks of an accepted websocket. They run one after another on a worker
// thread of the server (never on its I/O threads), so they may block; the
// next frame is read once onMessage has returned.
struct WebSocketHandlers {
    std::function<void(const std::shared_ptr<WebSocket>&)> onOpen;
    std::function<void(const std::shared_ptr<WebSocket>&, const std::string& text)> onMessage;
    std::function<void(const std::shared_ptr<WebSocket>&)> onClose;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // Set once a filter or handler has answered; later filters and the
    // handler do not run.
    bool written = false;
    // When set (and the request is a websocket upgrade), the server completes
    // the handshake with the response headers and hands the connection over.
    std::shared_ptr<WebSocketHandlers> webSocket;

    void Write(int code, std::string content, std::string_view contentType);
    void Text(int code, std::string content) { Write(code, std::move(content), "text/plain; charset=utf-8"); }
    void Html(int code, std::string content) { Write(code, std::move(content), "text/html; charset=utf-8"); }
    void JsonText(int code, std::string content) { Write(code, std::move(content), "application/json; charset=utf-8"); }
    void AcceptWebSocket(WebSocketHandlers handlers);
};

// Percent-decoding. plusAsSpace for query and form values.
std::string UrlDecode(std::string_view text, bool plusAsSpace);
// Escapes text as a URL query component: letters, digits and "-_.~" stay,
// a blank becomes '+', every other byte "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view text);
// Parses "a=1&b=2" into values (plus as blank, percent-decoded).
void ParseQuery(std::string_view text, Values& into);

// Fills path, rawQuery and query from the target.
void ParseTarget(Request& request);
// The most a gzip body of `compressed` bytes may decode to (see
// kMaxInflationRatio).
std::size_t InflationLimit(std::size_t compressed);
// Decodes a gzip body in place; an error of kind Invalid for a malformed
// stream, of kind TooLarge for one whose decoded size passes `limit`.
Status DecodeGzip(std::string& body, std::size_t limit = kMaxBodyBytes);
// The parameter of a header value such as
// `multipart/form-data; boundary=xyz` (quotes removed), or "".
std::string HeaderParam(std::string_view value, std::string_view name);
// For every verb but GET and HEAD: parses an URL-encoded or multipart body
// into form (and files). A multipart body is moved into its parts, the raw
// body of any other request stays. An error for a malformed multipart body.
Status ParseBody(Request& request);

}  // namespace framework
