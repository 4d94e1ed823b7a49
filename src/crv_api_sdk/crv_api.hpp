#pragma once
// Everything the callers of the cloud API client need: the executors and
// settings, the records and the 44 operations.
#include "crv_api_sdk/api/account.hpp"
#include "crv_api_sdk/api/contacts.hpp"
#include "crv_api_sdk/api/email_servers.hpp"
#include "crv_api_sdk/api/error/error.hpp"
#include "crv_api_sdk/api/invites.hpp"
#include "crv_api_sdk/api/models/models.hpp"
#include "crv_api_sdk/api/oauth_token.hpp"
#include "crv_api_sdk/api/pgp_key.hpp"
#include "crv_api_sdk/api/request/request.hpp"
#include "crv_api_sdk/api/response/response.hpp"
#include "crv_api_sdk/api/users.hpp"
#include "crv_api_sdk/client.hpp"
