#include "crv_api_sdk/api/call.hpp"

#include <cstdio>
#include <mutex>

namespace crv_api::detail {

void TraceCall(Trace trace, std::string_view name, const crv_api_sdk::ApiResult& result) {
    if (trace == Trace::None) return;
    std::string text(name);
    text += " returned\n";
    if (trace == Trace::NameAndResult) {
        text += "{" + result.Error + " " + std::to_string(result.StatusCode) + " " + result.Response + "}\n";
    } else if (trace == Trace::NameAndResultSize) {
        text += "{" + result.Error + " " + std::to_string(result.StatusCode) + " <" +
                std::to_string(result.Response.size()) + " bytes>}\n";
    }
    text.pop_back();
    WriteOut(text);
}

void WriteOut(const std::string& line) {
    static std::mutex mutex;
    std::string text = line + "\n";
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace crv_api::detail
