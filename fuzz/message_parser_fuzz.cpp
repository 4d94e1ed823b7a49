// Fuzz target of the message parser: any bytes in, and everything the parser
// hands out is read, as the message storage reads it, together with the
// decision of what of the message is its own signed and encrypted content.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mime/message_parser.hpp"
#include "mime/own_content.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto message = mime::ParseMessage(bytes);
    if (!message) return 0;
    size_t sum = message->Header("Subject").size() + message->Header("Content-Type").size();
    sum += mime::DecodeHeaderText(message->Header("Subject")).size();
    for (const auto* list : {&message->From, &message->To, &message->Cc})
        for (const auto& m : *list) sum += m.Name.size() + m.Address.size();
    for (const auto& leaf : message->Leaves) {
        sum += leaf.Body.size() + leaf.FileName.size() + leaf.MediaType.size() + leaf.ContentId.size();
        if (leaf.SignatureOf >= 0) {
            const auto& bytes = message->Signed.at(static_cast<size_t>(leaf.SignatureOf)).SignedBytes;
            sum += bytes ? bytes->size() : 0;
        }
    }
    for (bool composer : {true, false}) {
        const auto own = mime::FindOwnSignature(*message, composer);
        if (own.Form != mime::SignedForm::None)
            sum += own.Covered.size() + message->Leaves.at(own.SignatureLeaf).Body.size() +
                   message->Leaves.at(own.TextLeaf).Body.size();
    }
    if (auto encrypted = mime::OwnEncryptedBody(*message)) sum += message->Leaves.at(*encrypted).Body.size();
    sum += mime::ParseAddressList(message->Header("To")).size();
    return sum == SIZE_MAX ? 1 : 0;
}
