#pragma once
// Social profile sites of the signed-in user and of every contact (table
// "social_media"), a copy of the sites the cloud account service owns.
#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/error.hpp"
#include "framework/orm.hpp"

namespace models {

struct SocialMedia {
    int64_t Id = 0;
    int64_t ServerId = 0;   // the site's id in the cloud
    int64_t CrvUserId = 0;  // owner's cloud user id
    std::string ProfileUrl;
    std::string SiteType;  // "linkedin", "twitter", or what the cloud reports

    static const framework::orm::Schema<SocialMedia>& Meta();
    static std::string TableName();
};

// The JSON form uses the field names: "Id", "ServerId", "CrvUserId",
// "ProfileUrl", "SiteType".
//
// AddSocialMedia, GetSocialMediaById, GetAllSocialMedia, GetAllSocialMediaTotal,
// UpdateSocialMediaById, DeleteSocialMedia.
ORM_DATA_ACCESS(SocialMedia)

// The row whose ServerId equals the cloud site id.
framework::Result<SocialMedia> GetSocialMediaByServerId(int64_t serverId);
// The user's rows; empty when there are none or the query fails.
std::vector<SocialMedia> GetAllSocialMediaByCrvId(int64_t crvUserId);
// Upsert keyed by ServerId: an existing row takes the record's ServerId,
// ProfileUrl and SiteType and keeps its own Id and CrvUserId; otherwise the
// record is inserted. Errors are ignored.
void InsertOrUpdateSocialMedia(SocialMedia record);

// One site as the cloud lists it.
struct SocialMediaSiteRecord {
    int64_t Id = 0;
    std::string SiteType;
    std::string ProfileUrl;
};

// Makes the user's rows equal to the list: deletes the rows whose ServerId
// the list lacks, then upserts every listed site (changed or not). Errors are
// ignored.
void SyncSocialMedias(int64_t crvUserId, const std::vector<SocialMediaSiteRecord>& sites);
// The same for any record list with Id, SiteType and ProfileUrl (the cloud
// client's site record).
template <class Site>
requires requires(const Site& s) {
    { s.Id } -> std::convertible_to<int64_t>;
    { s.SiteType } -> std::convertible_to<std::string>;
    { s.ProfileUrl } -> std::convertible_to<std::string>;
}
void SyncSocialMedias(int64_t crvUserId, const std::vector<Site>& sites) {
    std::vector<SocialMediaSiteRecord> records;
    records.reserve(sites.size());
    for (const auto& s : sites) records.push_back({static_cast<int64_t>(s.Id), s.SiteType, s.ProfileUrl});
    SyncSocialMedias(crvUserId, records);
}

}  // namespace models
