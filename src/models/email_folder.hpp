#pragma once
// One server folder of a mail account (table "folder"). The request queues
// carry these records; the folder synchronisation owns and stores them.
#include <cstdint>
#include <string>

namespace models {

struct EmailFolder {
    int64_t Id = 0;
    std::string Name;
    std::string FullName;
    std::string Identifier;  // lower-case hex MD5 of FullName
    int64_t Visible = 0;
    int64_t Restricted = 0;
    int64_t FolderEmailAccountId = 0;
    int64_t EmailAccountServerId = 0;
    int64_t ParentId = 0;
    std::string ParentName;
    int64_t FolderLevel = 0;
    int64_t LastUid = 0;
    int64_t MailCount = 0;
    int64_t Unseen = 0;
    int64_t Type = 0;
    std::string Extra;
    int64_t CrvUserId = 0;
};

}  // namespace models
