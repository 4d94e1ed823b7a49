#include "models/store/validation.hpp"

#include "framework/log.hpp"
#include "framework/text.hpp"
#include "lib/utf8.hpp"

namespace models {

nlohmann::ordered_json ValidationError::ToJson() const {
    nlohmann::ordered_json out;
    out["error"] = Error;
    out["error_description"] = ErrorDescription;
    return out;
}

void to_json(nlohmann::ordered_json& out, const ValidationError& error) { out = error.ToJson(); }

void to_json(nlohmann::json& out, const ValidationError& error) {
    out = nlohmann::json{{"error", error.Error}, {"error_description", error.ErrorDescription}};
}

std::string_view Rule::Name() const {
    switch (kind_) {
    case Kind::Required: return "Required";
    case Kind::Email: return "Email";
    case Kind::MinSize: return "MinSize";
    }
    return "";
}

std::string Rule::Message() const {
    switch (kind_) {
    case Kind::Required: return "Can not be empty";
    case Kind::Email: return "Must be a valid email address";
    case Kind::MinSize: return "Minimum size is " + std::to_string(size_);
    }
    return "";
}

namespace {

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters, digits and the other characters of RFC 5322's atom set.
bool IsAtomChar(char c) {
    return IsAsciiAlnum(c) || std::string_view("!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
}

bool IsLabelChar(char c) { return IsAsciiAlnum(c) || c == '_' || c == '-'; }

// Letters, digits and underscores with hyphens only inside.
bool IsLabel(std::string_view label) {
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        if (!IsLabelChar(c)) return false;
    }
    return true;
}

bool IsBlank(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const lib::Utf8Char ch = lib::DecodeUtf8(text, pos);
        if (!lib::IsUnicodeSpace(ch.code)) return false;  // invalid bytes decode as U+FFFD
        pos += ch.size;
    }
    return true;
}

}  // namespace

bool IsEmailAddress(std::string_view text) {
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos) return false;
    const std::string_view local = text.substr(0, at);
    const std::string_view domain = text.substr(at + 1);

    // Local part: one or more dot-separated runs of atom characters.
    for (std::string_view run : framework::Split(local, ".")) {
        if (run.empty()) return false;
        for (char c : run) {
            if (!IsAtomChar(c)) return false;
        }
    }

    // Domain: one or more labels each followed by a dot, then a last label
    // that begins with a letter or digit.
    const auto labels = framework::Split(domain, ".");
    if (labels.size() < 2) return false;
    for (std::string_view label : labels) {
        if (!IsLabel(label)) return false;
    }
    return IsAsciiAlnum(labels.back().front());
}

bool Satisfies(const Rule& rule, const FieldValue& value) {
    const auto* text = std::get_if<std::string_view>(&value);
    switch (rule.kind()) {
    case Rule::Kind::Required:
        if (text) return !IsBlank(*text);
        if (const auto* number = std::get_if<int64_t>(&value)) return *number != 0;
        return true;  // a flag always satisfies Required
    case Rule::Kind::Email: return text && IsEmailAddress(*text);
    case Rule::Kind::MinSize: return text && static_cast<int64_t>(lib::Utf8Count(*text)) >= rule.size();
    }
    return true;
}

namespace detail {

std::optional<ValidationError> Report(const std::vector<Failure>& failures) {
    if (failures.empty()) return std::nullopt;
    std::string description;
    for (const Failure& failure : failures) {
        const std::string message = failure.rule.Message();
        // Routes that need no sign-in validate too: counted, not one line each.
        logs::CountedWarning(failure.field + "." + std::string(failure.rule.Name()), ":", message);
        if (!description.empty()) description += ", ";
        description += failure.field + " " + message;
    }
    return ValidationError{"validation_error", std::move(description)};
}

}  // namespace detail

}  // namespace models
