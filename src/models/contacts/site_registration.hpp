#pragma once
// The last step of proving a social profile (LinkedIn, Twitter): once the
// provider has named the profile's address, the user's site of that type is
// created or updated in the cloud and in the local table.
#include <cstdint>
#include <string>

#include "framework/http_client.hpp"
#include "framework/orm.hpp"

namespace models {

struct SiteRegistration {
    int Status = 0;             // the answer's status
    framework::orm::Json Body;  // the answer's body
    bool Updated = false;       // an existing site was updated: its cloud id and that call's status
    int64_t ServerId = 0;
    int UpdateStatus = 0;
};

// For the user (cloud id, bearer token): reads the user's sites from the
// cloud and, on 200, makes the local rows equal to them (any other answer
// skips that). Then, when the user has a local site of that type, updates it
// in the cloud: on 204 the local row follows and the answer is 201 {"site":
// {"id", "site_type", "profile_url"}}; otherwise the cloud's status with {}.
// Without one a new site is created: on 201 it is stored and answered 201
// {"site": the cloud's record}; otherwise the cloud's status with {}. A
// failed create or update writes the error record "Social media add failed
// api" or "Social media update failed api".
SiteRegistration RegisterSocialSite(framework::HttpClient& http, int64_t crvUserId, const std::string& token,
                                    const std::string& siteType, const std::string& profileUrl);

}  // namespace models
