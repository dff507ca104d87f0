// The sync routes paired devices read ready songs through: the manifest, one song, one cover.
#pragma once

#include <string>
#include <string_view>

#include <httplib.h>

#include "app/api/tools.h"

namespace nv {
class AppState;
}

namespace nv::api {

// The first 16 hexadecimal digits of SHA-256 over the title, a line feed and the stored notes text.
std::string song_hash(std::string_view title, std::string_view notes_text);

void sync_manifest(AppState& state, httplib::Response& res);
void sync_song(AppState& state, std::string_view id, httplib::Response& res);
void sync_cover(AppState& state, std::string_view id, httplib::Response& res);

// {"error": message} with a status, compact JSON.
void json_error(httplib::Response& res, int status, std::string_view message);
// A JSON body with its status; the text is moved into the reply.
void json_reply(httplib::Response& res, int status, std::string body);

}  // namespace nv::api
