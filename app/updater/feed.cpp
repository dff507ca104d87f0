// Reading the update feed document.
#include "app/updater/feed.h"

#include "app/updater/semver.h"
#include "core/json_reader.h"
#include "core/util.h"

namespace nv::updater {

// Turns the feed text into a Release, field by field, and returns at the first problem, so the
// caller gets either a complete Release or an error. The url and signature are only read as
// strings here; the signature is checked against the package later, in verify_package.
Result<Release> parse_feed(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return tl::unexpected(doc.error().context("the feed is not JSON"));
  auto fields = JsonFields::of(*doc, "update feed");
  if (!fields) return tl::unexpected(fields.error());
  Release r;
  auto version = fields->string("version");
  if (!version) return tl::unexpected(version.error());
  if (!parse_semver(*version)) return failf("the feed's version \"{}\" is not a semantic version", *version);
  r.version = std::move(*version);
  auto notes = fields->opt_string("notes");
  if (!notes) return tl::unexpected(notes.error());
  r.notes = std::move(*notes);
  auto date = fields->opt_string("pub_date");
  if (!date) return tl::unexpected(date.error());
  // The first star opens the Result, the second the optional: a feed without a date passes, while
  // a date that is present must parse. The text is stored as written.
  if (*date && !parse_rfc3339_nanos(**date)) return failf("the feed's pub_date \"{}\" is not a date-time", **date);
  r.pub_date = std::move(*date);

  auto platforms = fields->require("platforms");
  if (!platforms) return tl::unexpected(platforms.error());
  auto table = JsonFields::of(**platforms, "platforms");
  if (!table) return tl::unexpected(table.error());
  // Only this platform's entry is looked up and read, so url and signature are not required here
  // of the others.
  const Json* entry = table->find(kPlatformKey);
  if (!entry) return failf("the feed has no release for platform {}", kPlatformKey);
  auto platform = JsonFields::of(*entry, "platform");
  if (!platform) return tl::unexpected(platform.error());
  auto url = platform->string("url");
  if (!url) return tl::unexpected(url.error());
  auto signature = platform->string("signature");
  if (!signature) return tl::unexpected(signature.error());
  r.url = std::move(*url);
  r.signature = std::move(*signature);
  return r;
}

}  // namespace nv::updater
