#pragma once
// JSON coding of the cloud API records through one field table per record:
//
//   struct TrustStats {
//       int64_t FullyTrustedBy = 0;
//       ...
//       static constexpr auto Fields() {
//           using R = TrustStats;
//           return std::tuple{crv_api_sdk::Field{"fully_trusted_by", &R::FullyTrustedBy}, ...};
//       }
//   };
//
// Encoding writes every field, in table order. Decoding is lenient: unknown
// members are ignored; a missing or null member, or one whose JSON type does
// not fit the field, leaves that field at its zero value; a body that is not
// valid JSON (or is empty) gives the zero record, or an empty list.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/error.hpp"

namespace crv_api_sdk {

template <class R, class M>
struct Field {
    const char* key;
    M R::*member;
};

template <class T>
concept JsonRecord = requires {
    T::Fields();
};

namespace json_detail {

inline void Read(const nlohmann::json& j, std::string& out) {
    if (j.is_string()) out = j.get_ref<const std::string&>();
}
inline void Read(const nlohmann::json& j, int64_t& out) {
    if (j.is_number_unsigned()) {
        auto v = j.get<uint64_t>();
        if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) out = static_cast<int64_t>(v);
    } else if (j.is_number_integer()) {
        out = j.get<int64_t>();
    }
}
inline void Read(const nlohmann::json& j, bool& out) {
    if (j.is_boolean()) out = j.get<bool>();
}
template <class T>
void Read(const nlohmann::json& j, std::vector<T>& out);

template <JsonRecord T>
void Read(const nlohmann::json& j, T& out) {
    if (!j.is_object()) return;
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& f) {
                auto it = j.find(f.key);
                if (it != j.end()) Read(*it, out.*(f.member));
            };
            (one(field), ...);
        },
        T::Fields());
}

template <class T>
void Read(const nlohmann::json& j, std::vector<T>& out) {
    if (!j.is_array()) return;
    out.clear();
    out.reserve(j.size());
    for (const auto& element : j) {
        T value{};
        Read(element, value);
        out.push_back(std::move(value));
    }
}

inline nlohmann::ordered_json Write(const std::string& v) { return v; }
inline nlohmann::ordered_json Write(int64_t v) { return v; }
inline nlohmann::ordered_json Write(bool v) { return v; }
template <class T>
nlohmann::ordered_json Write(const std::vector<T>& list);

template <JsonRecord T>
nlohmann::ordered_json Write(const T& record) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    std::apply([&](const auto&... f) { ((object[f.key] = Write(record.*(f.member))), ...); }, T::Fields());
    return object;
}

template <class T>
nlohmann::ordered_json Write(const std::vector<T>& list) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& element : list) array.push_back(Write(element));
    return array;
}

inline nlohmann::json Parse(std::string_view body) { return nlohmann::json::parse(body, nullptr, false); }

}  // namespace json_detail

// The record (or list) as a JSON value with its members in declared order.
template <class T>
nlohmann::ordered_json ToJson(const T& value) {
    return json_detail::Write(value);
}

// The JSON text of a record or list. Fails only on text that is not valid
// UTF-8, which JSON cannot carry.
template <class T>
framework::Result<std::string> Encode(const T& value) {
    try {
        return ToJson(value).dump();
    } catch (const nlohmann::json::exception& e) {
        return framework::Fail(e.what());
    }
}

// Decodes a body into a record or list; never fails (see the top of the file).
template <class T>
T Decode(std::string_view body) {
    T value{};
    nlohmann::json j = json_detail::Parse(body);
    if (!j.is_discarded()) json_detail::Read(j, value);
    return value;
}

template <class T>
T FromJson(const nlohmann::json& j) {
    T value{};
    json_detail::Read(j, value);
    return value;
}

}  // namespace crv_api_sdk
