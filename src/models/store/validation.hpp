#pragma once
// The error body of the local REST API and the validation of request records.
//
// A request record declares its rules once, per field and in order, through a
// static member function `ValidationRules`:
//
//   struct TokenRequest {
//       std::string Username;
//       std::string Password;
//       static models::Rules<TokenRequest> ValidationRules() {
//           namespace rule = models::rule;
//           return {{"Username", &TokenRequest::Username, {rule::Required}},
//                   {"Password", &TokenRequest::Password, {rule::Required, rule::MinSize(8)}}};
//       }
//   };
//
//   if (auto invalid = models::IsValid(request)) -> answer 401 with invalid->ToJson()
//
// The rules are named with their namespace: inside the record a field called
// `Email` hides a bare `Email`. Fields may be text (std::string), integers or
// flags (bool). A record without `ValidationRules` always passes.
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace models {

// {"error": short code, "error_description": text}, keys in this order.
struct ValidationError {
    std::string Error;
    std::string ErrorDescription;

    nlohmann::ordered_json ToJson() const;
    bool operator==(const ValidationError&) const = default;
};
void to_json(nlohmann::ordered_json& out, const ValidationError& error);
void to_json(nlohmann::json& out, const ValidationError& error);

// One rule of a field.
class Rule {
public:
    enum class Kind { Required, Email, MinSize };

    constexpr explicit Rule(Kind kind, int64_t size = 0) : kind_(kind), size_(size) {}
    constexpr Kind kind() const { return kind_; }
    constexpr int64_t size() const { return size_; }
    // "Required", "Email" or "MinSize": the second half of the failure key.
    std::string_view Name() const;
    // "Can not be empty", "Must be a valid email address", "Minimum size is <n>".
    std::string Message() const;

private:
    Kind kind_;
    int64_t size_;
};

namespace rule {
// Text: not empty after trimming white space; integer: not 0; flag: always.
inline constexpr Rule Required{Rule::Kind::Required};
// Text in the form of an e-mail address.
inline constexpr Rule Email{Rule::Kind::Email};
// Text of at least n characters (characters, not bytes).
constexpr Rule MinSize(int64_t n) { return Rule(Rule::Kind::MinSize, n); }
}  // namespace rule

// The value of one field as the rules see it.
using FieldValue = std::variant<std::string_view, int64_t, bool>;

// One field of record type R with its rules in order.
template <class R>
struct Field {
    template <class M>
    Field(std::string name, M R::*member, std::initializer_list<Rule> ruleList)
        : Name(std::move(name)), Rules(ruleList) {
        using V = std::remove_cvref_t<M>;
        if constexpr (std::same_as<V, bool>) {
            Get = [member](const R& r) { return FieldValue(static_cast<bool>(r.*member)); };
        } else if constexpr (std::integral<V>) {
            Get = [member](const R& r) { return FieldValue(static_cast<int64_t>(r.*member)); };
        } else {
            static_assert(std::convertible_to<const V&, std::string_view>,
                          "a validated field is text, an integer or a flag");
            Get = [member](const R& r) { return FieldValue(std::string_view(r.*member)); };
        }
    }

    std::string Name;  // the field name as declared, e.g. "Password"
    std::function<FieldValue(const R&)> Get;
    std::vector<Rule> Rules;
};

template <class R>
using Rules = std::vector<Field<R>>;

template <class R>
concept HasValidationRules = requires {
    { R::ValidationRules() } -> std::convertible_to<Rules<R>>;
};

// True when the value satisfies the rule.
bool Satisfies(const Rule& rule, const FieldValue& value);

// True when the text has the form of an e-mail address (the `Email` rule).
bool IsEmailAddress(std::string_view text);

namespace detail {
struct Failure {
    std::string field;
    Rule rule;
};
// Writes one warning record per failure and builds the error, or nothing.
std::optional<ValidationError> Report(const std::vector<Failure>& failures);
}  // namespace detail

// Checks every field in declaration order and every rule of a field in its
// order. Nothing when all rules hold; else the "validation_error" listing
// "<Field> <message>" per failure, joined by ", ". Never fails.
template <class R>
std::optional<ValidationError> IsValid(const R& record) {
    if constexpr (HasValidationRules<R>) {
        std::vector<detail::Failure> failures;
        for (const Field<R>& field : R::ValidationRules()) {
            const FieldValue value = field.Get(record);
            for (const Rule& r : field.Rules) {
                if (!Satisfies(r, value)) failures.push_back({field.Name, r});
            }
        }
        return detail::Report(failures);
    } else {
        (void)record;
        return std::nullopt;
    }
}

}  // namespace models
