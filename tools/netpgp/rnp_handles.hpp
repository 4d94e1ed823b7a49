#pragma once
// Small owners for librnp handles and strings, and the one failure type of
// the tool: a Failure carries the text printed on stderr before exit code 1.

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace netpgp {

// A command failed: its text goes to stderr as one line, the exit code is 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <typename T, rnp_result_t (*Destroy)(T)>
class RnpHandle {
public:
    RnpHandle() = default;
    explicit RnpHandle(T h) : h_(h) {}
    RnpHandle(const RnpHandle&) = delete;
    RnpHandle& operator=(const RnpHandle&) = delete;
    RnpHandle(RnpHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    RnpHandle& operator=(RnpHandle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ~RnpHandle() { reset(); }

    void reset() {
        if (h_) Destroy(h_);
        h_ = nullptr;
    }
    T get() const { return h_; }
    T* out() {
        reset();
        return &h_;
    }
    explicit operator bool() const { return h_ != nullptr; }

private:
    T h_ = nullptr;
};

using Ffi = RnpHandle<rnp_ffi_t, rnp_ffi_destroy>;
using Input = RnpHandle<rnp_input_t, rnp_input_destroy>;
using Output = RnpHandle<rnp_output_t, rnp_output_destroy>;
using Key = RnpHandle<rnp_key_handle_t, rnp_key_handle_destroy>;
using Uid = RnpHandle<rnp_uid_handle_t, rnp_uid_handle_destroy>;
using Signature = RnpHandle<rnp_signature_handle_t, rnp_signature_handle_destroy>;
using GenerateOp = RnpHandle<rnp_op_generate_t, rnp_op_generate_destroy>;
using EncryptOp = RnpHandle<rnp_op_encrypt_t, rnp_op_encrypt_destroy>;
using SignOp = RnpHandle<rnp_op_sign_t, rnp_op_sign_destroy>;
using VerifyOp = RnpHandle<rnp_op_verify_t, rnp_op_verify_destroy>;
using IdentifierIterator = RnpHandle<rnp_identifier_iterator_t, rnp_identifier_iterator_destroy>;

// A string allocated by librnp.
class RnpString {
public:
    RnpString() = default;
    RnpString(const RnpString&) = delete;
    RnpString& operator=(const RnpString&) = delete;
    ~RnpString() { rnp_buffer_destroy(p_); }
    char** out() {
        rnp_buffer_destroy(p_);
        p_ = nullptr;
        return &p_;
    }
    std::string str() const { return p_ ? std::string(p_) : std::string(); }

private:
    char* p_ = nullptr;
};

inline std::string ResultText(rnp_result_t rc) { return rnp_result_to_string(rc); }

// Throws a Failure with `what` followed by librnp's description of `rc`.
inline void Check(rnp_result_t rc, const std::string& what) {
    if (rc != RNP_SUCCESS) throw Failure(what + ": " + ResultText(rc));
}

// Reads `data` in place: it must outlive the input. librnp refuses a memory
// input of zero bytes ("Buffer too short"), so empty data is read from a
// source that ends at once: an empty secret encrypts like any other.
inline Input MemoryInput(const std::string& data) {
    Input in;
    if (data.empty()) {
        auto atEnd = [](void*, void*, size_t, size_t* read) -> bool {
            *read = 0;
            return true;
        };
        Check(rnp_input_from_callback(in.out(), atEnd, nullptr, nullptr), "cannot read input");
        return in;
    }
    Check(rnp_input_from_memory(in.out(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), false),
          "cannot read input");
    return in;
}

inline Output MemoryOutput() {
    Output out;
    Check(rnp_output_to_memory(out.out(), 0), "cannot allocate output");
    return out;
}

// The bytes written to a memory output so far (empty when nothing was written).
inline std::string MemoryContent(rnp_output_t out) {
    uint8_t* buf = nullptr;
    size_t len = 0;
    if (rnp_output_memory_get_buf(out, &buf, &len, false) != RNP_SUCCESS || !buf) return {};
    return std::string(reinterpret_cast<const char*>(buf), len);
}

}  // namespace netpgp
