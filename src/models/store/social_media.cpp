/*
 * Keeps the local social profile rows in step with a list from the cloud, matching by ServerId
 * rather than by the local key. A sync first removes rows the list lacks, then passes each site to
 * the upsert, which looks the row up and updates or inserts it.
 */
#include "models/store/social_media.hpp"

#include <set>

namespace models {

namespace orm = framework::orm;

const orm::Schema<SocialMedia>& SocialMedia::Meta() {
    using T = SocialMedia;
    static const orm::Schema<T> schema{
        "social_media",
        {
            ORM_FIELD(T, Id, "id", "Id", orm::Pk),
            ORM_FIELD(T, ServerId, "server_id", "ServerId", orm::Index),
            ORM_FIELD(T, CrvUserId, "crv_user_id", "CrvUserId", orm::Index),
            ORM_FIELD(T, ProfileUrl, "profile_url", "ProfileUrl", orm::Size(128)),
            ORM_FIELD(T, SiteType, "site_type", "SiteType", orm::Size(128)),
        },
    };
    return schema;
}

std::string SocialMedia::TableName() { return Meta().Info().table; }

framework::Result<SocialMedia> GetSocialMediaByServerId(int64_t serverId) {
    orm::ListArgs args;
    // The filter takes the field name, while the raw SQL below needs the column name.
    args.query["ServerId"] = std::to_string(serverId);
    args.limit = 1;
    auto rows = orm::List<SocialMedia>(args);
    if (!rows) return framework::Fail(rows.error());
    // A query without matches still succeeds, so the empty result becomes a not-found error here.
    if (rows->empty()) return framework::FailNotFound(std::string(orm::kNoRowFound));
    return std::move(rows->front());
}

std::vector<SocialMedia> GetAllSocialMediaByCrvId(int64_t crvUserId) {
    auto rows = orm::QueryRecords<SocialMedia>("SELECT * FROM social_media WHERE crv_user_id = ?", {crvUserId});
    // After a failed query a sync sees no rows, so it deletes nothing and goes on to the upserts.
    return rows ? std::move(*rows) : std::vector<SocialMedia>{};
}

void InsertOrUpdateSocialMedia(SocialMedia record) {
    if (auto row = GetSocialMediaByServerId(record.ServerId)) {
        row->ServerId = record.ServerId;
        row->ProfileUrl = record.ProfileUrl;
        row->SiteType = record.SiteType;
        (void)UpdateSocialMediaById(*row);
        return;
    }
    record.Id = 0;
    (void)AddSocialMedia(record);
}

void SyncSocialMedias(int64_t crvUserId, const std::vector<SocialMediaSiteRecord>& sites) {
    std::set<int64_t> listed;
    for (const auto& s : sites) listed.insert(s.Id);
    // Compares by ServerId but deletes by local Id. With rows 1, 2, 3 and sites 2, 4, rows 1 and 3
    // go, 2 is updated and 4 is added; an empty list clears the user's rows.
    for (const auto& row : GetAllSocialMediaByCrvId(crvUserId))
        if (!listed.contains(row.ServerId)) (void)DeleteSocialMedia(row.Id);
    for (const auto& s : sites) {
        SocialMedia record;
        record.ServerId = s.Id;
        record.CrvUserId = crvUserId;
        record.SiteType = s.SiteType;
        record.ProfileUrl = s.ProfileUrl;
        InsertOrUpdateSocialMedia(std::move(record));
    }
}

}  // namespace models
