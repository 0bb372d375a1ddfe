#include "tavod/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "middleware/config.h"
#include "middleware/shared/json.h"
#include "middleware/shared/strfmt.h"
#include "middleware/shared/write_all.h"
#include "middleware/sync/named_locks.h"

namespace tavod {
namespace {

using tavo::Error;
using tavo::Result;
using tavo::Status;

// Per-user locks: a user's profile requests run one at a time from read to
// write; different users never wait for each other.
using tavo::sync::NamedLocks;

NamedLocks& profileLocks() {
    static NamedLocks locks;
    return locks;
}

Json asObject(const Profile& p) {
    Json o = Json::object();
    for (const auto& [k, v] : p) o[k] = v;
    return o;
}

ResponsePtr keyList(const std::string& key) {
    return SyncResponse(Json::array({key}));
}

}  // namespace

Result<std::string> profilePath(const std::string& user) {
    // The name comes from the trusted table or is "admin"; it must still name
    // a file in the data directory and nothing else.
    if (user.empty() || user.find('/') != std::string::npos || user.find('\0') != std::string::npos)
        return tavo::Fail(tavo::Sprintf("invalid user name for a profile: %q", user));
    return tavo::VarPath({"profile-" + user + ".json"});
}

Result<Profile> readUserProfile(const std::string& user) {
    auto path = profilePath(user);
    if (!path) return tavo::Fail(path.error());
    struct stat st;
    if (::stat(path->c_str(), &st) != 0) return Profile{};

    auto read = tavo::ReadWholeFile(*path);
    if (!read) return tavo::Fail(read.error());
    return decodeUserProfile(*read);
}

Result<Profile> decodeUserProfile(std::string_view text) {
    auto doc = tavo::ParseJSON(text);
    if (!doc) return tavo::Fail(doc.error());
    static constexpr std::string_view kRecord = "map[string]string";
    if (auto ok = tavo::RequireObject(*doc, kRecord); !ok) return tavo::Fail(ok.error());
    Profile out;
    if (doc->is_null()) return out;
    for (const auto& [k, v] : doc->items()) {
        if (v.is_null()) {  // decodes to the empty text, as a missing value would
            out[k] = "";
            continue;
        }
        if (!v.is_string())
            return tavo::Fail(tavo::Sprintf("json: cannot unmarshal %s into value of type string",
                                            std::string(tavo::JSONKindName(v))));
        out[k] = v.get<std::string>();
    }
    return out;
}

// The new contents go to a neighbour file that is synced and then renamed over
// the profile, and the rename is made durable by syncing the directory: at
// every moment the profile file is either the old one or the new one, whole.
Status writeUserProfile(const Profile& profile, const std::string& user) {
    auto path = profilePath(user);
    if (!path) return tavo::Fail(path.error());
    const std::string text = tavo::EncodeJSON(asObject(profile));

    std::string tmp = *path + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return tavo::Fail(tavo::SysError("open", *path, errno));
    auto fail = [&](Error e) -> Status {
        ::close(fd);
        ::unlink(tmp.c_str());
        return tavo::Fail(std::move(e));
    };
    // An existing profile keeps the mode it has.
    struct stat st;
    if (::stat(path->c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);

    // A file descriptor of our own, blocking: the kit's write never waits here.
    if (auto ok = tavo::WriteAll(fd, text); !ok)
        return fail(tavo::SysError("write", tmp, ok.error().sys_errno));
    if (::fsync(fd) != 0) return fail(tavo::SysError("sync", tmp, errno));
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return tavo::Fail(tavo::SysError("close", tmp, err));
    }
    if (::rename(tmp.c_str(), path->c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return tavo::Fail(tavo::SysError("rename", tmp, err));
    }
    std::string dir = std::filesystem::path(*path).parent_path().string();
    if (dir.empty()) dir = ".";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);  // the new file is in place either way; this only makes it survive a crash
        ::close(dfd);
    }
    return {};
}

ResponsePtr profileKeyGet(const Request& r, const std::string& user) {
    const std::string key = r.Var("key");
    auto held = profileLocks().Get(user);
    std::unique_lock lock(*held);
    auto profile = readUserProfile(user);
    lock.unlock();
    if (!profile) return InternalError(profile.error());

    Json result = Json::object();
    if (r.QueryValue("recursive") == "1") {
        for (const auto& [k, v] : *profile)
            if (k.starts_with(key)) result[k] = v;
    } else if (auto it = profile->find(key); it != profile->end()) {
        result[it->first] = it->second;
    }
    return SyncResponse(std::move(result));
}

ResponsePtr profileKeyPut(const Request& r, const std::string& user) {
    const std::string key = r.Var("key");
    auto held = profileLocks().Get(user);
    std::lock_guard lock(*held);
    auto profile = readUserProfile(user);
    if (!profile) return InternalError(profile.error());
    auto it = profile->find(key);
    if (it == profile->end()) return ErrorResponse(404, "not found:" + key);
    it->second = r.body;
    if (auto ok = writeUserProfile(*profile, user); !ok) return InternalError(ok.error());
    return keyList(key);
}

ResponsePtr profileKeyPost(const Request& r, const std::string& user) {
    const std::string key = r.Var("key");
    auto held = profileLocks().Get(user);
    std::lock_guard lock(*held);
    auto profile = readUserProfile(user);
    if (!profile) return InternalError(profile.error());
    if (profile->contains(key)) return ErrorResponse(409, "already exists:" + key);
    (*profile)[key] = r.body;
    if (auto ok = writeUserProfile(*profile, user); !ok) return InternalError(ok.error());
    return keyList(key);
}

ResponsePtr profileKeyDelete(const Request& r, const std::string& user) {
    const std::string key = r.Var("key");
    auto held = profileLocks().Get(user);
    std::lock_guard lock(*held);
    auto profile = readUserProfile(user);
    if (!profile) return InternalError(profile.error());
    if (profile->erase(key) == 0) return ErrorResponse(404, "not found:" + key);
    if (auto ok = writeUserProfile(*profile, user); !ok) return InternalError(ok.error());
    return keyList(key);
}

}  // namespace tavod
