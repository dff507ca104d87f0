# Settings that are ours to choose, written into a generated header (config/build_settings.h).
set(NORVANE_ANALYTICS_HOST "" CACHE STRING "Analytics service base URL; empty sends nothing")
set(NORVANE_ANALYTICS_KEY "" CACHE STRING "Analytics project key")
set(NORVANE_UPDATE_FEED "" CACHE STRING
  "Update feed document (https://.../latest.json); empty: update checks fail quietly")
set(NORVANE_UPDATE_PUBKEY "" CACHE STRING
  "Update public key: base64 text (152 characters) of the minisign public key file; empty: nothing installs")
set(NORVANE_WEBSITE "https://norvane.app" CACHE STRING "The maker's web site")
set(NORVANE_YTDLP_RELEASE_HOST "https://github.com" CACHE STRING "Release host of the download tool")
set(NORVANE_YTDLP_RELEASE_KEY "" CACHE FILEPATH
  "OpenPGP public key (binary keyring) that signs the download tool's release checksums; empty: no self-update")
