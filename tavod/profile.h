// Per-user key/value profiles ("profile/{key:.*}").
//
// Each user's profile is one JSON object of texts in VarPath("profile-<user>.json"),
// read at the start of every request and written back whole after a change.
// A user's requests are serialised by a per-user lock from the read to the end
// of the write; the write replaces the file in one step (temporary neighbour,
// fsync, rename, fsync of the directory), so a crash or a full disk leaves the
// previous profile intact.
#pragma once

#include <map>
#include <string>

#include "middleware/shared/error.h"
#include "tavod/request.h"
#include "tavod/response.h"

namespace tavod {

using Profile = std::map<std::string, std::string>;

ResponsePtr profileKeyGet(const Request& r, const std::string& user);
ResponsePtr profileKeyPut(const Request& r, const std::string& user);
ResponsePtr profileKeyPost(const Request& r, const std::string& user);
ResponsePtr profileKeyDelete(const Request& r, const std::string& user);

// The file of a user's profile; an error for a name that is not a single
// file-name element.
tavo::Result<std::string> profilePath(const std::string& user);
// A missing file is an empty profile, and so is a file holding JSON null.
tavo::Result<Profile> readUserProfile(const std::string& user);
// The decoding of a profile file's text alone (for tests and the fuzz target).
tavo::Result<Profile> decodeUserProfile(std::string_view text);
tavo::Status writeUserProfile(const Profile& profile, const std::string& user);

}  // namespace tavod
